// Processing nodes and the flows through them: the node and flow objects,
// the operation tables every node type supplies, the common node and flow
// operations, and the per-packet flow steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libcommon/clock.h"
#include "libcommon/hashtable.h"
#include "libcommon/list.h"
#include "libcommon/log.h"
#include "libcommon/multitable.h"
#include "libcommon/cmultitable.h"
#include "libcommon/packet.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_device.h"
#include "vantreld/vtrd_notify.h"
#include "vantreld/vtrd_tag.h"

struct vtrd_ctl;
struct vtrd_flow;
struct vtrd_node;

// Control slots of a node type, one per control command; a null slot answers
// its command with EOPNOTSUPP.  Set slots return 0 or -1 with errno; fixed
// gets fill the record; counting gets return the number of entries when
// called without a buffer and write that many when called with one.
struct vtrd_node_ctl_ops {
    int (*chain_links)(struct vtrd_node *node, struct vantreld_link *links, size_t count); // 0
    int (*get_phy)(struct vtrd_node *node, struct dot11_phy_mib *phy);                     // 1
    int (*get_lmac)(struct vtrd_node *node, struct dot11_lmac_mib *lmac);                  // 2
    int (*tune_lmac)(struct vtrd_node *node, const struct dot11_lmac_mib *lmac);           // 3
    int (*get_template)(struct vtrd_node *node, uint8_t *buf, size_t size);                // 4
    int (*tune_template)(struct vtrd_node *node, const uint8_t *data, size_t length);      // 5
    int (*get_hmac)(struct vtrd_node *node, struct dot11_hmac_mib *hmac);                  // 6
    int (*tune_hmac)(struct vtrd_node *node, const struct dot11_hmac_mib *hmac);           // 7
    int (*get_lsta)(struct vtrd_flow *flow, struct dot11_lsta_mib *lsta);                  // 8
    int (*tune_lsta)(struct vtrd_flow *flow, const struct dot11_lsta_mib *lsta);           // 9
    int (*get_hsta)(struct vtrd_flow *flow, struct dot11_hsta_mib *hsta);                  // 10
    int (*associate)(struct vtrd_flow *flow, const struct dot11_rsna_mib *rsna);           // 11
    int (*disassociate)(struct vtrd_flow *flow, uint16_t reason);                          // 12
    int (*install_key)(struct vtrd_flow *flow, uint32_t suite, uint8_t index, const uint8_t *key,
                       uint8_t length);                                                        // 13
    int (*activate_key)(struct vtrd_flow *flow);                                               // 14
    int (*remove_key)(struct vtrd_flow *flow, uint8_t index);                                  // 15
    int (*get_key_tsc)(struct vtrd_flow *flow, uint8_t index, uint8_t *tsc);                   // 16
    int (*get_quota)(struct vtrd_flow *flow, struct vantreld_quota *quota);                    // 17
    int (*install_quota)(struct vtrd_flow *flow, const struct vantreld_quota *quota);          // 18
    int (*get_ipfw)(struct vtrd_node *node, struct ipfw_config *config);                       // 19
    int (*tune_ipfw)(struct vtrd_node *node, const struct ipfw_config *config);                // 20
    int (*get_macset)(struct vtrd_node *node, uint32_t set, uint8_t (*macs)[6], size_t count); // 21
    int (*tune_macset)(struct vtrd_node *node, uint32_t set, const uint8_t *mac, uint32_t op); // 22
    int (*get_hostset)(struct vtrd_node *node, uint32_t set, struct ipfw_hostset_entry *entries,
                       size_t count);                                            // 23
    // op: the header's status word, as for Tune-MACSet (0 replace, 1 add, 2 remove).
    int (*tune_hostset)(struct vtrd_node *node, uint32_t set, const char *text, uint32_t op); // 24
    int (*get_tcpip)(struct vtrd_node *node, struct vantreld_tcpip *counters);                // 25
    int (*get_tracking)(struct vtrd_node *node, struct ipfw_track_record *records,
                        size_t count);                                                   // 26
    int (*get_acl)(struct vtrd_flow *flow, struct macfw_rule_spec *rules, size_t count); // 27
    int (*install_acl)(struct vtrd_flow *flow, const struct macfw_rule_spec *rules, size_t count,
                       uint32_t op);                                                      // 28
    int (*get_rules)(struct vtrd_flow *flow, struct ipfw_rule_spec *rules, size_t count); // 29
    int (*install_rules)(struct vtrd_flow *flow, const struct ipfw_rule_spec *rules, size_t count,
                         uint32_t op);                                                // 30
    int (*get_url)(struct vtrd_flow *flow, char *buf, size_t size);                   // 31
    int (*install_url)(struct vtrd_flow *flow, const char *text);                     // 32
    int (*pmtu_deficit)(struct vtrd_node *node, unsigned deficit, unsigned lifetime); // 33
};

struct vtrd_node_ops {
    const struct vtrd_node_ctl_ops *ctl_ops;
    // The last reference went; ends in vtrd_node_purge.
    void (*destroy)(struct vtrd_node *node);
    // Before a device is attached to a port; negative refuses.  Optional.
    int (*attach)(struct vtrd_node *node, unsigned port, struct vtrd_dev *dev, uintptr_t arg);
    void (*detach)(struct vtrd_node *node, unsigned port);        // optional
    void (*device_update)(struct vtrd_node *node, unsigned port); // optional
    // A flow of this type in the table with no reference, or null with errno.
    struct vtrd_flow *(*new_flow)(struct vtrd_node *node, const uint8_t *bssid,
                                  const uint8_t *client, const struct vtrd_flow_id *id);
    // The table dropped the flow; ends in vtrd_flow_purge.
    void (*release_flow)(struct vtrd_flow *flow);
    void (*tune_flow)(struct vtrd_flow *flow); // optional
    // Packet entry; the caller keeps its packet reference.
    int (*input)(struct vtrd_flow *flow, unsigned port, struct packet *packet);
    // The MTU towards `port` changed; the type picks the output port.
    int (*output_mtu)(struct vtrd_flow *flow, unsigned port, int mtu);
    int (*sync_flow)(struct vtrd_flow *flow);
};

struct vtrd_node {
    struct vtrd_node_mib mib;
    // Subscribers (struct userver_subscriber, through their group link).
    struct list input_subscribers[4];
    struct list output_subscribers[4];
    struct list drop_subscribers[4];
    struct list update_subscribers;
    struct list delete_subscribers;
    struct list private_subscribers;
    int _refcount;
    int control_refs; // raised by Add-Node, lowered by Remove-Node
    struct hashlink _id_link;
    struct hashlink _identity_link;
    struct multitable_link _peer_link;
    uint8_t identity[16];
    struct vtrd_ctl *ctl;
    struct vtrd_dev *devices[4];
    struct list _dev_links[4]; // in the attached device's node list of that port number
    struct vtrd_node_ops ops;
};

// Flow flag bits.
#define VTRD_FLOW_CREATED 0x0001u
#define VTRD_FLOW_OFFLOAD 0x0002u
#define VTRD_FLOW_RESEQUENCE 0x0004u
#define VTRD_FLOW_BCAST_SHIFT 3
#define VTRD_FLOW_BCAST_MASK 0x0018u
#define VTRD_FLOW_MCAST_SHIFT 5
#define VTRD_FLOW_MCAST_MASK 0x0060u
#define VTRD_FLOW_ISOLATION_MASK 0x0300u

struct vtrd_flow {
    struct vtrd_flow_mib mib;
    // What the output step reads for every packet comes first, so that it
    // shares cache lines with the end of the record.
    struct vtrd_node *node;    // holds a node reference
    struct vtrd_flow *peer[4]; // next hop of each port
    int8_t peer_port[4];       // -1 = none
    int _refcount;             // Add-Flow references and those of chains
    struct vtrd_flow *prev;    // previous flow of the chain, null for the first
    uint8_t txctx[4][8];       // transmit context of each port (next-hop MAC)
    struct multitable_link _client_link;
    uint32_t newflow_ms;      // last New-Flow
    struct list offload_link; // in the daemon's offloaded flows
    struct hashlink _id_link;
    struct hashlink _inet_link;
    struct hashlink _inet6_links[8];
    struct multitable_link _bssid_link;
    struct multitable_link _bcast_link;
    struct multitable_link _mcast_link;
    struct multitable_link _group_client_link;
    int control_refs;       // Add-Flow references that no Remove-Flow undid
    struct list groups;     // struct vtrd_group, through flow_link
    struct list chain;      // ring of the flows of one client's chain
    uint64_t snap_input[4]; // byte counters at the last snapshot
    uint64_t snap_output[4];
    uint32_t tx_errors; // its packets that a device failed to send
};

struct vtrd_group {
    uint8_t mac[6];
    struct vtrd_flow *flow;
    struct list flow_link;
    struct multitable_link _addr_link;
    struct cmultitable_link _suffix_link;
};

static inline unsigned vtrd_node_port_encap(const struct vtrd_node *node, unsigned port)
{
    return vtrd_port_encap(node->mib.vtrNodePort[port].vtrPortFlags);
}

// Common set-up: empty subscriber lists, unlinked table links, no local or
// peer address, back pointer.
void vtrd_node_init(struct vtrd_node *node, struct vtrd_ctl *ctl);
// Attaches `dev` to `port`: 0, or -1 with EINVAL (encapsulation mismatch),
// EBUSY (port taken, or device on another port) or the operations' refusal.
// Takes one device reference.
int vtrd_node_attach(struct vtrd_node *node, unsigned port, struct vtrd_dev *dev, uintptr_t arg);
// Detaches the port's device, dropping its reference.
void vtrd_node_detach(struct vtrd_node *node, unsigned port);
// Tear-down at a reference count of 0: out of the table (Delete-Node),
// subscribers pruned, ports detached.
void vtrd_node_purge(struct vtrd_node *node);
void vtrd_node_set_promisc(struct vtrd_node *node, const struct vtrd_node_mib *mib);

static inline struct vtrd_node *vtrd_node_hold(struct vtrd_node *node)
{
    node->_refcount++;
    return node;
}
// The last release calls the type's destroy operation.
void vtrd_node_release(struct vtrd_node *node);

// Common flow set-up; inserts the flow into the table and takes a node reference.
void vtrd_flow_init(struct vtrd_flow *flow, struct vtrd_node *node, const uint8_t *bssid,
                    const uint8_t *client, const struct vtrd_flow_id *id);
// A type's new_flow: `size` zeroed bytes (the type's flow struct, vtrd_flow first) set up
// with vtrd_flow_init; on failure logs it and returns null with errno kept.
struct vtrd_flow *vtrd_flow_alloc(size_t size, struct vtrd_node *node, const uint8_t *bssid,
                                  const uint8_t *client, const struct vtrd_flow_id *id);
// Out of the offload list, the chain, its groups and the table (Delete-Flow);
// drops the node reference.
void vtrd_flow_purge(struct vtrd_flow *flow);
// The flow of the same chain that belongs to node `node_id`, or null.
struct vtrd_flow *vtrd_flow_chain_find(struct vtrd_flow *flow, uint32_t node_id);
// Applies a Tune-Flow record to every flow of the chain and re-indexes them.
void vtrd_flow_tune(struct vtrd_flow *flow, const struct vtrd_flow_mib *mib);
// Recomputes the port MTUs along the flow's chain.
void vtrd_flow_update_mtu(struct vtrd_flow *flow);
// The New-Flow rate-limit reference: byte counters and time now.
void vtrd_flow_snapshot(struct vtrd_flow *flow);
// 0 (also when already a member), or -1 when no group record can be had.
int vtrd_flow_join_group(struct vtrd_flow *flow, const uint8_t *mac);
// 0, or -1 with ENOENT when the flow is not a member.
int vtrd_flow_leave_group(struct vtrd_flow *flow, const uint8_t *mac);
// The MTU step of output_mtu operations; returns the peer's result or 0.
int vtrd_flow_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu);

// Slow paths of the flow steps.
void vtrd_flow_trace__(const struct vtrd_flow *flow, unsigned port, const char *what,
                       unsigned length);
int vtrd_flow_next__(struct vtrd_flow *flow, unsigned port, struct packet *packet);

// New-Flow is due when more than a second passed since the last one and the
// byte counter grew by more than 1/128 of its value at the snapshot.
static inline bool vtrd_flow_newflow_due(const struct vtrd_flow *flow, uint64_t octets,
                                         uint64_t snapshot)
{
    return time_ms_diff(time_now_ms(), flow->newflow_ms) > 1000 &&
           (octets - snapshot) * 128 > snapshot;
}

static inline void vtrd_port_count_input(struct vtrd_port *port, unsigned length)
{
    port->vtrInputPackets++;
    port->vtrInputOctets += length;
}

static inline void vtrd_port_count_output(struct vtrd_port *port, unsigned length)
{
    port->vtrOutputPackets++;
    port->vtrOutputOctets += length;
}

// Somebody listens to New-Flow of this node: its own or global subscribers.
static inline bool vtrd_flow_has_listeners(const struct vtrd_flow *flow)
{
    return !list_isempty(&flow->node->update_subscribers) ||
           !list_isempty(&flow->node->ctl->update_subscribers);
}

// How many flow input steps one packet may nest: chains of chains (a route
// can chain another route) end here rather than in a stack overflow.
constexpr unsigned VTRD_FLOW_MAX_DEPTH = 64;
inline thread_local unsigned vtrd_flow_depth__ = 0;

int vtrd_flow_too_deep__(struct vtrd_flow *flow, unsigned port, struct packet *packet);

// The packet itself when the caller holds its only reference, else a deep
// copy with a reference of its own (null with errno when none can be made):
// what a node that changes packets in place works on, so that the other
// holders (receive paths keep a reference across the chain, queues keep
// theirs) find their bytes as they were.  A copy is the caller's to release.
static inline struct packet *vtrd_packet_writable(struct packet *packet)
{
    return packet->_refcount == 1 ? packet : packet_copy(packet);
}

// The input step: counts the packet into `flow` on `port`, notifies, and
// hands it to the node's input operation.  The caller keeps its reference.
// A packet nested deeper than VTRD_FLOW_MAX_DEPTH steps is refused (-1).
static inline int vtrd_flow_input(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    if (unlikely(vtrd_flow_depth__ >= VTRD_FLOW_MAX_DEPTH))
        return vtrd_flow_too_deep__(flow, port, packet);
    struct vtrd_node *node = flow->node;
    unsigned length = packet->length;
    if (unlikely(log_config.level >= LOG_TRACE))
        vtrd_flow_trace__(flow, port, "input", length);
    struct vtrd_port *fp = &flow->mib.vtrFlowPort[port];
    vtrd_port_count_input(&node->mib.vtrNodePort[port], length);
    vtrd_port_count_input(fp, length);
    flow->mib.vtrFlowActive = uint32_t(time_now.tv_sec);
    VTRD_TAG(packet)->stage = 0; // the next device or node starts its chain afresh
    if (unlikely(!list_isempty(&node->input_subscribers[port])))
        vtrd_ctl_notify_input(node->ctl, flow, port, packet);
    if (unlikely(vtrd_flow_has_listeners(flow)) &&
        vtrd_flow_newflow_due(flow, fp->vtrInputOctets, flow->snap_input[port]))
        vtrd_ctl_notify_flow(node->ctl, flow);
    vtrd_flow_depth__++;
    int result = node->ops.input(flow, port, packet);
    vtrd_flow_depth__--;
    return result;
}

// The output step: counts the packet out of `flow` on `port`, notifies, and
// passes it to the next hop (peer flow, previous chain flow, device) or drops
// it (-1).  Returns the next hop's result; the caller keeps its reference.
static inline int vtrd_flow_output(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    struct vtrd_node *node = flow->node;
    unsigned length = packet->length;
    if (unlikely(log_config.level >= LOG_TRACE))
        vtrd_flow_trace__(flow, port, "output", length);
    struct vtrd_port *fp = &flow->mib.vtrFlowPort[port];
    vtrd_port_count_output(&node->mib.vtrNodePort[port], length);
    vtrd_port_count_output(fp, length);
    flow->mib.vtrFlowActive = uint32_t(time_now.tv_sec);
    VTRD_TAG(packet)->stage = 0;
    if (unlikely(!list_isempty(&node->output_subscribers[port])))
        vtrd_ctl_notify_output(node->ctl, flow, port, packet);
    if (unlikely(vtrd_flow_has_listeners(flow)) &&
        vtrd_flow_newflow_due(flow, fp->vtrOutputOctets, flow->snap_output[port]))
        vtrd_ctl_notify_flow(node->ctl, flow);
    if (likely(flow->peer[port] != nullptr))
        return vtrd_flow_input(flow->peer[port], unsigned(flow->peer_port[port]) & 3, packet);
    return vtrd_flow_next__(flow, port, packet);
}
