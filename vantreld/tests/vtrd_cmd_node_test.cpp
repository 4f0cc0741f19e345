/*
 * Calls the node command handlers directly and checks what they return, a reply length or -errno,
 * along with the node table, the reference counts and the log. Requests go through the fixture's
 * add_node and remove_node, or through a Msg whose capacity the test sets itself. The expected
 * lengths follow from the layouts: 352 is an 8-byte header plus a 344-byte node record, 160 the
 * same header plus a 152-byte device record. Tests that count nodes rely on the new daemon object
 * that SetUp builds.
 */
#include "vtrd_cmd_testtypes.h"

using namespace cmdtest;

namespace
{

class NodeCmd : public CmdTest
{
};

const uint8_t client1[6] = {0x02, 0, 0, 0, 0, 1};

TEST_F(NodeCmd, EqualRequestsShareOneNode)
{
    ASSERT_EQ(add_device(4), 160);
    int a = add_node(VTRD_NODE_NULL, 0, 4);
    ASSERT_GT(a, 0);
    EXPECT_EQ(add_node(VTRD_NODE_NULL, 0, 4), a);
    EXPECT_TRUE(logged("Created node " + std::to_string(a) + " type Null"));
    EXPECT_TRUE(logged("Retained node " + std::to_string(a) + " type Null"));
    // Other ports, another node.
    int b = add_node(VTRD_NODE_NULL, 0, 0, 4);
    ASSERT_GT(b, 0);
    EXPECT_NE(b, a);
    // The first parameter is part of the identity too.
    int c = add_node(VTRD_NODE_NULL, 0, 4, 0, 5);
    ASSERT_GT(c, 0);
    EXPECT_NE(c, a);
    EXPECT_EQ(add_node(VTRD_NODE_NULL, 0, 4, 0, 5), c);
    EXPECT_NE(add_node(VTRD_NODE_NULL, 0, 4, 0, 6), c);
    struct vtrd_node *node = vtrd_table_find_node(ctl->table, uint32_t(a));
    // Both equal Add-Node requests count in control_refs, while _refcount stays at 1. Two
    // Remove-Node requests are therefore needed: the first logs Released, the second Deleted.
    EXPECT_EQ(node->control_refs, 2);
    EXPECT_EQ(node->_refcount, 1);
    EXPECT_EQ(node->mib.vtrNodeDevice[0], 4u);

    EXPECT_EQ(remove_node(uint32_t(a)), 352);
    EXPECT_TRUE(logged("Released node " + std::to_string(a) + " type Null"));
    EXPECT_EQ(remove_node(uint32_t(a)), 352);
    EXPECT_TRUE(logged("Deleted node " + std::to_string(a) + " type Null"));
    EXPECT_EQ(remove_node(uint32_t(a)), -ENOENT);
}

TEST_F(NodeCmd, FailedAddLeavesNoNode)
{
    ASSERT_EQ(add_device(4), 160);
    ASSERT_EQ(add_device(5, VTRD_ENCAP_ETHER), 160);
    // The fixture installs a test constructor for Ethernet devices but not for IP ones, so that
    // kind is replaced here. TearDown puts it back, because SetUp saved the whole constructor
    // array.
    vtrd_dev_constructors[VTRD_ENCAP_IP] = [](struct vtrd_ctl *c, unsigned ifindex) {
        return test_dev_make(c, ifindex, VTRD_ENCAP_IP);
    };
    ASSERT_EQ(add_device(6, VTRD_ENCAP_IP), 160);
    struct {
        unsigned type;
        uint32_t dev0, dev1;
        int result;
    } cases[] = {
        {14, 0, 0, -EINVAL},
        {255, 0, 0, -EINVAL},
        {VTRD_NODE_RADIO, 0, 0, -ENXIO},        // no interface 0
        {VTRD_NODE_NULL, 99, 0, -ENODEV},
        {VTRD_NODE_NULL, 4, 99, -ENODEV}, // the first port was attached already
        {VTRD_NODE_NULL, 6, 0, -EINVAL},  // UDP/IP device on an Ethernet port
        {VTRD_NODE_NULL, 4, 4, -EBUSY},   // one device on two ports
    };
    for (auto &c : cases)
        EXPECT_EQ(add_node(c.type, 0, c.dev0, c.dev1), c.result) << c.type << " " << c.dev0;
    EXPECT_EQ(vtrd_table_count_nodes(ctl->table), 0u);
    // The row with device 99 on the second port attaches device 4 before it fails. A count of 1
    // shows that the failing adds gave back what they took.
    EXPECT_EQ(vtrd_table_find_device(ctl->table, 4)->_refcount, 1);
}

TEST_F(NodeCmd, FlowsKeepARemovedNode)
{
    int id = add_node(VTRD_NODE_NULL);
    ASSERT_GT(id, 0);
    struct vtrd_flow_id fid;
    ASSERT_EQ(add_flow(uint32_t(id), client1, &fid), 416);
    EXPECT_EQ(remove_node(uint32_t(id)), 352);
    // The one control reference went with the first removal, but the flow still holds the node. It
    // stays in the table, so the answer is -EALREADY and not -ENOENT.
    EXPECT_EQ(remove_node(uint32_t(id)), -EALREADY);
    EXPECT_EQ(vtrd_table_count_nodes(ctl->table), 1u);
    // Add-Node revives it while it lives.
    EXPECT_EQ(add_node(VTRD_NODE_NULL), id);
    EXPECT_EQ(remove_node(uint32_t(id)), 352);
    EXPECT_EQ(remove_flow(fid), 416);
    EXPECT_EQ(vtrd_table_count_nodes(ctl->table), 0u);
    EXPECT_EQ(remove_node(uint32_t(id)), -ENOENT);
}

TEST_F(NodeCmd, GetChainCountsTwice)
{
    int route = add_node(VTRD_NODE_ROUTE, 3); // the test route answers 3 links
    int null = add_node(VTRD_NODE_NULL);
    ASSERT_GT(route, 0);
    ASSERT_GT(null, 0);
    // 12 bytes hold the header and the ID but not the answer of 12 + 3 * 12 = 48. The first call
    // must report that length and leave the request intact for the second.
    Msg m(VANTRELD_MSG_GET_CHAIN, 12);
    m->u.id = uint32_t(route);
    EXPECT_EQ(call(vtrd_ctl_cmd_get_chain, m), 48);
    EXPECT_EQ(m->u.id, uint32_t(route));
    m.resize(48);
    EXPECT_EQ(call(vtrd_ctl_cmd_get_chain, m), 48);
    EXPECT_EQ(m->type, VANTRELD_MSG_CHAIN);
    EXPECT_EQ(m->u.chain.num_links, 3u);
    EXPECT_EQ(m->u.chain.links[2].node1, 3u);
    EXPECT_EQ(m->u.chain.links[2].node2, 4u);
    EXPECT_EQ(vantreld_msg_size(m.bytes(), 48), 48u);

    m->u.id = uint32_t(null);
    EXPECT_EQ(call(vtrd_ctl_cmd_get_chain, m), -EOPNOTSUPP);
    m->u.id = 1000;
    EXPECT_EQ(call(vtrd_ctl_cmd_get_chain, m), -ENOENT);
}

TEST_F(NodeCmd, GetAndDumpAnnounceTheirLength)
{
    int a = add_node(VTRD_NODE_NULL);
    int b = add_node(VTRD_NODE_ROUTE, 1);
    Msg get(VANTRELD_MSG_GET_NODE, 12);
    get->u.id = uint32_t(b);
    EXPECT_EQ(call(vtrd_ctl_cmd_get_node, get), 360);
    get.resize(360);
    EXPECT_EQ(call(vtrd_ctl_cmd_get_node, get), 360);
    EXPECT_EQ(get->u.nodes.mibs[0].vtrNodeType, VTRD_NODE_ROUTE);

    Msg dump(VANTRELD_MSG_DUMP_NODES, 8);
    EXPECT_EQ(call(vtrd_ctl_cmd_dump_nodes, dump), 16 + 2 * 344);
    dump.resize(16 + 2 * 344);
    EXPECT_EQ(call(vtrd_ctl_cmd_dump_nodes, dump), 16 + 2 * 344);
    EXPECT_EQ(dump->u.nodes.num_mibs, 2u);
    // Comparing the sum keeps the test independent of the order of records in the dump.
    EXPECT_EQ(dump->u.nodes.mibs[0].vtrNodeId + dump->u.nodes.mibs[1].vtrNodeId, uint32_t(a + b));
}

TEST_F(NodeCmd, LinkCountBeyondTheRequestIsRefused)
{
    // The message has room for one 12-byte link. Two links need 24 bytes, and 0x15555556 * 12 is
    // 0x100000008, which cut to 32 bits is 8 and would seem to fit.
    for (uint32_t count : {2u, 0x15555556u, 0xffffffffu}) {
        Msg m(VANTRELD_MSG_ADD_NODE, 8 + 348 + 12);
        m->u.add_node.mib.vtrNodeType = VTRD_NODE_ROUTE;
        m->u.add_node.num_links = count;
        EXPECT_EQ(call(vtrd_ctl_cmd_add_node, m), -EBADMSG) << count;
    }
    EXPECT_EQ(vtrd_table_count_nodes(ctl->table), 0u);
}

} // namespace
