// A daemon object of the test's own on a simulated radio that serves it and
// a real vantreld: the radio's BSSes, the harness, and a covrad radio on the
// first two of them.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "covrad/covrad_flow.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_table.h"
#include "covrad_harness.h"
#include "libdriver/genl_unix.h"
#include "libdriver/nl80211.h"
#include "sim_radio.h"

namespace covradtest
{

struct SimRadioRig {
    testsupport::TempDir dir;
    simradio::Options so;
    std::unique_ptr<simradio::Radio> sim;
    std::unique_ptr<Harness> h;
    struct covrad_radio *radio = nullptr;
    std::string error; // empty once all of it is up

    // `bss_count` BSSes (at least two) on the simulated radio.
    explicit SimRadioRig(size_t bss_count)
    {
        so.socket = dir.file("nl80211");
        so.bssids.clear();
        for (size_t i = 0; i < bss_count; i++)
            so.bssids.push_back(simradio::mac((uint8_t)(0x10 + i)));
        sim = std::make_unique<simradio::Radio>(so);
        if (!sim->ok()) {
            error = sim->error();
            return;
        }
        if (genl_unix_install(so.socket.c_str()) < 0) {
            error = "genl_unix_install";
            return;
        }
        h = std::make_unique<Harness>(true, true,
                                      std::vector<std::string>{"--test-nl80211", so.socket,
                                                               "--test-sysfs", sim->sysfs_root()});
        if (!h->ok()) {
            error = h->error;
            return;
        }
        h->ctl->nl80211 = nl80211_open();
        struct covraRadio rec = covra_mib_default_radio;
        rec.covraRadioIfIndex = sim->ifindex();
        rec.covraRadioBSSIfCount = 2;
        rec.covraRadioBSSIfIndices[0] = bss(0);
        rec.covraRadioBSSIfIndices[1] = bss(1);
        radio = covrad_ctl_create_radio(h->ctl, &rec);
        if (!radio)
            error = std::string("create radio: ") + strerror(errno) + "\n" +
                    testsupport::read_file(h->dir.file("vantreld.log"));
    }

    uint32_t bss(size_t i) const { return sim->bss_ifindexes().at(i); }
    struct covrad_ctl *ctl() const { return h->ctl; }

    // A flow of `client` for `service_id` on `vif`, in the table as the
    // new-client road puts one there; `touch` its last activity if given.
    struct covrad_flow *add_flow_on(struct covrad_vif *vif, const uint8_t *client,
                                    const uint8_t *service_id,
                                    std::optional<uint32_t> touch = std::nullopt)
    {
        struct covrad_flow *flow = covrad_flow_create(ctl(), vif->mib.covraRadioBSSID, client,
                                                      radio->mib.covraRadioId, service_id, 2);
        flow->mib.covraRadioIfIndex = radio->mib.covraRadioIfIndex;
        if (touch)
            flow->mib.covraTouchTime = *touch;
        memcpy(flow->mib.covraVtrFlowId.first, vif->mib.covraRadioBSSID, 6);
        memcpy(flow->mib.covraVtrFlowId.second, client, 6);
        flow->radio = radio;
        flow->vif = vif;
        radio->mib.covraRadioActiveFlows++;
        covrad_table_insert_flow(ctl()->table, flow);
        return flow;
    }
};

} // namespace covradtest
