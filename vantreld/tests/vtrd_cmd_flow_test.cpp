/*
 * Tests the flow commands and the multicast group membership of flows through handlers that work
 * on the fixture's control table. Flows are created at a node for a client MAC, and the ID
 * returned by the Add is the key for the later tune, get, group and remove requests. Unlike a
 * device, a flow takes one _refcount per Add, while control_refs keeps Removes from dropping
 * references held by others. The helpers build group requests and read the list back, so a test
 * can compare membership after each change.
 */
#include "vtrd_cmd_testtypes.h"

using namespace cmdtest;

namespace
{

const uint8_t client1[6] = {0x02, 0, 0, 0, 0, 1};
const uint8_t client2[6] = {0x02, 0, 0, 0, 0, 2};
// The lowest bit of the first octet marks a group address. 01:00:5e is the prefix for IPv4
// multicast and 33:33 the one for IPv6; the client addresses above have that bit clear.
const uint8_t group1[6] = {0x01, 0, 0x5e, 0, 0, 1};
const uint8_t group2[6] = {0x01, 0, 0x5e, 0, 0, 2};
const uint8_t group3[6] = {0x33, 0x33, 0, 0, 0, 3};

std::string flow_text(const struct vtrd_flow_id &id)
{
    char buf[VANTRELD_FLOW_ID_TEXT];
    // The text is copied into the returned string before buf goes out of scope.
    return vantreld_flow_id_format(&id, buf, sizeof(buf));
}

class FlowCmd : public CmdTest
{
  protected:
    // Looks the flow up afresh and returns a borrowed pointer, null once the flow has left the
    // table.
    struct vtrd_flow *flow(const struct vtrd_flow_id &id)
    {
        return vtrd_table_find_flow(ctl->table, &id);
    }

    // Sends a group list with the operation in the header's status: 0 replaces the list, 1 joins,
    // 2 leaves. The body is a 12-byte flow ID, a 4-byte count and then 6 bytes per MAC, hence
    // offset 16 + 6 * i.
    int tune_groups(const struct vtrd_flow_id &id, uint32_t op,
                    std::initializer_list<const uint8_t *> macs, size_t cap = 4096)
    {
        Msg m(VANTRELD_MSG_TUNE_GROUPS, cap);
        m->status = op;
        m->u.tune_groups.flow_id = id;
        m->u.tune_groups.count = uint32_t(macs.size());
        size_t i = 0;
        for (const uint8_t *mac : macs)
            memcpy(m.body(16 + 6 * i++), mac, 6);
        return call(vtrd_ctl_cmd_tune_groups, m);
    }

    // Reads a flow's groups as text, in the order of the reply. The flow must exist. The first
    // buffer has just the size of the request, 8 + 12 = 20 bytes: one group needs 12 + 6 = 18 and
    // fits, two need 24 and take the second call.
    std::vector<std::string> groups(const struct vtrd_flow_id &id)
    {
        Msg m(VANTRELD_MSG_GET_GROUPS, 20);
        m->u.flow_id = id;
        int len = call(vtrd_ctl_cmd_get_groups, m);
        EXPECT_GE(len, 12);
        if (len > int(m.capacity())) {
            m.resize(size_t(len));
            EXPECT_EQ(call(vtrd_ctl_cmd_get_groups, m), len);
        }
        std::vector<std::string> out;
        for (uint32_t i = 0; i < m->u.groups.count; i++) {
            // Six two-digit octets and five colons make 17 characters, plus the terminator.
            char buf[18];
            const uint8_t *mac = m.body(4 + 6 * i);
            snprintf(buf, sizeof(buf), MAC_FMT, MAC_ARG(mac));
            out.push_back(buf);
        }
        EXPECT_EQ(len, int(12 + 6 * out.size()));
        return out;
    }
};

TEST_F(FlowCmd, AddIsIdempotentAndRemoveCountsDown)
{
    int node = add_node(VTRD_NODE_NULL);
    struct vtrd_flow_id id, again;
    ASSERT_EQ(add_flow(uint32_t(node), client1, &id), 416);
    ASSERT_EQ(add_flow(uint32_t(node), client1, &again), 416);
    EXPECT_EQ(memcmp(&id, &again, 12), 0);
    EXPECT_EQ(vtrd_table_count_flows(ctl->table), 1u);
    // Two Adds, two references. The Removes below take the count to 1 and then to 0, where the
    // flow is deleted.
    EXPECT_EQ(flow(id)->_refcount, 2);
    EXPECT_TRUE(logged("Created flow " + flow_text(id)));
    EXPECT_TRUE(logged("Retained flow " + flow_text(id)));

    EXPECT_EQ(remove_flow(id), 416);
    EXPECT_TRUE(logged("Released flow " + flow_text(id)));
    ASSERT_NE(flow(id), nullptr);
    EXPECT_EQ(remove_flow(id), 416);
    EXPECT_TRUE(logged("Deleted flow " + flow_text(id)));
    EXPECT_EQ(flow(id), nullptr);
    EXPECT_EQ(remove_flow(id), -ENOENT);
}

// A reference held elsewhere (a route chain) is not the control side's to drop.
TEST_F(FlowCmd, RemoveDropsOnlyAddFlowReferences)
{
    int node = add_node(VTRD_NODE_NULL);
    struct vtrd_flow_id id;
    ASSERT_EQ(add_flow(uint32_t(node), client1, &id), 416);
    struct vtrd_flow *f = flow(id);
    f->_refcount++; // as a chain would
    EXPECT_EQ(remove_flow(id), 416);
    // The remaining reference is not from an Add, so there is nothing for a Remove to drop: the
    // flow stays and _refcount stays at 1.
    EXPECT_EQ(remove_flow(id), -EALREADY);
    ASSERT_EQ(flow(id), f);
    EXPECT_EQ(f->_refcount, 1);
    // Add-Flow takes a control reference again.
    ASSERT_EQ(add_flow(uint32_t(node), client1), 416);
    EXPECT_EQ(f->_refcount, 2);
    EXPECT_EQ(f->control_refs, 1);
    EXPECT_EQ(remove_flow(id), 416);
    f->_refcount--; // the chain lets go; the table still owns the flow
}

TEST_F(FlowCmd, AddRefusals)
{
    int a = add_node(VTRD_NODE_NULL);
    int b = add_node(VTRD_NODE_NULL, 0, 0, 0);
    EXPECT_EQ(b, a); // identical nulls are one node; make another one by hand
    struct vtrd_node *other = test_node_make(ctl, VTRD_NODE_NULL, nullptr);
    // Gives the node the count that an Add would have given it, as it did not come through the
    // handler.
    other->control_refs = 1;
    ASSERT_EQ(vtrd_table_index_node(ctl->table, other), 0);
    struct vtrd_flow_id id;
    ASSERT_EQ(add_flow(uint32_t(a), client1, &id), 416);
    // Both nulls have no BSSID: the client's flow ID is taken at the first.
    EXPECT_EQ(add_flow(other->mib.vtrNodeId, client1), -EEXIST);
    EXPECT_EQ(vtrd_table_count_flows(ctl->table), 1u);
    // The refused Add must not move the existing flow to the other node.
    EXPECT_EQ(flow(id)->node->mib.vtrNodeId, uint32_t(a));
    EXPECT_EQ(add_flow(999, client1), -ENOENT);
}

TEST_F(FlowCmd, OffloadListByPortFlags)
{
    int plain = add_node(VTRD_NODE_NULL);
    struct vtrd_node *offl = test_node_make(ctl, VTRD_NODE_NULL, nullptr);
    // Set before the flow is added, because the flow is expected on the offload list as soon as
    // the Add returns.
    offl->mib.vtrNodePort[1].vtrPortFlags |= VTRD_PORT_XDP_OFFLOAD;
    offl->mib.vtrNodeBSSID[5] = 1; // a flow ID of its own
    offl->control_refs = 1;
    struct vtrd_flow_id a, b;
    ASSERT_EQ(add_flow(uint32_t(plain), client1, &a), 416);
    ASSERT_EQ(add_flow(offl->mib.vtrNodeId, client1, &b), 416);
    ASSERT_FALSE(list_isempty(&ctl->offload_flows));
    // Next and previous both point at the same link, so b's flow is the one entry of the list.
    EXPECT_EQ(ctl->offload_flows._next, &flow(b)->offload_link);
    EXPECT_EQ(ctl->offload_flows._prev, &flow(b)->offload_link);
    EXPECT_TRUE(list_isempty(&flow(a)->offload_link));
}

TEST_F(FlowCmd, TuneGetAndDump)
{
    int node = add_node(VTRD_NODE_NULL);
    struct vtrd_flow_id a, b;
    ASSERT_EQ(add_flow(uint32_t(node), client1, &a), 416);
    ASSERT_EQ(add_flow(uint32_t(node), client2, &b), 416);

    Msg tune(VANTRELD_MSG_TUNE_FLOW);
    tune->u.flow.vtrFlowId = a;
    tune->u.flow.vtrFlowParam = 77;
    tune->u.flow.vtrFlowVlan = 12;
    EXPECT_EQ(call(vtrd_ctl_cmd_tune_flow, tune), 416);
    EXPECT_EQ(tune->type, VANTRELD_MSG_NEW_FLOW);
    EXPECT_EQ(tune->u.flow.vtrFlowParam, 77u);
    EXPECT_TRUE(logged("Tuned flow " + flow_text(a)));
    // The buffer now holds the reply, whose flow ID is the one just tuned; flipping a bit turns it
    // into an unknown one.
    tune->u.flow.vtrFlowId.first[0] ^= 0x80;
    EXPECT_EQ(call(vtrd_ctl_cmd_tune_flow, tune), -ENOENT);

    Msg get(VANTRELD_MSG_GET_FLOW, 24);
    get->u.flow_id = a;
    // 24 bytes are too few for 16 + 408 = 424, so this call announces the length and the snapshot
    // is left for the full read below.
    EXPECT_EQ(call(vtrd_ctl_cmd_get_flow, get), 424);
    get.resize(424);
    // Written by hand, as no traffic passes here. The full read must copy this value into
    // snap_input.
    flow(a)->mib.vtrFlowPort[0].vtrInputOctets = 1000;
    EXPECT_EQ(call(vtrd_ctl_cmd_get_flow, get), 424);
    EXPECT_EQ(get->u.flows.mibs[0].vtrFlowVlan, 12);
    EXPECT_EQ(flow(a)->snap_input[0], 1000u); // reading resets the New-Flow reference

    Msg dump(VANTRELD_MSG_DUMP_FLOW, 8);
    EXPECT_EQ(call(vtrd_ctl_cmd_dump_flows, dump), 16 + 2 * 408);
    dump.resize(16 + 2 * 408);
    EXPECT_EQ(call(vtrd_ctl_cmd_dump_flows, dump), 16 + 2 * 408);
    EXPECT_EQ(dump->u.flows.num_mibs, 2u);
}

TEST_F(FlowCmd, Groups)
{
    int node = add_node(VTRD_NODE_NULL);
    struct vtrd_flow_id id;
    ASSERT_EQ(add_flow(uint32_t(node), client1, &id), 416);
    EXPECT_EQ(tune_groups(id, 1, {group1, group2}), 0);
    EXPECT_EQ(groups(id), (std::vector<std::string>{"01:00:5e:00:00:01", "01:00:5e:00:00:02"}));
    EXPECT_EQ(tune_groups(id, 7, {group3}), 0); // unknown operation: nothing
    EXPECT_EQ(groups(id).size(), 2u);
    // group3 was not joined, and that miss must not keep group1, later in the same list, from
    // leaving.
    EXPECT_EQ(tune_groups(id, 2, {group3, group1}), 0); // not a member: still success
    EXPECT_EQ(groups(id), (std::vector<std::string>{"01:00:5e:00:00:02"}));
    // Replacing drops group2, which is not in the new list, and the result follows the order of
    // the request.
    EXPECT_EQ(tune_groups(id, 0, {group3, group1}), 0);
    EXPECT_EQ(groups(id), (std::vector<std::string>{"33:33:00:00:00:03", "01:00:5e:00:00:01"}));
    EXPECT_EQ(tune_groups(id, 0, {}), 0);
    EXPECT_TRUE(groups(id).empty());

    struct vtrd_flow_id unknown = id;
    unknown.second[0] ^= 0x80;
    EXPECT_EQ(tune_groups(unknown, 1, {group1}), -ENOENT);
    Msg get(VANTRELD_MSG_GET_GROUPS);
    get->u.flow_id = unknown;
    EXPECT_EQ(call(vtrd_ctl_cmd_get_groups, get), -ENOENT);
}

TEST_F(FlowCmd, GroupCountBeyondTheRequestIsRefused)
{
    int node = add_node(VTRD_NODE_NULL);
    struct vtrd_flow_id id;
    ASSERT_EQ(add_flow(uint32_t(node), client1, &id), 416);
    // The buffer has room for two MACs, so 3 is the smallest count too large. The others catch
    // 32-bit arithmetic: 6 * 0x2aaaaaab wraps to 2, and 24 + 6 * 0xffffffff wraps to 18, both of
    // which would seem to fit in 36 bytes.
    for (uint32_t count : {3u, 0x2aaaaaabu, 0xffffffffu}) {
        Msg m(VANTRELD_MSG_TUNE_GROUPS, 8 + 16 + 12);
        m->status = 1;
        m->u.tune_groups.flow_id = id;
        m->u.tune_groups.count = count;
        EXPECT_EQ(call(vtrd_ctl_cmd_tune_groups, m), -EBADMSG) << count;
    }
    // The request is refused as a whole; not even MACs that lie inside the buffer are joined.
    EXPECT_TRUE(groups(id).empty());
}

TEST_F(FlowCmd, FailedJoinFailsAfterTheOthers)
{
    int node = add_node(VTRD_NODE_NULL);
    struct vtrd_flow_id id;
    ASSERT_EQ(add_flow(uint32_t(node), client1, &id), 416);
    // A static pool with one free object left: the second join fails.
    struct mempool *pool = ctl->group_pool;
    struct mempool_info opts = mempool_defaults;
    // A static pool does not grow, so the loop that drains it below comes to an end.
    opts.memOptions = MEMPOOL_OPT_STATIC;
    ctl->group_pool = mempool_create(sizeof(struct vtrd_group), &opts, "struct vtrd_group");
    ASSERT_NE(ctl->group_pool, nullptr);
    std::vector<void *> taken;
    while (void *p = mempool_alloc(ctl->group_pool))
        taken.push_back(p);
    ASSERT_FALSE(taken.empty());
    // Hands back exactly one object, enough for a single join.
    mempool_release(ctl->group_pool, taken.back());
    taken.pop_back();
    // group1 takes the free object, group2 finds none, and the repeated group1 is already a
    // member. The error is reported, but the join that worked stays.
    EXPECT_EQ(tune_groups(id, 1, {group1, group2, group1}), -ENOMEM);
    EXPECT_EQ(groups(id), (std::vector<std::string>{"01:00:5e:00:00:01"}));
    // The joined group lives in the temporary pool, so it must be released before that pool is
    // dropped and the fixture's own is put back.
    EXPECT_EQ(tune_groups(id, 0, {}), 0);
    for (void *p : taken)
        mempool_release(ctl->group_pool, p);
    mempool_put(ctl->group_pool);
    ctl->group_pool = pool;
}

} // namespace
