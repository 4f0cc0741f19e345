// One vtr command as the grammar leaves it: the kind and its operands.  The
// executor, the listen modes and the management mode only read it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libipfw/ipfw_rule.h"
#include "libvantreld/vantreld_msg.h"
#include "libvantreld/vtrd_mib.h"

enum vtr_request_kind : uint32_t {
    VTR_CONFIGURE = 0,
    VTR_COMMIT = 1,
    VTR_CHECK = 2,
    VTR_INFO = 3,
    VTR_SHOW_MODULES = 4,
    VTR_SHOW_LOG = 5,
    VTR_TUNE_LOG = 6,
    VTR_SHOW_MEMORY = 7,
    VTR_DUMP_MEMORY = 8,
    VTR_ADD_DEVICE = 9,
    VTR_REMOVE_DEVICE = 10,
    VTR_SHOW_DEVICE = 11,
    VTR_DUMP_DEVICES = 12,
    VTR_ADD_SOCKET = 13,
    VTR_REMOVE_SOCKET = 14,
    VTR_SHOW_SOCKET = 15,
    VTR_DUMP_SOCKETS = 16,
    VTR_ADD_NODE = 17,
    VTR_REMOVE_NODE = 18,
    VTR_SHOW_NODE = 19,
    VTR_DUMP_NODES = 20,
    VTR_ADD_FLOW = 21,
    VTR_REMOVE_FLOW = 22,
    VTR_SHOW_FLOW = 23,
    VTR_DUMP_FLOWS = 24,
    VTR_SHOW_XDP_ENTRY = 25,
    VTR_DUMP_XDP = 26,
    VTR_SHOW_INET = 27,
    VTR_SHOW_INET6 = 28,
    VTR_SHOW_PHY = 29,
    VTR_TUNE_CHANNEL = 30,
    VTR_SHOW_NODE_MAC = 31,
    VTR_SHOW_CHAIN = 32,
    VTR_SHOW_REDIRECT = 33,
    VTR_SHOW_FLOW_MAC = 34,
    VTR_SHOW_LIMITS = 35,
    VTR_TUNE_FLOW = 36,
    VTR_LIMIT_RATE = 37,
    VTR_LIMIT_BURST = 38,
    VTR_LIMIT_VOLUME = 39,
    VTR_SHOW_RULES = 40,
    VTR_ADD_RULE = 41,
    VTR_CLEAR_RULES = 42,
    VTR_SHOW_URL = 43,
    VTR_TUNE_URL = 44,
    VTR_TAP = 45,
    VTR_DIVERT = 46,
    VTR_LISTEN = 47,
    VTR_MANAGE = 48,
};

// Longest text operand (pool names, map paths, URLs), without its NUL.
constexpr size_t VTR_TEXT_MAX = 255;
// Interface names as the kernel takes them, without the NUL.
constexpr size_t VTR_IFNAME_MAX = 15;
constexpr size_t VTR_SSID_MAX = 32;
constexpr size_t VTR_KEY_MAX = 64;
// Node ports: every node has four.
constexpr unsigned VTR_NODE_PORTS = 4;

// Flow settings of VTR_TUNE_FLOW.
enum vtr_flow_setting : uint32_t {
    VTR_FLOW_RESEQUENCE = 0,
    VTR_FLOW_ISOLATION = 1,
};

// Manage protocol and cipher bits.
enum vtr_manage_bits : uint32_t {
    VTR_PROTO_WPA = 0x01,
    VTR_PROTO_RSN = 0x02,
    VTR_PROTO_RSN256 = 0x04,
    VTR_PROTO_FT = 0x08,
    VTR_CIPHER_TKIP = 0x10,
    VTR_CIPHER_CCMP = 0x20,
};

// What a log change asks: a level (-1: none; the trace form sets the trace
// MAC and level 5), or module bits to set among those affected.
struct vtr_log_change {
    int8_t level;
    uint8_t trace[6];
    uint32_t set;
    uint32_t affected;
};

// Operands of the per-flow commands of a node.
struct vtr_node_flow {
    uint32_t node_id;
    struct vtrd_flow_id flow_id;
    union {
        struct {
            uint32_t direction; // 0 in, 1 out
            uint32_t value;     // bit/s or bytes; 0 none
        } limit;
        struct ipfw_rule_spec rule;
        char url[VTR_TEXT_MAX + 1];
    };
};

struct vtr_request {
    uint32_t kind; // enum vtr_request_kind
    union {
        struct {
            uint32_t ifindex; // 0 when the name is no interface
            uint32_t band;    // all ones when not given
        } info;
        struct vtr_log_change log;
        char name[VTR_TEXT_MAX + 1]; // pool name or pinned map path
        uint32_t device;             // interface index, bit 31 clear
        struct {
            uint32_t ifindex;
            uint32_t channel;
        } channel;
        struct vtrd_dev_mib dev;
        struct vtrd_sock_mib sock;
        struct vtrd_sockaddr sockaddr;
        struct {
            struct vtrd_node_mib mib;
            struct vantreld_link *links; // malloc'd by the parser; vtr_request_free
            uint32_t num_links;
        } node;
        uint32_t node_id;
        struct vtrd_flow_mib flow;
        struct vtrd_flow_id flow_id;
        struct {
            uint8_t key[12];
            uint32_t key_len; // 6 or 12
            char path[VTR_TEXT_MAX + 1];
        } xdp;
        struct {
            struct vtrd_flow_id flow_id;
            uint32_t setting; // enum vtr_flow_setting
            uint32_t value;   // 0 or 1
        } tune;
        struct vtr_node_flow node_flow;
        struct {
            uint32_t node_id; // 0 when omitted
            uint32_t port;
            char ifname[VTR_IFNAME_MAX + 1]; // empty: named after the port
        } tap;
        struct {
            uint32_t ifindex;
            char ifname[VTR_IFNAME_MAX + 1];
        } divert;
        uint32_t object; // listen: 0 all, a device with bit 31 set, or a node
        struct {
            uint32_t node_id;
            char ssid[VTR_SSID_MAX + 1];
            char key[VTR_KEY_MAX + 1];
            uint32_t protocols; // VTR_PROTO_*
            uint32_t ciphers;   // VTR_CIPHER_*
            // BSS Max Idle Period (units of 1000 TU) from "idle"; 0: the
            // authenticator's default.
            uint16_t idle_period;
        } manage;
    } u;
};

// Parses words 1 to argc - 1 (word 0 is the program's place) into `request`,
// which is zeroed first.  0, or -1 for anything that is not exactly one
// command; nothing is printed.  An add-route request owns its links until
// vtr_request_free.
int vtr_parse(int argc, char *const *argv, struct vtr_request *request);
// Frees what the parser allocated for the request (the route links).
void vtr_request_free(struct vtr_request *request);
