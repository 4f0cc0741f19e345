/*
 * Checks who may subscribe to which event and what the subscribers then receive. A subscription
 * hooks the subscriber onto a list of the controller, a node or a device, and the notify calls
 * write a header plus packet or record to the subscribers on the matching lists. The tests compare
 * message sizes and byte offsets, so they also pin down the message layouts. Reading a
 * subscriber's messages empties it, which lets one subscriber serve several steps of a test.
 */
#include "vantreld/vtrd_notify.h"

#include <gtest/gtest.h>

#include "vtrd_testtypes.h"

using namespace vtrd_test;

namespace
{

const uint8_t client[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

class NotifyTest : public ::testing::Test
{
  protected:
    test_ctl ctl;
    struct vtrd_node *node = nullptr;
    struct vtrd_dev *dev = nullptr;
    void SetUp() override
    {
        node = make_node(ctl, VTRD_ENCAP_ETHER, VTRD_ENCAP_ETHER); // ports 2, 3 absent
        dev = make_dev(ctl, 7, VTRD_ENCAP_ETHER);
    }
    // Sends a subscription as the control code would receive it, as raw bytes with their length.
    // The result is 0 when it was accepted.
    int subscribe(test_subscriber &s, uint16_t event, uint32_t id, uint8_t port)
    {
        struct vantreld_subscription sub = {event, id, port};
        return vtrd_ctl_handle_subscribe(&ctl.ctl, s.link(), &sub, sizeof(sub), 1);
    }
};

TEST_F(NotifyTest, SubscriptionAcceptance)
{
    uint32_t nid = node->mib.vtrNodeId;
    // Id 0 means global, a node id means that node, and the high bit plus an index means a device,
    // so 0x80000007 is device 7. Global subscriptions exist for delete, update and private events
    // and take no notice of the port, as port 9 shows. For a node the port must exist, and divert
    // is accepted for a device on port 0 only.
    struct {
        uint16_t event;
        uint32_t id;
        uint8_t port;
        bool accepted;
    } cases[] = {
        {VANTRELD_EVENT_INPUT, 0, 0, false},
        {VANTRELD_EVENT_DELETE, 0, 9, true},
        {VANTRELD_EVENT_UPDATE, 0, 0, true},
        {VANTRELD_EVENT_PRIVATE, 0, 0, true},
        {VANTRELD_EVENT_DIVERT, 0, 0, false},
        {VANTRELD_EVENT_DIVERT, 0x80000007, 0, true},
        {VANTRELD_EVENT_DIVERT, 0x80000007, 1, false},
        {VANTRELD_EVENT_INPUT, 0x80000007, 0, false},
        {VANTRELD_EVENT_DELETE, 0x80000008, 0, false}, // no such device
        {VANTRELD_EVENT_DELETE, 0x80000000, 0, false}, // node 0x80000000
        {VANTRELD_EVENT_OUTPUT, nid, 1, true},
        {VANTRELD_EVENT_DROP, nid, 0, true},
        {VANTRELD_EVENT_UPDATE, nid, 2, false}, // port 2 does not exist
        {VANTRELD_EVENT_UPDATE, nid, 4, false},
        {VANTRELD_EVENT_DIVERT, nid, 0, false},
        {7, nid, 0, false},
    };
    for (auto &c : cases) {
        test_subscriber s;
        EXPECT_EQ(subscribe(s, c.event, c.id, c.port) == 0, c.accepted)
            << c.event << " " << c.id << " " << unsigned(c.port);
        // A refused subscriber must not be left on a list, where later notifications would still
        // find it.
        EXPECT_EQ(!list_isempty(s.link()), c.accepted);
    }
    test_subscriber s;
    uint8_t eight[8] = {};
    EXPECT_EQ(vtrd_ctl_handle_subscribe(&ctl.ctl, s.link(), eight, 8, 1), -1);
}

TEST_F(NotifyTest, PacketNotificationsNeedTheirHeadroom)
{
    struct packet_config cfg = packet_config_default;
    // Chosen between the two header sizes: the 14 bytes of a divert message fit in front of the
    // packet, the 27 of an output message do not.
    cfg.headroom = 20;
    struct mempool *pool = packet_pool_create(&cfg, "test");
    struct vtrd_flow *f = make_flow(node, client);
    test_subscriber out, divert;
    ASSERT_EQ(subscribe(out, VANTRELD_EVENT_OUTPUT, node->mib.vtrNodeId, 1), 0);
    ASSERT_EQ(subscribe(divert, VANTRELD_EVENT_DIVERT, 0x80000007, 0), 0);
    struct packet *p = packet_alloc(pool, 64);
    memset(p->data, 0xab, 64);
    EXPECT_EQ(vtrd_flow_output(f, 1, p), -1); // dropped, but counted
    EXPECT_EQ(out.messages().size(), 0u);     // 27 bytes do not fit in 20
    vtrd_ctl_notify_divert(ctl, dev, p);      // 14 do
    auto msgs = divert.messages();
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].size(), 14u + 64u);
    uint32_t type, devid;
    // In a divert message the type is at offset 0, the device id at 8, the encapsulation at 12 and
    // the packet at 14. The id is the plain 7, without the high bit used to subscribe.
    memcpy(&type, msgs[0].data(), 4);
    memcpy(&devid, msgs[0].data() + 8, 4);
    EXPECT_EQ(type, uint32_t(VANTRELD_MSG_DIVERT));
    EXPECT_EQ(devid, 7u);
    EXPECT_EQ(msgs[0][12], VTRD_ENCAP_ETHER);
    EXPECT_EQ(msgs[0][14], 0xab);
    packet_release(p);

    // A chain of fragments goes through the scratch buffer, whatever the headroom.
    struct packet *a = packet_alloc(pool, 30);
    struct packet *b = packet_alloc(pool, 40);
    memset(a->data, 1, 30);
    memset(b->data, 2, 40);
    // After this b belongs to the chain headed by a, so releasing a below is enough for both.
    ASSERT_EQ(packet_concat(a, b), 0);
    vtrd_ctl_notify_output(ctl, f, 1, a);
    msgs = out.messages();
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].size(), 27u + 70u);
    uint32_t nid;
    memcpy(&nid, msgs[0].data() + 8, 4);
    EXPECT_EQ(nid, node->mib.vtrNodeId);
    // An output message has the node id at offset 8, the 12 bytes of the flow id at 12, the port
    // at 24 and the packet from 27. The second fragment therefore starts at 27 + 30 = 57.
    EXPECT_EQ(memcmp(msgs[0].data() + 12, &f->mib.vtrFlowId, 12), 0);
    EXPECT_EQ(msgs[0][24], 1);
    EXPECT_EQ(msgs[0][27], 1);
    EXPECT_EQ(msgs[0][27 + 30], 2);
    packet_release(a);
    mempool_put(pool);
}

TEST_F(NotifyTest, ChainWalksOfNewFlowAndPrivate)
{
    struct vtrd_node *second = make_node(ctl);
    struct vtrd_flow *f1 = make_flow(node, client);
    struct vtrd_flow *f2 = make_flow(second, client, second->mib.vtrNodeBSSID);
    // Chained by hand through prev and the list. No peers are set, as no packet is forwarded here.
    f2->prev = f1;
    list_append(&f1->chain, &f2->chain);
    test_subscriber upd1, upd2, updg, priv1, priv2, privg;
    ASSERT_EQ(subscribe(upd1, VANTRELD_EVENT_UPDATE, node->mib.vtrNodeId, 0), 0);
    ASSERT_EQ(subscribe(upd2, VANTRELD_EVENT_UPDATE, second->mib.vtrNodeId, 0), 0);
    ASSERT_EQ(subscribe(updg, VANTRELD_EVENT_UPDATE, 0, 0), 0);
    ASSERT_EQ(subscribe(priv1, VANTRELD_EVENT_PRIVATE, node->mib.vtrNodeId, 0), 0);
    ASSERT_EQ(subscribe(priv2, VANTRELD_EVENT_PRIVATE, second->mib.vtrNodeId, 0), 0);
    ASSERT_EQ(subscribe(privg, VANTRELD_EVENT_PRIVATE, 0, 0), 0);

    f1->mib.vtrFlowPort[0].vtrInputOctets = 5000;
    // Called on the second flow, this reaches the subscribers of that flow's node and the global
    // ones, but not those of the first node, although the record sent is the first flow's. The
    // size is 8 bytes of header and a 408-byte record.
    vtrd_ctl_notify_flow(ctl, f2);
    EXPECT_EQ(upd1.messages().size(), 0u);
    auto m2 = upd2.messages();
    ASSERT_EQ(m2.size(), 1u);
    ASSERT_EQ(m2[0].size(), 416u);
    EXPECT_EQ(memcmp(m2[0].data() + 8, &f1->mib, 408), 0); // the first flow's record
    EXPECT_EQ(updg.messages().size(), 1u);
    EXPECT_EQ(f1->snap_input[0], 5000u); // the whole chain was snapshotted

    // Walks from f2 back through prev to f1 and notifies for each flow. Each node's subscriber
    // gets one message; the global one gets two, the second node's first. The reason takes the
    // last 2 of the 26 bytes.
    vtrd_ctl_notify_disassociated(ctl, f2, 0x1234);
    auto p1 = priv1.messages(), p2 = priv2.messages(), pg = privg.messages();
    ASSERT_EQ(p1.size(), 1u);
    ASSERT_EQ(p2.size(), 1u);
    ASSERT_EQ(pg.size(), 2u);
    EXPECT_EQ(p1[0].size(), 26u);
    uint16_t reason;
    memcpy(&reason, p1[0].data() + 24, 2);
    EXPECT_EQ(reason, 0x1234);
    uint32_t nid;
    memcpy(&nid, pg[0].data() + 8, 4);
    EXPECT_EQ(nid, second->mib.vtrNodeId);
    memcpy(&nid, pg[1].data() + 8, 4);
    EXPECT_EQ(nid, node->mib.vtrNodeId);
    // Nothing comes before f1, so the walk ends there and the second node's subscriber hears
    // nothing. Without a reason the message has 24 bytes.
    vtrd_ctl_notify_associated(ctl, f1);
    EXPECT_EQ(priv1.messages().size(), 1u);
    EXPECT_EQ(priv2.messages().size(), 0u);
    auto a = privg.messages();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].size(), 24u);

    vtrd_ctl_notify_channel_switch(ctl, dev);
    auto cs = privg.messages();
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].size(), 12u);
}

TEST_F(NotifyTest, PurgedNodesAndDevicesLetGoOfTheirSubscribers)
{
    test_subscriber s1, s2;
    ASSERT_EQ(subscribe(s1, VANTRELD_EVENT_INPUT, node->mib.vtrNodeId, 0), 0);
    ASSERT_EQ(subscribe(s2, VANTRELD_EVENT_DIVERT, 0x80000007, 0), 0);
    // No flow holds the node and no port holds the device, so giving up the table's reference
    // destroys them. Their lists go with them, and a subscriber still linked would point into
    // freed memory.
    vtrd_table_remove_node(ctl->table, node);
    vtrd_node_release(node);
    vtrd_table_remove_device(ctl->table, dev);
    vtrd_dev_release(dev);
    EXPECT_TRUE(list_isempty(s1.link()));
    EXPECT_TRUE(list_isempty(s2.link()));
}

} // namespace
