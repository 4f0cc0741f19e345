// The command handlers behind the control server's request callback: each
// message type reaches its handler for the senders the catalogue admits.
#include "vantreld/vtrd_control.h"
#include "vtrd_cmd_cases.h"

using namespace cmdtest;

namespace
{

// Runs a request through the callback as the server does, calling again with
// a larger buffer when the reply does not fit.  Like the server, the second
// call sees the buffer as the first left it: a handler must not depend on a
// request it has already overwritten.  Returns the reply length.
size_t dispatch(struct vtrd_ctl *ctl, Msg &m, size_t length, int privileged)
{
    int n = vtrd_ctl_handle_request(ctl, m.bytes(), length, m.capacity(), privileged);
    EXPECT_GE(n, 8);
    if (size_t(n) > m.capacity()) {
        m.resize(size_t(n));
        int again = vtrd_ctl_handle_request(ctl, m.bytes(), length, m.capacity(), privileged);
        EXPECT_EQ(again, n);
    }
    return size_t(n);
}

class CmdDispatch : public ControlCmd
{
};

TEST_F(CmdDispatch, EveryTypeByItsSenders)
{
    for (uint32_t type = 0; type <= 110; type++) {
        SCOPED_TRACE(vantreld_msg_name(type));
        enum vantreld_msg_from from = vantreld_msg_accepted_from(type);
        if (from == VANTRELD_FROM_ONEWAY)
            continue;
        size_t length = vantreld_msg_fixed_size(type);
        for (int privileged : {0, 1}) {
            Msg m(type, length);
            size_t n = dispatch(ctl, m, length, privileged);
            bool refused = m->type == VANTRELD_MSG_STATUS && m->status == EPERM;
            bool admitted =
                from == VANTRELD_FROM_ANY || (from == VANTRELD_FROM_PRIVILEGED && privileged);
            EXPECT_EQ(refused, !admitted) << "privileged " << privileged;
            EXPECT_EQ(vantreld_msg_size(m.bytes(), n), n);
        }
    }
}

TEST_F(CmdDispatch, ControlMessagesReachTheirSlots)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        tnode(node)->last = slot_call{};
        Msg m(c.type, c.request);
        address(m, c, false);
        if (c.fill)
            c.fill(m);
        size_t n = dispatch(ctl, m, c.request, 1);
        EXPECT_EQ(tnode(node)->last.slot, c.slot);
        if (c.shape == Shape::set) {
            EXPECT_EQ(m->type, VANTRELD_MSG_STATUS);
            EXPECT_EQ(m->status, 0u);
            EXPECT_EQ(n, 8u);
        } else {
            EXPECT_EQ(m->type, c.reply_type);
            EXPECT_EQ(n, size_t(c.reply));
        }

        Msg missing(c.type, c.request);
        address(missing, c, true);
        if (c.fill)
            c.fill(missing);
        EXPECT_EQ(dispatch(ctl, missing, c.request, 1), 8u);
        EXPECT_EQ(missing->type, VANTRELD_MSG_STATUS);
        EXPECT_EQ(missing->status, uint32_t(EOPNOTSUPP));
    }
}

TEST_F(CmdDispatch, TextArgumentsEndInATerminator)
{
    // A URL must carry its own terminator within its length: the first one
    // ends it, and none at all refuses the request untouched.
    struct {
        const char *bytes;
        uint32_t status;
        const char *text;
    } urls[] = {
        {"abcd\0", 0, "abcd"},
        {"ab\0de", 0, "ab"},
        {"abcde", EINVAL, nullptr},
    };
    for (auto &u : urls) {
        Msg m(VANTRELD_MSG_INSTALL_URL, 33);
        m.put(4, fid);
        m.put<uint32_t>(16, 5);
        memcpy(m.body(20), u.bytes, 5);
        tnode(node)->last = slot_call{};
        EXPECT_EQ(dispatch(ctl, m, 33, 1), 8u);
        EXPECT_EQ(m->status, u.status) << u.bytes;
        if (u.text)
            EXPECT_EQ(tnode(node)->last.text, u.text);
        else
            EXPECT_EQ(tnode(node)->last.slot, -1);
    }
    // A host name gets a terminator in its last byte.
    Msg h(VANTRELD_MSG_TUNE_HOSTSET, 25);
    h.put<uint32_t>(0, node->mib.vtrNodeId);
    h.put<uint32_t>(8, 5);
    memcpy(h.body(12), "hosts", 5);
    EXPECT_EQ(dispatch(ctl, h, 25, 1), 8u);
    EXPECT_EQ(h->status, 0u);
    EXPECT_EQ(tnode(node)->last.text, "host");

    tnode(node)->url = "x";
    Msg get(VANTRELD_MSG_GET_URL, 24);
    get.put(4, fid);
    EXPECT_EQ(dispatch(ctl, get, 24, 0), 14u);
    EXPECT_EQ(get->type, VANTRELD_MSG_URL);
    EXPECT_EQ(get.get<uint32_t>(0), 2u);
}

TEST_F(CmdDispatch, DumpsAcrossTheCapacity)
{
    for (uint8_t i = 2; i < 12; i++) {
        const uint8_t client[6] = {0x02, 0, 0, 0, 1, i};
        ASSERT_EQ(add_flow(node->mib.vtrNodeId, client), 416);
    }
    size_t flows = vtrd_table_count_flows(ctl->table);
    Msg m(VANTRELD_MSG_DUMP_FLOW, 8);
    EXPECT_EQ(dispatch(ctl, m, 8, 0), 16 + 408 * flows);
    EXPECT_EQ(m->u.flows.num_mibs, flows);
}

} // namespace
