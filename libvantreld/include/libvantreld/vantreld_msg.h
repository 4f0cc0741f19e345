// The data-plane control protocol: one message format for requests, replies,
// notifications and packet injections, and the helpers shared by the daemon,
// its command-line tool and the control-plane daemon.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_mib.h"
#include "libvantreld/vantreld_filter.h"
#include "libvantreld/vtrd_mib.h"

enum vantreld_msg_type : uint32_t {
    VANTRELD_MSG_STATUS = 0,
    VANTRELD_MSG_GET_MEMPOOL = 1,
    VANTRELD_MSG_MEMPOOL = 2,
    VANTRELD_MSG_DUMP_MEMPOOLS = 3,
    VANTRELD_MSG_MEMPOOLS = 4,
    VANTRELD_MSG_GET_FABRIC = 5,
    VANTRELD_MSG_FABRIC = 6,
    VANTRELD_MSG_GET_XSK = 7,
    VANTRELD_MSG_XSK = 8,
    VANTRELD_MSG_ADD_DEVICE = 9,
    VANTRELD_MSG_NEW_DEVICE = 10,
    VANTRELD_MSG_REMOVE_DEVICE = 11,
    VANTRELD_MSG_DELETE_DEVICE = 12,
    VANTRELD_MSG_TUNE_DEVICE = 13,
    VANTRELD_MSG_GET_DEVICE = 14,
    VANTRELD_MSG_DUMP_DEVICES = 15,
    VANTRELD_MSG_DEVICES = 16,
    VANTRELD_MSG_ADD_SOCKET = 17,
    VANTRELD_MSG_NEW_SOCKET = 18,
    VANTRELD_MSG_REMOVE_SOCKET = 19,
    VANTRELD_MSG_DELETE_SOCKET = 20,
    VANTRELD_MSG_GET_SOCKET = 21,
    VANTRELD_MSG_DUMP_SOCKETS = 22,
    VANTRELD_MSG_SOCKETS = 23,
    VANTRELD_MSG_ADD_NODE = 24,
    VANTRELD_MSG_NEW_NODE = 25,
    VANTRELD_MSG_REMOVE_NODE = 26,
    VANTRELD_MSG_DELETE_NODE = 27,
    VANTRELD_MSG_GET_NODE = 28,
    VANTRELD_MSG_DUMP_NODES = 29,
    VANTRELD_MSG_NODES = 30,
    VANTRELD_MSG_ADD_FLOW = 31,
    VANTRELD_MSG_NEW_FLOW = 32,
    VANTRELD_MSG_REMOVE_FLOW = 33,
    VANTRELD_MSG_DELETE_FLOW = 34,
    VANTRELD_MSG_TUNE_FLOW = 35,
    VANTRELD_MSG_GET_FLOW = 36,
    VANTRELD_MSG_DUMP_FLOW = 37,
    VANTRELD_MSG_FLOWS = 38,
    VANTRELD_MSG_GET_GROUPS = 39,
    VANTRELD_MSG_TUNE_GROUPS = 40,
    VANTRELD_MSG_GROUPS = 41,
    VANTRELD_MSG_INPUT = 42,
    VANTRELD_MSG_OUTPUT = 43,
    VANTRELD_MSG_DROP = 44,
    VANTRELD_MSG_DIVERT = 45,
    VANTRELD_MSG_RECEIVE = 46,
    VANTRELD_MSG_TRANSMIT = 47,
    VANTRELD_MSG_GET_CHAIN = 48,
    VANTRELD_MSG_CHAIN = 49,
    VANTRELD_MSG_GET_INET = 50,
    VANTRELD_MSG_TUNE_INET = 51,
    VANTRELD_MSG_INET = 52,
    VANTRELD_MSG_GET_PHY = 53,
    VANTRELD_MSG_TUNE_PHY = 54,
    VANTRELD_MSG_PHY = 55,
    VANTRELD_MSG_GET_LMAC = 56,
    VANTRELD_MSG_TUNE_LMAC = 57,
    VANTRELD_MSG_LMAC = 58,
    VANTRELD_MSG_GET_TEMPLATE = 59,
    VANTRELD_MSG_TUNE_TEMPLATE = 60,
    VANTRELD_MSG_TEMPLATE = 61,
    VANTRELD_MSG_GET_HMAC = 62,
    VANTRELD_MSG_TUNE_HMAC = 63,
    VANTRELD_MSG_HMAC = 64,
    VANTRELD_MSG_GET_IPFW = 65,
    VANTRELD_MSG_TUNE_IPFW = 66,
    VANTRELD_MSG_IPFW = 67,
    VANTRELD_MSG_GET_MACSET = 68,
    VANTRELD_MSG_TUNE_MACSET = 69,
    VANTRELD_MSG_MACSET = 70,
    VANTRELD_MSG_GET_HOSTSET = 71,
    VANTRELD_MSG_TUNE_HOSTSET = 72,
    VANTRELD_MSG_HOSTSET = 73,
    VANTRELD_MSG_GET_TRACKING = 74,
    VANTRELD_MSG_TRACKING = 75,
    VANTRELD_MSG_GET_TCPIP = 76,
    VANTRELD_MSG_TCPIP = 77,
    VANTRELD_MSG_GET_LSTA = 78,
    VANTRELD_MSG_TUNE_LSTA = 79,
    VANTRELD_MSG_LSTA = 80,
    VANTRELD_MSG_GET_HSTA = 81,
    VANTRELD_MSG_HSTA = 82,
    VANTRELD_MSG_ASSOCIATE = 83,
    VANTRELD_MSG_DISASSOCIATE = 84,
    VANTRELD_MSG_INSTALL_KEY = 85,
    VANTRELD_MSG_ACTIVATE_KEY = 86,
    VANTRELD_MSG_REMOVE_KEY = 87,
    VANTRELD_MSG_GET_KEY_TSC = 88,
    VANTRELD_MSG_KEY_TSC = 89,
    VANTRELD_MSG_GET_QUOTA = 90,
    VANTRELD_MSG_INSTALL_QUOTA = 91,
    VANTRELD_MSG_QUOTA = 92,
    VANTRELD_MSG_GET_ACL = 93,
    VANTRELD_MSG_INSTALL_ACL = 94,
    VANTRELD_MSG_ACL = 95,
    VANTRELD_MSG_GET_RULES = 96,
    VANTRELD_MSG_INSTALL_RULES = 97,
    VANTRELD_MSG_RULES = 98,
    VANTRELD_MSG_GET_URL = 99,
    VANTRELD_MSG_INSTALL_URL = 100,
    VANTRELD_MSG_URL = 101,
    VANTRELD_MSG_CHANNEL_SWITCH = 102,
    VANTRELD_MSG_ASSOCIATED = 103,
    VANTRELD_MSG_DISASSOCIATED = 104,
    VANTRELD_MSG_MIC_FAILURE = 105,
    VANTRELD_MSG_QUOTA_REACHED = 106,
};

#define VANTRELD_MSG_NUM_TYPES 107
#define VANTRELD_MSG_HDRLEN 8

// Who may send a message type: the control server's handler tables.
enum vantreld_msg_from : uint8_t {
    VANTRELD_FROM_NONE = 0,       // only the daemon sends it
    VANTRELD_FROM_ANY = 1,        // read-only, any local user
    VANTRELD_FROM_PRIVILEGED = 2, // modifying: the daemon's user or group
    VANTRELD_FROM_ONEWAY = 3,     // privileged packet injection, no reply
};

// Where a type's variable tail is counted: a u8 or u32 count at a body
// offset, times the element size (1 for a byte tail).
struct vantreld_msg_tail {
    uint8_t count_width; // 0 no tail, 1 u8, 4 u32
    uint16_t count_offset;
    uint16_t elem_size;
};

enum vantreld_event : uint8_t {
    VANTRELD_EVENT_INPUT = 0,
    VANTRELD_EVENT_OUTPUT = 1,
    VANTRELD_EVENT_DROP = 2,
    VANTRELD_EVENT_DIVERT = 3,
    VANTRELD_EVENT_UPDATE = 4,
    VANTRELD_EVENT_DELETE = 5,
    VANTRELD_EVENT_PRIVATE = 6,
};

// The 7-byte payload of a subscribe message (crosses the IPC boundary).
struct __attribute__((packed)) vantreld_subscription {
    uint16_t event; // enum vantreld_event
    uint32_t id;    // 0 global; bit 31 with bits 0-30 not 0: a device; else a node ID
    uint8_t port;   // node port 0-3; 0 for devices
};
static_assert(sizeof(struct vantreld_subscription) == 7);
static_assert(offsetof(struct vantreld_subscription, id) == 2);
static_assert(offsetof(struct vantreld_subscription, port) == 6);

#define VTRD_SUBSCRIBE_DEVICE 0x80000000u

// Body pieces.  Bodies follow the 8-byte header; small ones are byte-packed
// because their fixed sizes are not multiples of their alignment.

struct vantreld_flow_addr {
    uint32_t node_id;
    struct vtrd_flow_id flow_id;
};

struct __attribute__((packed)) vantreld_flow_event {
    uint32_t node_id;
    struct vtrd_flow_id flow_id;
    uint8_t port;
    uint8_t encap;
    uint8_t priority;
    uint8_t packet[0];
};

struct __attribute__((packed)) vantreld_device_event {
    uint32_t device_id;
    uint8_t encap;
    uint8_t priority;
    uint8_t packet[0];
};

struct vantreld_private_event {
    uint32_t node_id;
    struct vtrd_flow_id flow_id;
};

struct __attribute__((packed)) vantreld_private_reason {
    struct vantreld_private_event event;
    uint16_t reason;
};

struct vantreld_link {
    uint32_t node1;
    uint32_t node2;
    uint8_t port1;
    uint8_t port2;
    uint8_t _reserved[2];
};

// Object ID of Get-PHY and Get-LMAC: bit 31 names a device by interface index.
#define VANTRELD_OBJECT_DEVICE 0x80000000u

struct vantreld_get_mempool {
    uint32_t name_len;
    char name[0];
};
struct vantreld_mempool {
    uint8_t info[80];
    uint32_t num_sites;
    uint8_t sites[0][44];
};
struct vantreld_mempools {
    uint32_t num_pools;
    uint8_t pools[0][80];
};
struct vantreld_count {
    uint32_t count;
};
struct vantreld_devices {
    uint32_t num_mibs;
    uint32_t _reserved;
    struct vtrd_dev_mib mibs[0];
};
struct vantreld_sockets {
    uint32_t num_mibs;
    uint32_t _reserved;
    struct vtrd_sock_mib mibs[0];
};
struct vantreld_nodes {
    uint32_t num_mibs;
    uint32_t _reserved;
    struct vtrd_node_mib mibs[0];
};
struct vantreld_flows {
    uint32_t num_mibs;
    uint32_t _reserved;
    struct vtrd_flow_mib mibs[0];
};
struct vantreld_add_node {
    struct vtrd_node_mib mib;
    uint32_t num_links;
    struct vantreld_link links[0];
};
struct vantreld_tune_groups {
    struct vtrd_flow_id flow_id;
    uint32_t count;
    uint8_t macs[0][6];
};
struct vantreld_macs {
    uint32_t count;
    uint8_t macs[0][6];
};
struct vantreld_chain {
    uint32_t num_links;
    struct vantreld_link links[0];
};
struct vantreld_tune_inet {
    uint32_t device_id;
    uint8_t config[8];
};
struct vantreld_inet {
    uint8_t config[8];
    uint8_t ipv4[112];
    uint8_t ipv6[112];
};
struct vantreld_tune_phy {
    uint32_t device_id;
    struct dot11_phy_mib phy;
};
struct vantreld_tune_lmac {
    uint32_t node_id;
    uint32_t _reserved;
    struct dot11_lmac_mib lmac;
};
struct vantreld_tune_template {
    uint32_t node_id;
    uint32_t length;
    uint8_t data[0];
};
struct vantreld_template {
    uint32_t length;
    uint8_t data[0];
};
struct vantreld_tune_hmac {
    uint32_t node_id;
    uint32_t _reserved;
    struct dot11_hmac_mib hmac;
};
struct vantreld_tune_ipfw {
    uint32_t node_id;
    struct ipfw_config config;
};
struct vantreld_get_set {
    uint32_t node_id;
    uint32_t set;
};
struct __attribute__((packed)) vantreld_tune_macset {
    uint32_t node_id;
    uint32_t set;
    uint8_t mac[6];
};
struct vantreld_tune_hostset {
    uint32_t node_id;
    uint32_t set;
    uint32_t length;
    char text[0];
};
struct vantreld_hostset {
    uint32_t count;
    struct ipfw_hostset_entry entries[0];
};
struct vantreld_tracking {
    uint32_t count;
    struct ipfw_track_record records[0];
};
struct vantreld_tcpip {
    uint8_t counters[128];
};
struct vantreld_tune_lsta {
    struct vantreld_flow_addr addr;
    struct dot11_lsta_mib lsta;
};
struct vantreld_associate {
    struct vantreld_flow_addr addr;
    struct dot11_rsna_mib rsna;
};
struct __attribute__((packed)) vantreld_disassociate {
    struct vantreld_flow_addr addr;
    uint16_t reason;
};
struct __attribute__((packed)) vantreld_install_key {
    struct vantreld_flow_addr addr;
    uint32_t cipher;
    uint8_t key_index;
    uint8_t key_len;
    uint8_t key[0];
};
struct __attribute__((packed)) vantreld_key_index {
    struct vantreld_flow_addr addr;
    uint8_t key_index;
};
struct vantreld_key_tsc {
    uint8_t tsc[8];
};
struct vantreld_quota {
    uint8_t bytes[24];
};
struct vantreld_install_quota {
    struct vantreld_flow_addr addr;
    struct vantreld_quota quota;
};
struct vantreld_install_acl {
    struct vantreld_flow_addr addr;
    uint32_t count;
    struct macfw_rule_spec rules[0];
};
struct vantreld_acl {
    uint32_t count;
    struct macfw_rule_spec rules[0];
};
struct vantreld_install_rules {
    struct vantreld_flow_addr addr;
    uint32_t count;
    struct ipfw_rule_spec rules[0];
};
struct vantreld_rules {
    uint32_t count;
    struct ipfw_rule_spec rules[0];
};
struct vantreld_install_url {
    struct vantreld_flow_addr addr;
    uint32_t length;
    char text[0];
};
struct vantreld_url {
    uint32_t length;
    char text[0];
};

struct vantreld_msg {
    uint32_t type;   // enum vantreld_msg_type
    uint32_t status; // replies: 0 or an errno value; requests: 0 or an operation code
    union {
        uint32_t id; // device, node or object ID of the one-word requests
        struct vantreld_get_mempool get_mempool;
        struct vantreld_mempool mempool;
        struct vantreld_mempools mempools;
        struct vantreld_count fabric, xsk;
        struct vtrd_dev_mib device;
        struct vantreld_devices devices;
        struct vtrd_sock_mib socket;
        struct vtrd_sockaddr sockaddr;
        struct vantreld_sockets sockets;
        struct vantreld_add_node add_node;
        struct vtrd_node_mib node;
        struct vantreld_nodes nodes;
        struct vtrd_flow_mib flow;
        struct vtrd_flow_id flow_id;
        struct vantreld_flows flows;
        struct vantreld_tune_groups tune_groups;
        struct vantreld_macs groups;
        struct vantreld_flow_event flow_event;
        struct vantreld_device_event device_event;
        struct vantreld_chain chain;
        struct vantreld_tune_inet tune_inet;
        struct vantreld_inet inet;
        struct vantreld_tune_phy tune_phy;
        struct dot11_phy_mib phy;
        struct vantreld_tune_lmac tune_lmac;
        struct dot11_lmac_mib lmac;
        struct vantreld_tune_template tune_template;
        struct vantreld_template tmpl;
        struct vantreld_tune_hmac tune_hmac;
        struct dot11_hmac_mib hmac;
        struct vantreld_tune_ipfw tune_ipfw;
        struct ipfw_config ipfw;
        struct vantreld_get_set get_set;
        struct vantreld_tune_macset tune_macset;
        struct vantreld_macs macset;
        struct vantreld_tune_hostset tune_hostset;
        struct vantreld_hostset hostset;
        struct vantreld_tracking tracking;
        struct vantreld_tcpip tcpip;
        struct vantreld_flow_addr flow_addr;
        struct vantreld_tune_lsta tune_lsta;
        struct dot11_lsta_mib lsta;
        struct dot11_hsta_mib hsta;
        struct vantreld_associate associate;
        struct vantreld_disassociate disassociate;
        struct vantreld_install_key install_key;
        struct vantreld_key_index key_index;
        struct vantreld_key_tsc key_tsc;
        struct vantreld_install_quota install_quota;
        struct vantreld_quota quota;
        struct vantreld_install_acl install_acl;
        struct vantreld_acl acl;
        struct vantreld_install_rules install_rules;
        struct vantreld_rules rules;
        struct vantreld_install_url install_url;
        struct vantreld_url url;
        struct vantreld_private_event private_event;
        struct vantreld_private_reason private_reason;
    } u;
};

// 8 plus the fixed body size of the type; 8 for a type above 106.
size_t vantreld_msg_fixed_size(uint32_t type);

// Full length the message announces: the fixed part, plus the tail when the
// buffer of `len` bytes holds the fixed part.  The tail is an untrusted count
// times a record size: it is computed in 64 bits and saturates at SIZE_MAX, so
// a result above `len` always means "incomplete or too long".  Reads the
// buffer without alignment assumptions.
size_t vantreld_msg_size(const void *msg, size_t len);

// True when the buffer holds the fixed part and everything the tail announces.
bool vantreld_msg_complete(const void *msg, size_t len);

// The tail rule and the accepted senders of a type (null / NONE above 106).
const struct vantreld_msg_tail *vantreld_msg_tail_rule(uint32_t type);
enum vantreld_msg_from vantreld_msg_accepted_from(uint32_t type);

// Zeroes the header and the fixed body, sets the type; returns `buf`.
struct vantreld_msg *vantreld_msg_init(void *buf, uint32_t type);

// Constant names; values outside the tables give the fallback text.
const char *vantreld_msg_name(uint32_t type);
const char *vantreld_event_name(unsigned event);
const char *vantreld_encap_name(unsigned encap);
const char *vantreld_tunnel_proto_name(unsigned proto);
const char *vantreld_node_type_name(unsigned type);
const char *vantreld_hatype_name(unsigned hatype);

// Flow IDs.
void vantreld_flow_id_make(struct vtrd_flow_id *id, const uint8_t *first, const uint8_t *second);
bool vantreld_flow_id_is_zero(const struct vtrd_flow_id *id);
// "%08x%04x-%08x%04x" into buf (at least VANTRELD_FLOW_ID_TEXT bytes); returns buf.
#define VANTRELD_FLOW_ID_TEXT 26
char *vantreld_flow_id_format(const struct vtrd_flow_id *id, char *buf, size_t size);
#define VANTRELD_FLOW_ID_FMT "%08x%04x-%08x%04x"
#define VANTRELD_FLOW_ID_ARG(id)                                                                   \
    vantreld_be32((id)->first), vantreld_be16((id)->first + 4), vantreld_be32((id)->second),       \
        vantreld_be16((id)->second + 4)
// 0 when all twelve bytes were read, else negative.
int vantreld_flow_id_parse(const char *text, struct vtrd_flow_id *id);

static inline unsigned vantreld_be32(const uint8_t *p)
{
    return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
}
static inline unsigned vantreld_be16(const uint8_t *p)
{
    return (unsigned)p[0] << 8 | p[1];
}

// The flow ID of a client at a node (BSSID, tunnel or group form); 0 or -1.
int vantreld_flow_id_for_node(struct vtrd_flow_id *id, const struct vtrd_node_mib *node,
                              const uint8_t *client, unsigned proto);

// The flow ID of a tunnel peer: first half 02, the tunnel protocol and the
// IPv4 address, or for IPv6 a hash of the address shaped as an individual,
// locally administered MAC; second half the inner source MAC, or for a group
// MAC 03 00 and `group` big-endian (03:00:00:00:00:00 for group 0).
void vantreld_flow_id_inet(struct vtrd_flow_id *id, const uint8_t *mac, const void *addr4,
                           unsigned proto, uint32_t group);
void vantreld_flow_id_inet6(struct vtrd_flow_id *id, const uint8_t *mac, const void *addr6,
                            unsigned proto, uint32_t group);

// The MAC itself, or 01:00:00:00:00:00 for any group address.
const uint8_t *vantreld_group_key(const uint8_t *mac);

// Address rewriting between a client MAC and its flow address in an 802.11
// header (Address 1 at 4, Address 2 at 10): Address 1 when it holds the
// address being replaced, else Address 2 only when it does; group clients
// are never rewritten.
void vantreld_dot11_map_to_flow(const struct vtrd_flow_id *id, const uint8_t *mac, uint8_t *hdr);
void vantreld_dot11_map_from_flow(const struct vtrd_flow_id *id, const uint8_t *mac, uint8_t *hdr);

// Normalises (smaller node ID first) and sorts links.
void vantreld_links_sort(struct vantreld_link *links, size_t count);

// Merge another port record into `port`: unset encapsulation, IP version,
// tunnel protocol and MTU are taken over; the counters are added, subtracted
// or maximised.
void vantreld_flow_stats_add(struct vtrd_port *port, const struct vtrd_port *other);
void vantreld_flow_stats_sub(struct vtrd_port *port, const struct vtrd_port *other);
void vantreld_flow_stats_max(struct vtrd_port *port, const struct vtrd_port *other);

// GRE over IPv4/IPv6: the port field becomes 47.  Returns `sa`.
struct vtrd_sockaddr *vantreld_tunnel_sockaddr(struct vtrd_sockaddr *sa, unsigned proto);
unsigned vantreld_tunnel_ip_proto(unsigned proto);

// Text of a socket record, cut at `size`; returns buf.
char *vantreld_sockaddr_format(const struct vtrd_sock_mib *sock, char *buf, size_t size);
