/*
 * Drives flows and nodes directly through their C interface, using two bare nodes and test doubles
 * that remember the last flow, the tunes and the transmits they saw. A packet given to
 * vtrd_flow_output goes to the peer flow's node, to the previous flow's port or to the port's
 * device, and is dropped when none applies; the tests tell these paths apart by return value and
 * counters. Others follow changes that spread over a whole chain, such as tuning and MTU, and the
 * reference counts that keep nodes and devices alive.
 */
#include "vantreld/vtrd_node.h"

#include <gtest/gtest.h>

#include "libcommon/netdev.h"

#include "vtrd_testtypes.h"

using namespace vtrd_test;

namespace
{

const uint8_t client[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Owns a pool and one packet for the length of a test. vtrd_flow_output leaves the caller's
// reference alone, so the same packet can be sent several times and is given back here once.
struct packet_holder {
    struct mempool *pool;
    struct packet *p;
    explicit packet_holder(size_t length = 100)
    {
        struct packet_config cfg = packet_config_default;
        // The headroom must hold the header that notifications put before the packet, which is 27
        // bytes for a drop.
        cfg.headroom = 96;
        pool = packet_pool_create(&cfg, "test");
        p = packet_alloc(pool, length);
    }
    ~packet_holder()
    {
        // The packet came from the pool, so it goes back before the pool's reference is dropped.
        packet_release(p);
        mempool_put(pool);
    }
};

class FlowTest : public ::testing::Test
{
  protected:
    test_ctl ctl;
    struct vtrd_node *a = nullptr, *b = nullptr;
    void SetUp() override
    {
        time_update();
        a = make_node(ctl);
        b = make_node(ctl);
    }
    // Joins port `pa` of flow fa to port `pb` of flow fb as a chain.
    static void link(struct vtrd_flow *fa, unsigned pa, struct vtrd_flow *fb, unsigned pb)
    {
        // Peers are set in both directions, but prev only in fb, so fa stays the first flow of the
        // chain. The port is signed because -1 stands for no peer port.
        fa->peer[pa] = fb;
        fa->peer_port[pa] = int8_t(pb);
        fb->peer[pb] = fa;
        fb->peer_port[pb] = int8_t(pa);
        fb->prev = fa;
        list_append(&fa->chain, &fb->chain);
    }
};

TEST_F(FlowTest, OutputStepPicksTheNextHop)
{
    struct vtrd_dev *dev = make_dev(ctl, 5, VTRD_ENCAP_ETHER);
    ASSERT_EQ(vtrd_node_attach(a, 0, dev, 0), 0);
    struct vtrd_flow *fa = make_flow(a, client);
    struct vtrd_flow *fb = make_flow(b, client, b->mib.vtrNodeBSSID);
    link(fa, 1, fb, 0);
    fb->peer_port[1] = 0; // back through the previous flow's port 0
    packet_holder pk;
    test_subscriber drops;
    list_append(&b->drop_subscribers[0], drops.link());

    // Peer flow: the peer node's input, counted on the peer's input side.
    EXPECT_EQ(vtrd_flow_output(fa, 1, pk.p), 100);
    EXPECT_EQ(tnode(b)->last_flow, fb);
    EXPECT_EQ(fb->mib.vtrFlowPort[0].vtrInputPackets, 1u);
    EXPECT_EQ(fb->mib.vtrFlowPort[0].vtrInputOctets, 100u);
    EXPECT_EQ(b->mib.vtrNodePort[0].vtrInputPackets, 1u);
    EXPECT_EQ(fa->mib.vtrFlowPort[1].vtrOutputPackets, 1u);
    EXPECT_EQ(a->mib.vtrNodePort[1].vtrOutputOctets, 100u);

    // No peer on port 1 of fb, but a peer port: the previous flow's port 0,
    // which has the device.
    EXPECT_EQ(vtrd_flow_output(fb, 1, pk.p), 200);
    EXPECT_EQ(tdev(dev)->transmits, 1);
    // The device is handed fa, the flow whose port it serves, although the packet was sent on fb.
    // Both flows count it as output: fb on port 1 and fa on port 0.
    EXPECT_EQ(tdev(dev)->last_flow, fa);
    EXPECT_EQ(dev->mib.vtrDevPort.vtrOutputPackets, 1u);
    EXPECT_EQ(fa->mib.vtrFlowPort[0].vtrOutputPackets, 1u);
    EXPECT_EQ(fb->mib.vtrFlowPort[1].vtrOutputPackets, 1u);

    // Nothing on port 0 of fb: dropped with a Drop notification.
    fb->peer[0] = nullptr;
    fb->peer_port[0] = -1;
    EXPECT_EQ(vtrd_flow_output(fb, 0, pk.p), -1);
    auto msgs = drops.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].size(), 27u + 100u);
    uint32_t type;
    memcpy(&type, msgs[0].data(), 4);
    EXPECT_EQ(type, uint32_t(VANTRELD_MSG_DROP));
    drop_flow(fb);
    drop_flow(fa);
}

TEST_F(FlowTest, OnlyAFlowSendingToADeviceIsTouched)
{
    struct vtrd_dev *dev = make_dev(ctl, 5, VTRD_ENCAP_ETHER);
    ASSERT_EQ(vtrd_node_attach(b, 0, dev, 0), 0);
    struct vtrd_flow *fa = make_flow(a, client);
    struct vtrd_flow *fb = make_flow(b, client, b->mib.vtrNodeBSSID);
    packet_holder pk;
    EXPECT_EQ(vtrd_flow_output(fb, 1, pk.p), -1); // a drop does not touch
    // Both flows have the same client address, so the lookup has to choose. It gives fa until fb
    // reaches a device, and from then on fb.
    EXPECT_EQ(vtrd_table_find_flow_by_client(ctl->table, client), fa);
    EXPECT_EQ(vtrd_flow_output(fb, 0, pk.p), 200);
    EXPECT_EQ(vtrd_table_find_flow_by_client(ctl->table, client), fb);
}

TEST_F(FlowTest, NewFlowIsSentWhenTheCountersGrewByMoreThanOne128th)
{
    // With a snapshot of 1000000 the threshold is 1000000 / 128 = 7812.5 bytes: growing by 8000
    // passes it, growing by 7000 does not. From a snapshot of 0 a single byte is enough.
    struct {
        uint64_t snapshot, now;
        int32_t age_ms;
        bool sent;
    } cases[] = {
        {1000000, 1008000, 2000, true},
        {1000000, 1007000, 2000, false},
        {1000000, 1008000, 900, false}, // within a second of the last one
        {0, 1, 2000, true},
    };
    test_subscriber update;
    list_append(&a->update_subscribers, update.link());
    struct vtrd_flow *fa = make_flow(a, client);
    packet_holder pk(1);
    for (auto &c : cases) {
        fa->snap_output[1] = c.snapshot;
        fa->mib.vtrFlowPort[1].vtrOutputOctets = c.now - 1; // the packet adds one byte
        // Puts the last notification age_ms into the past, so the one-second limit is tested
        // without sleeping.
        fa->newflow_ms = time_now_ms() - uint32_t(c.age_ms);
        // Port 1 leads nowhere, so the packet is dropped, yet its byte is still counted and the
        // check for a new notification still runs.
        vtrd_flow_output(fa, 1, pk.p);
        auto msgs = update.messages();
        EXPECT_EQ(msgs.size(), c.sent ? 1u : 0u) << c.now << " " << c.age_ms;
        if (c.sent) {
            EXPECT_EQ(msgs[0].size(), 416u);
            EXPECT_EQ(fa->snap_output[1], c.now); // the snapshot was refreshed
        }
    }
}

TEST_F(FlowTest, AttachRefusalsAndRepeats)
{
    struct vtrd_dev *eth = make_dev(ctl, 5, VTRD_ENCAP_ETHER);
    struct vtrd_dev *eth2 = make_dev(ctl, 6, VTRD_ENCAP_ETHER);
    // Port 0 of this node takes radiotap and port 1 Ethernet, so an Ethernet device is refused on
    // port 0 for its encapsulation, before any question of the port being busy.
    struct vtrd_node *r = make_node(ctl, VTRD_ENCAP_RADIOTAP, VTRD_ENCAP_ETHER);
    EXPECT_EQ(vtrd_node_attach(r, 0, eth, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(vtrd_node_attach(r, 1, eth, 0), 0);
    EXPECT_EQ(vtrd_node_attach(r, 1, eth, 0), 0); // again: no second reference
    // One reference was there before the attach and one belongs to port 1 of r. Attaching node a
    // below makes it three, and detaching r brings it back to two.
    EXPECT_EQ(eth->_refcount, 2);
    EXPECT_EQ(vtrd_node_attach(r, 1, eth2, 0), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(vtrd_node_attach(a, 0, eth, 0), 0);
    EXPECT_EQ(vtrd_node_attach(a, 1, eth, 0), -1); // already on port 0
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(r->mib.vtrNodeDevice[1], 5u);
    vtrd_dev_notify_nodes(eth);
    // One update per attached node, even though r asked for the same attachment twice.
    EXPECT_EQ(tnode(r)->device_updates, 1);
    EXPECT_EQ(tnode(a)->device_updates, 1);
    vtrd_node_detach(r, 1);
    EXPECT_EQ(eth->_refcount, 2);
    EXPECT_EQ(r->mib.vtrNodeDevice[1], 0u);
    EXPECT_EQ(vtrd_dev_cast(nullptr, VTRD_ENCAP_ETHER), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(vtrd_dev_cast(eth, VTRD_ENCAP_RADIOTAP), nullptr);
    EXPECT_EQ(vtrd_dev_cast(eth, VTRD_ENCAP_ETHER), eth);
}

TEST_F(FlowTest, TuningReindexesEveryFlowOfTheChain)
{
    struct vtrd_flow *fa = make_flow(a, client);
    struct vtrd_flow *fb = make_flow(b, client, b->mib.vtrNodeBSSID);
    link(fa, 1, fb, 0);
    // The tune is applied through fb, the second flow, but must reach fa as well. The address
    // count of 20 is more than the record takes and is cut to 8.
    struct vtrd_flow_mib tune = {};
    tune.vtrFlowVlan = 3;
    tune.vtrFlowFlags = 0x01 | (2 << VTRD_FLOW_BCAST_SHIFT) | (3 << VTRD_FLOW_MCAST_SHIFT);
    tune.vtrFlowInet = 0x0100000a;
    tune.vtrFlowInet6Count = 20;
    vtrd_flow_tune(fb, &tune);
    EXPECT_EQ(fa->mib.vtrFlowInet6Count, 8);
    EXPECT_EQ(fa->mib.vtrFlowVlan, 3);
    EXPECT_EQ(tnode(a)->tunes, 1);
    EXPECT_EQ(tnode(b)->tunes, 1);
    // Both flows now sit in the class tables of their new classes.
    EXPECT_EQ(multitable_count(ctl->table->classes[2]), 2u);
    EXPECT_EQ(multitable_count(ctl->table->classes[8 + 3]), 2u);
    EXPECT_EQ(multitable_count(ctl->table->classes[1]), 0u);
    // Removing them must leave the class tables consistent and empty.
    drop_flow(fa);
    drop_flow(fb);
    for (auto *c : ctl->table->classes)
        EXPECT_EQ(multitable_count(c), 0u);
}

TEST_F(FlowTest, MtuPropagatesAlongTheChainAndStopsInARing)
{
    struct vtrd_dev *dev = make_dev(ctl, 5, VTRD_ENCAP_ETHER);
    dev->mib.vtrDevPort.vtrPortMTU = 1400;
    ASSERT_EQ(vtrd_node_attach(a, 0, dev, 0), 0);
    struct vtrd_node *c = make_node(ctl);
    struct vtrd_flow *fa = make_flow(a, client);
    struct vtrd_flow *fb = make_flow(b, client, b->mib.vtrNodeBSSID);
    struct vtrd_flow *fc = make_flow(c, client, c->mib.vtrNodeBSSID);
    link(fa, 1, fb, 0);
    link(fb, 1, fc, 0);
    // Starts at fc, the flow furthest from the only device, so all six port MTUs agree only if the
    // device's value travels through the whole chain.
    vtrd_flow_update_mtu(fc);
    EXPECT_EQ(fa->mib.vtrFlowPort[0].vtrPortMTU, 1400);
    EXPECT_EQ(fa->mib.vtrFlowPort[1].vtrPortMTU, 1400);
    EXPECT_EQ(fb->mib.vtrFlowPort[0].vtrPortMTU, 1400);
    EXPECT_EQ(fb->mib.vtrFlowPort[1].vtrPortMTU, 1400);
    EXPECT_EQ(fc->mib.vtrFlowPort[0].vtrPortMTU, 1400);
    EXPECT_EQ(fc->mib.vtrFlowPort[1].vtrPortMTU, 1400);

    // Close the ring: port 1 of fc back to port 0 of fa.
    fc->peer[1] = fa;
    fc->peer_port[1] = 0;
    fa->peer[0] = fc;
    fa->peer_port[0] = 1;
    // A new value, so that 1300 can only come from the update below and not from the 1400 left by
    // the first one.
    dev->mib.vtrDevPort.vtrPortMTU = 1300;
    vtrd_flow_update_mtu(fb); // must end
    EXPECT_EQ(fc->mib.vtrFlowPort[1].vtrPortMTU, 1300);

    // Out-of-range MTUs are clamped.
    EXPECT_EQ(vtrd_flow_output_mtu(fc, 1, -5), 0);
    EXPECT_EQ(fc->mib.vtrFlowPort[1].vtrPortMTU, 0);
    // Opens the ring again, so the chain has two ends when the fixture is torn down.
    fa->peer[0] = nullptr;
    fc->peer[1] = nullptr;
}

TEST_F(FlowTest, NegativeMtuAdjustmentStopsAtZero)
{
    struct {
        int adjust;
        int expect; // relative to the loopback MTU, -1: 0, -2: 65535
    } cases[] = {{0, 0}, {-100000, -1}, {+100000, -2}};
    struct vtrd_dev *dev = make_dev(ctl, 1, VTRD_ENCAP_ETHER); // loopback is index 1
    int lo = netdev_get_mtu(1);
    ASSERT_GT(lo, 0);
    for (auto &c : cases) {
        dev->mtu_adjust = c.adjust;
        ASSERT_EQ(vtrd_dev_update_mtu(dev), 0);
        // The port MTU has 16 bits. Linux usually gives loopback 65536, which is already cut to
        // 65535 without adjustment; with -100000 the sum is -34464 and becomes 0, with +100000 it
        // is 165536 and becomes 65535.
        int want = c.expect == -1 ? 0 : c.expect == -2 ? 65535 : (lo > 65535 ? 65535 : lo);
        EXPECT_EQ(dev->mib.vtrDevPort.vtrPortMTU, want) << c.adjust;
    }
}

TEST_F(FlowTest, LastFlowOfARemovedNodeDestroysIt)
{
    test_subscriber del;
    list_append(&ctl->delete_subscribers, del.link());
    struct vtrd_flow *fa = make_flow(a, client);
    vtrd_table_remove_node(ctl->table, a);
    // The flow still refers to the node, so the node outlives both its removal from the table and
    // this release.
    vtrd_node_release(a); // the table's reference
    EXPECT_EQ(del.messages().size(), 1u);
    drop_flow(fa); // Delete-Flow; the node goes with its last flow
    // Reading the messages also empties the list, so this counts only what arrived since the check
    // above. The one node left in the table is b.
    EXPECT_EQ(del.messages().size(), 1u);
    EXPECT_EQ(vtrd_table_count_nodes(ctl->table), 1u);
}

TEST_F(FlowTest, PurgedFlowLeavesNoPointerInItsChain)
{
    struct vtrd_flow *fa = make_flow(a, client);
    struct vtrd_flow *fb = make_flow(b, client, b->mib.vtrNodeBSSID);
    link(fa, 1, fb, 0);
    EXPECT_EQ(vtrd_flow_chain_find(fa, b->mib.vtrNodeId), fb);
    EXPECT_EQ(vtrd_flow_chain_find(fb, a->mib.vtrNodeId), fa);
    // fa is the head of the chain, so fb must lose its prev, its peer and its peer port together;
    // any of them left set would lead the next output or chain walk to a flow that is gone.
    drop_flow(fa);
    EXPECT_EQ(fb->prev, nullptr);
    EXPECT_EQ(fb->peer[0], nullptr);
    EXPECT_EQ(fb->peer_port[0], -1);
    EXPECT_EQ(vtrd_flow_chain_find(fb, a->mib.vtrNodeId), nullptr);
}

} // namespace
