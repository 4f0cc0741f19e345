// Frames of stations without a flow on a simulated radio served to a real
// vantreld and to a daemon object in the test's process: the unknown
// station told to go away through the data plane's divert, the status-17
// answers of every refusal (weak signal, band steering, flow limit), the
// admitted station's flow installed and its frame answered by the data
// plane's MAC, the VIF a global binding opens, and the flow limit's purge.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "covrad/covrad_binding.h"
#include "covrad/covrad_cache.h"
#include "covrad/covrad_node.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "libcommon/clock.h"
#include "covrad_sim_rig.h"
#include "libdriver/genl_unix.h"
#include "libdriver/nl80211.h"
#include "testsupport/log_capture.h"
#include "sim_radio.h"

namespace
{

using simradio::Bytes;

const uint8_t SERVICE[16] = {0x5e, 1};
const uint8_t STATION[6] = {0x00, 0x16, 0x3e, 0, 0, 1};

using testsupport::append;

struct Rig : covradtest::SimRadioRig {
    Rig() : SimRadioRig(2)
    {
        if (!error.empty())
            return;
        // Registered, its answer outstanding: new stations are placed by the
        // bindings the test installs, without asking a controller.
        radio->mib.covraRadioStatus = COVRA_STATUS_WAITING;
        covrad_ctl_move(&radio->link, &h->ctl->radios[COVRAD_LIST_WAITING]);
        radio->mib.covraFrequencyBand = 2;
        radio->mib.covraRadioMaxFlows = 8;
        if (!radio->mib.covraSupportedBandSet)
            error = "radio without bands";
    }

    // The next frame sent on the radio (Radiotap header off) that `want`
    // accepts, the daemon's loop running meanwhile; none after `ms`.
    std::optional<Bytes> sent(const std::function<bool(const Bytes &)> &want, int ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            schedule_run(ctl()->sched, 10);
            auto f = sim->transmitted(10);
            if (!f)
                continue;
            Bytes b = simradio::strip_radiotap(*f);
            if (want(b))
                return b;
        }
        return std::nullopt;
    }

    // Installs the global binding of SERVICE (SSID "lab") with `policy` and
    // advertises it.
    void bind(const struct covraClientPolicy &policy = {}, uint32_t mask = 1)
    {
        struct covraIndexEntry everybody = {};
        covrad_radio_remove_binding(radio, &everybody);
        struct covraBinding b = {};
        b.covraClientPolicy = policy;
        b.covraVisibility = COVRA_VISIBILITY_BROADCAST;
        memcpy(b.covraServiceId, SERVICE, 16);
        b.covraBSSIndexMask = mask;
        b.covraInstallTimeout = 30;
        b.covraBindingLifetime = 3600;
        struct covrad_ess_template t = {};
        memcpy(t.service_id, SERVICE, 16);
        const uint8_t ies[] = {0, 3, 'l', 'a', 'b', 1, 1, 0x82};
        memcpy(t.octets, ies, sizeof(ies));
        t.length = sizeof(ies);
        ASSERT_EQ(covrad_radio_add_binding(radio, &b, &t), 0);
        covrad_radio_refresh(radio);
    }

    const uint8_t *bssid(unsigned slot) const { return radio->vifs[slot].mib.covraRadioBSSID; }

    // The frame with a Radiotap header carrying `signal`, through frame input.
    void input(const Bytes &frame, int8_t signal = -40)
    {
        Bytes p = {0, 0, 9, 0, 0x20, 0, 0, 0, (uint8_t)signal};
        append(p, frame);
        struct packet *pkt = packet_alloc(ctl()->packet_pool, p.size());
        ASSERT_NE(pkt, nullptr);
        memcpy(pkt->data, p.data(), p.size());
        covrad_radio_input_radiotap(radio, pkt);
        EXPECT_EQ(Bytes(pkt->data, pkt->data + pkt->length), p) << "the frame came back changed";
        packet_release(pkt);
    }

    // Removes every flow, from the data plane too.
    void remove_flows()
    {
        while (struct covrad_flow *f = covrad_table_first_flow(ctl()->table))
            covrad_ctl_remove_flow(ctl(), f);
    }

    // The flows the data plane holds.
    int plane_flows() const
    {
        const struct vtrd_flow_mib *flows;
        return vtrc_dump_flows(ctl()->vantrel, &flows);
    }

    // A flow on VIF 0 as frame input makes one (not installed).
    struct covrad_flow *add_flow(uint8_t last, uint32_t touch)
    {
        struct covrad_template t = radio->vifs[0].tmpl;
        const uint8_t mac[6] = {0x00, 0x16, 0x3e, 0, 1, last};
        struct covrad_vif *vif = covrad_radio_alloc_bss(radio, 1, &t, bssid(0), mac);
        if (!vif)
            return nullptr;
        return add_flow_on(vif, mac, SERVICE, touch);
    }
};

Bytes mgmt(unsigned subtype, const uint8_t *a1, const uint8_t *a2, const uint8_t *a3)
{
    Bytes f(24, 0);
    f[0] = (uint8_t)(subtype << 4);
    memcpy(&f[4], a1, 6);
    memcpy(&f[10], a2, 6);
    memcpy(&f[16], a3, 6);
    return f;
}

Bytes auth(const uint8_t *bssid, const uint8_t *sta = STATION)
{
    Bytes f = mgmt(11, bssid, sta, bssid);
    append(f, {0, 0, 1, 0, 0, 0}); // open system, sequence 1
    return f;
}

Bytes assoc(const uint8_t *bssid)
{
    Bytes f = mgmt(0, bssid, STATION, bssid);
    append(f, {0x21, 0x04, 10, 0, 0, 3, 'l', 'a', 'b', 1, 1, 0x82});
    return f;
}

Bytes probe(const uint8_t *sta)
{
    const uint8_t any[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    Bytes f = mgmt(4, any, sta, any);
    append(f, {0, 3, 'l', 'a', 'b', 1, 1, 0x82});
    return f;
}

// Frames from the VIF to the station with this Frame Control's first byte.
std::function<bool(const Bytes &)> answer(uint8_t fc, const uint8_t *to = STATION)
{
    Bytes sta(to, to + 6);
    return [fc, sta](const Bytes &b) {
        return b.size() >= 24 && b[0] == fc && Bytes(b.begin() + 4, b.begin() + 10) == sta;
    };
}

#define SETUP(s)                                                                                   \
    WITH_NETNS(ns);                                                                                \
    Rig s;                                                                                         \
    ASSERT_TRUE(s.error.empty()) << s.error

// A data frame to a VIF's BSSID from a station the data plane has no flow
// for comes through the divert and is answered with Deauthentication reason
// 7; a global binding opened the VIF.
TEST(CovradRxNew, UnknownStationThroughTheDivert)
{
    SETUP(s);
    s.bind();
    ASSERT_NE(s.radio->vifs[0].mib.covraVtrNodeId, 0u) << "the global binding opened no VIF";
    EXPECT_EQ(s.radio->vif_mask, 1u);
    EXPECT_EQ(s.radio->refresh_period, 3600u);
    Bytes data(24, 0);
    data[0] = 0x08;
    data[1] = 0x01; // to DS
    memcpy(&data[4], s.bssid(0), 6);
    memcpy(&data[10], STATION, 6);
    memcpy(&data[16], s.bssid(0), 6);
    append(data, {0xaa, 0xaa, 3, 0, 0, 0, 0x08, 0});
    // The same cut short of its header first, from another station: no
    // answer to it.
    const uint8_t other[6] = {0x00, 0x16, 0x3e, 0, 0, 9};
    Bytes cut(data.begin(), data.begin() + 20);
    memcpy(&cut[10], other, 6);
    s.input(cut);
    ASSERT_TRUE(s.sim->inject(simradio::radiotap(data)));
    auto d = s.sent([](const Bytes &b) { return b.size() >= 24 && b[0] == 0xc0 && !(b[4] & 1); });
    ASSERT_TRUE(d.has_value()) << "no Deauthentication";
    ASSERT_EQ(d->size(), 26u);
    EXPECT_EQ(memcmp(&(*d)[4], STATION, 6), 0);
    EXPECT_EQ(memcmp(&(*d)[10], s.bssid(0), 6), 0);
    EXPECT_EQ((*d)[24] | (*d)[25] << 8, 7);
}

// Every refusal answers an Authentication with status 17 and the request's
// sequence number plus one, an Association Request with an Association
// Response of status 17; a Probe Request gets nothing.  Each reason counts.
// An admitted station gets a flow on the VIF's radio node, and the data
// plane's MAC answers its frame.
TEST(CovradRxNew, RefusalsAndSteering)
{
    SETUP(s);
    testsupport::LogCapture log(LOG_DEBUG2, testsupport::LogLines::text);
    struct Case {
        const char *name;
        struct covraClientPolicy policy;
        int8_t signal;
        bool assoc;
        uint32_t signal_rejects, steering_rejects;
        bool allocated;
        // The end of the steering line after the current band, when checked.
        const char *steered = nullptr;
        // Before the frame: the station heard on `heard_band` (-1: on no
        // other band), stations associated on this band and on 5 GHz, and
        // the steering window run out.
        int heard_band = -1;
        int8_t heard_signal = 0;
        unsigned load_here = 0, load_5ghz = 0;
        bool late = false;
    };
    // Byte 1: steering mode in bits 0-1, band count in bits 2-4.  The
    // radio is on 2.4 GHz (2); 5 GHz is band 4; a band counts for steering
    // from -70 dBm.
    const Case cases[] = {
        {"admitted", {0, 0, {}}, -40, false, 0, 0, true},
        {"association refused likewise", {-60, 0, {}}, -70, true, 1, 0, false},
        {"weak signal", {-60, 0, {}}, -70, false, 1, 0, false},
        {"signal good enough", {-60, 0, {}}, -50, false, 0, 0, true},
        {"steered to the preferred band never heard", {0, 1 | 2 << 2, {4, 2}}, -40, false, 0, 1,
         false},
        {"load balance to a band never heard", {0, 2 | 2 << 2, {2, 4}}, -40, false, 0, 1, false},
        {"band count 7 and bands past the table", {0, 2 | 7 << 2, {9, 9, 9, 9, 9, 9}}, -40, false,
         0, 0, true},
        {"current band first", {0, 1 | 1 << 2, {2}}, -40, false, 0, 0, true},
        {"steered to the preferred band heard", {0, 1 | 2 << 2, {4, 2}}, -40, false, 0, 1, false,
         " to preferred band 5 GHz", 4, -70},
        {"preferred band heard too weakly", {0, 1 | 2 << 2, {4, 2}}, -40, false, 0, 0, true,
         nullptr, 4, -71},
        {"preferred band heard, window run out", {0, 1 | 2 << 2, {4, 2}}, -40, false, 0, 0, true,
         nullptr, 4, -50, 0, 0, true},
        {"load balance to a less loaded band", {0, 2 | 2 << 2, {2, 4}}, -40, false, 0, 1, false,
         " to less loaded band 5 GHz", 4, -70, 2, 1},
        {"load balance, equal load", {0, 2 | 2 << 2, {2, 4}}, -40, false, 0, 0, true, nullptr, 4,
         -50, 1, 1},
        {"load balance, busier band", {0, 2 | 2 << 2, {2, 4}}, -40, false, 0, 0, true, nullptr, 4,
         -50, 1, 2},
        {"load balance, less loaded band heard too weakly", {0, 2 | 2 << 2, {2, 4}}, -40, false,
         0, 0, true, nullptr, 4, -71, 2, 1},
        {"load balance, window run out", {0, 2 | 2 << 2, {2, 4}}, -40, false, 0, 0, true, nullptr,
         4, -50, 2, 1, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        s.bind(k.policy);
        log.lines.clear();
        // A station new to each row: what an earlier row heard ages out.
        if (struct covrad_survey *entry = covrad_table_find_survey(s.ctl()->table, STATION))
            entry->last_update = (uint16_t)(entry->last_update - 30);
        if (k.heard_band >= 0)
            covrad_table_update_survey(s.ctl()->table, STATION, k.heard_band, k.heard_signal,
                                       nullptr);
        if (k.late) {
            struct covrad_survey *entry = covrad_table_find_survey(s.ctl()->table, STATION);
            ASSERT_NE(entry, nullptr);
            entry->discover_time -= s.radio->mib.covraRadioMaxSteeringDelay;
        }
        // Other stations associated: this radio's flows stand for those
        // of a 5 GHz radio too, since the load is counted daemon-wide.
        std::vector<struct covrad_flow *> load;
        for (unsigned i = 0; i < k.load_here + k.load_5ghz; i++) {
            struct covrad_flow *f = s.add_flow((uint8_t)(0x80 + i), 0);
            ASSERT_NE(f, nullptr);
            f->mib.covraFrequencyBand = i < k.load_here ? 2 : 4;
            covrad_table_associate_flow(s.ctl()->table, f);
            load.push_back(f);
        }
        uint32_t signal = s.radio->mib.covraRadioSignalLevelRejects;
        uint32_t steering = s.radio->mib.covraRadioBandSteeringRejects;
        uint32_t failures = s.radio->mib.covraRadioFlowAllocationFailures;
        s.input(k.assoc ? assoc(s.bssid(0)) : auth(s.bssid(0)), k.signal);
        for (struct covrad_flow *f : load)
            covrad_ctl_remove_flow(s.ctl(), f);
        if (k.steered) {
            std::string line = std::string("Steering client 00:16:3e:00:00:01 from band 2.4 GHz") +
                               k.steered;
            EXPECT_NE(log.all().find(line), std::string::npos) << log.all();
        }
        // Refused by covrad, or answered by the data plane's MAC.
        uint16_t status = k.allocated ? 0 : 17;
        auto a = s.sent(answer(k.assoc ? 0x10 : 0xb0));
        ASSERT_TRUE(a.has_value());
        ASSERT_GE(a->size(), 30u);
        EXPECT_EQ(memcmp(&(*a)[10], s.bssid(0), 6), 0);
        if (k.assoc) {
            EXPECT_EQ((*a)[26] | (*a)[27] << 8, status);
        } else {
            EXPECT_EQ((*a)[26] | (*a)[27] << 8, 2) << "transaction sequence";
            EXPECT_EQ((*a)[28] | (*a)[29] << 8, status);
        }
        EXPECT_EQ(s.radio->mib.covraRadioSignalLevelRejects - signal, k.signal_rejects);
        EXPECT_EQ(s.radio->mib.covraRadioBandSteeringRejects - steering, k.steering_rejects);
        EXPECT_EQ(s.radio->mib.covraRadioFlowAllocationFailures, failures);
        bool allocated = false;
        for (const auto &l : log.lines)
            allocated |= l.rfind("Allocated flow for client", 0) == 0;
        EXPECT_EQ(allocated, k.allocated) << log.all();
        if (k.allocated) {
            // Installed on the VIF's radio node; then gone with its share.
            struct covrad_flow *flow = covrad_table_first_flow(s.ctl()->table);
            ASSERT_NE(flow, nullptr);
            EXPECT_EQ(memcmp(flow->mib.covraClientMAC, STATION, 6), 0);
            EXPECT_NE(flow->mib.covraVtrRadioNodeId, 0u);
            EXPECT_EQ(flow->mib.covraVtrRadioNodeId, s.radio->vifs[0].mib.covraVtrNodeId);
            EXPECT_EQ(covrad_table_count_flows(s.ctl()->table), 1u);
            EXPECT_EQ(s.radio->mib.covraRadioActiveFlows, 1u);
            EXPECT_EQ(s.radio->vifs[0].mib.covraRadioActiveFlows, 2u);
            EXPECT_EQ(s.plane_flows(), 1);
            s.remove_flows();
        }
        EXPECT_EQ(s.plane_flows(), 0);
        EXPECT_EQ(covrad_table_count_flows(s.ctl()->table), 0u);
        EXPECT_EQ(s.radio->mib.covraRadioActiveFlows, 0u);
        EXPECT_EQ(s.radio->vifs[0].mib.covraRadioActiveFlows, 1u);
    }

    // Past the steering window the station is admitted on this band.
    s.bind(cases[4].policy);
    s.radio->mib.covraRadioMaxSteeringDelay = 10;
    struct covrad_survey *entry = covrad_table_find_survey(s.ctl()->table, STATION);
    ASSERT_NE(entry, nullptr);
    entry->discover_time -= 11;
    log.lines.clear();
    uint32_t steering = s.radio->mib.covraRadioBandSteeringRejects;
    s.input(auth(s.bssid(0)));
    auto admitted = s.sent(answer(0xb0));
    ASSERT_TRUE(admitted.has_value());
    ASSERT_GE(admitted->size(), 30u);
    EXPECT_EQ((*admitted)[28] | (*admitted)[29] << 8, 0);
    EXPECT_EQ(s.radio->mib.covraRadioBandSteeringRejects, steering);
    EXPECT_NE(log.all().find("Allocated flow for client"), std::string::npos) << log.all();
    s.remove_flows();

    // A refused probe is not answered: the next answer is the Authentication's.
    s.bind({-60, 0, {}});
    s.input(probe(STATION), -70);
    s.input(auth(s.bssid(0)), -70);
    auto a = s.sent([](const Bytes &b) { return b.size() >= 24 && b[0] != 0xc0; });
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)[0], 0xb0);
}

// At the flow limit the unassociated flow heard longest ago makes room, at
// most once a second and never for a Probe Request; an associated flow is
// never purged.
TEST(CovradRxNew, FlowLimitPurge)
{
    SETUP(s);
    testsupport::LogCapture log(LOG_DEBUG2, testsupport::LogLines::text);
    s.bind();
    s.radio->mib.covraRadioMaxFlows = 2;
    time_update();
    uint32_t now = (uint32_t)time_now.tv_sec;
    struct covrad_flow *old = s.add_flow(1, now - 100);
    struct covrad_flow *recent = s.add_flow(2, now - 1);
    ASSERT_TRUE(old && recent);
    uint8_t old_client[6];
    memcpy(old_client, old->mib.covraClientMAC, 6);
    s.radio->last_purge = 0;
    s.radio->purge_second = 0;

    s.input(probe(STATION));
    EXPECT_EQ(covrad_table_count_flows(s.ctl()->table), 2u) << "purged for a probe";
    EXPECT_NE(log.all().find("due to flow limit reached"), std::string::npos);

    // Admitted in the room made: its flow installed, the MAC answers.
    s.input(auth(s.bssid(0)));
    auto a = s.sent(answer(0xb0));
    ASSERT_TRUE(a.has_value());
    ASSERT_GE(a->size(), 30u);
    EXPECT_EQ((*a)[28] | (*a)[29] << 8, 0);
    EXPECT_EQ(covrad_table_find_flow(s.ctl()->table, s.bssid(0), old_client), nullptr);
    struct covrad_flow *admitted = covrad_table_find_flow(s.ctl()->table, s.bssid(0), STATION);
    ASSERT_NE(admitted, nullptr);
    EXPECT_EQ(admitted->mib.covraVtrRadioNodeId, s.radio->vifs[0].mib.covraVtrNodeId);
    EXPECT_EQ(covrad_table_count_flows(s.ctl()->table), 2u);

    // Full again within the same second: no second purge for another station.
    const uint8_t other[6] = {0x00, 0x16, 0x3e, 0, 0, 2};
    s.radio->purge_second = (uint32_t)time_now.tv_sec;
    s.input(auth(s.bssid(0), other));
    a = s.sent(answer(0xb0, other));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)[28] | (*a)[29] << 8, 17);
    EXPECT_EQ(covrad_table_count_flows(s.ctl()->table), 2u);
    EXPECT_EQ(covrad_table_find_flow(s.ctl()->table, s.bssid(0), recent->mib.covraClientMAC),
              recent);

    // Another second, both associated: nothing to purge.
    for (struct covrad_flow *f = covrad_table_first_flow(s.ctl()->table); f;
         f = covrad_table_next_flow(s.ctl()->table, f))
        covrad_table_associate_flow(s.ctl()->table, f);
    s.radio->purge_second = 0;
    s.radio->last_purge = 0;
    s.input(auth(s.bssid(0), other));
    a = s.sent(answer(0xb0, other));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)[28] | (*a)[29] << 8, 17);
    EXPECT_EQ(covrad_table_count_flows(s.ctl()->table), 2u);
    s.remove_flows();

    // A limit of 0 is reached at once: nobody is admitted.
    s.radio->mib.covraRadioMaxFlows = 0;
    s.radio->purge_second = 0;
    s.radio->last_purge = 0;
    log.lines.clear();
    s.input(auth(s.bssid(0)));
    ASSERT_TRUE(s.sent(answer(0xb0)).has_value());
    EXPECT_NE(log.all().find("due to flow limit reached"), std::string::npos) << log.all();
    EXPECT_EQ(log.all().find("Allocated flow for client"), std::string::npos) << log.all();
}

} // namespace
