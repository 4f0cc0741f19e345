/*
 * Checks the table that indexes devices, nodes, flows, sockets and group memberships by their
 * various keys. Tests build objects with helpers that put them into the table, look them up by one
 * key after another, remove some and look again. A subscriber on the control's delete list shows
 * what a removal reports, and pool and reference counts show what is still held. Node identities
 * are first compared with Python's MD5 outside the table and then used as a lookup key for a route
 * node.
 */
#include "vantreld/vtrd_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>

#include "testsupport/testsupport.h"
#include "vtrd_testtypes.h"

using namespace vtrd_test;

namespace
{

const uint8_t bssid[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
const uint8_t client_a[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

class TableTest : public ::testing::Test
{
  protected:
    test_ctl ctl;
    struct vtrd_table *t() { return ctl->table; }
    struct vtrd_node *node = nullptr;
    void SetUp() override
    {
        ASSERT_NE(ctl->table, nullptr);
        node = make_node(ctl);
        memcpy(node->mib.vtrNodeBSSID, bssid, 6);
    }
};

TEST_F(TableTest, MirrorFlowIdIsFoundEitherWayAndCannotBeInsertedBeside)
{
    uint8_t b[6] = {0x02, 1, 2, 3, 4, 5};
    struct vtrd_flow *f = make_flow(node, client_a, b);
    struct vtrd_flow_id mirror;
    vantreld_flow_id_make(&mirror, b, client_a);
    EXPECT_EQ(vtrd_table_find_flow(t(), &f->mib.vtrFlowId), f);
    EXPECT_EQ(vtrd_table_find_flow(t(), &mirror), f);

    // The mirrored ID names the same pair of addresses, so new_flow still returns a flow but
    // leaves it out of the table: its ID link is unused, the count stays 1 and a lookup by client
    // b finds nothing.
    struct vtrd_flow *m = node->ops.new_flow(node, bssid, b, &mirror);
    EXPECT_FALSE(hashlink_used(&m->_id_link));
    EXPECT_EQ(vtrd_table_count_flows(t()), 1u);
    EXPECT_EQ(vtrd_table_find_flow_by_client(t(), b), nullptr);
    node->ops.release_flow(m);
    EXPECT_EQ(vtrd_table_find_flow(t(), &mirror), f);
}

TEST_F(TableTest, ClientLookupReturnsTheFlowThatLastSentToADevice)
{
    struct vtrd_node *other = make_node(ctl);
    uint8_t b2[6] = {0x02, 9, 9, 9, 9, 9};
    memcpy(other->mib.vtrNodeBSSID, b2, 6);
    struct vtrd_flow *first = make_flow(node, client_a);
    struct vtrd_flow *second = make_flow(other, client_a);
    // A flow added later for the same client goes behind the one already there; touching it moves
    // it to the front, and dropping it uncovers the first again.
    EXPECT_EQ(vtrd_table_find_flow_by_client(t(), client_a), first);
    vtrd_table_touch_flow(t(), second);
    EXPECT_EQ(vtrd_table_find_flow_by_client(t(), client_a), second);
    vtrd_table_touch_flow(t(), second); // already the head
    EXPECT_EQ(vtrd_table_find_flow_by_client(t(), client_a), second);
    drop_flow(second);
    EXPECT_EQ(vtrd_table_find_flow_by_client(t(), client_a), first);
    EXPECT_EQ(vtrd_table_find_flow_by_bssid(t(), bssid, client_a), first);
}

TEST_F(TableTest, GroupClientsAreFoundOnlyUnderTheGroupKey)
{
    // The bare group bit serves as the shared key: addresses starting 01:00:5e and 33:33 both have
    // the low bit of the first byte set, so client lookups for them are turned into a lookup for
    // this address.
    const uint8_t key[6] = {0x01, 0, 0, 0, 0, 0};
    const uint8_t mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const uint8_t v6[6] = {0x33, 0x33, 0, 0, 0, 1};
    struct vtrd_flow *g = make_flow(node, key, client_a);
    EXPECT_EQ(vtrd_table_find_flow_by_client(t(), mcast), g);
    EXPECT_EQ(vtrd_table_find_flow_by_client(t(), v6), g);
    EXPECT_EQ(vtrd_table_find_flow_by_bssid(t(), bssid, v6), g);
    EXPECT_EQ(vtrd_table_find_group_flow(t(), node->mib.vtrNodeId), g);
    drop_flow(g);

    struct vtrd_flow *m = make_flow(node, mcast, client_a);
    // A flow made for one particular group address is found by its flow ID but not by client.
    // Looking up that address is redirected to the group key, where no flow remains after g was
    // dropped.
    EXPECT_EQ(vtrd_table_find_flow_by_client(t(), mcast), nullptr);
    EXPECT_EQ(vtrd_table_find_flow_by_client(t(), key), nullptr);
    EXPECT_EQ(vtrd_table_find_flow(t(), &m->mib.vtrFlowId), m);
}

TEST_F(TableTest, NewestFlowTakesAnIPv4AddressOver)
{
    const uint8_t c2[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
    struct vtrd_flow_mib tune = {};
    tune.vtrFlowVlan = 7;
    tune.vtrFlowFlags = 0x29;
    tune.vtrFlowInet = htonl(0xc0000201);
    struct vtrd_flow *a = make_flow(node, client_a);
    struct vtrd_flow *b = make_flow(node, c2);
    vtrd_flow_tune(a, &tune);
    EXPECT_EQ(vtrd_table_find_flow_by_inet(t(), 0, 7, tune.vtrFlowInet), a);
    // Tuning b with the same VLAN and address moves the index entry from a to b. The VLAN is part
    // of the key, so the same address under VLAN 8 is not found.
    vtrd_flow_tune(b, &tune);
    EXPECT_EQ(vtrd_table_find_flow_by_inet(t(), 0, 7, tune.vtrFlowInet), b);
    EXPECT_EQ(vtrd_table_find_flow_by_inet(t(), 0, 8, tune.vtrFlowInet), nullptr);
    drop_flow(b);
    // There is no fallback to a: once overtaken, it does not get the address back when b goes.
    EXPECT_EQ(vtrd_table_find_flow_by_inet(t(), 0, 7, tune.vtrFlowInet), nullptr);
    drop_flow(a); // its stale address link must not disturb the index
    EXPECT_EQ(hashtable_count(t()->flows_by_inet), 0u);
}

TEST_F(TableTest, OnlyTheFirstEightIPv6AddressesAreIndexed)
{
    struct vtrd_flow *f = make_flow(node, client_a);
    struct vtrd_flow_mib tune = {};
    tune.vtrFlowFlags = 0x29;
    tune.vtrFlowInet6Count = 12; // Tune-Flow keeps 8
    for (int i = 0; i < 8; i++) {
        tune.vtrFlowInet6[i][0] = 0x20;
        tune.vtrFlowInet6[i][15] = uint8_t(i + 1);
    }
    vtrd_flow_tune(f, &tune);
    EXPECT_EQ(f->mib.vtrFlowInet6Count, 8);
    EXPECT_EQ(hashtable_count(t()->flows_by_inet6), 8u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(vtrd_table_find_flow_by_inet6(t(), 0, 0, tune.vtrFlowInet6[i]), f) << i;
    // This address differs from the indexed ones in its last byte alone, so a match on the prefix
    // is not enough.
    uint8_t absent[16] = {0x20};
    absent[15] = 9;
    EXPECT_EQ(vtrd_table_find_flow_by_inet6(t(), 0, 0, absent), nullptr);
    drop_flow(f);
    EXPECT_EQ(hashtable_count(t()->flows_by_inet6), 0u);
}

TEST_F(TableTest, GroupsSharingTheLastFourBytesAreCountedTogether)
{
    struct vtrd_flow *f = make_flow(node, client_a);
    // g1 and g2 differ in their first two bytes and share 5e 01 02 03; g3 ends in 04. Counting
    // goes by those last four bytes, so g1 counts 2 and g3 counts 1, while joining and leaving go
    // by the full address.
    const uint8_t g1[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    const uint8_t g2[6] = {0x33, 0x33, 0x5e, 0x01, 0x02, 0x03};
    const uint8_t g3[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x04};
    EXPECT_EQ(vtrd_table_count_groups(t(), 0, g1), 0u);
    ASSERT_EQ(vtrd_flow_join_group(f, g1), 0);
    // Joining twice succeeds without a second record, or the count for g1 below would be 3.
    ASSERT_EQ(vtrd_flow_join_group(f, g1), 0); // already a member
    ASSERT_EQ(vtrd_flow_join_group(f, g2), 0);
    ASSERT_EQ(vtrd_flow_join_group(f, g3), 0);
    EXPECT_EQ(vtrd_table_count_groups(t(), 0, g1), 2u);
    EXPECT_EQ(vtrd_table_count_groups(t(), 0, g3), 1u);
    EXPECT_EQ(vtrd_table_count_groups(t(), 5, g1), 0u);
    struct vtrd_group *g = vtrd_table_find_group(t(), 0, 0, g2);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->flow, f);
    EXPECT_EQ(vtrd_flow_leave_group(f, g2), 0);
    EXPECT_EQ(vtrd_table_count_groups(t(), 0, g1), 1u);
    EXPECT_EQ(vtrd_flow_leave_group(f, g2), -1);
    EXPECT_EQ(ctl->group_pool->info.memUsedObjects, 2u);
    drop_flow(f); // the remaining memberships go with the flow
    EXPECT_EQ(ctl->group_pool->info.memUsedObjects, 0u);
    EXPECT_EQ(vtrd_table_count_groups(t(), 0, g1), 0u);
}

TEST_F(TableTest, RemovingWhatIsNotInTheTableSendsNothing)
{
    test_subscriber sub;
    list_append(&ctl->delete_subscribers, sub.link());
    struct vtrd_flow *f = make_flow(node, client_a);
    vtrd_table_remove_flow(t(), f);
    vtrd_table_remove_flow(t(), f);
    EXPECT_EQ(sub.messages().size(), 1u);
    vtrd_table_remove_node(t(), node);
    vtrd_table_remove_node(t(), node);
    struct vtrd_dev *d = make_dev(ctl, 3, VTRD_ENCAP_ETHER);
    vtrd_table_remove_device(t(), d);
    vtrd_table_remove_device(t(), d);
    auto msgs = sub.messages();
    // messages() hands over what has come since the last call, so the flow's message is not among
    // these: first comes the node's, then the device's.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].size(), 352u);
    EXPECT_EQ(msgs[1].size(), 160u);
    vtrd_dev_release(d);
    node->ops.release_flow(f);
    vtrd_node_release(node);
}

TEST_F(TableTest, NodeIdsAreNeverReused)
{
    uint32_t first = node->mib.vtrNodeId;
    vtrd_table_remove_node(t(), node);
    vtrd_node_release(node);
    struct vtrd_node *n2 = make_node(ctl);
    // The first node is already gone, so a table that handed out the lowest free number would
    // repeat its ID here.
    EXPECT_GT(n2->mib.vtrNodeId, first);
    EXPECT_EQ(vtrd_table_find_node(t(), first), nullptr);
    EXPECT_EQ(vtrd_table_find_node(t(), n2->mib.vtrNodeId), n2);
    EXPECT_EQ(vtrd_table_count_nodes(t()), 1u);
}

TEST_F(TableTest, SocketsByAddressDeviceAndTunnelAddress)
{
    struct vtrd_dev *d = make_dev(ctl, 4, VTRD_ENCAP_IP);
    struct sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(5000);
    a4.sin_addr.s_addr = htonl(0xc0000201);
    struct vtrd_sockaddr sa = {};
    memcpy(&sa, &a4, sizeof(a4));
    struct vtrd_sock *s = d->ops._newsock(d, &sa, VTRD_PROTO_VXLAN);
    EXPECT_EQ(d->_refcount, 2);
    EXPECT_EQ(vtrd_table_find_socket(t(), &sa), s);
    EXPECT_EQ(vtrd_table_find_device_socket(t(), 4), s);
    EXPECT_EQ(vtrd_table_find_socket4(t(), &a4.sin_addr, VTRD_PROTO_VXLAN), s);
    EXPECT_EQ(vtrd_table_find_socket4(t(), &a4.sin_addr, VTRD_PROTO_GRE), nullptr);
    struct vtrd_sockaddr other = sa;
    // An IPv4 socket address occupies 16 bytes, so byte 20 lies past it and is ignored. Bytes 2
    // and 3 are the port in network order: 5000 is 0x1388, and 0x99 in byte 3 makes it 0x1399, or
    // 5017.
    other.bytes[20] = 0xff; // padding is not part of the address
    EXPECT_EQ(vtrd_table_find_socket(t(), &other), s);
    other.bytes[3] = 0x99; // another port
    EXPECT_EQ(vtrd_table_find_socket(t(), &other), nullptr);

    struct vtrd_sock st = {};
    struct sockaddr_in6 a6 = {};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr.s6_addr[15] = 1;
    vtrd_sock_init(&st, d, &a6, sizeof(a6), VTRD_PROTO_GENEVE, false);
    EXPECT_EQ(vtrd_table_find_socket6(t(), &a6.sin6_addr, VTRD_PROTO_GENEVE), &st);
    EXPECT_EQ(vtrd_table_find_device_socket(t(), 4), &st);
    vtrd_sock_release(&st); // static: no effect
    vtrd_sock_release(&st);
    EXPECT_EQ(vtrd_table_count_sockets(t()), 2u);
    vtrd_sock_release(s); // dynamic: closed at zero
    EXPECT_EQ(tdev(d)->sockets_closed, 1);
    // The static socket is still in the table yet the count is back to 1, so it holds no reference
    // on the device.
    EXPECT_EQ(d->_refcount, 1);
    // st lives on the stack and releases do not touch it, so it has to be purged before the
    // function returns, or the table would point at a dead object.
    vtrd_sock_purge(&st);
    EXPECT_EQ(vtrd_table_count_sockets(t()), 0u);
}

TEST_F(TableTest, NodesByPeerIgnoreThePort)
{
    // Built by hand because the peer address must be in the record when vtrd_table_insert_node
    // indexes it; make_node inserts its node before a test could set the peer.
    struct vtrd_node *n = static_cast<struct vtrd_node *>(calloc(1, sizeof(struct test_node)));
    vtrd_node_init(n, ctl);
    n->ops = test_node_ops;
    n->_refcount = 1;
    struct sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(4789);
    a4.sin_addr.s_addr = htonl(0xc6336401);
    memcpy(&n->mib.vtrNodePeer, &a4, sizeof(a4));
    vtrd_table_insert_node(t(), n);
    a4.sin_port = htons(1);
    struct vtrd_sockaddr q = {};
    memcpy(&q, &a4, sizeof(a4));
    EXPECT_EQ(vtrd_table_find_node_by_peer(t(), &q), n);
    q.bytes[7] = 2;
    EXPECT_EQ(vtrd_table_find_node_by_peer(t(), &q), nullptr);
}

TEST_F(TableTest, TableDestructionReleasesEverything)
{
    struct vtrd_dev *d = make_dev(ctl, 2, VTRD_ENCAP_ETHER);
    ASSERT_EQ(vtrd_node_attach(node, 0, d, 0), 0);
    for (uint8_t i = 0; i < 50; i++) {
        uint8_t c[6] = {0, 1, 2, 3, 4, i};
        struct vtrd_flow *f = make_flow(node, c);
        uint8_t g[6] = {1, 0, 0x5e, 0, 0, i};
        vtrd_flow_join_group(f, g);
    }
    test_subscriber sub;
    list_append(&ctl->delete_subscribers, sub.link());
    vtrd_table_destroy(ctl->table);
    ctl->table = vtrd_table_create(ctl);
    // Group memberships go without a message of their own: 50 were joined, yet the total is 50 + 1
    // + 1.
    EXPECT_EQ(sub.messages().size(), 52u); // 50 flows, the node, the device
    EXPECT_EQ(ctl->group_pool->info.memUsedObjects, 0u);
}

// Node identities against an independent MD5 of the same bytes.
struct identity_case {
    const char *name;
    unsigned type;
    std::vector<struct vantreld_link> links;
    std::string python; // packs the expected bytes into `b`
};

TEST(NodeIdentity, EqualsAnIndependentMd5)
{
    const std::string common =
        "b += struct.pack('<4I', 3, 0, 7, 0) + struct.pack('<I', 0x01020304) + bytes([T])\n";
    // The route case writes links as (node, port, node, port), puts the lower node first and
    // sorts. Thus {9, 2, 1, 0} becomes (2, 0, 9, 1), {4, 3, 0, 2} becomes (3, 2, 4, 0), and the
    // hashed order is 0-5, 2-9, 3-4 at 10 bytes a link.
    std::vector<identity_case> cases = {
        {"null", VTRD_NODE_NULL, {}, ""},
        {"radio", VTRD_NODE_RADIO, {}, "b += struct.pack('<I', 0xa0b0c0d0)\n"},
        {"service",
         VTRD_NODE_SERVICE,
         {},
         "b += bytes([2,0xaa,0xbb,0xcc,0xdd,1]) + struct.pack('<I', 0xa0b0c0d0)\n"},
        {"vxlan",
         VTRD_NODE_VXLAN,
         {},
         "b += struct.pack('<H', socket.AF_INET) + struct.pack('>H', 4789) + "
         "bytes([198,51,100,1]) + bytes(8) + struct.pack('<I', 0x123456)\n"},
        {"route",
         VTRD_NODE_ROUTE,
         {{9, 2, 1, 0, {}}, {0, 5, 3, 1, {}}, {4, 3, 0, 2, {}}},
         "L = [(9,1,2,0), (0,3,5,1), (4,0,3,2)]\n"
         "L = [l if l[2] >= l[0] else (l[2],l[3],l[0],l[1]) for l in L]\n"
         "L.sort(key=lambda l: struct.pack('<4I', *l))\n"
         "for l in L: b += struct.pack('<IBIB', *l)\n"},
    };
    for (auto &c : cases) {
        // Every case gets the same filled record, so a field that should not count for its type,
        // such as the VNI for a null node, would change the hash and show up.
        struct vtrd_node_mib mib = {};
        mib.vtrNodeType = uint8_t(c.type);
        mib.vtrNodeParam1 = 0x01020304;
        mib.vtrNodeParam2 = 0xa0b0c0d0;
        mib.vtrNodeTypeWord = 0x123456; // the VNI: only Geneve and VXLAN count it
        mib.vtrNodeDevice[0] = 3;
        mib.vtrNodeDevice[2] = 7;
        memcpy(mib.vtrNodeBSSID, bssid, 6);
        struct sockaddr_in a4 = {};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(4789);
        a4.sin_addr.s_addr = htonl(0xc6336401);
        memcpy(&mib.vtrNodePeer, &a4, sizeof(a4));
        auto links = c.links;
        uint8_t id[16];
        vtrd_node_identity(&mib, links.data(), links.size(), id);
        char hex[33];
        for (int i = 0; i < 16; i++)
            snprintf(hex + 2 * i, 3, "%02x", id[i]);
        // The type's own bytes are hashed before the common ones, which are the four device slots
        // including the empty ones, parameter 1 and the type byte.
        std::string script = "import hashlib, struct, socket\nT = " + std::to_string(c.type) +
                             "\nb = b''\n" + c.python + common +
                             "print(hashlib.md5(b).hexdigest())\n";
        auto r = testsupport::run({"/usr/bin/python3", "-c", script});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(std::string(hex), r.out.substr(0, 32)) << c.name;
    }
}

TEST_F(TableTest, IdentityLookupFindsAnIndexedRouteWhateverTheLinkOrder)
{
    std::vector<struct vantreld_link> links = {{9, 2, 1, 0, {}}, {4, 3, 0, 2, {}}};
    auto tn = tnode(node);
    tn->links = &links;
    node->mib.vtrNodeType = VTRD_NODE_ROUTE;
    ASSERT_EQ(vtrd_table_index_node(t(), node), 0);
    // The same two links in reverse order, each seen from its other end: {9, 2, 1, 0} is {2, 9, 0,
    // 1}. Both forms give the same identity, and one changed port is enough to break the match.
    std::vector<struct vantreld_link> asked = {{3, 4, 2, 0, {}}, {2, 9, 0, 1, {}}};
    EXPECT_EQ(vtrd_table_find_node_by_identity(t(), &node->mib, asked.data(), asked.size()), node);
    asked[0].port1 = 1;
    EXPECT_EQ(vtrd_table_find_node_by_identity(t(), &node->mib, asked.data(), asked.size()),
              nullptr);
    // The node points at the local vector, which is gone before the fixture is torn down, so the
    // pointer is cleared first.
    tn->links = nullptr;
}

} // namespace
