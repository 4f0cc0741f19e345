// The node and flow control messages as a table of cases, and a fixture with
// a node that has every control slot and one that has none, each with a flow.
#pragma once

#include <functional>

#include "vtrd_cmd_testtypes.h"

namespace cmdtest
{

// Both nodes get a flow for this same client, so a flow address is what tells the two flows apart.
inline const uint8_t control_client[6] = {0x02, 0, 0, 0, 0, 1};

// What a successful command answers: `set` only a Status, `fixed` a reply of constant length,
// `counted` a reply whose length grows with its number of entries.
enum class Shape { set, fixed, counted };

// One control message, with all that is needed to send it and judge the outcome. Lengths cover the
// whole message including its 8-byte header, while the offsets used in `fill` count from the start
// of the body.
struct Case {
    const char *name;
    CmdTest::handler h;
    uint32_t type;
    bool flow; // the body starts with a flow address, else a node ID
    // The control slot the command must end up in, numbered from 1 in the order of the table.
    int slot;
    Shape shape;
    int reply; // reply length (0: Status), with 3 entries for counted gets
    uint32_t reply_type;
    // A bare node request is 8 + 4 = 12 bytes and a bare flow request 8 + 16 = 24; anything above
    // that is the command's own data.
    size_t request; // request length
    // Writes the command's own data and, where needed, the status word. It must stay clear of the
    // address: from body offset 4 for a node, from 16 for a flow.
    std::function<void(Msg &)> fill = nullptr;
    // Looks at the arguments the slot was called with, or at the reply. Left null where the
    // table's lengths and types say enough.
    std::function<void(const slot_call &, Msg &)> check = nullptr;
};

// Sets up the two targets for the table's cases: `node` answers every command through its slots,
// while `bare` has no control table to call into. Each has a flow, so flow commands can be aimed
// at either.
class ControlCmd : public CmdTest
{
  protected:
    struct vtrd_node *node = nullptr; // every slot
    struct vtrd_node *bare = nullptr; // no control table
    struct vtrd_flow_id fid = {}, bare_fid = {};

    void SetUp() override
    {
        CmdTest::SetUp();
        int id = add_node(VTRD_NODE_ROUTE, 3);
        ASSERT_GT(id, 0);
        node = vtrd_table_find_node(ctl->table, uint32_t(id));
        // Get-URL reads this back: one character and its terminator, hence the 2 in its case.
        tnode(node)->url = "x";
        ASSERT_EQ(add_flow(uint32_t(id), control_client, &fid), 416);
        // Made and indexed by hand instead of with add_node(), because it has to lack the control
        // table. Its fields are filled in before it enters the index, and only an indexed node can
        // be given a flow.
        bare = test_node_make(ctl, VTRD_NODE_NULL, nullptr);
        bare->control_refs = 1;
        bare->mib.vtrNodeBSSID[5] = 9;
        ASSERT_EQ(vtrd_table_index_node(ctl->table, bare), 0);
        ASSERT_EQ(add_flow(bare->mib.vtrNodeId, control_client, &bare_fid), 416);
    }

    // Looks the flow up by its address on each call, so no pointer is held from one command to the
    // next.
    struct vtrd_flow *flow() { return vtrd_table_find_flow(ctl->table, &fid); }

    // The request of a case aimed at `target` (node ID or flow address).
    void address(Msg &m, const Case &c, bool at_bare, uint32_t node_id = 0)
    {
        // A flow address takes 16 bytes of the body: a node ID word at 0 and the flow's own ID
        // from 4. The node_id argument counts only here; for node commands it is ignored and the
        // target's ID is used.
        if (c.flow) {
            m.put<uint32_t>(0, node_id);
            m.put(4, at_bare ? bare_fid : fid);
        } else {
            m.put<uint32_t>(0, (at_bare ? bare : node)->mib.vtrNodeId);
        }
    }
};

inline std::vector<Case> cases()
{
    using S = Shape;
    // Compares the first recorded argument, which need not be a byte: Tune-IPFW expects 600 there.
    // The value is captured by copy, as the check runs after cases() has returned.
    auto first_byte = [](uint64_t v) {
        return [v](const slot_call &s, Msg &) { EXPECT_EQ(s.args[0], v); };
    };
    // A get and its tune carry the same structure, which ties their lengths together. For LMAC
    // that is 480 - 8 = 472 bytes in the reply and 8 + 8 + 472 = 488 in the request, whose data
    // starts at body offset 8.
    std::vector<Case> c = {
        {"Get-PHY", vtrd_ctl_cmd_get_phy, VANTRELD_MSG_GET_PHY, false, 1, S::fixed, 144,
         VANTRELD_MSG_PHY, 12},
        {"Get-LMAC", vtrd_ctl_cmd_get_lmac, VANTRELD_MSG_GET_LMAC, false, 2, S::fixed, 480,
         VANTRELD_MSG_LMAC, 12},
        {"Tune-LMAC", vtrd_ctl_cmd_tune_lmac, VANTRELD_MSG_TUNE_LMAC, false, 3, S::set, 0, 0, 488,
         [](Msg &m) { *m.body(8) = 0x33; }, first_byte(0x33)},
        {"Get-Template", vtrd_ctl_cmd_get_template, VANTRELD_MSG_GET_TEMPLATE, false, 4, S::counted,
         15, VANTRELD_MSG_TEMPLATE, 12},
        {"Tune-Template", vtrd_ctl_cmd_tune_template, VANTRELD_MSG_TUNE_TEMPLATE, false, 5, S::set,
         0, 0, 19,
         [](Msg &m) {
             // The length word has to agree with the bytes behind it: 8 header, 4 node ID, 4
             // length and 3 data make the 19 of the request.
             m.put<uint32_t>(4, 3);
             memcpy(m.body(8), "abc", 3);
         },
         [](const slot_call &s, Msg &) {
             // The data is counted and has no terminator, so the string is built from the range.
             EXPECT_EQ(std::string(s.data.begin(), s.data.end()), "abc");
         }},
        {"Get-HMAC", vtrd_ctl_cmd_get_hmac, VANTRELD_MSG_GET_HMAC, false, 6, S::fixed, 136,
         VANTRELD_MSG_HMAC, 12},
        {"Tune-HMAC", vtrd_ctl_cmd_tune_hmac, VANTRELD_MSG_TUNE_HMAC, false, 7, S::set, 0, 0, 144,
         [](Msg &m) { *m.body(8) = 0x44; }, first_byte(0x44)},
        {"Get-LSTA", vtrd_ctl_cmd_get_lsta, VANTRELD_MSG_GET_LSTA, true, 8, S::fixed, 440,
         VANTRELD_MSG_LSTA, 24},
        {"Tune-LSTA", vtrd_ctl_cmd_tune_lsta, VANTRELD_MSG_TUNE_LSTA, true, 9, S::set, 0, 0, 456,
         [](Msg &m) { *m.body(16) = 0x55; }, first_byte(0x55)},
        {"Get-HSTA", vtrd_ctl_cmd_get_hsta, VANTRELD_MSG_GET_HSTA, true, 10, S::fixed, 144,
         VANTRELD_MSG_HSTA, 24},
        {"Associate", vtrd_ctl_cmd_associate, VANTRELD_MSG_ASSOCIATE, true, 11, S::set, 0, 0, 100,
         [](Msg &m) { *m.body(16) = 0x66; }, first_byte(0x66)},
        {"Disassociate", vtrd_ctl_cmd_disassociate, VANTRELD_MSG_DISASSOCIATE, true, 12, S::set, 0,
         0, 26, [](Msg &m) { m.put<uint16_t>(16, 8); }, first_byte(8)},
        {"Install-Key", vtrd_ctl_cmd_install_key, VANTRELD_MSG_INSTALL_KEY, true, 13, S::set, 0, 0,
         35,
         [](Msg &m) {
             // The key follows its length byte at offset 21, so the request is 8 + 22 + 5 = 35
             // bytes.
             m.put<uint32_t>(16, 0x04ac0f00);
             *m.body(20) = 1;
             *m.body(21) = 5;
             memcpy(m.body(22), "KEY12", 5);
         },
         [](const slot_call &s, Msg &) {
             EXPECT_EQ(s.args[0], 0x04ac0f00u);
             EXPECT_EQ(s.args[1], 1u);
             EXPECT_EQ(s.args[2], 5u);
             EXPECT_EQ(std::string(s.data.begin(), s.data.end()), "KEY12");
         }},
        {"Activate-Key", vtrd_ctl_cmd_activate_key, VANTRELD_MSG_ACTIVATE_KEY, true, 14, S::set, 0,
         0, 24},
        {"Remove-Key", vtrd_ctl_cmd_remove_key, VANTRELD_MSG_REMOVE_KEY, true, 15, S::set, 0, 0, 25,
         [](Msg &m) { *m.body(16) = 2; }, first_byte(2)},
        {"Get-Key-TSC", vtrd_ctl_cmd_get_key_tsc, VANTRELD_MSG_GET_KEY_TSC, true, 16, S::fixed, 16,
         VANTRELD_MSG_KEY_TSC, 25, [](Msg &m) { *m.body(16) = 3; }, first_byte(3)},
        {"Get-Quota", vtrd_ctl_cmd_get_quota, VANTRELD_MSG_GET_QUOTA, true, 17, S::fixed, 32,
         VANTRELD_MSG_QUOTA, 24},
        {"Install-Quota", vtrd_ctl_cmd_install_quota, VANTRELD_MSG_INSTALL_QUOTA, true, 18, S::set,
         0, 0, 48, [](Msg &m) { *m.body(16) = 0x77; }, first_byte(0x77)},
        {"Get-IPFW", vtrd_ctl_cmd_get_ipfw, VANTRELD_MSG_GET_IPFW, false, 19, S::fixed, 28,
         VANTRELD_MSG_IPFW, 12},
        {"Tune-IPFW", vtrd_ctl_cmd_tune_ipfw, VANTRELD_MSG_TUNE_IPFW, false, 20, S::set, 0, 0, 32,
         [](Msg &m) { m.put<uint32_t>(4, 600); }, first_byte(600)},
        {"Get-MACSet", vtrd_ctl_cmd_get_macset, VANTRELD_MSG_GET_MACSET, false, 21, S::counted, 30,
         VANTRELD_MSG_MACSET, 16, [](Msg &m) { m.put<uint32_t>(4, 2); },
         [](const slot_call &s, Msg &) { EXPECT_EQ(s.args[1], 2u); }},
        {"Tune-MACSet", vtrd_ctl_cmd_tune_macset, VANTRELD_MSG_TUNE_MACSET, false, 22, S::set, 0, 0,
         22,
         [](Msg &m) {
             // The status word carries the operation, here add. Body bytes 8 to 13 are the one
             // MAC, and only its last byte is set.
             m->status = 1;
             m.put<uint32_t>(4, 2);
             *m.body(13) = 0xaa;
         },
         [](const slot_call &s, Msg &) {
             EXPECT_EQ(s.args[0], 2u); // set
             // The request has no count: 22 bytes less the 16 in front of the list leave one
             // 6-byte MAC.
             EXPECT_EQ(s.args[1], 1u); // a MAC
             EXPECT_EQ(s.args[2], 1u); // add
             EXPECT_EQ(s.args[3], 0xaau);
         }},
        {"Get-Hostset", vtrd_ctl_cmd_get_hostset, VANTRELD_MSG_GET_HOSTSET, false, 23, S::counted,
         12 + 3 * 260, VANTRELD_MSG_HOSTSET, 16, [](Msg &m) { m.put<uint32_t>(4, 1); },
         [](const slot_call &s, Msg &) { EXPECT_EQ(s.args[1], 1u); }},
        {"Tune-Hostset", vtrd_ctl_cmd_tune_hostset, VANTRELD_MSG_TUNE_HOSTSET, false, 24, S::set, 0,
         0, 25,
         [](Msg &m) {
             m->status = 2;
             m.put<uint32_t>(4, 1);
             // The five bytes sent hold no terminator, which is what the check on the text below
             // is about.
             m.put<uint32_t>(8, 5);
             memcpy(m.body(12), "hosts", 5);
         },
         [](const slot_call &s, Msg &) {
             EXPECT_EQ(s.args[0], 1u);
             EXPECT_EQ(s.args[2], 2u); // remove, from the status word
             EXPECT_EQ(s.text, "host"); // the last byte becomes the terminator
         }},
        {"Get-TCPIP", vtrd_ctl_cmd_get_tcpip, VANTRELD_MSG_GET_TCPIP, false, 25, S::fixed, 136,
         VANTRELD_MSG_TCPIP, 12},
        {"Get-Tracking", vtrd_ctl_cmd_get_tracking, VANTRELD_MSG_GET_TRACKING, false, 26,
         S::counted, 312, VANTRELD_MSG_TRACKING, 12},
        {"Get-ACL", vtrd_ctl_cmd_get_acl, VANTRELD_MSG_GET_ACL, true, 27, S::counted, 12 + 240,
         VANTRELD_MSG_ACL, 24},
        {"Install-ACL", vtrd_ctl_cmd_install_acl, VANTRELD_MSG_INSTALL_ACL, true, 28, S::set, 0, 0,
         28 + 160,
         [](Msg &m) {
             m->status = 0;
             // Two entries of 80 bytes follow the count. The marked byte opens the second one, so
             // the check fails if the slot is given only the first.
             m.put<uint32_t>(16, 2);
             *m.body(20 + 80) = 0x12;
         },
         [](const slot_call &s, Msg &) {
             EXPECT_EQ(s.args[0], 2u);
             EXPECT_EQ(s.args[1], 0u);
             EXPECT_EQ(s.args[2], 0x12u);
         }},
        {"Get-Rules", vtrd_ctl_cmd_get_rules, VANTRELD_MSG_GET_RULES, true, 29, S::counted,
         12 + 3 * 528, VANTRELD_MSG_RULES, 24},
        {"Install-Rules", vtrd_ctl_cmd_install_rules, VANTRELD_MSG_INSTALL_RULES, true, 30, S::set,
         0, 0, 28 + 528,
         [](Msg &m) {
             // Append, where Install-ACL above sends 0; the status word must reach the slot as its
             // second argument.
             m->status = 1;
             m.put<uint32_t>(16, 1);
             *m.body(20) = 0x34;
         },
         [](const slot_call &s, Msg &) {
             EXPECT_EQ(s.args[0], 1u);
             EXPECT_EQ(s.args[1], 1u); // append
             EXPECT_EQ(s.args[2], 0x34u);
         }},
        {"Get-URL", vtrd_ctl_cmd_get_url, VANTRELD_MSG_GET_URL, true, 31, S::counted, 14,
         VANTRELD_MSG_URL, 24, nullptr,
         [](const slot_call &, Msg &m) {
             EXPECT_EQ(m.get<uint32_t>(0), 2u); // "x" and its terminator
             EXPECT_STREQ(reinterpret_cast<char *>(m.body(4)), "x");
         }},
        {"Install-URL", vtrd_ctl_cmd_install_url, VANTRELD_MSG_INSTALL_URL, true, 32, S::set, 0, 0,
         33,
         [](Msg &m) {
             // Here the length includes the terminator, and copying 5 bytes of "abcd" sends it
             // along, so the text arrives whole.
             m.put<uint32_t>(16, 5);
             memcpy(m.body(20), "abcd", 5);
         },
         [](const slot_call &s, Msg &) {
             EXPECT_EQ(s.args[0], 1u);
             EXPECT_EQ(s.text, "abcd");
         }},
    };
    return c;
}

} // namespace cmdtest
