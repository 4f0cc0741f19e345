// A radio object of a daemon built in the test's process, on a simulated
// radio served to it and to a real vantreld: VIF shares and their radio
// nodes, the VIF list edited under live flows, configuration rolled back
// when the kernel refuses the channel, and the power a limit gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <mutex>
#include <sstream>
#include <utility>

#include "covrad/covrad_node.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "covrad_harness.h"
#include "covrad_refuser.h"
#include "covrad_sim_rig.h"
#include "lib80211/dot11_util.h"
#include "libdriver/genl_unix.h"
#include "libdriver/nl80211.h"
#include "testsupport/log_capture.h"
#include "sim_radio.h"

namespace
{

using covradtest::behind_refuser;
using covradtest::refuse_in_turn;
using covradtest::Refuser;
using simradio::Mac;

struct RadioRig : covradtest::SimRadioRig {
    RadioRig() : SimRadioRig(4) {}

    // What `vtr` prints for `args` against the rig's vantreld.
    std::string vtr(const std::vector<std::string> &args) const
    {
        std::string exe = VANTRELD_EXE;
        exe.replace(exe.size() - strlen("vantreld"), std::string::npos, "vtr");
        std::vector<std::string> argv = {"env", "RUNDIR=" + h->dir.path(), exe, "-p",
                                         std::to_string(h->vantreld.pid())};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::RunResult r = testsupport::run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // The nodes of a type as `vtr dump nodes` lists them.
    std::set<uint32_t> vtr_nodes(const std::string &type) const
    {
        std::set<uint32_t> out;
        std::istringstream lines(vtr({"dump", "nodes"}));
        const std::regex head("^node([0-9]+) +Type: ([A-Za-z]+)");
        std::smatch m;
        for (std::string line; std::getline(lines, line);)
            if (std::regex_search(line, m, head) && m[2] == type)
                out.insert((uint32_t)std::stoul(m[1]));
        return out;
    }
    struct vtrc *vtrc() const { return h->ctl->vantrel; }

    // The record and authentication of the service "home" on BSS 3.
    void home_service(struct covraService *rec, struct dot11_auth_config *config) const
    {
        *rec = {};
        rec->covraServiceIfCount = 1;
        rec->covraServiceIfIndices[0] = bss(3);
        *config = dot11_default_auth_config;
        config->ssidLength = 4;
        memcpy(config->dot11DesiredSSID, "home", 4);
    }

    // A VAP from the pool, linked nowhere yet: the caller releases it.
    struct covrad_vap *alloc_vap() const
    {
        auto vap = static_cast<struct covrad_vap *>(mempool_zalloc(ctl()->vap_pool));
        hashlink_init(&vap->by_key);
        cmultitable_link_init(&vap->by_ifindex);
        vap->ctl = ctl();
        return vap;
    }

    // The data plane's radio nodes.
    std::set<uint32_t> nodes() const
    {
        std::set<uint32_t> out;
        const struct vtrd_node_mib *mibs;
        int n = vtrc_dump_nodes(vtrc(), &mibs);
        for (int i = 0; i < n; i++)
            if (mibs[i].vtrNodeType == VTRD_NODE_RADIO)
                out.insert(mibs[i].vtrNodeId);
        return out;
    }

    // A flow of `client` on a VIF of the radio, as the new-client road
    // makes one: null when no VIF is left for it.
    struct covrad_flow *add_flow(uint8_t client, uint8_t service = 1)
    {
        struct covrad_template t = {};
        const uint8_t ies[] = {0, 4, 't', 'e', 's', 't'};
        memcpy(t.data, ies, sizeof(ies));
        t.length = sizeof(ies);
        const uint8_t any[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        const uint8_t mac[6] = {0x02, 0xcc, 0, 0, 0, client};
        struct covrad_vif *vif = covrad_radio_alloc_bss(radio, 0xffffffff, &t, any, mac);
        if (!vif)
            return nullptr;
        const uint8_t sid[16] = {service};
        return add_flow_on(vif, mac, sid);
    }

    // Every flow on an open VIF of the list, every share a flow's, the
    // radio's counts and the data plane's nodes in step.
    void check_consistent() const
    {
        std::map<const struct covrad_vif *, unsigned> flows;
        unsigned num_flows = 0;
        for (struct covrad_flow *f = covrad_table_first_flow(ctl()->table); f;
             f = covrad_table_next_flow(ctl()->table, f)) {
            num_flows++;
            ASSERT_EQ(f->radio, radio);
            ASSERT_NE(f->vif, nullptr);
            EXPECT_NE(f->vif->mib.covraVtrNodeId, 0u) << "flow on a closed VIF";
            EXPECT_LT(unsigned(f->vif - radio->vifs), unsigned(radio->mib.covraRadioBSSIfCount));
            EXPECT_EQ(f->vif->mib.covraRadioBSSIfIndex,
                      radio->mib.covraRadioBSSIfIndices[f->vif - radio->vifs]);
            flows[f->vif]++;
        }
        EXPECT_EQ(radio->mib.covraRadioActiveFlows, num_flows);
        std::set<uint32_t> open;
        unsigned active = 0;
        for (const auto &vif : radio->vifs) {
            EXPECT_EQ(vif.mib.covraRadioActiveFlows, flows[&vif]);
            if (vif.mib.covraRadioActiveFlows)
                active++;
            if (vif.mib.covraVtrNodeId)
                open.insert(vif.mib.covraVtrNodeId);
        }
        EXPECT_EQ(radio->mib.covraRadioActiveBSSIDs, active);
        EXPECT_EQ(nodes(), open) << "orphan or missing radio nodes";
    }

    int configure(const std::vector<uint32_t> &ifindexes, size_t count)
    {
        struct covraRadio rec = radio->mib;
        for (size_t i = 0; i < ifindexes.size() && i < COVRA_RADIO_BSS_MAX; i++)
            rec.covraRadioBSSIfIndices[i] = ifindexes[i];
        rec.covraRadioBSSIfCount = (uint8_t)count;
        return covrad_radio_configure(radio, &rec);
    }
};

#define SETUP(s)                                                                                   \
    WITH_NETNS(ns);                                                                                \
    RadioRig s;                                                                                     \
    ASSERT_TRUE(s.error.empty()) << s.error

// The rig behind a Refuser; the refuser comes first so that it serves the
// rig's teardown too.
#define SETUP_REFUSED(s, refuser)                                                                  \
    WITH_NETNS(ns);                                                                                \
    std::unique_ptr<Refuser> refuser;                                                              \
    RadioRig s;                                                                                    \
    ASSERT_TRUE(s.error.empty()) << s.error;                                                       \
    refuser = behind_refuser(*s.h);                                                                \
    ASSERT_TRUE(refuser)

// The first share of a VIF opens its node and sends one broadcast
// Deauthentication (reason 2); later shares send none; a client never
// gets two flows on one VIF; the radio sends nothing without headroom.
TEST(CovradVif, SharesNodesAndDeauth)
{
    SETUP(s);
    EXPECT_TRUE(s.nodes().empty());
    struct covrad_flow *a = s.add_flow(1);
    ASSERT_NE(a, nullptr);
    struct covrad_vif *vif = a->vif;
    EXPECT_EQ(vif, &s.radio->vifs[0]);
    EXPECT_EQ(s.nodes(), std::set<uint32_t>{vif->mib.covraVtrNodeId});
    EXPECT_EQ(memcmp(vif->mib.covraRadioBSSID, s.so.bssids[0].data(), 6), 0);
    EXPECT_EQ(vif->mib.covraRadioSSID.covraSSIDLength, 4);
    auto frame = s.sim->transmitted(5000);
    ASSERT_TRUE(frame.has_value());
    simradio::Bytes deauth = simradio::strip_radiotap(*frame);
    ASSERT_EQ(deauth.size(), 26u);
    EXPECT_EQ(deauth[0], 0xc0);
    EXPECT_EQ(memcmp(&deauth[4], simradio::broadcast.data(), 6), 0);
    EXPECT_EQ(memcmp(&deauth[10], s.so.bssids[0].data(), 6), 0);
    EXPECT_EQ(deauth[24] | deauth[25] << 8, 2);

    struct covrad_flow *b = s.add_flow(2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->vif, vif);
    EXPECT_EQ(vif->mib.covraRadioActiveFlows, 2);
    // The same client again: the other VIF, then none.
    struct covrad_flow *a2 = s.add_flow(1, 2);
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(a2->vif, &s.radio->vifs[1]);
    EXPECT_EQ(s.add_flow(1, 3), nullptr);
    EXPECT_EQ(s.radio->mib.covraRadioBSSAllocationFailures, 1u);
    EXPECT_EQ(s.radio->mib.covraRadioActiveBSSIDs, 2);
    // One Deauthentication for the second VIF, none for the second share.
    frame = s.sim->transmitted(5000);
    ASSERT_TRUE(frame.has_value());
    deauth = simradio::strip_radiotap(*frame);
    ASSERT_EQ(deauth.size(), 26u);
    EXPECT_EQ(memcmp(&deauth[10], s.so.bssids[1].data(), 6), 0);
    s.check_consistent();

    // A node opened twice is one node.
    uint32_t id = vif->mib.covraVtrNodeId;
    EXPECT_EQ(covrad_ctl_open_radio_node(s.radio, vif), 0);
    EXPECT_EQ(vif->mib.covraVtrNodeId, id);
    EXPECT_EQ(s.nodes().size(), 2u);

    struct packet *p = packet_alloc(s.ctl()->packet_pool, 26);
    ASSERT_NE(p, nullptr);
    memcpy(p->data, deauth.data(), 26);
    packet_prepend(p, packet_headroom(p) - 7);
    EXPECT_EQ(covrad_radio_txh_transmit(s.radio, p), -1);
    EXPECT_EQ(errno, ENOBUFS);
    packet_release(p);

    // The last flow off a VIF closes its node.
    covrad_ctl_remove_flow(s.ctl(), a2);
    EXPECT_EQ(s.radio->vifs[1].mib.covraVtrNodeId, 0u);
    covrad_ctl_remove_flow(s.ctl(), a);
    s.check_consistent();
    EXPECT_EQ(s.nodes().size(), 1u);
}

// VIF lists edited under a live flow: flows and nodes of VIFs that go are
// removed, the rest stays; an oversize count or a slot that cannot carry a
// node is refused with nothing changed.
TEST(CovradVif, ListEditsUnderLiveFlows)
{
    SETUP(s);
    struct Edit {
        const char *name;
        std::vector<size_t> slots; // BSS interfaces by index; 9 = one that is no BSS
        size_t count;              // when not slots.size()
        int result;
        bool flows_survive;
    } edits[] = {
        {"grow", {0, 1, 2}, 0, 0, true},
        {"grow again", {0, 1, 2, 3}, 0, 0, true},
        {"reorder", {1, 0, 2, 3}, 0, 0, false},
        {"count 33", {1, 0, 2, 3}, 33, -1, true},
        {"count 255", {1, 0, 2, 3}, 255, -1, true},
        {"new list with a slot that takes no node", {2, 9}, 0, -1, true},
        {"grow by a slot that takes no node", {1, 0, 2, 3, 9}, 0, -1, true},
        {"shrink", {1}, 0, 0, false},
        {"same", {1}, 0, 0, true},
    };
    for (const auto &e : edits) {
        SCOPED_TRACE(e.name);
        if (covrad_table_count_flows(s.ctl()->table) == 0) {
            ASSERT_NE(s.add_flow(7), nullptr);
        }
        ASSERT_NO_FATAL_FAILURE(s.check_consistent());
        const struct covraRadio before = s.radio->mib;
        uint32_t flows = covrad_table_count_flows(s.ctl()->table);
        std::set<uint32_t> nodes = s.nodes();
        std::vector<uint32_t> ifs;
        for (size_t i : e.slots)
            ifs.push_back(i == 9 ? 1 : s.bss(i));
        int rc = s.configure(ifs, e.count ? e.count : ifs.size());
        EXPECT_EQ(rc < 0 ? -1 : 0, e.result);
        ASSERT_NO_FATAL_FAILURE(s.check_consistent());
        if (e.result < 0) {
            EXPECT_EQ(s.radio->mib.covraRadioBSSIfCount, before.covraRadioBSSIfCount);
            EXPECT_EQ(memcmp(s.radio->mib.covraRadioBSSIfIndices, before.covraRadioBSSIfIndices,
                             sizeof(before.covraRadioBSSIfIndices)),
                      0);
        } else {
            EXPECT_EQ(s.radio->mib.covraRadioBSSIfCount, ifs.size());
        }
        // The data plane as its own tool lists it: no orphan radio node.
        EXPECT_EQ(s.vtr_nodes("Radio"), s.nodes());
        if (e.flows_survive) {
            EXPECT_EQ(covrad_table_count_flows(s.ctl()->table), flows);
            EXPECT_EQ(s.nodes(), nodes);
        } else {
            EXPECT_EQ(covrad_table_count_flows(s.ctl()->table), 0u);
            EXPECT_TRUE(s.nodes().empty());
        }
    }
}

// The kernel refuses the channel a configuration moves to, or the power
// after the channel moved: the record, channel, power and VIFs read back
// as before.
TEST(CovradVif, RefusedChannelRollsBack)
{
    SETUP(s);
    const struct covraRadio before = s.radio->mib;
    struct dot11_phy_mib phy_before;
    ASSERT_EQ(vtrc_get_device_phy(s.vtrc(), s.sim->ifindex(), &phy_before), 0);
    std::set<uint32_t> nodes = s.nodes();

    struct covraRadio rec = s.radio->mib;
    uint16_t other = before.covraCurrentFrequency == 2412 ? 2437 : 2412;
    rec.covraTuneFrequencies[0] = other;
    rec.covraTuneFrequencyCount = 1;
    rec.covraTxPowerLimit = 500;
    rec.covraRadioBSSIfCount = 1; // would drop a VIF
    ASSERT_NE(phy_before.dot11CurrentTransmitPowerLevel, 500);
    for (uint8_t refused : {NL80211_CMD_SET_CHANNEL, NL80211_CMD_SET_WIPHY}) {
        SCOPED_TRACE(refused);
        {
            std::lock_guard<std::mutex> lock(s.sim->server()->mutex);
            s.sim->kernel.inject(fake80211::Fault::failure(EPERM, "", 0, refused));
        }
        EXPECT_EQ(covrad_radio_configure(s.radio, &rec), -1);
        EXPECT_EQ(memcmp(&s.radio->mib, &before, sizeof(before)), 0);
        struct dot11_phy_mib phy;
        ASSERT_EQ(vtrc_get_device_phy(s.vtrc(), s.sim->ifindex(), &phy), 0);
        EXPECT_EQ(phy.dot11CurrentFrequency, phy_before.dot11CurrentFrequency);
        EXPECT_EQ(phy.dot11CurrentTransmitPowerLevel, phy_before.dot11CurrentTransmitPowerLevel);
        EXPECT_EQ(s.nodes(), nodes);
        s.check_consistent();
        std::lock_guard<std::mutex> lock(s.sim->server()->mutex);
        EXPECT_EQ(s.sim->kernel.pending_faults(), 0u);
    }

    // Without the fault it moves; configured again it stays, with no
    // channel request to the kernel.
    EXPECT_GE(covrad_radio_configure(s.radio, &rec), 0);
    EXPECT_EQ(s.radio->mib.covraCurrentFrequency, other);
    size_t requests;
    {
        std::lock_guard<std::mutex> lock(s.sim->server()->mutex);
        requests = s.sim->kernel.count(NL80211_CMD_SET_CHANNEL);
    }
    EXPECT_GE(covrad_radio_configure(s.radio, &rec), 0);
    {
        std::lock_guard<std::mutex> lock(s.sim->server()->mutex);
        EXPECT_EQ(s.sim->kernel.count(NL80211_CMD_SET_CHANNEL), requests);
    }
}

// The power a limit gives, read back from the data plane; a channel outside
// the triplets fails the configuration and leaves the power alone.
TEST(CovradVif, PowerLimits)
{
    SETUP(s);
    const struct covrad_tpc *tpc = s.radio->tpc;
    const int32_t max = tpc->maximum;
    struct Case {
        int16_t limit;
        int32_t want;
    } cases[] = {
        {0x7fff, max}, {int16_t(max + 100), max}, {int16_t(max - 300), max - 300}, {-300, -300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        struct covraRadio rec = s.radio->mib;
        rec.covraTxPowerLimit = c.limit;
        ASSERT_GE(covrad_radio_configure(s.radio, &rec), 0);
        struct dot11_phy_mib phy;
        ASSERT_EQ(vtrc_get_device_phy(s.vtrc(), s.sim->ifindex(), &phy), 0);
        EXPECT_EQ(phy.dot11CurrentTransmitPowerLevel, c.want);
        EXPECT_EQ(s.radio->mib.covraTxPowerLevel, c.want);
    }
    struct covrad_tpc *own = s.radio->tpc;
    int16_t level = s.radio->mib.covraTxPowerLevel;
    own->num_triplets = 0; // no channel has power information now
    struct covraRadio rec = s.radio->mib;
    rec.covraTxPowerLimit = 100;
    EXPECT_EQ(covrad_radio_configure(s.radio, &rec), -1);
    struct dot11_phy_mib phy;
    ASSERT_EQ(vtrc_get_device_phy(s.vtrc(), s.sim->ifindex(), &phy), 0);
    EXPECT_EQ(phy.dot11CurrentTransmitPowerLevel, level);
    EXPECT_EQ(s.radio->mib.covraTxPowerLevel, level);
}

// The LMAC record a radio node runs with follows the radio's PHY sets.
TEST(CovradVif, NodeLmacFollowsThePhySets)
{
    SETUP(s);
    struct covraRadio rec = s.radio->mib;
    rec.covraEnabledPhySet = (1u << COVRA_PHYMODE_HT) | (1u << COVRA_PHYMODE_VHT);
    rec.covraBasicPhySet = 0;
    ASSERT_GE(covrad_radio_configure(s.radio, &rec), 0);
    struct covrad_flow *flow = s.add_flow(1);
    ASSERT_NE(flow, nullptr);
    struct dot11_lmac_mib lmac;
    ASSERT_EQ(vtrc_get_lmac(s.vtrc(), flow->vif->mib.covraVtrNodeId, &lmac), 0);
    EXPECT_TRUE(lmac.bssOptions & DOT11_BSS_HT_REQUIRED);
    for (unsigned i = 0; i < lmac.rateCount; i++)
        EXPECT_NE(lmac.dot11OperationalRateSet[i] & 0x7f, 2);
    covrad_ctl_remove_flow(s.ctl(), flow);
}

// The LMAC record of a radio node, read back from the data plane, for PHY
// sets on either band.
TEST(CovradVif, NodeLmacTable)
{
    SETUP(s);
    constexpr uint32_t OFDM = 1u << 13, ERP = 1u << 14;
    auto bit = [](unsigned mode) { return (uint8_t)(1u << mode); };
    const uint8_t dsss = bit(COVRA_PHYMODE_DSSS), ofdm = bit(COVRA_PHYMODE_OFDM),
                  hr = bit(COVRA_PHYMODE_HR), erp = bit(COVRA_PHYMODE_ERP),
                  ht = bit(COVRA_PHYMODE_HT), vht = bit(COVRA_PHYMODE_VHT);
    struct Case {
        const char *name;
        int8_t band;
        uint8_t enabled;
        uint32_t phys_set, phys_clear; // PHY-enable bits the node has, and has not
        uint16_t required;
    } cases[] = {
        {"ht+vht", COVRA_BAND_2GHZ, ht | vht, 0, 0, DOT11_BSS_HT_REQUIRED},
        {"2.4 GHz without erp", COVRA_BAND_2GHZ, dsss | hr | ht, 0, OFDM | ERP, 0},
        {"2.4 GHz with erp", COVRA_BAND_2GHZ, dsss | hr | erp | ht, OFDM | ERP, 0, 0},
        {"vht only", COVRA_BAND_5GHZ, vht, 0, 0, DOT11_BSS_VHT_REQUIRED},
        {"5 GHz with ofdm, no erp", COVRA_BAND_5GHZ, ofdm | ht, OFDM, 0, 0},
        {"5 GHz without ofdm", COVRA_BAND_5GHZ, ht | vht, 0, OFDM, DOT11_BSS_HT_REQUIRED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct covraRadio rec = s.radio->mib;
        rec.covraPreferredBand = c.band;
        rec.covraEnabledPhySet = c.enabled;
        rec.covraBasicPhySet = 0;
        rec.covraTuneFrequencyCount = 0;
        // Modes the band lacks stay configured for another band: the second
        // time, on the band, the sets are the band's own.
        ASSERT_GE(covrad_radio_configure(s.radio, &rec), 0);
        ASSERT_GE(covrad_radio_configure(s.radio, &rec), 0);
        ASSERT_EQ(s.radio->mib.covraFrequencyBand, c.band);
        EXPECT_EQ(s.radio->mib.covraEnabledPhySet, c.enabled & s.radio->mib.covraSupportedPhySet);
        struct covrad_flow *flow = s.add_flow(1);
        ASSERT_NE(flow, nullptr);
        struct dot11_lmac_mib lmac;
        ASSERT_EQ(vtrc_get_lmac(s.vtrc(), flow->vif->mib.covraVtrNodeId, &lmac), 0);
        EXPECT_EQ(lmac.macOptions & c.phys_set, c.phys_set);
        EXPECT_EQ(lmac.macOptions & c.phys_clear, 0u);
        EXPECT_EQ(lmac.bssOptions & (DOT11_BSS_HT_REQUIRED | DOT11_BSS_VHT_REQUIRED), c.required);
        covrad_ctl_remove_flow(s.ctl(), flow);
    }
}

// A flow's Deauthentication reaches the client through the flow's radio
// node; a flow whose radio node is not known sends none.
TEST(CovradVif, DisassociateThroughTheRadioNode)
{
    SETUP(s);
    struct covrad_flow *flow = s.add_flow(1);
    ASSERT_NE(flow, nullptr);
    ASSERT_TRUE(s.sim->transmitted(5000).has_value()); // the VIF's first Deauthentication
    uint32_t node = flow->vif->mib.covraVtrNodeId;
    struct vtrd_flow_mib dp = {};
    dp.vtrFlowNode = node;
    memcpy(dp.vtrClientMAC, flow->mib.covraClientMAC, 6);
    ASSERT_EQ(vtrc_add_flow(s.vtrc(), &dp), 0) << strerror(errno);
    covrad_table_remove_flow(s.ctl()->table, flow);
    flow->mib.covraVtrFlowId = dp.vtrFlowId;
    covrad_table_insert_flow(s.ctl()->table, flow);

    flow->mib.covraVtrRadioNodeId = 0;
    covrad_radio_disassociate_flow(flow, 3);
    flow->mib.covraVtrRadioNodeId = node;
    covrad_radio_disassociate_flow(flow, 4);
    auto frame = s.sim->transmitted(5000);
    ASSERT_TRUE(frame.has_value());
    simradio::Bytes deauth = simradio::strip_radiotap(*frame);
    ASSERT_GE(deauth.size(), 26u);
    EXPECT_EQ(deauth[0], 0xc0);
    EXPECT_EQ(memcmp(&deauth[4], flow->mib.covraClientMAC, 6), 0);
    EXPECT_EQ(deauth[24] | deauth[25] << 8, 4);
    EXPECT_EQ(vtrc_remove_flow(s.vtrc(), &dp.vtrFlowId, nullptr), 0);
    covrad_ctl_remove_flow(s.ctl(), flow);
}


const struct covrad_msg *as_msg(const covradrig::Bytes &b)
{
    return reinterpret_cast<const struct covrad_msg *>(b.data());
}

void set_template(struct covrad_vif *vif)
{
    const uint8_t ies[] = {0, 4, 't', 'e', 's', 't'};
    vif->tmpl = {};
    memcpy(vif->tmpl.data, ies, sizeof(ies));
    vif->tmpl.length = sizeof(ies);
}

// Every kernel request a radio node's opening makes is refused in turn:
// an open that fails leaves no node in the data plane, no VIF in the
// table and no New-VIF with the subscribers.
TEST(CovradVif, OpenStepsRefusedLeaveNothing)
{
    SETUP(s);
    struct covrad_vif *vif = &s.radio->vifs[0];
    set_template(vif);
    std::vector<uint8_t> cmds;
    {
        size_t before;
        {
            std::lock_guard<std::mutex> lock(s.sim->server()->mutex);
            before = s.sim->kernel.requests.size();
        }
        ASSERT_EQ(covrad_ctl_open_radio_node(s.radio, vif), 0);
        std::lock_guard<std::mutex> lock(s.sim->server()->mutex);
        for (size_t i = before; i < s.sim->kernel.requests.size(); i++)
            cmds.push_back(s.sim->kernel.requests[i].cmd);
        ASSERT_EQ(s.sim->kernel.pending_faults(), 0u);
    }
    covrad_ctl_close_radio_node(s.radio, vif);
    ASSERT_FALSE(cmds.empty());

    unsigned refused = 0, opened = 0;
    uint8_t bssid[6] = {};
    std::vector<covradrig::Bytes> notes = s.h->notifications(
        {COVRAD_MSG_NEW_VIF, COVRAD_MSG_DELETE_VIF},
        [&] {
            for (size_t i = 0; i < cmds.size(); i++) {
                SCOPED_TRACE("request " + std::to_string(i) + " cmd " + std::to_string(cmds[i]));
                fake80211::Fault f = fake80211::Fault::failure(EIO, "", 0, cmds[i]);
                f.skip = (size_t)std::count(cmds.begin(), cmds.begin() + (long)i, cmds[i]);
                {
                    std::lock_guard<std::mutex> lock(s.sim->server()->mutex);
                    s.sim->kernel.inject(f);
                }
                if (covrad_ctl_open_radio_node(s.radio, vif) == 0) {
                    opened++;
                    covrad_ctl_close_radio_node(s.radio, vif);
                } else {
                    refused++;
                    EXPECT_EQ(vif->mib.covraVtrNodeId, 0u);
                    EXPECT_TRUE(s.nodes().empty());
                    EXPECT_EQ(covrad_table_find_vif(s.ctl()->table, s.so.bssids[0].data()),
                              nullptr);
                }
                std::lock_guard<std::mutex> lock(s.sim->server()->mutex);
                EXPECT_EQ(s.sim->kernel.pending_faults(), 0u);
            }
            // And one that works.
            EXPECT_EQ(covrad_ctl_open_radio_node(s.radio, vif), 0);
            memcpy(bssid, vif->mib.covraRadioBSSID, 6);
            covrad_ctl_close_radio_node(s.radio, vif);
        },
        2 * (cmds.size() + 1));
    // Every one of them belongs to adding the node, which each fails.
    EXPECT_EQ(refused, cmds.size());
    ASSERT_EQ(notes.size(), 2 * (opened + 1));
    for (size_t i = 0; i < notes.size(); i++)
        EXPECT_EQ(as_msg(notes[i])->type, i % 2 ? COVRAD_MSG_DELETE_VIF : COVRAD_MSG_NEW_VIF);
    EXPECT_EQ(memcmp(as_msg(notes.back())->u.vif.vif.covraRadioBSSID, bssid, 6), 0);
    EXPECT_TRUE(s.vtr_nodes("Radio").empty());
}

// A service node takes the service's security as its protection bit, read
// back from the data plane; opened twice it is one node; closed it is gone.
TEST(CovradVif, ServiceNodeProtection)
{
    SETUP(s);
    struct Case {
        const char *name;
        uint32_t auth;
        bool protect;
    } cases[] = {
        {"open", 0, false},
        {"secured", DOT11_AUTH_RSNA_ACTIVATED, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct covraService rec;
        struct dot11_auth_config config;
        s.home_service(&rec, &config);
        config.authOptions = c.auth;
        struct covrad_service service = {};
        service.mib = rec;
        service.config = config;
        service.ctl = s.ctl();
        struct covrad_vap *vap = s.alloc_vap();
        const uint8_t bssid[6] = {0x02, 0xbb, 0, 0, 0, 1};
        memcpy(vap->mib.covraServiceBSSID, bssid, 6);
        memset(&vap->mib.covraVtrBroadcastId, 0x11, sizeof(vap->mib.covraVtrBroadcastId));

        ASSERT_EQ(covrad_ctl_open_service_node(&service, vap), 0) << strerror(errno);
        uint32_t id = vap->mib.covraVtrNodeId;
        ASSERT_NE(id, 0u);
        EXPECT_EQ(vap->mib.covraServiceIfIndex, s.bss(3));
        EXPECT_EQ(covrad_ctl_open_service_node(&service, vap), 0);
        EXPECT_EQ(vap->mib.covraVtrNodeId, id);
        EXPECT_EQ(s.vtr_nodes("Service"), std::set<uint32_t>{id});
        struct dot11_hmac_mib hmac;
        ASSERT_EQ(vtrc_get_hmac(s.vtrc(), id, &hmac), 0);
        EXPECT_EQ((hmac.hmacOptions & DOT11_HMAC_RSNA) != 0, c.protect);
        EXPECT_EQ(memcmp(hmac.dot11StationID, bssid, 6), 0);

        covrad_ctl_close_service_node(&service, vap);
        EXPECT_EQ(vap->mib.covraVtrNodeId, 0u);
        EXPECT_EQ(vap->mib.covraServiceIfIndex, 0u);
        const struct vtrd_flow_id zero = {};
        EXPECT_EQ(memcmp(&vap->mib.covraVtrBroadcastId, &zero, sizeof(zero)), 0);
        EXPECT_TRUE(s.vtr_nodes("Service").empty());
        covrad_ctl_close_service_node(&service, vap); // nothing to close
        mempool_release(s.ctl()->vap_pool, vap);
    }
}

// The kernel moves the radio's channel: the data plane's Channel-Switch
// brings the radio's record to the new channel and tells the subscribers.
TEST(CovradVif, ChannelSwitchFollowsTheKernel)
{
    SETUP(s);
    uint16_t to = s.radio->mib.covraCurrentFrequency == 2462 ? 2412 : 2462;
    std::vector<covradrig::Bytes> notes = s.h->notifications(
        {COVRAD_MSG_NEW_RADIO},
        [&] {
            fake80211::Chandef c;
            c.freq = to;
            c.center_freq1 = to;
            std::lock_guard<std::mutex> lock(s.sim->server()->mutex);
            s.sim->kernel.channel_switched(s.sim->ifindex(), c);
        },
        1);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(as_msg(notes[0])->u.new_radio.radio.covraCurrentFrequency, to);
    EXPECT_EQ(s.radio->mib.covraCurrentFrequency, to);
    EXPECT_EQ(s.radio->phy.dot11CurrentFrequency, ieee80211_freq_to_chan(to));
    // A device that is no radio of the daemon changes nothing.
    EXPECT_EQ(covrad_ctl_channel_switch(s.ctl(), 999999), 0);
}


// Each request of a radio node's opening refused in turn by the data
// plane: the open fails and leaves no node, no VIF in the table and no
// New-VIF with the subscribers; a service node's opening likewise.
TEST(CovradVif, OpenStepsRefusedByTheDataPlane)
{
    SETUP_REFUSED(s, refuser);
    struct covrad_vif *vif = &s.radio->vifs[0];
    set_template(vif);
    size_t failed = 0;
    std::vector<uint32_t> steps;
    std::vector<covradrig::Bytes> notes = s.h->notifications(
        {COVRAD_MSG_NEW_VIF, COVRAD_MSG_DELETE_VIF},
        [&] {
            auto open = [&] { return covrad_ctl_open_radio_node(s.radio, vif); };
            auto close = [&] { covrad_ctl_close_radio_node(s.radio, vif); };
            failed = refuse_in_turn(*refuser, open, close, [&] {
                EXPECT_EQ(vif->mib.covraVtrNodeId, 0u);
                EXPECT_TRUE(s.nodes().empty());
                EXPECT_EQ(covrad_table_find_vif(s.ctl()->table, s.so.bssids[0].data()), nullptr);
            });
            EXPECT_EQ(open(), 0);
            close();
        },
        4);
    // Adding the node, reading and tuning its LMAC, its template and both
    // subscriptions.
    EXPECT_EQ(failed, 6u);
    ASSERT_EQ(notes.size(), 4u);
    for (size_t i = 0; i < notes.size(); i++)
        EXPECT_EQ(as_msg(notes[i])->type, i % 2 ? COVRAD_MSG_DELETE_VIF : COVRAD_MSG_NEW_VIF);

    struct covrad_service service = {};
    service.ctl = s.ctl();
    service.mib.covraServiceIfCount = 1;
    service.mib.covraServiceIfIndices[0] = s.bss(3);
    service.config = dot11_default_auth_config;
    struct covrad_vap *vap = s.alloc_vap();
    vap->mib.covraServiceBSSID[0] = 0x02;
    vap->mib.covraServiceBSSID[5] = 0xbb;
    failed = refuse_in_turn(
        *refuser, [&] { return covrad_ctl_open_service_node(&service, vap); },
        [&] { covrad_ctl_close_service_node(&service, vap); },
        [&] {
            EXPECT_EQ(vap->mib.covraVtrNodeId, 0u);
            EXPECT_TRUE(s.vtr_nodes("Service").empty());
        });
    EXPECT_EQ(failed, 3u); // Add-Node, Get-HMAC, Tune-HMAC
    mempool_release(s.ctl()->vap_pool, vap);
}

// A channel switch whose LMAC record gives no PHY template: the radio
// takes the new PHY state but keeps its template, the failure is logged
// and no inform goes out with the stale one.
TEST(CovradVif, ChannelSwitchWithoutTemplate)
{
    SETUP_REFUSED(s, refuser);
    const struct covraRadio before = s.radio->mib;
    refuser->rewrite(VANTRELD_MSG_GET_LMAC, [](uint8_t *record, size_t length) {
        struct dot11_lmac_mib lmac;
        ASSERT_GE(length, sizeof(lmac));
        memcpy(&lmac, record, sizeof(lmac));
        lmac.macOptions |= 1u << 17; // QoS, with a contention window no element can carry
        lmac.dot11EDCATable[0].CWmin = 4;
        memcpy(record, &lmac, sizeof(lmac));
    });
    testsupport::LogCapture capture(LOG_DEBUG1);
    EXPECT_EQ(covrad_ctl_channel_switch(s.ctl(), s.sim->ifindex()), EMSGSIZE);
    char line[160];
    snprintf(line, sizeof(line),
             "1 Failed to update 802.11 LMAC on radio " MAC_FMT " after channel switch",
             MAC_ARG(before.covraRadioId));
    EXPECT_TRUE(capture.has(line));
    EXPECT_EQ(s.radio->mib.covraPHYTemplateLength, before.covraPHYTemplateLength);
    EXPECT_EQ(s.radio->mib.covraSupportedPhySet, before.covraSupportedPhySet);
    // Read as it is, the same switch goes through.
    EXPECT_EQ(covrad_ctl_channel_switch(s.ctl(), s.sim->ifindex()), 0);
}

// A flow whose radio node is not known gets no Deauthentication injected
// into the data plane: only the one toward its far end goes out.
TEST(CovradVif, DeauthSkipsAFlowWithoutRadioNode)
{
    SETUP_REFUSED(s, refuser);
    struct covrad_flow *flow = s.add_flow(1);
    ASSERT_NE(flow, nullptr);
    struct Case {
        uint32_t node;
        std::vector<uint32_t> sent;
    } cases[] = {
        {0, {VANTRELD_MSG_OUTPUT}},
        {flow->vif->mib.covraVtrNodeId, {VANTRELD_MSG_INPUT, VANTRELD_MSG_OUTPUT}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.node);
        flow->mib.covraVtrRadioNodeId = c.node;
        refuser->take_requests();
        covrad_radio_disassociate_flow(flow, 3);
        // One-way messages: a Check request behind them has them all in.
        ASSERT_EQ(vtrc_check(s.vtrc()), 0);
        std::vector<uint32_t> sent;
        for (uint32_t type : refuser->take_requests())
            if (type == VANTRELD_MSG_INPUT || type == VANTRELD_MSG_OUTPUT)
                sent.push_back(type);
        EXPECT_EQ(sent, c.sent);
    }
    covrad_ctl_remove_flow(s.ctl(), flow);
}


// Counts past the arrays they count are refused before the data plane is
// asked anything: the entries behind the 32nd are not the radio's to probe
// or tune to.
TEST(CovradVif, OversizeCountsAskTheDataPlaneNothing)
{
    SETUP_REFUSED(s, refuser);
    ASSERT_NE(s.add_flow(7), nullptr);
    struct Case {
        const char *name;
        uint8_t bss_count, tune_count;
    } cases[] = {
        {"33 VIFs", 33, 0}, {"255 VIFs", 255, 0}, {"33 channels", 2, 33}, {"255 channels", 2, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const struct covraRadio before = s.radio->mib;
        struct covraRadio rec = before;
        // The current list leads and every entry is a BSS interface, so
        // nothing but the count is wrong.
        for (unsigned i = 0; i < COVRA_RADIO_BSS_MAX; i++)
            rec.covraRadioBSSIfIndices[i] = s.bss(i % 2);
        rec.covraRadioBSSIfCount = c.bss_count;
        for (unsigned i = 0; i < COVRA_TUNE_FREQUENCIES_MAX; i++)
            rec.covraTuneFrequencies[i] = 2412;
        rec.covraTuneFrequencyCount = c.tune_count;
        refuser->take_requests();
        EXPECT_EQ(covrad_radio_configure(s.radio, &rec), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(refuser->take_requests(), std::vector<uint32_t>{});
        EXPECT_EQ(memcmp(&s.radio->mib, &before, sizeof(before)), 0);
        ASSERT_NO_FATAL_FAILURE(s.check_consistent());
    }
    covrad_ctl_remove_flow(s.ctl(), covrad_table_first_flow(s.ctl()->table));
}

// A first attach whose Service node the data plane will not tune: the
// attach fails with no count changed, no VAP taken from the pool or put in
// the table, no New-VAP and no Service node left; unrefused it goes through.
TEST(CovradVif, FirstAttachWithTuneHmacRefused)
{
    SETUP_REFUSED(s, refuser);
    struct covraService rec;
    struct dot11_auth_config config;
    s.home_service(&rec, &config);
    const uint8_t bssid[6] = {0x02, 0xbb, 0, 0, 0, 1}, client[6] = {0x02, 0xcc, 0, 0, 0, 1};
    // Released before the rig, whatever the test did.
    struct Attached {
        struct covrad_service *service = nullptr;
        struct covrad_flow *flow = nullptr;
        ~Attached()
        {
            covrad_service_release_flow(flow);
            covrad_flow_delete(flow);
            covrad_service_delete(service);
        }
    } a;
    a.service = covrad_service_create(s.ctl(), &rec, &config);
    ASSERT_NE(a.service, nullptr) << strerror(errno);
    a.flow = covrad_flow_create(s.ctl(), bssid, client, bssid, a.service->mib.covraServiceId, 1);
    ASSERT_NE(a.flow, nullptr);
    const std::set<uint32_t> nodes_before = s.vtr_nodes("Service");
    const uint32_t vaps_used = s.ctl()->vap_pool->info.memUsedObjects;

    std::vector<covradrig::Bytes> notes = s.h->notifications(
        {COVRAD_MSG_NEW_VAP, COVRAD_MSG_DELETE_VAP, COVRAD_MSG_NEW_DEVICE},
        [&] {
            refuser->refuse(VANTRELD_MSG_TUNE_HMAC, 0, EIO);
            EXPECT_EQ(covrad_service_install_flow(a.service, a.flow), -1);
            EXPECT_FALSE(refuser->armed()) << "no Tune-HMAC asked";
            EXPECT_EQ(a.service->mib.covraServiceActiveBSSIDs, 0u);
            EXPECT_EQ(a.service->mib.covraServiceActiveFlows, 0u);
            EXPECT_EQ(a.flow->service, nullptr);
            EXPECT_EQ(a.flow->vap, nullptr);
            EXPECT_EQ(s.ctl()->vap_pool->info.memUsedObjects, vaps_used);
            EXPECT_EQ(covrad_table_find_vap(s.ctl()->table, s.bss(3), bssid), nullptr);
            EXPECT_EQ(s.vtr_nodes("Service"), nodes_before);

            // The refusal alone failed it.
            ASSERT_EQ(covrad_service_install_flow(a.service, a.flow), 0) << strerror(errno);
            EXPECT_EQ(a.service->mib.covraServiceActiveBSSIDs, 1u);
            EXPECT_EQ(a.service->mib.covraServiceActiveFlows, 1u);
            EXPECT_EQ(s.ctl()->vap_pool->info.memUsedObjects, vaps_used + 1);
            EXPECT_EQ(s.vtr_nodes("Service").size(), nodes_before.size() + 1);
            covrad_service_release_flow(a.flow);
            EXPECT_EQ(s.vtr_nodes("Service"), nodes_before);
            // The end of what this trigger announces.
            covrad_ctl_notify_device(s.ctl(), COVRAD_EVENT_NEW_DEVICE);
        },
        3);
    // The announcements are the second attach's and its release's.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(as_msg(notes[0])->type, COVRAD_MSG_NEW_VAP);
    EXPECT_EQ(memcmp(as_msg(notes[0])->u.vap.vap.covraServiceBSSID, bssid, 6), 0);
    EXPECT_EQ(as_msg(notes[1])->type, COVRAD_MSG_DELETE_VAP);
    EXPECT_EQ(as_msg(notes[2])->type, COVRAD_MSG_NEW_DEVICE);
}

} // namespace
