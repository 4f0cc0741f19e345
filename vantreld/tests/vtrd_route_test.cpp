// The route node through the control commands: chain validation, the
// chain-links report, route flows with their chain flows (adopted ones
// included) and the control fan-out over recording test nodes.
#include "lib80211/dot11_mib.h"
#include "libcommon/packet.h"
#include "vantreld/vtrd_route.h"
#include "vtrd_cmd_testtypes.h"

using namespace cmdtest;

namespace
{

// A unicast address: the group bit, the lowest bit of the first byte, is clear. The group address
// in the radio head test differs from it in that bit alone.
const uint8_t client1[6] = {0x02, 0, 0, 0, 0, 1};

struct vtrd_node *make_real_route(struct vtrd_ctl *ctl, const struct vtrd_node_mib *mib,
                                  const struct vantreld_link *links, size_t count)
{
    return vtrd_route_create(ctl, mib, links, count);
}

class Route : public CmdTest
{
  protected:
    void SetUp() override
    {
        CmdTest::SetUp();
        // Set after the base fixture's own set-up, so that whatever that leaves in this slot, an
        // Add-Node of a route runs vtrd_route_create.
        vtrd_node_constructors[VTRD_NODE_ROUTE] = make_real_route;
    }

    // A recording test node of `type` (Ethernet ports 0 and 1) in the table.
    struct vtrd_node *test_node(unsigned type = VTRD_NODE_NULL,
                                const struct vtrd_node_ctl_ops *ops = &test_ctl_ops)
    {
        return test_node_make(ctl, type, ops);
    }

    // Add-Node of a route with these links: its id or -errno.
    int add_route(const std::vector<struct vantreld_link> &links, uint32_t dev0 = 0,
                  uint32_t dev1 = 0)
    {
        // The size is the 8 bytes ahead of the body, the fixed add_node part and 12 bytes for each
        // link, so an empty list still makes a complete request.
        Msg m(VANTRELD_MSG_ADD_NODE, 8 + sizeof(struct vantreld_add_node) + 12 * links.size());
        m->u.add_node.mib.vtrNodeType = VTRD_NODE_ROUTE;
        m->u.add_node.mib.vtrNodeDevice[0] = dev0;
        m->u.add_node.mib.vtrNodeDevice[1] = dev1;
        m->u.add_node.num_links = uint32_t(links.size());
        for (size_t i = 0; i < links.size(); i++)
            m->u.add_node.links[i] = links[i];
        int r = call(vtrd_ctl_cmd_add_node, m);
        // The reply overwrites the request in the same buffer, so the new id is read from m and
        // not from r. The id is returned as an int to share the return value with -errno; callers
        // check for > 0.
        return r < 0 ? r : int(m->u.node.vtrNodeId);
    }

    struct vtrd_route *route(int id)
    {
        return vtrd_route_of(vtrd_table_find_node(ctl->table, uint32_t(id)));
    }

    // Once a route flow has adopted a flow with the same id, the table lookup gives the route
    // flow, not the adopted one. The adopted flow is then reached through chain[].
    struct vtrd_route_flow *route_flow(const struct vtrd_flow_id &id)
    {
        return vtrd_route_flow_of(vtrd_table_find_flow(ctl->table, &id));
    }
};

// Links port pa of node a to port pb of node b. Node id 0 stands for the route itself, so L(0, 3,
// b, 1) joins the route's external port 3 to port 1 of node b.
struct vantreld_link L(uint32_t a, unsigned pa, uint32_t b, unsigned pb)
{
    return {a, b, uint8_t(pa), uint8_t(pb), {}};
}

// Every case has to fail with -EINVAL, leave just the five test nodes in the table and put their
// reference counts back to where they started.
TEST_F(Route, BadChainsCreateNothingAndGiveEveryReferenceBack)
{
    struct vtrd_node *n[5];
    for (auto &x : n)
        x = test_node();
    uint32_t a = n[0]->mib.vtrNodeId, b = n[1]->mib.vtrNodeId, c = n[2]->mib.vtrNodeId,
             d = n[3]->mib.vtrNodeId, e = n[4]->mib.vtrNodeId;
    // Gives node a a third port, so that the two-node cycle, which ends on a's port 2, gets past
    // the port and encapsulation checks and fails for the double link. Node b's port 2 stays
    // without encapsulation for the case that needs a missing port.
    n[0]->mib.vtrNodePort[2].vtrPortFlags = VTRD_ENCAP_ETHER;
    // Nodes c and d carry different BSSIDs and a route takes over one BSSID from its chain, so a
    // chain through both has no valid answer.
    memcpy(n[2]->mib.vtrNodeBSSID, "\x02\0\0\0\0\x01", 6);
    memcpy(n[3]->mib.vtrNodeBSSID, "\x02\0\0\0\0\x02", 6);
    n[3]->mib.vtrNodePort[2].vtrPortFlags = VTRD_ENCAP_IP;
    std::vector<struct vantreld_link> many;
    // i & 3 keeps the port numbers within 0 to 3, so that the number of links is what gets refused
    // and not a bad port.
    for (uint32_t i = 0; i < 300; i++)
        many.push_back(L(a, 0, 0, i & 3));
    // Each chain breaks one rule and is otherwise kept valid, so that the expected message names
    // the rule. In "port twice" port 0 of a appears in both links; in "more nodes than links" two
    // links leave the pairs a-b and c-e with nothing joining them.
    struct {
        const char *what;
        std::vector<struct vantreld_link> links;
        std::string message;
    } cases[] = {
        {"no such node", {L(0, 0, a, 0), L(a, 1, 999, 0)}, "Node 999 does not exist"},
        {"port 4", {L(0, 0, a, 4)}, "Invalid port 4"},
        {"port 4 of the route", {L(0, 4, a, 0)}, "Invalid port 4"},
        {"port without encapsulation", {L(0, 0, b, 2)},
         "Port 2 does not exist on node " + std::to_string(b)},
        {"port twice", {L(0, 0, a, 0), L(a, 0, 0, 1)}, "Malformed route chain: excessive links"},
        {"more nodes than links", {L(a, 1, b, 0), L(c, 1, e, 0)},
         "Malformed route chain: missing links"},
        {"BSSIDs", {L(0, 0, c, 0), L(c, 1, d, 0)},
         "Conflicting node BSSIDs 02:00:00:00:00:01 and 02:00:00:00:00:02"},
        {"encapsulations", {L(0, 0, a, 0), L(a, 1, d, 2)},
         "Port encapsulation mismatch between node " + std::to_string(a) + " port 1 and node " +
             std::to_string(d) + " port 2"},
        {"self-link", {L(0, 0, a, 0), L(a, 1, a, 0)},
         "Malformed route chain: node " + std::to_string(a) + " linked to itself"},
        {"route port to itself", {L(0, 1, 0, 1)}, "Malformed route chain: port 1 linked to itself"},
        {"two-node cycle", {L(0, 0, a, 0), L(a, 1, b, 0), L(b, 1, a, 2)},
         "Malformed route chain: nodes " + std::to_string(b) + " and " + std::to_string(a) +
             " linked twice"},
        {"three-node cycle", {L(a, 1, b, 0), L(b, 1, c, 0), L(c, 1, a, 0)}, ""},
        {"300 links", many, "Malformed route chain: 300 links"},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.what);
        // The log has to be emptied for each case: the generic failure line is the same for all of
        // them, and one left from an earlier case would satisfy the check below.
        log_lines().clear();
        EXPECT_EQ(add_route(t.links), -EINVAL);
        // Cases that give no message of their own are held to the error code, the generic log line
        // and the reference counts.
        if (!t.message.empty()) {
            EXPECT_TRUE(logged(t.message));
        }
        EXPECT_TRUE(logged("Failed to create route node: Invalid argument"));
        // A count above five would mean that a half-built route stayed in the table.
        EXPECT_EQ(vtrd_table_count_nodes(ctl->table), 5u);
        for (auto x : n)
            EXPECT_EQ(x->_refcount, 1);
    }
}

TEST_F(Route, ChainsAreRecordedAndReportedOnce)
{
    struct vtrd_node *a = test_node(), *b = test_node();
    uint32_t ia = a->mib.vtrNodeId, ib = b->mib.vtrNodeId;
    // Port 1 of b gets an IP version bit on top of its encapsulation. That port is linked to route
    // port 3, which must end up with the same flags, version bit included.
    b->mib.vtrNodePort[1].vtrPortFlags = VTRD_ENCAP_ETHER | (1u << VTRD_PORT_IPVER_SHIFT);
    memcpy(b->mib.vtrNodeBSSID, "\x02\0\0\0\0\x07", 6);
    b->mib.vtrNodePeer.family = AF_INET;
    // Links in any order and orientation; an IP version differs across a-b.
    int id = add_route({L(ib, 1, 0, 3), L(ia, 1, ib, 0), L(0, 0, ia, 0), L(0, 1, 0, 2)});
    // From here on the route's own MIB is checked: it takes the BSSID and the peer from b, and the
    // flags of each external port from the node port linked to it.
    ASSERT_GT(id, 0);
    struct vtrd_route *r = route(id);
    // The route counts itself: 1 + a + b = 3. Index 0 is therefore not a chained node, and b,
    // named before a in the request, takes index 1.
    EXPECT_EQ(r->num_nodes, 3u);
    EXPECT_EQ(r->nodes[1], b);
    // One reference from before the route was made and one held by the route.
    EXPECT_EQ(a->_refcount, 2);
    EXPECT_EQ(memcmp(r->node.mib.vtrNodeBSSID, b->mib.vtrNodeBSSID, 6), 0);
    EXPECT_EQ(r->node.mib.vtrNodePeer.family, AF_INET);
    EXPECT_EQ(r->node.mib.vtrNodePort[3].vtrPortFlags, b->mib.vtrNodePort[1].vtrPortFlags);
    EXPECT_EQ(r->node.mib.vtrNodePort[0].vtrPortFlags, VTRD_ENCAP_ETHER);

    // Every link once, sorted; a short buffer gets the first ones only.
    struct vantreld_link want[] = {L(0, 0, ia, 0), L(0, 1, 0, 2), L(0, 3, ib, 1),
                                   L(ia, 1, ib, 0)};
    // The report puts the lower node id first in each link, so the requested L(ib, 1, 0, 3) comes
    // back as L(0, 3, ib, 1). Sorting the expected links the same way lets memcmp compare whole
    // arrays.
    vantreld_links_sort(want, 4);
    auto links = std::make_unique<struct vantreld_link[]>(4);
    EXPECT_EQ(vtrd_route_ctl_ops.chain_links(&r->node, links.get(), 4), 4);
    EXPECT_EQ(memcmp(links.get(), want, sizeof(want)), 0);
    auto two = std::make_unique<struct vantreld_link[]>(2);
    // The return value is the full number of links even when fewer fit, so a caller can tell that
    // its buffer was short. The array holds exactly two elements, which lets a sanitizer notice a
    // third one being written.
    EXPECT_EQ(vtrd_route_ctl_ops.chain_links(&r->node, two.get(), 2), 4);
    // A message of 12 bytes has room for no link. The call still succeeds and returns the length
    // needed, 12 + 4 * 12 = 60; repeated with a buffer of that size, it delivers the links.
    Msg m(VANTRELD_MSG_GET_CHAIN, 12);
    m->u.id = uint32_t(id);
    EXPECT_EQ(call(vtrd_ctl_cmd_get_chain, m), 12 + 4 * 12);
    m.resize(12 + 4 * 12);
    EXPECT_EQ(call(vtrd_ctl_cmd_get_chain, m), 12 + 4 * 12);
    EXPECT_EQ(memcmp(m->u.chain.links, want, sizeof(want)), 0);

    // An equal request finds the same route; the last Remove-Node gives the
    // chained nodes back.
    EXPECT_EQ(add_route({L(0, 0, ia, 0), L(ia, 1, ib, 0), L(ib, 1, 0, 3), L(0, 1, 0, 2)}), id);
    // The two Add-Nodes left two references on the route, so the first Remove-Node only drops one
    // and the second still finds the route and destroys it.
    EXPECT_EQ(remove_node(uint32_t(id)), 352);
    EXPECT_EQ(remove_node(uint32_t(id)), 352);
    EXPECT_EQ(a->_refcount, 1);
    EXPECT_EQ(b->_refcount, 1);
}

// The chain a -> b between route ports 0 and 1, devices 4 and 5 on them.
class RouteFlow : public Route
{
  protected:
    struct vtrd_node *a = nullptr, *b = nullptr;
    int id = 0;
    struct vtrd_flow_id fid = {};
    struct mempool *pool = nullptr;

    void SetUp() override
    {
        Route::SetUp();
        // The devices have to be in the table before the route is added, because creating the
        // route attaches them to the chain.
        ASSERT_EQ(add_device(4), 160);
        ASSERT_EQ(add_device(5), 160);
        a = test_node();
        b = test_node();
        id = add_route({L(0, 0, a->mib.vtrNodeId, 0), L(a->mib.vtrNodeId, 1, b->mib.vtrNodeId, 0),
                        L(b->mib.vtrNodeId, 1, 0, 1)},
                       4, 5);
        ASSERT_GT(id, 0);
        pool = packet_pool_create(nullptr);
    }

    void TearDown() override
    {
        // The table goes first, so that the pool still exists for anything released while the
        // table is torn down. The fixture's own reference on the pool is dropped last.
        Route::TearDown();
        mempool_put(pool);
    }
};

TEST_F(RouteFlow, PacketsCrossTheChainAndLeaveOnTheOtherPort)
{
    // Device 4 was given for route port 0, which is linked to a's port 0, so it ends up on that
    // inner port; device 5 reaches b's port 1 in the same way.
    ASSERT_EQ(a->devices[0], vtrd_table_find_device(ctl->table, 4));
    ASSERT_EQ(b->devices[1], vtrd_table_find_device(ctl->table, 5));
    ASSERT_EQ(add_flow(uint32_t(id), client1, &fid), 416);
    struct vtrd_route_flow *rf = route_flow(fid);
    ASSERT_EQ(rf->flow.node, &route(id)->node);
    // chain[] uses the same indexes as the route's nodes: 1 is the flow on a and 2 the flow on b.
    struct vtrd_flow *fa = rf->chain[1], *fb = rf->chain[2];
    EXPECT_EQ(fa->peer[1], fb);
    EXPECT_EQ(fb->peer[0], fa);
    // Port 1 of b leads out of the chain, so it has no peer flow. Its peer_port then names the
    // route port through which packets leave, here 1.
    EXPECT_EQ(fb->peer[1], nullptr);
    EXPECT_EQ(fb->peer_port[1], 1);

    struct packet *p = packet_alloc(pool, 60);
    ASSERT_NE(p, nullptr);
    // The list of captured packets is shared state, so it is emptied before the count below relies
    // on it.
    vtrd_test::sent.clear();
    for (uint32_t dev : {4u, 5u})
        vtrd_table_find_device(ctl->table, dev)->ops.transmit = vtrd_test::capture;
    // The packet enters route port 0, goes through a from port 0 to 1 and through b from port 0 to
    // 1, and leaves by route port 1 on device 5. Each flow on the way counts it once. Both devices
    // capture, so a packet sent out of the wrong one would show up too.
    EXPECT_EQ(vtrd_flow_input(&rf->flow, 0, p), 0);
    ASSERT_EQ(vtrd_test::sent.size(), 1u);
    EXPECT_EQ(vtrd_test::sent[0].dev, 5u);
    EXPECT_EQ(fa->mib.vtrFlowPort[0].vtrInputPackets, 1u);
    EXPECT_EQ(fb->mib.vtrFlowPort[1].vtrOutputPackets, 1u);
    EXPECT_EQ(rf->flow.mib.vtrFlowPort[1].vtrOutputPackets, 1u);
    EXPECT_EQ(a->mib.vtrNodePort[0].vtrInputPackets, 1u);
    // An external port linked to nothing refuses.
    EXPECT_EQ(vtrd_flow_input(&rf->flow, 2, p), -1);
    // Neither input call took over the test's reference, not even the one that sent the packet, so
    // it is released here once.
    packet_release(p);
    EXPECT_EQ(remove_flow(fid), 416);
    // The chain flows are gone along with the route flow that created them.
    EXPECT_EQ(vtrd_table_count_flows(ctl->table), 0u);
}

TEST_F(RouteFlow, AdoptedFlowOutlivesTheRouteFlowAndIsFreedOnce)
{
    // Client 1 holds a flow on node a first: the route flow adopts it.
    ASSERT_EQ(add_flow(a->mib.vtrNodeId, client1, &fid), 416);
    struct vtrd_flow *held = vtrd_table_find_flow(ctl->table, &fid);
    ASSERT_EQ(held->node, a);
    struct vtrd_flow_id rid;
    ASSERT_EQ(add_flow(uint32_t(id), client1, &rid), 416);
    // Both flows have the same id. That is what makes the route flow adopt the existing one
    // instead of creating another flow on a.
    ASSERT_EQ(memcmp(&rid, &fid, sizeof(rid)), 0);
    struct vtrd_route_flow *rf = route_flow(rid);
    ASSERT_EQ(rf->chain[1], held);
    EXPECT_EQ(held->prev, &rf->flow);
    // One reference belongs to the Add-Flow on node a, the other to the route flow that adopted
    // the flow.
    EXPECT_EQ(held->_refcount, 2);
    // A second Add-Flow reference on the route flow: one Remove-Flow leaves
    // the whole chain in place.
    ASSERT_EQ(add_flow(uint32_t(id), client1), 416);
    EXPECT_EQ(remove_flow(rid), 416);
    EXPECT_EQ(route_flow(rid), rf);
    EXPECT_EQ(rf->chain[1], held);
    // The route flow goes: the held flow is back in the table on its own.
    EXPECT_EQ(remove_flow(rid), 416);
    EXPECT_EQ(vtrd_table_find_flow(ctl->table, &fid), held);
    EXPECT_EQ(held->prev, nullptr);
    // The flow on b was freed with the route flow, so a peer pointer left here would dangle.
    EXPECT_EQ(held->peer[1], nullptr);
    EXPECT_EQ(held->_refcount, 1);
    EXPECT_EQ(remove_flow(fid), 416);
    EXPECT_EQ(remove_flow(fid), -ENOENT);
    // Back to the count that a has with just the route holding it: the flows kept no reference on
    // their node.
    EXPECT_EQ(a->_refcount, 2);
}

TEST_F(RouteFlow, AdoptedFlowGoesWithTheTable)
{
    // Here the adopted flow sits on b, the last node of the chain, while the previous test adopts
    // on the first.
    ASSERT_EQ(add_flow(b->mib.vtrNodeId, client1, &fid), 416);
    ASSERT_EQ(add_flow(uint32_t(id), client1), 416);
    // TearDown destroys the table with both references held: ASan sees
    // every flow freed once.
}

TEST_F(RouteFlow, FailedChainFlowReleasesWhatWasMade)
{
    // Node b is the last in the chain, so the flow on a may already exist when this fails. The
    // route has to undo it and hand the node's errno on to the caller.
    b->ops.new_flow = [](struct vtrd_node *, const uint8_t *, const uint8_t *,
                         const struct vtrd_flow_id *) -> struct vtrd_flow * {
        errno = ENOMEM;
        return nullptr;
    };
    EXPECT_EQ(add_flow(uint32_t(id), client1, &fid), -ENOMEM);
    EXPECT_TRUE(logged("Failed to create flow: Cannot allocate memory"));
    EXPECT_EQ(vtrd_table_count_flows(ctl->table), 0u);
    // Both counts are those from before the failed Add-Flow: two on a, and one on the route's own
    // node.
    EXPECT_EQ(a->_refcount, 2);
    EXPECT_EQ(route(id)->node._refcount, 1);
}

TEST_F(RouteFlow, MtuReachesTheChainFlow)
{
    ASSERT_EQ(add_flow(uint32_t(id), client1, &fid), 416);
    struct vtrd_route_flow *rf = route_flow(fid);
    // Device 4 (MTU 1500) feeds port 0: a's port 0 and everything after it.
    EXPECT_EQ(rf->chain[1]->mib.vtrFlowPort[0].vtrPortMTU, 1500);
    // The MTU set on a route port is handed to the chain flow behind it: route port 0 leads to
    // port 0 of chain[1].
    EXPECT_EQ(vtrd_route_output_mtu(&rf->flow, 0, 1400), 0);
    EXPECT_EQ(rf->chain[1]->mib.vtrFlowPort[0].vtrPortMTU, 1400);
    // A negative MTU is stored as 0, so it can't wrap to a huge value in later arithmetic.
    EXPECT_EQ(vtrd_route_output_mtu(&rf->flow, 0, -5), 0);
    EXPECT_EQ(rf->chain[1]->mib.vtrFlowPort[0].vtrPortMTU, 0);
    EXPECT_EQ(vtrd_route_output_mtu(&rf->flow, 3, 100), 0); // linked to nothing
}

// A ring of two flows wired by hand, which no route accepts: the input step
// stops nesting instead of overflowing the stack.
TEST_F(RouteFlow, NestingIsBounded)
{
    struct vtrd_flow_id id1 = {{2, 0, 0, 0, 0, 9}, {2, 0, 0, 0, 0, 8}};
    struct vtrd_flow_id id2 = {{2, 0, 0, 0, 0, 7}, {2, 0, 0, 0, 0, 6}};
    // The flows are made straight from the node operations, without Add-Flow, because the ring
    // needs peer pointers that chain validation would refuse.
    struct vtrd_flow *f1 = a->ops.new_flow(a, client1, client1, &id1);
    struct vtrd_flow *f2 = b->ops.new_flow(b, client1, client1, &id2);
    f1->peer[1] = f2;
    f1->peer_port[1] = 0;
    f2->peer[1] = f1;
    f2->peer_port[1] = 0;
    struct packet *p = packet_alloc(pool, 60);
    EXPECT_EQ(vtrd_flow_input(f1, 0, p), -1);
    EXPECT_EQ(errno, ELOOP);
    // The nested calls alternate between f1 and f2, so each flow takes half of the allowed depth
    // before the input step gives up.
    EXPECT_EQ(f1->mib.vtrFlowPort[0].vtrInputPackets, VTRD_FLOW_MAX_DEPTH / 2);
    // The depth counter is shared by all inputs and must be back at 0 after a refusal, or later
    // packets would hit the limit too early.
    EXPECT_EQ(vtrd_flow_depth__, 0u);
    packet_release(p);
}

// Control fan-out over a radio-typed and a service-typed recording node.
class RouteControl : public Route
{
  protected:
    struct vtrd_node *radio = nullptr, *service = nullptr;
    // A private copy, so that a test can clear or replace single slots for the service node while
    // the radio keeps the shared table. The node refers to this member, so changes made after its
    // creation take effect.
    struct vtrd_node_ctl_ops service_ops = test_ctl_ops;
    int id = 0;
    struct vtrd_route_flow *rf = nullptr;

    void SetUp() override
    {
        Route::SetUp();
        radio = test_node(VTRD_NODE_RADIO);
        service = test_node(VTRD_NODE_SERVICE, &service_ops);
        // The radio is chain index 1 and the service index 2, which makes the service the last one
        // asked in a fan-out.
        id = add_route({L(0, 0, radio->mib.vtrNodeId, 0),
                        L(radio->mib.vtrNodeId, 1, service->mib.vtrNodeId, 0),
                        L(service->mib.vtrNodeId, 1, 0, 1)});
        ASSERT_GT(id, 0);
        struct vtrd_flow_id fid;
        ASSERT_EQ(add_flow(uint32_t(id), client1, &fid), 416);
        rf = route_flow(fid);
    }

    struct vtrd_node *node() { return &route(id)->node; }
};

TEST_F(RouteControl, FanOutReachesEveryNodeAndTheLastAnswerWins)
{
    uint8_t buf[8];
    tnode(radio)->entries = 3;
    tnode(service)->entries = 5;
    // Both nodes are asked: the radio's 3 is replaced by the service's 5, and the recorded slot
    // proves that the radio was called as well.
    EXPECT_EQ(vtrd_route_ctl_ops.get_template(node(), nullptr, 0), 5);
    EXPECT_EQ(tnode(radio)->last.slot, 4);
    // A node without the slot is passed over, and the radio's answer stands.
    service_ops.get_template = nullptr;
    EXPECT_EQ(vtrd_route_ctl_ops.get_template(node(), buf, 8), 8);
    service_ops.get_template = [](struct vtrd_node *, uint8_t *, size_t) {
        errno = EIO;
        return -1;
    };
    // A failure from a later node does not wipe out an earlier success: the radio's 3 is returned
    // although the service fails with EIO.
    EXPECT_EQ(vtrd_route_ctl_ops.get_template(node(), nullptr, 0), 3);
    // Flow commands reach the chain flows.
    EXPECT_EQ(vtrd_route_ctl_ops.disassociate(&rf->flow, 7), 0);
    EXPECT_EQ(tnode(radio)->last.target, rf->chain[1]);
    EXPECT_EQ(tnode(service)->last.target, rf->chain[2]);
    EXPECT_EQ(tnode(service)->last.args[0], 7u);
    // No node with the slot.
    EXPECT_EQ(vtrd_route_ctl_ops.pmtu_deficit(node(), 1000, 60), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(RouteControl, RadioCountersMergeIntoTheHostRecords)
{
    struct dot11_hmac_mib hmac;
    EXPECT_EQ(vtrd_route_ctl_ops.get_hmac(node(), &hmac), 0);
    // The test slots fill Get-HMAC with 6s and Get-LMAC with 2s.
    EXPECT_EQ(hmac.dot11ReceivedFragmentCount, 0x06060606u + 0x02020202u);
    // Counters present in both records are added, 0x06060606 + 0x02020202 = 0x08080808. The A-MSDU
    // count below stays at the host's value alone.
    EXPECT_EQ(hmac.dot11TransmittedFrameCount, 0x06060606u + 0x02020202u);
    EXPECT_EQ(hmac.dot11TransmittedFragmentOctets,
              0x0606060606060606ull + 0x0202020202020202ull);
    EXPECT_EQ(hmac.dot11ReceivedAMSDUCount, 0x06060606u);

    struct dot11_hsta_mib hsta;
    EXPECT_EQ(vtrd_route_ctl_ops.get_hsta(&rf->flow, &hsta), 0);
    EXPECT_EQ(hsta.dot11ReceivedFrameCount, 0x0a0a0a0au + 0x08080808u);
    EXPECT_EQ(hsta.dot11ReceivedFragmentOctets, 0x0a0a0a0a0a0a0a0aull + 0x0808080808080808ull);
    // A time stamp can't be summed: the value is taken as it is from the record of 8s, while the
    // counters above add both records.
    EXPECT_EQ(hsta.dot11TransmitTimeStamp, 0x08080808u);

    // Without an LMAC answer nothing is merged, and the command still succeeds.
    service_ops.get_lmac = nullptr;
    // The radio uses the shared test_ctl_ops, so its slot is cleared in a local copy. The pointer
    // has to be put back before the copy goes out of scope, since the node lives on until
    // TearDown.
    struct vtrd_node_ctl_ops radio_ops = test_ctl_ops;
    radio_ops.get_lmac = nullptr;
    radio->ops.ctl_ops = &radio_ops;
    EXPECT_EQ(vtrd_route_ctl_ops.get_hmac(node(), &hmac), 0);
    EXPECT_EQ(hmac.dot11ReceivedFragmentCount, 0x06060606u);
    radio->ops.ctl_ops = &test_ctl_ops;
}

TEST_F(RouteControl, KeysGoWhereTheTrafficIsCarried)
{
    const uint8_t key[16] = {1};
    // After a reset the recorded slot is -1, so a -1 found later means that the node was not
    // called at all.
    auto reset = [&] {
        tnode(radio)->last = {};
        tnode(service)->last = {};
    };
    // No offload: the service node alone.
    reset();
    EXPECT_EQ(vtrd_route_ctl_ops.install_key(&rf->flow, 0xfac04, 1, key, 16), 0);
    EXPECT_EQ(tnode(radio)->last.slot, -1);
    EXPECT_EQ(tnode(service)->last.slot, 13);
    EXPECT_EQ(vtrd_route_ctl_ops.activate_key(&rf->flow), 0);
    EXPECT_EQ(tnode(radio)->last.slot, -1);
    // Full-MAC: the radio first, and it alone activates.
    rf->offload = VTRD_OFFLOAD_FULL_MAC;
    reset();
    // In full-MAC mode both nodes receive the key, while activation and the TSC are the radio's
    // business alone.
    EXPECT_EQ(vtrd_route_ctl_ops.install_key(&rf->flow, 0xfac04, 1, key, 16), 0);
    EXPECT_EQ(tnode(radio)->last.slot, 13);
    EXPECT_EQ(tnode(service)->last.slot, 13);
    reset();
    uint8_t tsc[8];
    EXPECT_EQ(vtrd_route_ctl_ops.get_key_tsc(&rf->flow, 1, tsc), 0);
    EXPECT_EQ(tnode(radio)->last.slot, 16);
    EXPECT_EQ(tnode(service)->last.slot, -1);
    // The service refuses: the radio's copy is taken back.
    service_ops.install_key = [](struct vtrd_flow *, uint32_t, uint8_t, const uint8_t *,
                                 uint8_t) {
        errno = EINVAL;
        return -1;
    };
    reset();
    EXPECT_EQ(vtrd_route_ctl_ops.install_key(&rf->flow, 0xfac04, 2, key, 16), -1);
    EXPECT_EQ(errno, EINVAL);
    // The last call the radio saw is the removal, slot 15, with the same key index 2 that had just
    // been installed. The errno checked above is still the service's, so the rollback does not
    // overwrite it.
    EXPECT_EQ(tnode(radio)->last.slot, 15);
    EXPECT_EQ(tnode(radio)->last.args[0], 2u);
    // Remove-Key succeeds whatever the nodes support.
    service_ops.remove_key = nullptr;
    EXPECT_EQ(vtrd_route_ctl_ops.remove_key(&rf->flow, 1), 0);
    service_ops.install_key = nullptr;
    rf->offload = VTRD_OFFLOAD_NONE;
    // Without offload the route does not fall back to the radio, although that node still has an
    // install_key slot.
    EXPECT_EQ(vtrd_route_ctl_ops.install_key(&rf->flow, 0xfac04, 1, key, 16), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(Route, EmptyChainAnswersNothing)
{
    // A route without any link is valid. Queries have no node to answer them and fail, while
    // Remove-Key still succeeds and flows can be added.
    int id = add_route({});
    ASSERT_GT(id, 0);
    struct dot11_hmac_mib hmac;
    EXPECT_EQ(vtrd_route_ctl_ops.get_hmac(&route(id)->node, &hmac), -1);
    // The null buffer is never written, because there is no node to pass it to.
    EXPECT_EQ(vtrd_route_ctl_ops.get_phy(&route(id)->node, nullptr), -1);
    struct vtrd_flow_id fid;
    ASSERT_EQ(add_flow(uint32_t(id), client1, &fid), 416);
    EXPECT_EQ(vtrd_route_ctl_ops.remove_key(&route_flow(fid)->flow, 0), 0);
    EXPECT_EQ(remove_flow(fid), 416);
}

} // namespace

namespace
{

// Offload kinds from the chain's shape: recording test nodes stand in for
// the radio, service, tunnel and VXLAN nodes.
std::string flow_text(const struct vtrd_flow_id &id)
{
    // Uses the daemon's own flow id format macros, so that the text can be searched for in the
    // log.
    char buf[40];
    snprintf(buf, sizeof(buf), VANTRELD_FLOW_ID_FMT, VANTRELD_FLOW_ID_ARG(&id));
    return buf;
}

class RouteOffload : public Route
{
  protected:
    struct vtrd_node *typed(unsigned type, std::initializer_list<std::pair<unsigned, unsigned>> ports = {})
    {
        struct vtrd_node *n = test_node(type);
        // Only the listed ports are changed; the others keep what test_node set up, Ethernet on
        // ports 0 and 1.
        for (auto [port, encap] : ports)
            n->mib.vtrNodePort[port].vtrPortFlags = uint16_t(encap);
        return n;
    }
};

TEST_F(RouteOffload, TemplatesDecideTheKind)
{
    uint32_t radio = typed(VTRD_NODE_RADIO)->mib.vtrNodeId;
    uint32_t radio2 = typed(VTRD_NODE_RADIO)->mib.vtrNodeId;
    uint32_t service =
        typed(VTRD_NODE_SERVICE, {{2, VTRD_ENCAP_ETHER}, {3, VTRD_ENCAP_ETHER}})->mib.vtrNodeId;
    uint32_t tunnel = typed(VTRD_NODE_TUNNEL)->mib.vtrNodeId;
    uint32_t vxlan = typed(VTRD_NODE_VXLAN)->mib.vtrNodeId;
    uint32_t null = typed(VTRD_NODE_NULL)->mib.vtrNodeId;
    // ends[] holds the route port on the radio's side first and the one on the far side second;
    // both are -1 when nothing matches. With the radio on route port 3 and the tunnel on port 2
    // that gives {3, 2}. An extra node, an extra radio or swapped radio ports is enough to prevent
    // a match.
    struct {
        const char *what;
        std::vector<struct vantreld_link> links;
        int32_t kind;
        int ends[2];
    } cases[] = {
        {"radio and service",
         {L(0, 0, radio, 0), L(radio, 1, service, 0), L(service, 1, 0, 1), L(service, 2, 0, 2),
          L(service, 3, 0, 3)},
         VTRD_OFFLOAD_FULL_MAC,
         {0, 1}},
        {"radio and tunnel", {L(0, 0, radio, 0), L(radio, 1, tunnel, 1), L(tunnel, 0, 0, 1)},
         VTRD_OFFLOAD_RADIO_HEAD, {0, 1}},
        {"radio and tunnel on other route ports",
         {L(tunnel, 0, 0, 2), L(0, 3, radio, 0), L(radio, 1, tunnel, 1)},
         VTRD_OFFLOAD_RADIO_HEAD, {3, 2}},
        {"VXLAN in place of the tunnel",
         {L(0, 0, radio, 0), L(radio, 1, vxlan, 1), L(vxlan, 0, 0, 1)}, VTRD_OFFLOAD_NONE, {-1, -1}},
        {"radio port swapped", {L(0, 0, radio, 1), L(radio, 0, tunnel, 1), L(tunnel, 0, 0, 1)},
         VTRD_OFFLOAD_NONE, {-1, -1}},
        {"six links",
         {L(0, 0, radio, 0), L(radio, 1, service, 0), L(service, 1, 0, 1), L(service, 2, 0, 2),
          L(service, 3, null, 0), L(null, 1, 0, 3)},
         VTRD_OFFLOAD_NONE, {-1, -1}},
        {"two radios",
         {L(0, 0, radio, 0), L(radio, 1, tunnel, 1), L(tunnel, 0, 0, 1), L(0, 2, radio2, 0)},
         VTRD_OFFLOAD_NONE, {-1, -1}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        int id = add_route(c.links);
        ASSERT_GT(id, 0);
        int ends[2];
        // The matcher is called directly, so its verdict is seen separately from the offload that
        // the route finally settles on.
        EXPECT_EQ(vtrd_route_match_template(route(id), ends), c.kind);
        EXPECT_EQ(ends[0], c.ends[0]);
        EXPECT_EQ(ends[1], c.ends[1]);
        // The test radio has no interface: a full-MAC chain gets no EAPOL
        // socket and falls back to none.
        int32_t kind = c.kind == VTRD_OFFLOAD_FULL_MAC ? VTRD_OFFLOAD_NONE : c.kind;
        EXPECT_EQ(route(id)->offload, kind);
        EXPECT_EQ(route(id)->eapol_sockfd, -1);
        if (kind != VTRD_OFFLOAD_NONE) {
            // pair[] maps the two end ports to each other: for ends {3, 2}, pair[3] is 2 and
            // pair[2] is 3.
            EXPECT_EQ(route(id)->pair[c.ends[0]], c.ends[1]);
            EXPECT_EQ(route(id)->pair[c.ends[1]], c.ends[0]);
        }
        EXPECT_EQ(remove_node(uint32_t(id)), 352);
    }
}

// Radio head over a radiotap and a UDP/IP test device with XDP running on
// both: the route's end ports carry the XDP bits, selection follows them.
TEST_F(RouteOffload, RadioHeadSelectionFollowsPortsAndTuneFlow)
{
    vtrd_dev_constructors[VTRD_ENCAP_RADIOTAP] = [](struct vtrd_ctl *c, unsigned ifindex) {
        return test_dev_make(c, ifindex, VTRD_ENCAP_RADIOTAP);
    };
    vtrd_dev_constructors[VTRD_ENCAP_IP] = [](struct vtrd_ctl *c, unsigned ifindex) {
        return test_dev_make(c, ifindex, VTRD_ENCAP_IP);
    };
    ASSERT_EQ(add_device(7, VTRD_ENCAP_RADIOTAP), 160);
    ASSERT_EQ(add_device(8, VTRD_ENCAP_IP), 160);
    // The bits must be on the devices before the route is added, since its ports take their flags
    // from a device when it is attached.
    for (uint32_t d : {7u, 8u})
        vtrd_table_find_device(ctl->table, d)->mib.vtrDevPort.vtrPortFlags |=
            VTRD_PORT_XDP_OFFLOAD | VTRD_PORT_XDP_FRAGMENT;
    // The outer port of each end node has to match its device, radiotap for the radio and IP for
    // the tunnel, while their ports 1 stay Ethernet and can be linked.
    uint32_t radio = typed(VTRD_NODE_RADIO, {{0, VTRD_ENCAP_RADIOTAP}})->mib.vtrNodeId;
    uint32_t tunnel = typed(VTRD_NODE_TUNNEL, {{0, VTRD_ENCAP_IP}})->mib.vtrNodeId;
    int id = add_route({L(0, 0, radio, 0), L(radio, 1, tunnel, 1), L(tunnel, 0, 0, 1)}, 7, 8);
    ASSERT_GT(id, 0);
    struct vtrd_route *r = route(id);
    ASSERT_EQ(r->offload, VTRD_OFFLOAD_RADIO_HEAD);
    for (unsigned p : {0u, 1u})
        EXPECT_EQ(r->node.mib.vtrNodePort[p].vtrPortFlags &
                      (VTRD_PORT_XDP_OFFLOAD | VTRD_PORT_XDP_FRAGMENT),
                  VTRD_PORT_XDP_OFFLOAD | VTRD_PORT_XDP_FRAGMENT);

    // The group bit is set in the first byte. A flow to a group address gets no offload even on a
    // route that supports radio head.
    const uint8_t group[6] = {0x03, 0, 0, 0, 0, 1};
    struct vtrd_flow_id fid, gid;
    ASSERT_EQ(add_flow(uint32_t(id), client1, &fid), 416);
    ASSERT_EQ(add_flow(uint32_t(id), group, &gid), 416);
    EXPECT_EQ(route_flow(fid)->offload, VTRD_OFFLOAD_RADIO_HEAD);
    EXPECT_TRUE(logged("Selecting radio head offload for flow " + flow_text(fid)));
    EXPECT_EQ(route_flow(gid)->offload, VTRD_OFFLOAD_NONE);
    // No peer UDP port learned yet: nothing installed.
    for (unsigned p : {0u, 1u})
        EXPECT_EQ(route_flow(fid)->flow.mib.vtrFlowPort[p].vtrPortFlags & VTRD_PORT_XDP_OFFLOAD, 0);

    // Offload off, then on again.
    Msg m(VANTRELD_MSG_TUNE_FLOW);
    m->u.flow = route_flow(fid)->flow.mib;
    // The flag works in reverse of what its name suggests: setting it turns the flow's offload
    // off, and clearing it lets the route select one again.
    m->u.flow.vtrFlowFlags |= VTRD_FLOW_OFFLOAD;
    ASSERT_GE(call(vtrd_ctl_cmd_tune_flow, m), 0);
    EXPECT_EQ(route_flow(fid)->offload, VTRD_OFFLOAD_NONE);
    m->u.flow.vtrFlowFlags &= uint16_t(~VTRD_FLOW_OFFLOAD);
    ASSERT_GE(call(vtrd_ctl_cmd_tune_flow, m), 0);
    EXPECT_EQ(route_flow(fid)->offload, VTRD_OFFLOAD_RADIO_HEAD);

    // Without the XDP bit on the radio's device, no radio head.
    EXPECT_EQ(remove_flow(fid), 416);
    // Changing the device's flags alone would not reach the route. Detaching clears the bits on
    // the route port, and attaching again picks up the changed ones.
    vtrd_node_detach(&r->node, 0);
    EXPECT_EQ(r->node.mib.vtrNodePort[0].vtrPortFlags & VTRD_PORT_XDP_OFFLOAD, 0);
    vtrd_table_find_device(ctl->table, 7)->mib.vtrDevPort.vtrPortFlags &=
        uint16_t(~VTRD_PORT_XDP_OFFLOAD);
    ASSERT_EQ(vtrd_node_attach(&r->node, 0, vtrd_table_find_device(ctl->table, 7), 0), 0);
    // Offload is selected when a flow is created, so a new flow is needed to see the effect of the
    // missing bit.
    ASSERT_EQ(add_flow(uint32_t(id), client1, &fid), 416);
    EXPECT_EQ(route_flow(fid)->offload, VTRD_OFFLOAD_NONE);
}

} // namespace
