// Message sizes, names and the small helpers of the control protocol.
#include "libvantreld/vantreld_msg.h"

#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libcommon/bytes.h"

namespace
{

// Name slots are 17 bytes, NUL-padded.
constexpr char msg_names[VANTRELD_MSG_NUM_TYPES][17] = {
    "Status",        "Get-Mempool",   "Mempool",        "Dump-Mempools", "Mempools",
    "Get-Fabric",    "Fabric",        "Get-XSK",        "XSK",           "Add-Device",
    "New-Device",    "Remove-Device", "Delete-Device",  "Tune-Device",   "Get-Device",
    "Dump-Devices",  "Devices",       "Add-Socket",     "New-Socket",    "Remove-Socket",
    "Delete-Socket", "Get-Socket",    "Dump-Sockets",   "Sockets",       "Add-Node",
    "New-Node",      "Remove-Node",   "Delete-Node",    "Get-Node",      "Dump-Nodes",
    "Nodes",         "Add-Flow",      "New-Flow",       "Remove-Flow",   "Delete-Flow",
    "Tune-Flow",     "Get-Flow",      "Dump-Flow",      "Flows",         "Get-Groups",
    "Tune-Groups",   "Groups",        "Input",          "Output",        "Drop",
    "Divert",        "Receive",       "Transmit",       "Get-Chain",     "Chain",
    "Get-Inet",      "Tune-Inet",     "Inet",           "Get-PHY",       "Tune-PHY",
    "PHY",           "Get-LMAC",      "Tune-LMAC",      "LMAC",          "Get-Template",
    "Tune-Template", "Template",      "Get-HMAC",       "Tune-HMAC",     "HMAC",
    "Get-IPFW",      "Tune-IPFW",     "IPFW",           "Get-MACSet",    "Tune-MACSet",
    "MACSet",        "Get-Hostset",   "Tune-Hostset",   "Hostset",       "Get-Tracking",
    "Tracking",      "Get-TCPIP",     "TCPIP",          "Get-LSTA",      "Tune-LSTA",
    "LSTA",          "Get-HSTA",      "HSTA",           "Associate",     "Disassociate",
    "Install-Key",   "Activate-Key",  "Remove-Key",     "Get-Key-TSC",   "Key-TSC",
    "Get-Quota",     "Install-Quota", "Quota",          "Get-ACL",       "Install-ACL",
    "ACL",           "Get-Rules",     "Install-Rules",  "Rules",         "Get-URL",
    "Install-URL",   "URL",           "Channel-Switch", "Associated",    "Disassociated",
    "MIC-Failure",   "Quota-Reached",
};

// Bytes of fixed body per message type, without the header but including the tail's count:
// Add-Node is a 344-byte node record plus a 4-byte count, 348. The index is the type, as in
// msg_names, msg_tails and msg_from, so a new type needs an entry at the same place in all four. A
// forgotten last entry is no compile error but is filled with zeros.
constexpr uint32_t msg_fixed[VANTRELD_MSG_NUM_TYPES] = {
    0,   4,   84, 0,   4,   0,   4,   0,   4,   152, 152, 4,  152, 152, 4,   0,  8,   80,
    80,  28,  80, 28,  0,   8,   348, 344, 4,   344, 4,   0,  8,   408, 408, 12, 408, 408,
    12,  0,   8,  12,  16,  4,   19,  19,  19,  6,   6,   6,  4,   4,   4,   12, 232, 4,
    140, 136, 4,  480, 472, 4,   8,   4,   4,   136, 128, 4,  24,  20,  8,   14, 4,   8,
    12,  4,   4,  4,   4,   128, 16,  448, 432, 16,  136, 92, 18,  22,  16,  17, 17,  8,
    16,  40,  24, 16,  20,  4,   16,  20,  4,   16,  20,  4,  4,   16,  18,  16, 16,
};

// Each rule gives the width of the count, its offset in the body and the size of one record; width
// 0 means no tail. Install-Key, {1, 21, 1}, has a one-byte count at offset 21 and that many single
// bytes after its 22 fixed bytes. The records start where the fixed body ends, not directly after
// the count: Devices counts in bytes 0-3, but its records begin at 8.
constexpr struct vantreld_msg_tail msg_tails[VANTRELD_MSG_NUM_TYPES] = {
    /* 0 */ {0, 0, 0},
    /* 1 */ {4, 0, 1},
    /* 2 */ {4, 80, 44},
    /* 3 */ {0, 0, 0},
    /* 4 */ {4, 0, 80},
    /* 5 */ {0, 0, 0},
    /* 6 */ {4, 0, 48},
    /* 7 */ {0, 0, 0},
    /* 8 */ {4, 0, 60},
    /* 9 */ {0, 0, 0},
    /* 10 */ {0, 0, 0},
    /* 11 */ {0, 0, 0},
    /* 12 */ {0, 0, 0},
    /* 13 */ {0, 0, 0},
    /* 14 */ {0, 0, 0},
    /* 15 */ {0, 0, 0},
    /* 16 */ {4, 0, 152},
    /* 17 */ {0, 0, 0},
    /* 18 */ {0, 0, 0},
    /* 19 */ {0, 0, 0},
    /* 20 */ {0, 0, 0},
    /* 21 */ {0, 0, 0},
    /* 22 */ {0, 0, 0},
    /* 23 */ {4, 0, 80},
    /* 24 */ {4, 344, 12},
    /* 25 */ {0, 0, 0},
    /* 26 */ {0, 0, 0},
    /* 27 */ {0, 0, 0},
    /* 28 */ {0, 0, 0},
    /* 29 */ {0, 0, 0},
    /* 30 */ {4, 0, 344},
    /* 31 */ {0, 0, 0},
    /* 32 */ {0, 0, 0},
    /* 33 */ {0, 0, 0},
    /* 34 */ {0, 0, 0},
    /* 35 */ {0, 0, 0},
    /* 36 */ {0, 0, 0},
    /* 37 */ {0, 0, 0},
    /* 38 */ {4, 0, 408},
    /* 39 */ {0, 0, 0},
    /* 40 */ {4, 12, 6},
    /* 41 */ {4, 0, 6},
    /* 42 */ {0, 0, 0},
    /* 43 */ {0, 0, 0},
    /* 44 */ {0, 0, 0},
    /* 45 */ {0, 0, 0},
    /* 46 */ {0, 0, 0},
    /* 47 */ {0, 0, 0},
    /* 48 */ {0, 0, 0},
    /* 49 */ {4, 0, 12},
    /* 50 */ {0, 0, 0},
    /* 51 */ {0, 0, 0},
    /* 52 */ {0, 0, 0},
    /* 53 */ {0, 0, 0},
    /* 54 */ {0, 0, 0},
    /* 55 */ {0, 0, 0},
    /* 56 */ {0, 0, 0},
    /* 57 */ {0, 0, 0},
    /* 58 */ {0, 0, 0},
    /* 59 */ {0, 0, 0},
    /* 60 */ {4, 4, 1},
    /* 61 */ {4, 0, 1},
    /* 62 */ {0, 0, 0},
    /* 63 */ {0, 0, 0},
    /* 64 */ {0, 0, 0},
    /* 65 */ {0, 0, 0},
    /* 66 */ {0, 0, 0},
    /* 67 */ {0, 0, 0},
    /* 68 */ {0, 0, 0},
    /* 69 */ {0, 0, 0},
    /* 70 */ {4, 0, 6},
    /* 71 */ {0, 0, 0},
    /* 72 */ {4, 8, 1},
    /* 73 */ {4, 0, 260},
    /* 74 */ {0, 0, 0},
    /* 75 */ {4, 0, 100},
    /* 76 */ {0, 0, 0},
    /* 77 */ {0, 0, 0},
    /* 78 */ {0, 0, 0},
    /* 79 */ {0, 0, 0},
    /* 80 */ {0, 0, 0},
    /* 81 */ {0, 0, 0},
    /* 82 */ {0, 0, 0},
    /* 83 */ {0, 0, 0},
    /* 84 */ {0, 0, 0},
    /* 85 */ {1, 21, 1},
    /* 86 */ {0, 0, 0},
    /* 87 */ {0, 0, 0},
    /* 88 */ {0, 0, 0},
    /* 89 */ {0, 0, 0},
    /* 90 */ {0, 0, 0},
    /* 91 */ {0, 0, 0},
    /* 92 */ {0, 0, 0},
    /* 93 */ {0, 0, 0},
    /* 94 */ {4, 16, 80},
    /* 95 */ {4, 0, 80},
    /* 96 */ {0, 0, 0},
    /* 97 */ {4, 16, 528},
    /* 98 */ {4, 0, 528},
    /* 99 */ {0, 0, 0},
    /* 100 */ {4, 16, 1},
    /* 101 */ {4, 0, 1},
    /* 102 */ {0, 0, 0},
    /* 103 */ {0, 0, 0},
    /* 104 */ {0, 0, 0},
    /* 105 */ {0, 0, 0},
    /* 106 */ {0, 0, 0},
};

// Requests that read (Get, Dump) are open to any sender, and those that change something are
// privileged. Input, Output, Receive and Transmit are one-way. Replies and notifications, Drop and
// Divert among them, are accepted from nobody.
constexpr enum vantreld_msg_from msg_from[VANTRELD_MSG_NUM_TYPES] = {
    VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,        VANTRELD_FROM_NONE,
    VANTRELD_FROM_ANY,        VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,
    VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,        VANTRELD_FROM_NONE,
    VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,       VANTRELD_FROM_PRIVILEGED,
    VANTRELD_FROM_NONE,       VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_ANY,
    VANTRELD_FROM_ANY,        VANTRELD_FROM_NONE,       VANTRELD_FROM_PRIVILEGED,
    VANTRELD_FROM_NONE,       VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,
    VANTRELD_FROM_ANY,        VANTRELD_FROM_ANY,        VANTRELD_FROM_NONE,
    VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,       VANTRELD_FROM_PRIVILEGED,
    VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,        VANTRELD_FROM_ANY,
    VANTRELD_FROM_NONE,       VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,
    VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,       VANTRELD_FROM_PRIVILEGED,
    VANTRELD_FROM_ANY,        VANTRELD_FROM_ANY,        VANTRELD_FROM_NONE,
    VANTRELD_FROM_ANY,        VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,
    VANTRELD_FROM_ONEWAY,     VANTRELD_FROM_ONEWAY,     VANTRELD_FROM_NONE,
    VANTRELD_FROM_NONE,       VANTRELD_FROM_ONEWAY,     VANTRELD_FROM_ONEWAY,
    VANTRELD_FROM_ANY,        VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,
    VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,
    VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,
    VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,
    VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,
    VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,
    VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,
    VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,
    VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,
    VANTRELD_FROM_NONE,       VANTRELD_FROM_ANY,        VANTRELD_FROM_NONE,
    VANTRELD_FROM_ANY,        VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,
    VANTRELD_FROM_ANY,        VANTRELD_FROM_NONE,       VANTRELD_FROM_PRIVILEGED,
    VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_PRIVILEGED,
    VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_ANY,        VANTRELD_FROM_NONE,
    VANTRELD_FROM_ANY,        VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,
    VANTRELD_FROM_ANY,        VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,
    VANTRELD_FROM_ANY,        VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,
    VANTRELD_FROM_ANY,        VANTRELD_FROM_PRIVILEGED, VANTRELD_FROM_NONE,
    VANTRELD_FROM_NONE,       VANTRELD_FROM_NONE,       VANTRELD_FROM_NONE,
    VANTRELD_FROM_NONE,       VANTRELD_FROM_NONE,
};

// Every body layout has the fixed size its types announce.
template <typename Body> constexpr bool body_is(uint32_t type)
{
    // sizeof includes padding at the end, so this suits only bodies whose size is not rounded up
    // past the start of their tail; Add-Node is therefore checked by the offset of its links.
    return sizeof(Body) == msg_fixed[type];
}
static_assert(body_is<struct vantreld_get_mempool>(VANTRELD_MSG_GET_MEMPOOL));
static_assert(body_is<struct vantreld_mempool>(VANTRELD_MSG_MEMPOOL));
static_assert(body_is<struct vantreld_mempools>(VANTRELD_MSG_MEMPOOLS));
// Fabric and XSK are both a bare count, followed by records of 48 and 60 bytes.
static_assert(body_is<struct vantreld_count>(VANTRELD_MSG_FABRIC));
static_assert(body_is<struct vantreld_count>(VANTRELD_MSG_XSK));
static_assert(body_is<struct vtrd_dev_mib>(VANTRELD_MSG_ADD_DEVICE));
static_assert(body_is<struct vtrd_dev_mib>(VANTRELD_MSG_NEW_DEVICE));
static_assert(body_is<struct vtrd_dev_mib>(VANTRELD_MSG_DELETE_DEVICE));
static_assert(body_is<struct vtrd_dev_mib>(VANTRELD_MSG_TUNE_DEVICE));
static_assert(body_is<uint32_t>(VANTRELD_MSG_REMOVE_DEVICE));
static_assert(body_is<uint32_t>(VANTRELD_MSG_GET_DEVICE));
// Eight bytes for a four-byte count: the device records hold 64-bit counters and must start on a
// multiple of 8. Sockets, Nodes and Flows do the same.
static_assert(body_is<struct vantreld_devices>(VANTRELD_MSG_DEVICES));
static_assert(body_is<struct vtrd_sock_mib>(VANTRELD_MSG_ADD_SOCKET));
static_assert(body_is<struct vtrd_sock_mib>(VANTRELD_MSG_NEW_SOCKET));
static_assert(body_is<struct vtrd_sockaddr>(VANTRELD_MSG_REMOVE_SOCKET));
static_assert(body_is<struct vtrd_sock_mib>(VANTRELD_MSG_DELETE_SOCKET));
static_assert(body_is<struct vtrd_sockaddr>(VANTRELD_MSG_GET_SOCKET));
static_assert(body_is<struct vantreld_sockets>(VANTRELD_MSG_SOCKETS));
// The record is 8-aligned; the links follow the count directly.
static_assert(offsetof(struct vantreld_add_node, links) == msg_fixed[VANTRELD_MSG_ADD_NODE]);
static_assert(body_is<struct vtrd_node_mib>(VANTRELD_MSG_NEW_NODE));
static_assert(body_is<struct vtrd_node_mib>(VANTRELD_MSG_DELETE_NODE));
static_assert(body_is<struct vantreld_nodes>(VANTRELD_MSG_NODES));
static_assert(body_is<struct vtrd_flow_mib>(VANTRELD_MSG_ADD_FLOW));
static_assert(body_is<struct vtrd_flow_mib>(VANTRELD_MSG_NEW_FLOW));
// Remove-Flow, Get-Flow and Get-Groups name their flow by the 12-byte ID alone, whereas Add-Flow
// and Tune-Flow carry the full record.
static_assert(body_is<struct vtrd_flow_id>(VANTRELD_MSG_REMOVE_FLOW));
static_assert(body_is<struct vtrd_flow_mib>(VANTRELD_MSG_DELETE_FLOW));
static_assert(body_is<struct vtrd_flow_mib>(VANTRELD_MSG_TUNE_FLOW));
static_assert(body_is<struct vtrd_flow_id>(VANTRELD_MSG_GET_FLOW));
static_assert(body_is<struct vantreld_flows>(VANTRELD_MSG_FLOWS));
static_assert(body_is<struct vtrd_flow_id>(VANTRELD_MSG_GET_GROUPS));
static_assert(body_is<struct vantreld_tune_groups>(VANTRELD_MSG_TUNE_GROUPS));
static_assert(body_is<struct vantreld_macs>(VANTRELD_MSG_GROUPS));
// An odd 19 bytes, ending with port, encap and priority at 16, 17 and 18. A member that needs
// alignment would pad the struct and break this check.
static_assert(body_is<struct vantreld_flow_event>(VANTRELD_MSG_INPUT));
static_assert(body_is<struct vantreld_flow_event>(VANTRELD_MSG_OUTPUT));
static_assert(body_is<struct vantreld_flow_event>(VANTRELD_MSG_DROP));
// Six bytes: encap and priority at 4 and 5 end the body, with no padding after them.
static_assert(body_is<struct vantreld_device_event>(VANTRELD_MSG_DIVERT));
static_assert(body_is<struct vantreld_device_event>(VANTRELD_MSG_RECEIVE));
static_assert(body_is<struct vantreld_device_event>(VANTRELD_MSG_TRANSMIT));
static_assert(body_is<uint32_t>(VANTRELD_MSG_GET_CHAIN));
static_assert(body_is<struct vantreld_chain>(VANTRELD_MSG_CHAIN));
static_assert(body_is<uint32_t>(VANTRELD_MSG_GET_INET));
static_assert(body_is<struct vantreld_tune_inet>(VANTRELD_MSG_TUNE_INET));
static_assert(body_is<struct vantreld_inet>(VANTRELD_MSG_INET));
static_assert(body_is<uint32_t>(VANTRELD_MSG_GET_PHY));
// The 136-byte PHY record placed at offset 4 makes 140, so a change to the record changes both
// Tune-PHY and PHY.
static_assert(body_is<struct vantreld_tune_phy>(VANTRELD_MSG_TUNE_PHY));
static_assert(body_is<struct dot11_phy_mib>(VANTRELD_MSG_PHY));
static_assert(body_is<uint32_t>(VANTRELD_MSG_GET_LMAC));
// 8 bytes before the record plus the 472 of dot11_lmac_mib make 480; Tune-HMAC is built the same
// way, 8 + 128 = 136.
static_assert(body_is<struct vantreld_tune_lmac>(VANTRELD_MSG_TUNE_LMAC));
static_assert(body_is<struct dot11_lmac_mib>(VANTRELD_MSG_LMAC));
static_assert(body_is<uint32_t>(VANTRELD_MSG_GET_TEMPLATE));
static_assert(body_is<struct vantreld_tune_template>(VANTRELD_MSG_TUNE_TEMPLATE));
static_assert(body_is<struct vantreld_template>(VANTRELD_MSG_TEMPLATE));
static_assert(body_is<uint32_t>(VANTRELD_MSG_GET_HMAC));
static_assert(body_is<struct vantreld_tune_hmac>(VANTRELD_MSG_TUNE_HMAC));
static_assert(body_is<struct dot11_hmac_mib>(VANTRELD_MSG_HMAC));
static_assert(body_is<uint32_t>(VANTRELD_MSG_GET_IPFW));
static_assert(body_is<struct vantreld_tune_ipfw>(VANTRELD_MSG_TUNE_IPFW));
static_assert(body_is<struct ipfw_config>(VANTRELD_MSG_IPFW));
static_assert(body_is<struct vantreld_get_set>(VANTRELD_MSG_GET_MACSET));
static_assert(body_is<struct vantreld_tune_macset>(VANTRELD_MSG_TUNE_MACSET));
static_assert(body_is<struct vantreld_macs>(VANTRELD_MSG_MACSET));
static_assert(body_is<struct vantreld_get_set>(VANTRELD_MSG_GET_HOSTSET));
static_assert(body_is<struct vantreld_tune_hostset>(VANTRELD_MSG_TUNE_HOSTSET));
static_assert(body_is<struct vantreld_hostset>(VANTRELD_MSG_HOSTSET));
static_assert(body_is<uint32_t>(VANTRELD_MSG_GET_TRACKING));
static_assert(body_is<struct vantreld_tracking>(VANTRELD_MSG_TRACKING));
static_assert(body_is<uint32_t>(VANTRELD_MSG_GET_TCPIP));
static_assert(body_is<struct vantreld_tcpip>(VANTRELD_MSG_TCPIP));
static_assert(body_is<struct vantreld_flow_addr>(VANTRELD_MSG_GET_LSTA));
// The station record sits at offset 16: 16 + 432 = 448.
static_assert(body_is<struct vantreld_tune_lsta>(VANTRELD_MSG_TUNE_LSTA));
static_assert(body_is<struct dot11_lsta_mib>(VANTRELD_MSG_LSTA));
static_assert(body_is<struct vantreld_flow_addr>(VANTRELD_MSG_GET_HSTA));
static_assert(body_is<struct dot11_hsta_mib>(VANTRELD_MSG_HSTA));
static_assert(body_is<struct vantreld_associate>(VANTRELD_MSG_ASSOCIATE));
static_assert(body_is<struct vantreld_disassociate>(VANTRELD_MSG_DISASSOCIATE));
// The key length is the last fixed byte, at 21, and the key bytes follow directly at 22.
static_assert(body_is<struct vantreld_install_key>(VANTRELD_MSG_INSTALL_KEY));
static_assert(body_is<struct vantreld_flow_addr>(VANTRELD_MSG_ACTIVATE_KEY));
static_assert(body_is<struct vantreld_key_index>(VANTRELD_MSG_REMOVE_KEY));
static_assert(body_is<struct vantreld_key_index>(VANTRELD_MSG_GET_KEY_TSC));
static_assert(body_is<struct vantreld_key_tsc>(VANTRELD_MSG_KEY_TSC));
static_assert(body_is<struct vantreld_flow_addr>(VANTRELD_MSG_GET_QUOTA));
// 16 bytes more than the 24 of struct vtrd_quota.
static_assert(body_is<struct vantreld_install_quota>(VANTRELD_MSG_INSTALL_QUOTA));
static_assert(body_is<struct vantreld_quota>(VANTRELD_MSG_QUOTA));
static_assert(body_is<struct vantreld_flow_addr>(VANTRELD_MSG_GET_ACL));
static_assert(body_is<struct vantreld_install_acl>(VANTRELD_MSG_INSTALL_ACL));
static_assert(body_is<struct vantreld_acl>(VANTRELD_MSG_ACL));
static_assert(body_is<struct vantreld_flow_addr>(VANTRELD_MSG_GET_RULES));
static_assert(body_is<struct vantreld_install_rules>(VANTRELD_MSG_INSTALL_RULES));
static_assert(body_is<struct vantreld_rules>(VANTRELD_MSG_RULES));
static_assert(body_is<struct vantreld_flow_addr>(VANTRELD_MSG_GET_URL));
static_assert(body_is<struct vantreld_install_url>(VANTRELD_MSG_INSTALL_URL));
static_assert(body_is<struct vantreld_url>(VANTRELD_MSG_URL));
static_assert(body_is<uint32_t>(VANTRELD_MSG_CHANNEL_SWITCH));
static_assert(body_is<struct vantreld_private_event>(VANTRELD_MSG_ASSOCIATED));
static_assert(body_is<struct vantreld_private_reason>(VANTRELD_MSG_DISASSOCIATED));
static_assert(body_is<struct vantreld_private_event>(VANTRELD_MSG_MIC_FAILURE));
static_assert(body_is<struct vantreld_private_event>(VANTRELD_MSG_QUOTA_REACHED));

// Tail counts sit where the tail rules say.
static_assert(offsetof(struct vantreld_mempool, num_sites) == 80);
// Equal to the size of vtrd_node_mib: the count comes right after the node record.
static_assert(offsetof(struct vantreld_add_node, num_links) == 344);
static_assert(offsetof(struct vantreld_tune_groups, count) == 12);
static_assert(offsetof(struct vantreld_tune_template, length) == 4);
static_assert(offsetof(struct vantreld_tune_hostset, length) == 8);
// Must match the offset in msg_tails for Install-Key; vantreld_msg_size reads the count through
// the table and not through the struct.
static_assert(offsetof(struct vantreld_install_key, key_len) == 21);
static_assert(offsetof(struct vantreld_install_acl, count) == 16);
static_assert(offsetof(struct vantreld_install_rules, count) == 16);
static_assert(offsetof(struct vantreld_install_url, length) == 16);
static_assert(offsetof(struct vantreld_private_reason, reason) == 16);
static_assert(offsetof(struct vantreld_flow_event, port) == 16);
static_assert(offsetof(struct vantreld_tune_lsta, lsta) == 16);
static_assert(offsetof(struct vantreld_associate, rsna) == 16);
static_assert(offsetof(struct vantreld_tune_lmac, lmac) == 8);
static_assert(offsetof(struct vantreld_tune_hmac, hmac) == 8);
static_assert(offsetof(struct vantreld_tune_phy, phy) == 4);
// The sizes of the Add-Node and Chain tails rest on this 12.
static_assert(sizeof(struct vantreld_link) == 12);
static_assert(offsetof(struct vantreld_link, port1) == 8);
static_assert(offsetof(struct vantreld_link, port2) == 9);
static_assert(offsetof(struct vantreld_flow_event, encap) == 17);
static_assert(offsetof(struct vantreld_flow_event, priority) == 18);
static_assert(offsetof(struct vantreld_device_event, encap) == 4);
static_assert(offsetof(struct vantreld_device_event, priority) == 5);
static_assert(offsetof(struct vantreld_private_event, flow_id) == 4);
static_assert(offsetof(struct vantreld_install_key, cipher) == 16);
static_assert(offsetof(struct vantreld_install_key, key_index) == 20);
static_assert(offsetof(struct vantreld_disassociate, reason) == 16);
static_assert(offsetof(struct vantreld_tune_macset, mac) == 8);
static_assert(offsetof(struct vantreld_inet, ipv6) == 120);
// The offsets in msg_tails count from the start of the body, and vantreld_msg_size adds the header
// length to them, so the body must begin exactly there.
static_assert(offsetof(struct vantreld_msg, u) == VANTRELD_MSG_HDRLEN);

// In these tables the row is the value itself, and the second dimension is the longest name plus
// its NUL.
constexpr char event_names[][14] = {"Input",  "Output", "Drop",   "Divert",
                                    "Update", "Delete", "Private"};
constexpr char encap_names[][12] = {"", "IEEE 802.11", "Radiotap", "Ethernet", "IP"};
// Follows the order of vtrd_tunnel_proto.
constexpr char proto_names[][13] = {"Unspec", "802.11/UDP", "802.3/VXLAN", "802.3/Geneve",
                                    "802.3/GRE"};
// Fourteen rows for the values 0 to 13 of vtrd_node_type, in the same order.
constexpr char node_type_names[][9] = {"Null",   "Radio",  "Service",  "Station", "Policer",
                                       "Shaper", "Tunnel", "Geneve",   "VXLAN",   "GRE",
                                       "PMTU",   "Filter", "Breakout", "Route"};

// Has the group bit set, so it cannot equal the key of a unicast address.
constexpr uint8_t group_key_mac[6] = {0x01, 0, 0, 0, 0, 0};

// The row count comes from the array's type, so a table can grow without a change here. The result
// points into static storage and must not be freed.
template <size_t N, size_t W>
const char *table_name(const char (&table)[N][W], unsigned value, const char *fallback)
{
    return value < N ? table[value] : fallback;
}

// Copies instead of casting, as message buffers may be unaligned; the value is in host byte order.
inline uint32_t load_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The lowest bit of the first byte marks multicast, and broadcast (ff:ff:ff:ff:ff:ff) with it.
inline bool is_group(const uint8_t *mac)
{
    return (mac[0] & 1) != 0;
}

} // namespace

// Includes the header, and for an unknown type is the header alone.
size_t vantreld_msg_fixed_size(uint32_t type)
{
    return VANTRELD_MSG_HDRLEN + (type < VANTRELD_MSG_NUM_TYPES ? msg_fixed[type] : 0);
}

// Tells how many bytes the message needs as far as the first len bytes show, so a reader can call
// it again as more arrive: first the header, then the fixed part, then the whole. Groups with a
// count of 3 ends at header + 4 + 3 * 6 bytes.
size_t vantreld_msg_size(const void *msg, size_t len)
{
    const auto *bytes = static_cast<const uint8_t *>(msg);
    // The type field has not fully arrived, so only the header can be asked for.
    if (len < 4)
        return VANTRELD_MSG_HDRLEN;
    uint32_t type = load_u32(bytes);
    size_t fixed = vantreld_msg_fixed_size(type);
    // The count lies within the fixed part and must not be read before all of that is present. An
    // unknown type has no rule and ends with its header.
    if (type >= VANTRELD_MSG_NUM_TYPES || len < fixed)
        return fixed;
    const struct vantreld_msg_tail &tail = msg_tails[type];
    if (tail.count_width == 0)
        return fixed;
    const uint8_t *at = bytes + VANTRELD_MSG_HDRLEN + tail.count_offset;
    // A one-byte count is read directly; the other width in the table is four bytes.
    uint64_t count = tail.count_width == 1 ? *at : load_u32(at);
    // At most 2^32 - 1 records of at most 528 bytes: no 64-bit overflow.
    uint64_t total = (uint64_t)fixed + count * tail.elem_size;
    // Where size_t has 32 bits, a large total is capped and not cut to a small number, so
    // vantreld_msg_complete does not take a short buffer for a full message.
    return total > SIZE_MAX ? SIZE_MAX : (size_t)total;
}

// True once the header, the fixed body and all counted records lie within len. Bytes beyond the
// message do not matter, and a message of unknown type is complete with its header.
bool vantreld_msg_complete(const void *msg, size_t len)
{
    if (len < VANTRELD_MSG_HDRLEN)
        return false;
    size_t fixed = vantreld_msg_fixed_size(load_u32(static_cast<const uint8_t *>(msg)));
    return len >= fixed && vantreld_msg_size(msg, len) <= len;
}

// Null means an unknown type. A known type without a tail still gets a rule, with count_width 0,
// so callers have to tell the two apart.
const struct vantreld_msg_tail *vantreld_msg_tail_rule(uint32_t type)
{
    return type < VANTRELD_MSG_NUM_TYPES ? &msg_tails[type] : nullptr;
}

// An unknown type is treated like a reply: accepted from nobody.
enum vantreld_msg_from vantreld_msg_accepted_from(uint32_t type)
{
    return type < VANTRELD_MSG_NUM_TYPES ? msg_from[type] : VANTRELD_FROM_NONE;
}

// The buffer must hold at least vantreld_msg_fixed_size(type) bytes. Only these are cleared; room
// for a tail keeps its old content. As the count starts at 0, the message is already complete, and
// a sender that adds records has to set the count too.
struct vantreld_msg *vantreld_msg_init(void *buf, uint32_t type)
{
    memset(buf, 0, vantreld_msg_fixed_size(type));
    // The buffer may be unaligned (a packet's headroom): no member access here.
    memcpy(static_cast<char *>(buf) + offsetof(struct vantreld_msg, type), &type, sizeof type);
    return static_cast<struct vantreld_msg *>(buf);
}

const char *vantreld_msg_name(uint32_t type)
{
    return type < VANTRELD_MSG_NUM_TYPES ? msg_names[type] : "Unknown";
}

const char *vantreld_event_name(unsigned event)
{
    return table_name(event_names, event, "Unknown");
}

const char *vantreld_encap_name(unsigned encap)
{
    return table_name(encap_names, encap, "Unknown encap");
}

const char *vantreld_tunnel_proto_name(unsigned proto)
{
    return table_name(proto_names, proto, "Unknown proto");
}

const char *vantreld_node_type_name(unsigned type)
{
    return table_name(node_type_names, type, "Unknown type");
}

// A switch and not a table, because the ARPHRD values are far apart. Supplies the text for packet
// sockets in vantreld_sockaddr_format.
const char *vantreld_hatype_name(unsigned hatype)
{
    switch (hatype) {
    case ARPHRD_ETHER:
        return "Ethernet";
    case ARPHRD_LOOPBACK:
        return "Loopback";
    case ARPHRD_IEEE80211_RADIOTAP:
        return "Radiotap";
    default:
        return "Unknown";
    }
}

void vantreld_flow_id_make(struct vtrd_flow_id *id, const uint8_t *first, const uint8_t *second)
{
    memcpy(id->first, first, 6);
    memcpy(id->second, second, 6);
}

// Comparing all 12 bytes at once works because the struct has no padding.
bool vantreld_flow_id_is_zero(const struct vtrd_flow_id *id)
{
    static const struct vtrd_flow_id zero = {};
    return memcmp(id, &zero, sizeof zero) == 0;
}

char *vantreld_flow_id_format(const struct vtrd_flow_id *id, char *buf, size_t size)
{
    snprintf(buf, size, VANTRELD_FLOW_ID_FMT, VANTRELD_FLOW_ID_ARG(id));
    return buf;
}

// Reads six hex bytes, a dash and six more; the width of 2 splits an unbroken run of digits into
// bytes. The bytes are stored as they are read, so after a failure the ID may be partly
// overwritten.
int vantreld_flow_id_parse(const char *text, struct vtrd_flow_id *id)
{
    uint8_t *a = id->first, *b = id->second;
    int n =
        sscanf(text, "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
               &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    // Twelve conversions mean both halves were read; an early end or a wrong character gives
    // fewer. Text after the twelfth byte is not looked at.
    return n == 12 ? 0 : -1;
}

// Gives all multicast and broadcast addresses one common key and each unicast address its own. The
// result may be the caller's own pointer, so it lives no longer than mac does.
const uint8_t *vantreld_group_key(const uint8_t *mac)
{
    return is_group(mac) ? group_key_mac : mac;
}

// Replaces the client's MAC in an 802.11 header by the second half of its flow ID;
// vantreld_dot11_map_from_flow turns it back. Group addresses stay, as they name no single client.
void vantreld_dot11_map_to_flow(const struct vtrd_flow_id *id, const uint8_t *mac, uint8_t *hdr)
{
    if (is_group(mac))
        return;
    // Addresses 1 and 2, behind two bytes each of frame control and duration. The header must have
    // at least 16 bytes.
    uint8_t *a1 = hdr + 4, *a2 = hdr + 10;
    // Only the address that names the client: a frame of another station
    // keeps its addresses.
    if (memcmp(a1, mac, 6) == 0)
        memcpy(a1, id->second, 6);
    else if (memcmp(a2, mac, 6) == 0)
        memcpy(a2, id->second, 6);
}

// Looks for the flow ID's second half and puts the client's MAC back. At most one address changes,
// with address 1 tried first.
void vantreld_dot11_map_from_flow(const struct vtrd_flow_id *id, const uint8_t *mac, uint8_t *hdr)
{
    if (is_group(mac))
        return;
    uint8_t *a1 = hdr + 4, *a2 = hdr + 10;
    // For flow IDs whose second half is the MAC itself, the copy changes nothing.
    if (memcmp(a1, id->second, 6) == 0)
        memcpy(a1, mac, 6);
    else if (memcmp(a2, id->second, 6) == 0)
        memcpy(a2, mac, 6);
}

namespace
{

// Node 1, port 1, node 2 and port 2, four bytes each; the ports are widened so that every field
// has the same form.
struct link_key {
    uint8_t bytes[16];
};

// Little-endian words compared byte-wise: node 256 sorts before node 1, and
// node identities (hashes over sorted links) depend on exactly this order.
link_key key_of(const struct vantreld_link *l)
{
    // memcmp sees 00 01 00 00 for node 256 and 01 00 00 00 for node 1, and the first byte decides.
    // Fixing the byte order here gives the same result on big-endian hosts.
    link_key k;
    store_le32(k.bytes, l->node1);
    store_le32(k.bytes + 4, l->port1);
    store_le32(k.bytes + 8, l->node2);
    store_le32(k.bytes + 12, l->port2);
    return k;
}

// Returns 0 only if all four fields agree, so it does not matter that qsort may reorder equal
// elements.
int link_compare(const void *a, const void *b)
{
    link_key ka = key_of(static_cast<const struct vantreld_link *>(a));
    link_key kb = key_of(static_cast<const struct vantreld_link *>(b));
    return memcmp(ka.bytes, kb.bytes, sizeof ka.bytes);
}

} // namespace

// Brings a set of links into one canonical order, in place: first each link is turned so that its
// lower node comes first, then the array is sorted. The same links then give the same sequence,
// whichever end was named first.
void vantreld_links_sort(struct vantreld_link *links, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        struct vantreld_link *l = &links[i];
        // Compares the node numbers as integers, unlike the byte-wise sort below. A link from node
        // 7 port 1 to node 3 port 0 becomes 3:0 to 7:1; one with the same node at both ends keeps
        // its port order.
        if (l->node2 < l->node1) {
            uint32_t n = l->node1;
            l->node1 = l->node2;
            l->node2 = n;
            // The ports have to move with their nodes, or the link would name other ports.
            uint8_t p = l->port1;
            l->port1 = l->port2;
            l->port2 = p;
        }
    }
    // Nothing to sort for zero or one link, and an empty list does not pass its pointer to qsort.
    if (count > 1)
        qsort(links, count, sizeof *links, link_compare);
}

namespace
{

// Fills in only what the port does not know yet; a field already set wins over the other's. Flags
// 0x0004 merged with 0x0083 give 0x0084: encapsulation 4 stays, and protocol 2 is taken over.
void merge_kind(struct vtrd_port *port, const struct vtrd_port *other)
{
    static constexpr uint16_t fields[] = {VTRD_PORT_ENCAP_MASK, VTRD_PORT_IPVER_MASK,
                                          VTRD_PORT_PROTO_MASK};
    for (uint16_t mask : fields)
        if ((port->vtrPortFlags & mask) == 0)
            port->vtrPortFlags |= other->vtrPortFlags & mask;
    // 0 means not set; 65535, unlimited, is a value and is kept.
    if (port->vtrPortMTU == 0)
        port->vtrPortMTU = other->vtrPortMTU;
}

// Applies op to each pair of packet and octet counters. They are listed by hand, so a counter
// added to vtrd_port has to be added here to be combined.
template <typename Op> void merge_counters(struct vtrd_port *p, const struct vtrd_port *o, Op op)
{
    p->vtrInputPackets = op(p->vtrInputPackets, o->vtrInputPackets);
    p->vtrOutputPackets = op(p->vtrOutputPackets, o->vtrOutputPackets);
    p->vtrOffloadPackets = op(p->vtrOffloadPackets, o->vtrOffloadPackets);
    p->vtrFabricPackets = op(p->vtrFabricPackets, o->vtrFabricPackets);
    p->vtrInputOctets = op(p->vtrInputOctets, o->vtrInputOctets);
    p->vtrOutputOctets = op(p->vtrOutputOctets, o->vtrOutputOctets);
    p->vtrOffloadOctets = op(p->vtrOffloadOctets, o->vtrOffloadOctets);
    p->vtrFabricOctets = op(p->vtrFabricOctets, o->vtrFabricOctets);
}

} // namespace

void vantreld_flow_stats_add(struct vtrd_port *port, const struct vtrd_port *other)
{
    merge_kind(port, other);
    // The decltype return type keeps each counter's own width: packet sums wrap at 2^32, octet
    // sums at 2^64.
    merge_counters(port, other, [](auto a, auto b) -> decltype(a) { return a + b; });
}

// Takes other away from port, which suits two readings of the same counters with the older one in
// other. The subtraction is modulo the counter's width, so one wrap in between does no harm.
void vantreld_flow_stats_sub(struct vtrd_port *port, const struct vtrd_port *other)
{
    // The kind is still filled in and not removed: a difference describes the same sort of
    // traffic.
    merge_kind(port, other);
    merge_counters(port, other, [](auto a, auto b) -> decltype(a) { return a - b; });
}

// Decides counter by counter, so the result can mix values from both records.
void vantreld_flow_stats_max(struct vtrd_port *port, const struct vtrd_port *other)
{
    merge_kind(port, other);
    merge_counters(port, other, [](auto a, auto b) -> decltype(a) { return a > b ? a : b; });
}

// Changes the address in place and returns the same pointer, so the call can stand inside an
// expression. Only GRE over IPv4 or IPv6 is touched: having no ports, it gets its IP protocol
// number in the port field, in network byte order.
struct vtrd_sockaddr *vantreld_tunnel_sockaddr(struct vtrd_sockaddr *sa, unsigned proto)
{
    if (proto == VTRD_PROTO_GRE && (sa->family == AF_INET || sa->family == AF_INET6)) {
        // sin_port and sin6_port share the offset.
        uint16_t port = htons(IPPROTO_GRE);
        // Copied byte by byte, since the record is only a byte array and not a real sockaddr_in.
        memcpy(sa->bytes + offsetof(struct sockaddr_in, sin_port), &port, sizeof port);
    }
    return sa;
}

// The protocol number below the tunnel: VXLAN, Geneve and 802.11 over UDP all give UDP, as does
// any other value but GRE.
unsigned vantreld_tunnel_ip_proto(unsigned proto)
{
    return proto == VTRD_PROTO_GRE ? IPPROTO_GRE : IPPROTO_UDP;
}
