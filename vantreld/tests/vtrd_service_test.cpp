// Service and station nodes in process: where the high-level MAC's output
// goes (wired side, authenticator, radio half), what port 2 accepts, the MTU
// arithmetic with the station's 802.11 overhead, and the control operations'
// refusals.
#include "vantreld/vtrd_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "lib80211/dot11_suite.h"
#include "libcommon/clock.h"
#include "testsupport/log_capture.h"
#include "vantreld/vtrd_commands.h"
#include "vtrd_testtypes.h"

using testsupport::LogCapture;

using namespace vtrd_test;
using bytes = std::vector<uint8_t>;

namespace
{

const uint8_t bssid[6] = {0x02, 0xbb, 0, 0, 0, 1};
const uint8_t client[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t server[6] = {0x02, 0, 0, 0, 0, 0x99};
const uint8_t key16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A data frame from the client to the AP carrying `type` behind LLC/SNAP.
bytes data_to_ap(uint16_t type, size_t payload = 40)
{
    bytes f(24 + 8 + payload, 0x5a);
    // Frame control says data with To DS set, which fixes the address roles: address 1 is the
    // BSSID, address 2 the source and address 3 the final destination.
    f[0] = 0x08;
    f[1] = 0x01;
    f[2] = f[3] = 0;
    memcpy(&f[4], bssid, 6);
    memcpy(&f[10], client, 6);
    memcpy(&f[16], server, 6);
    f[22] = 0x10;
    f[23] = 0;
    const uint8_t snap[6] = {0xaa, 0xaa, 3, 0, 0, 0};
    memcpy(&f[24], snap, 6);
    f[30] = uint8_t(type >> 8);
    f[31] = uint8_t(type);
    return f;
}

// A Deauthentication frame from the AP to the client.
bytes deauth_to_client()
{
    bytes f(26, 0);
    f[0] = 0xc0;
    memcpy(&f[4], client, 6);
    memcpy(&f[10], bssid, 6);
    memcpy(&f[16], bssid, 6);
    f[24] = 3;
    return f;
}

// Builds a service node with four capturing devices around one pool and one table. Tests call
// open_bss() if they want no security, then associate(), then feed frames with input() and read
// the result from `sent`. The order matters, since tune_hmac is refused while a station is
// associated.
class ServiceNode : public ::testing::Test
{
  protected:
    test_ctl ctl;
    struct mempool *pool = nullptr;
    struct vtrd_dev *devs[4] = {};
    struct vtrd_node *node = nullptr;
    // TearDown drops this flow when it is set, so a test that drops it itself must put it back to
    // null.
    struct vtrd_flow *flow = nullptr;

    void SetUp() override
    {
        time_update();
        sent.clear();
        struct packet_config cfg = packet_config_default;
        // Room in front of the data lets a longer header be prepended: a 14-byte Ethernet header
        // becomes 24 bytes of 802.11 plus 8 of LLC/SNAP on the way to the radio.
        cfg.headroom = 96;
        pool = packet_pool_create(&cfg);
        ctl->pool = pool;
        node = vtrd_service_node_create(ctl, bssid, 77);
        ASSERT_NE(node, nullptr);
        const unsigned encap[4] = {VTRD_ENCAP_DOT11, VTRD_ENCAP_ETHER, VTRD_ENCAP_DOT11,
                                   VTRD_ENCAP_ETHER};
        for (unsigned i = 0; i < 4; i++) {
            // Port i gets device 10 + i, so in the checks device 10 is the radio, 11 the wired
            // side and 13 the authenticator.
            devs[i] = make_dev(ctl, 10 + i, encap[i]);
            devs[i]->ops.transmit = capture;
            // Just the radio device has a tight limit, so an MTU derived for another port can be
            // traced back to 1600.
            devs[i]->mib.vtrDevPort.vtrPortMTU = i == 0 ? 1600 : 65535;
            ASSERT_EQ(vtrd_node_attach(node, i, devs[i], 0), 0);
        }
    }

    void TearDown() override
    {
        if (flow)
            drop_flow(flow);
        if (node)
            vtrd_node_release(node);
        // The flow goes before its node and the table before the leak check, because packets still
        // held through them would show up as used.
        vtrd_table_destroy(ctl->table);
        ctl->table = nullptr;
        EXPECT_EQ(pool->info.memUsedObjects, 0u) << "packets leaked";
        mempool_put(pool);
        ctl->table = vtrd_table_create(&ctl.ctl); // for test_ctl's destructor
    }

    struct vtrd_service *svc() { return reinterpret_cast<struct vtrd_service *>(node); }
    struct dot11_hsta *hsta() { return &reinterpret_cast<struct vtrd_service_flow *>(flow)->hsta; }
    const struct vtrd_node_ctl_ops *ops() { return node->ops.ctl_ops; }

    void add_flow() { flow = make_flow(node, client); }

    // Without security: association authorizes the station.
    void open_bss()
    {
        // Starting from a copy of the live record keeps the station ID and the other settings as
        // they are, so one cleared bit is the whole change.
        struct dot11_hmac_mib cfg = svc()->hmac.mib;
        cfg.hmacOptions &= ~DOT11_HMAC_RSNA;
        ASSERT_EQ(ops()->tune_hmac(node, &cfg), 0);
    }

    void associate(uint32_t options = 0)
    {
        add_flow();
        struct dot11_rsna_mib rsna = {};
        rsna.rsnaOptions = options;
        ASSERT_EQ(ops()->associate(flow, &rsna), 0);
    }

    // Feeds one frame to the fixture's flow and returns the flow's verdict. The packet reference
    // taken here is dropped after the call whatever the result, so a frame that is kept needs a
    // reference of its own.
    int input(unsigned port, const bytes &b)
    {
        struct packet *p = packet_from_buffer(pool, b.data(), b.size());
        EXPECT_NE(p, nullptr);
        int r = vtrd_flow_input(flow, port, p);
        packet_release(p);
        return r;
    }
};

TEST_F(ServiceNode, ReceivedFramesLeaveByEtherType)
{
    open_bss();
    associate();
    flow->mib.vtrFlowVlan = 42;
    const struct {
        uint16_t type;
        uint32_t dev;
    } cases[] = {
        {0x0800, 11}, // IP: the wired side
        {0x888e, 13}, // EAPOL: the authenticator only
        {0x88c7, 13}, // RSN pre-authentication likewise
    };
    for (const auto &c : cases) {
        sent.clear();
        input(0, data_to_ap(c.type));
        // Exactly one frame rules out a copy to a second device, which for EAPOL would mean that
        // the wired side sees it too.
        ASSERT_EQ(sent.size(), 1u) << std::hex << c.type;
        EXPECT_EQ(sent[0].dev, c.dev) << std::hex << c.type;
        EXPECT_EQ(sent[0].hdrlen, 14u);
        EXPECT_EQ(sent[0].vlan & 0x0fffu, 42u);
        ASSERT_GE(sent[0].data.size(), 14u);
        // Address 3 of the 802.11 frame becomes the Ethernet destination and address 2 the source;
        // the type moves from the SNAP header to bytes 12 and 13, e.g. 0x88 << 8 | 0x8e = 0x888e.
        EXPECT_EQ(memcmp(&sent[0].data[0], server, 6), 0);
        EXPECT_EQ(memcmp(&sent[0].data[6], client, 6), 0);
        EXPECT_EQ(sent[0].data[12] << 8 | sent[0].data[13], c.type);
    }
}

TEST_F(ServiceNode, Port2TakesManagementFramesOnly)
{
    associate();
    bytes data = data_to_ap(0x0800);
    EXPECT_EQ(input(2, data), -1);
    EXPECT_TRUE(sent.empty());
    input(2, deauth_to_client());
    ASSERT_EQ(sent.size(), 1u);
    // The frame entered at port 2 and leaves through the radio at port 0, still with its 24-byte
    // 802.11 header.
    EXPECT_EQ(sent[0].dev, 10u);
    EXPECT_EQ(sent[0].hdrlen, 24u);
    EXPECT_EQ(sent[0].data[0], 0xc0);
}

TEST_F(ServiceNode, EthernetFrameGoesOutAsDot11)
{
    open_bss();
    associate();
    bytes eth(14 + 30, 0x33);
    memcpy(&eth[0], client, 6);
    memcpy(&eth[6], server, 6);
    eth[12] = 0x08;
    eth[13] = 0x00;
    input(1, eth);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dev, 10u);
    EXPECT_EQ(sent[0].hdrlen, 24u);
    // Mask 0x0c picks the type bits of the frame control byte; 0x08 means data whatever the
    // subtype.
    EXPECT_EQ(sent[0].data[0] & 0x0c, 0x08); // data frame
    EXPECT_EQ(memcmp(&sent[0].data[4], client, 6), 0);
}

TEST_F(ServiceNode, MtuOfProtectedQosStation)
{
    LogCapture log(LOG_DEBUG4);
    struct dot11_hmac_mib cfg = svc()->hmac.mib;
    cfg.hmacOptions |= DOT11_HMAC_RSNA | DOT11_HMAC_QOS;
    ASSERT_EQ(ops()->tune_hmac(node, &cfg), 0);
    associate(DOT11_RSNA_QOS);
    ASSERT_EQ(ops()->install_key(flow, DOT11_CIPHER_CCMP, 0, key16, 16), 0);
    // An Ethernet frame trades its 14-byte header for a 26-byte QoS data header and 8 bytes of
    // LLC/SNAP, a net 20, and CCMP adds an 8-byte header and an 8-byte MIC. So 1564 + 20 + 16 just
    // fills the radio's 1600.
    EXPECT_EQ(flow->mib.vtrFlowPort[1].vtrPortMTU, 1564); // 1600 - 20 - 16
    EXPECT_EQ(flow->mib.vtrFlowPort[3].vtrPortMTU, 1564);
    // Port 2 carries complete 802.11 management frames, so nothing is subtracted.
    EXPECT_EQ(flow->mib.vtrFlowPort[2].vtrPortMTU, 1600);
    EXPECT_EQ(svc()->hmac.mib.dot11MaxTransmitMPDULength, 1600);
    auto lines = [&log] {
        return std::count(log.lines.begin(), log.lines.end(),
                          std::to_string(LOG_DEBUG2) +
                              " Maximum MPDU length limited to 1600 octets");
    };
    EXPECT_EQ(lines(), 1);
    // A second update with the same radio limit must give the same MTU and stay silent, since the
    // message marks a change.
    vtrd_flow_update_mtu(flow);
    EXPECT_EQ(lines(), 1);
    EXPECT_EQ(flow->mib.vtrFlowPort[1].vtrPortMTU, 1564);
}

TEST_F(ServiceNode, KeyOperationsReportTheMacsAnswer)
{
    associate();
    uint16_t before = flow->mib.vtrFlowPort[1].vtrPortMTU;
    flow->mib.vtrFlowPort[1].vtrPortMTU = 1234; // an update would overwrite it
    errno = 0;
    // Two refusals, an unknown cipher and a CCMP key of 7 bytes instead of 16, must leave the
    // marker 1234 alone: the MTU is recomputed after a successful install, not after a failed one.
    EXPECT_EQ(ops()->install_key(flow, 0x12345678, 0, key16, 16), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(ops()->install_key(flow, DOT11_CIPHER_CCMP, 0, key16, 7), -1);
    EXPECT_EQ(flow->mib.vtrFlowPort[1].vtrPortMTU, 1234);
    flow->mib.vtrFlowPort[1].vtrPortMTU = before;
    uint8_t tsc[8];
    errno = 0;
    EXPECT_EQ(ops()->get_key_tsc(flow, 0, tsc), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(ops()->install_key(flow, DOT11_CIPHER_CCMP, 0, key16, 16), 0);
    ASSERT_EQ(ops()->activate_key(flow), 0);
    EXPECT_EQ(ops()->get_key_tsc(flow, 0, tsc), 0);
}

TEST_F(ServiceNode, TuneHmacRefusals)
{
    struct dot11_hmac_mib cfg = svc()->hmac.mib;
    // Flipping one bit makes the station ID differ from the live one; the same XOR further down
    // restores it. Threshold 700 is the marker that shows whether a record was applied.
    cfg.dot11StationID[5] ^= 1;
    cfg.dot11FragmentationThreshold = 700;
    errno = 0;
    EXPECT_EQ(ops()->tune_hmac(node, &cfg), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(svc()->hmac.mib.dot11FragmentationThreshold, 700);
    // No re-initialisation under an associated station.
    cfg.dot11StationID[5] ^= 1;
    open_bss();
    associate();
    errno = 0;
    EXPECT_EQ(ops()->tune_hmac(node, &cfg), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_NE(svc()->hmac.mib.dot11FragmentationThreshold, 700);
    drop_flow(flow);
    flow = nullptr;
    // The record may not turn a service into a station.
    cfg.hmacOptions &= ~DOT11_HMAC_BSS_TYPE_AP;
    // The cleared AP bit is overridden, not refused: the call succeeds, the threshold is taken and
    // the role stays.
    EXPECT_EQ(ops()->tune_hmac(node, &cfg), 0);
    EXPECT_EQ(svc()->hmac.mib.dot11FragmentationThreshold, 700);
    EXPECT_TRUE(svc()->hmac.mib.hmacOptions & DOT11_HMAC_BSS_TYPE_AP);
}

// An authenticator sets the BSS's security after the flows were made: flows
// without an associated station do not hold the BSS, and the group flow's
// traffic follows the security (an open BSS's needs no key, a protected
// one's waits for the group key).
TEST_F(ServiceNode, TuneHmacUnderUnassociatedFlows)
{
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct vtrd_flow *group = make_flow(node, bcast);
    add_flow();
    // A broadcast from the wired side; true when it went out to the air.
    auto broadcast_leaves = [&] {
        bytes eth(14 + 30, 0x33);
        memcpy(&eth[0], bcast, 6);
        memcpy(&eth[6], server, 6);
        eth[12] = 0x08;
        eth[13] = 0x06;
        sent.clear();
        struct packet *p = packet_from_buffer(pool, eth.data(), eth.size());
        vtrd_flow_input(group, 1, p);
        packet_release(p);
        return sent.size() == 1 && sent[0].dev == 10;
    };
    ASSERT_TRUE(svc()->hmac.mib.hmacOptions & DOT11_HMAC_RSNA);
    struct dot11_hmac_mib cfg = svc()->hmac.mib;
    cfg.hmacOptions &= ~DOT11_HMAC_RSNA;
    // Two flows exist but neither has an associated station, so the change is accepted instead of
    // ending in EBUSY.
    ASSERT_EQ(ops()->tune_hmac(node, &cfg), 0) << strerror(errno);
    // Broadcasts go out once a station is there to hear them, with no key.
    struct dot11_rsna_mib rsna = {};
    ASSERT_EQ(ops()->associate(flow, &rsna), 0);
    EXPECT_TRUE(hsta()->state & DOT11_HSTA_AUTHORIZED);
    EXPECT_TRUE(broadcast_leaves());

    // While the station is associated the next tune_hmac would fail with EBUSY, so it leaves
    // first.
    ASSERT_EQ(ops()->disassociate(flow, 3), 0);
    cfg.hmacOptions |= DOT11_HMAC_RSNA;
    ASSERT_EQ(ops()->tune_hmac(node, &cfg), 0) << strerror(errno);
    // The station is associated again so that the broadcast has a listener; with nobody there it
    // would be held back for that reason, and the check on the group key would prove nothing.
    ASSERT_EQ(ops()->associate(flow, &rsna), 0);
    EXPECT_FALSE(broadcast_leaves()) << "no group key yet";
    drop_flow(group);
}

// A station node whose group flow was made before its BSS was opened hears
// the AP's broadcasts, as one made after.
TEST_F(ServiceNode, StationNodeGroupFlowFollowsAnOpenedBss)
{
    struct vtrd_node *sta_node = vtrd_station_node_create(ctl, bssid, 0);
    ASSERT_NE(sta_node, nullptr);
    const unsigned encap[2] = {VTRD_ENCAP_DOT11, VTRD_ENCAP_ETHER};
    for (unsigned i = 0; i < 2; i++) {
        struct vtrd_dev *dev = make_dev(ctl, 20 + i, encap[i]);
        dev->ops.transmit = capture;
        dev->mib.vtrDevPort.vtrPortMTU = 1600;
        ASSERT_EQ(vtrd_node_attach(sta_node, i, dev, 0), 0);
    }
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct vtrd_flow *group = make_flow(sta_node, bcast);
    auto &hmac = reinterpret_cast<struct vtrd_service *>(sta_node)->hmac;
    struct dot11_hmac_mib cfg = hmac.mib;
    ASSERT_TRUE(cfg.hmacOptions & DOT11_HMAC_RSNA);
    cfg.hmacOptions &= ~DOT11_HMAC_RSNA;
    ASSERT_EQ(sta_node->ops.ctl_ops->tune_hmac(sta_node, &cfg), 0) << strerror(errno);
    // The AP's broadcast from the distribution system, in the clear.
    bytes f(24 + 8 + 30, 0x5a);
    f[0] = 0x08;
    // From DS changes the address roles: address 1 is the destination, address 2 the BSSID and
    // address 3 the original source.
    f[1] = 0x02;
    f[2] = f[3] = 0;
    memcpy(&f[4], bcast, 6);
    memcpy(&f[10], bssid, 6);
    memcpy(&f[16], server, 6);
    f[22] = 0x20;
    f[23] = 0;
    const uint8_t snap[8] = {0xaa, 0xaa, 3, 0, 0, 0, 0x08, 0x06};
    memcpy(&f[24], snap, 8);
    sent.clear();
    struct packet *p = packet_from_buffer(pool, f.data(), f.size());
    vtrd_flow_input(group, 0, p);
    packet_release(p);
    ASSERT_EQ(sent.size(), 1u);
    // Device 21 sits at port 1, the station's wired side: the clear broadcast passed because the
    // group flow took up the BSS's new setting.
    EXPECT_EQ(sent[0].dev, 21u);
    drop_flow(group);
    vtrd_node_release(sta_node);
}

// A record read while stations were associated brings no ghosts into the
// new BSS: broadcasts would go out for nobody and no later Tune-HMAC would pass.
TEST_F(ServiceNode, TuneHmacKeepsTheLiveStationCount)
{
    struct dot11_hmac_mib cfg = svc()->hmac.mib;
    cfg.dot11AssociatedStationCount = 3;
    ASSERT_EQ(ops()->tune_hmac(node, &cfg), 0);
    EXPECT_EQ(svc()->hmac.mib.dot11AssociatedStationCount, 0);
    // Passing the same record again succeeds because the live count is still 0; had the 3 been
    // stored, this call would fail with EBUSY.
    EXPECT_EQ(ops()->tune_hmac(node, &cfg), 0) << strerror(errno);
}

TEST(StationNode, RoleAndPorts)
{
    test_ctl ctl;
    ctl->pool = packet_pool_create(nullptr);
    struct vtrd_node *n = vtrd_station_node_create(ctl, bssid, 5);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->mib.vtrNodeType, VTRD_NODE_STATION);
    EXPECT_EQ(n->mib.vtrNodeParam2, 5u);
    EXPECT_EQ(memcmp(n->mib.vtrNodeBSSID, bssid, 6), 0);
    auto s = reinterpret_cast<struct vtrd_service *>(n);
    EXPECT_FALSE(s->hmac.mib.hmacOptions & DOT11_HMAC_BSS_TYPE_AP);
    const unsigned encap[4] = {VTRD_ENCAP_DOT11, VTRD_ENCAP_ETHER, VTRD_ENCAP_DOT11,
                               VTRD_ENCAP_ETHER};
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(vtrd_node_port_encap(n, i), encap[i]);
    vtrd_node_release(n);
    mempool_put(ctl->pool);
}

} // namespace
