/*
 * Calls the node control handlers directly, mostly from the shared case table, and compares their
 * results with the slot_call that the test node's operations leave in `last`. A test builds a Msg,
 * addresses it to a node or to a flow at a node, calls the handler and reads the reply from the
 * same buffer. Handlers return 0 for a set, the reply length for a get, or a negative errno.
 * `last` survives from one call to the next, so a test that looks at the slot number clears it
 * before the call.
 */
#include "vtrd_cmd_cases.h"

using namespace cmdtest;

namespace
{

TEST_F(ControlCmd, EachMessageReachesItsSlotWithItsShape)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(vantreld_msg_name(c.type), c.name);
        tnode(node)->last = slot_call{};
        Msg m(c.type);
        address(m, c, false);
        if (c.fill)
            c.fill(m);
        EXPECT_EQ(vantreld_msg_size(m.bytes(), m.capacity()), c.request);
        int r = call(c.h, m);
        const slot_call &s = tnode(node)->last;
        EXPECT_EQ(s.slot, c.slot);
        EXPECT_EQ(s.target, c.flow ? static_cast<const void *>(flow()) : node);
        EXPECT_EQ(r, c.reply);
        if (c.shape == Shape::set) {
            EXPECT_EQ(r, 0);
        } else {
            EXPECT_EQ(m->type, c.reply_type);
            EXPECT_EQ(m->status, 0u);
            EXPECT_EQ(vantreld_msg_size(m.bytes(), m.capacity()), size_t(c.reply));
        }
        if (c.shape == Shape::counted && c.slot != 31) {
            // Entry i of the reply was written by the second call as i + 1.
            EXPECT_EQ(m.get<uint32_t>(0), 3u);
            // A counted reply is an 8-byte header, a 4-byte count and three entries. With 4-byte
            // entries the reply is 24 bytes, elem is (24 - 12) / 3 = 4, and body offset 4 + 2 * 4
            // = 12 is the first byte of the last entry.
            size_t elem = size_t(c.reply - 12) / 3;
            EXPECT_EQ(*m.body(4 + 2 * elem), 3);
            EXPECT_EQ(s.args[0], 3u); // the count of the writing call
        }
        if (c.check)
            c.check(s, m);
    }
}

TEST_F(ControlCmd, ShortCapacityAnnouncesTheReplyUntouched)
{
    for (const Case &c : cases()) {
        // A set has no reply to announce, and a reply no longer than the request would fit the
        // capacity chosen below and be written.
        if (c.shape == Shape::set || size_t(c.reply) <= c.request)
            continue;
        SCOPED_TRACE(c.name);
        Msg m(c.type, c.request);
        address(m, c, false);
        if (c.fill)
            c.fill(m);
        // The caller grows this buffer and repeats the call on it, so a handler that announces a
        // longer reply must leave the request bytes as they were.
        std::vector<uint8_t> before(m.bytes(), m.bytes() + c.request);
        EXPECT_EQ(call(c.h, m), c.reply);
        EXPECT_EQ(std::vector<uint8_t>(m.bytes(), m.bytes() + c.request), before);
    }
    // Its reply is shorter than its request: written whatever the capacity.
    Msg tsc(VANTRELD_MSG_GET_KEY_TSC, 25);
    tsc.put(4, fid);
    EXPECT_EQ(call(vtrd_ctl_cmd_get_key_tsc, tsc), 16);
    // Body offset 7 is message byte 15, the last of the 16-byte reply, so this shows the reply was
    // written to its end.
    EXPECT_EQ(*tsc.body(7), 16);
}

TEST_F(ControlCmd, MissingSlotsAndTargets)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        Msg m(c.type);
        address(m, c, true);
        if (c.fill)
            c.fill(m);
        EXPECT_EQ(call(c.h, m), -EOPNOTSUPP);

        // Carries an address but no filled arguments, so -ENOENT has to come from the failed
        // lookup of the target.
        Msg unknown(c.type);
        if (c.flow) {
            struct vtrd_flow_id other = fid;
            // One flipped bit is enough for a flow ID that differs from the fixture's.
            other.second[5] ^= 0x40;
            unknown.put(4, other);
        } else {
            unknown.put<uint32_t>(0, 4242);
        }
        EXPECT_EQ(call(c.h, unknown), -ENOENT);
    }
}

TEST_F(ControlCmd, FlowAddressByChainMember)
{
    Msg m(VANTRELD_MSG_ACTIVATE_KEY);
    m.put<uint32_t>(0, node->mib.vtrNodeId);
    m.put(4, fid);
    EXPECT_EQ(call(vtrd_ctl_cmd_activate_key, m), 0);
    EXPECT_EQ(tnode(node)->last.target, flow());
    // The flow's chain has no member at the other node.
    m.put<uint32_t>(0, bare->mib.vtrNodeId);
    EXPECT_EQ(call(vtrd_ctl_cmd_activate_key, m), -ENOENT);
}

TEST_F(ControlCmd, ObjectIdsNamingDevices)
{
    // Object IDs with the top bit set name a device in their low bits: 0x80000005 is this device
    // 5, while 0x80000006 names a device that was not added.
    ASSERT_EQ(add_device(5), 160);
    struct {
        CmdTest::handler h;
        uint32_t type;
        uint32_t id;
        int result;
    } cases[] = {
        {vtrd_ctl_cmd_get_phy, VANTRELD_MSG_GET_PHY, 0x80000005u, -EOPNOTSUPP}, // not a radio
        {vtrd_ctl_cmd_get_lmac, VANTRELD_MSG_GET_LMAC, 0x80000005u, -EOPNOTSUPP},
        {vtrd_ctl_cmd_get_phy, VANTRELD_MSG_GET_PHY, 0x80000006u, -ENOENT},
        {vtrd_ctl_cmd_get_phy, VANTRELD_MSG_GET_PHY, 0x80000000u, -ENOENT}, // a node ID
        {vtrd_ctl_cmd_tune_lmac, VANTRELD_MSG_TUNE_LMAC, 0x80000006u, -EOPNOTSUPP},
    };
    tnode(node)->last = slot_call{};
    for (auto &c : cases) {
        Msg m(c.type);
        m.put(0, c.id);
        EXPECT_EQ(call(c.h, m), c.result) << vantreld_msg_name(c.type) << " " << std::hex << c.id;
    }
    EXPECT_EQ(tnode(node)->last.slot, -1); // no slot was called
    Msg phy(VANTRELD_MSG_GET_PHY);
    // A plain node ID through the same handler does get a reply, so the refusals above come from
    // the ID and not from the command.
    phy.put(0, node->mib.vtrNodeId);
    EXPECT_EQ(call(vtrd_ctl_cmd_get_phy, phy), 144);
}

TEST_F(ControlCmd, TextAndMacArguments)
{
    Msg url(VANTRELD_MSG_INSTALL_URL);
    url.put(4, fid);
    url.put<uint32_t>(16, 0);
    EXPECT_EQ(call(vtrd_ctl_cmd_install_url, url), 0);
    EXPECT_EQ(tnode(node)->last.args[0], 0u); // no text

    Msg mac(VANTRELD_MSG_TUNE_MACSET);
    // The header's status field carries the operation of a tune request; it arrives at the slot as
    // args[2].
    mac->status = 2;
    mac.put(0, node->mib.vtrNodeId);
    EXPECT_EQ(call(vtrd_ctl_cmd_tune_macset, mac), 0);
    EXPECT_EQ(tnode(node)->last.args[1], 0u); // the all-zero MAC is none
    EXPECT_EQ(tnode(node)->last.args[2], 2u);
}

TEST_F(ControlCmd, CountsBeyondTheRequestAreRefused)
{
    struct {
        CmdTest::handler h;
        uint32_t type;
        size_t count_at, base;
        uint32_t count;
    } cases[] = {
        {vtrd_ctl_cmd_install_rules, VANTRELD_MSG_INSTALL_RULES, 16, 28,
         0x7c1f07c2u}, // 528 * n wraps
        {vtrd_ctl_cmd_install_acl, VANTRELD_MSG_INSTALL_ACL, 16, 28, 0x03333334u},
        {vtrd_ctl_cmd_install_url, VANTRELD_MSG_INSTALL_URL, 16, 28, 0xffffffffu},
        {vtrd_ctl_cmd_tune_hostset, VANTRELD_MSG_TUNE_HOSTSET, 8, 20, 100},
        {vtrd_ctl_cmd_tune_template, VANTRELD_MSG_TUNE_TEMPLATE, 4, 16, 0xfffffff9u},
    };
    for (auto &c : cases) {
        // base covers the 8-byte header, the body up to the count and the 4-byte count itself, for
        // example 8 + 16 + 4 = 28, so 8 bytes of payload remain. A bound computed in 32 bits would
        // let some counts through: for the URL, 28 + 0xffffffff wraps to 27, below the capacity of
        // 36.
        Msg m(c.type, c.base + 8);
        // Of these requests, the ones with their count at body offset 16 are addressed by flow:
        // the 12-byte flow ID sits at offset 4, just before it.
        if (c.count_at == 16)
            m.put(4, fid);
        else
            m.put(0, node->mib.vtrNodeId);
        m.put(c.count_at, c.count);
        tnode(node)->last = slot_call{};
        EXPECT_EQ(call(c.h, m), -EBADMSG) << vantreld_msg_name(c.type);
        EXPECT_EQ(tnode(node)->last.slot, -1);
    }
    // Body offset 21 is message byte 29, which leaves 2 bytes of the 32 after it, far fewer than
    // 200.
    Msg key(VANTRELD_MSG_INSTALL_KEY, 32);
    key.put(4, fid);
    *key.body(21) = 200;
    EXPECT_EQ(call(vtrd_ctl_cmd_install_key, key), -EBADMSG);
}

TEST_F(ControlCmd, FailingCountingCallWritesNothing)
{
    // Static because the node keeps a pointer to the table. It is a copy of the normal operations
    // with get_rules replaced, whose errno must come back negated as the handler's result.
    static const struct vtrd_node_ctl_ops failing = [] {
        struct vtrd_node_ctl_ops o = test_ctl_ops;
        o.get_rules = [](struct vtrd_flow *, struct ipfw_rule_spec *, size_t) {
            errno = EIO;
            return -1;
        };
        return o;
    }();
    node->ops.ctl_ops = &failing;
    Msg m(VANTRELD_MSG_GET_RULES);
    m.put(4, fid);
    EXPECT_EQ(call(vtrd_ctl_cmd_get_rules, m), -EIO);
    EXPECT_EQ(m->type, VANTRELD_MSG_GET_RULES);
    // Put the normal operations back, since the node outlives this change to it.
    node->ops.ctl_ops = &test_ctl_ops;
}

} // namespace
