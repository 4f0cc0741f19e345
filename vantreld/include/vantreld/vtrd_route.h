// The Route node (node type 13): binds nodes already in the table into one
// composite node with up to four external ports.  A route flow owns one
// chain flow on every chained node and wires their peers so that packets
// pass from node to node; control commands addressed to the route fan out
// to the chained nodes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libvantreld/vantreld_msg.h"
#include "libcommon/timer.h"
#include "libvantreld/vtrd_mib.h"
#include "vantreld/vtrd_node.h"

static_assert(sizeof(struct vantreld_link) == 12);
static_assert(offsetof(struct vantreld_link, node2) == 4);
static_assert(offsetof(struct vantreld_link, port1) == 8);
static_assert(offsetof(struct vantreld_link, port2) == 9);

// The node indexes of the port map are one byte: L links name at most L + 1
// chained nodes, and index L + 1 must stay below 256.
constexpr size_t VTRD_ROUTE_MAX_LINKS = 254;

enum vtrd_route_offload : int32_t {
    VTRD_OFFLOAD_NONE = 0,
    VTRD_OFFLOAD_FULL_MAC = 1,
    VTRD_OFFLOAD_RADIO_HEAD = 2,
};

// What a port is linked to: the index in `nodes` and its port, or port -1.
struct vtrd_route_link {
    uint8_t node;
    int8_t port;
};

struct vtrd_route {
    struct vtrd_node node;
    int32_t offload;
    int8_t pair[4]; // the other end port of the offload path, or -1
    uint8_t eapol_bssid[6];
    int eapol_sockfd;
    int eapol_port;
    uint32_t attached; // bit p: the route attached port p's device to the chained node
    // The peer's next-hop MAC (when `nexthop_ok`) as last resolved on device
    // `nexthop_dev` (0: none) for address family `nexthop_family` at cached
    // clock `nexthop_ms`: the outcome is reused for a second, so sync rounds
    // and retries resolve it once per route, not once per flow.
    uint8_t nexthop[6];
    bool nexthop_ok;
    uint16_t nexthop_family;
    uint32_t nexthop_dev;
    uint32_t nexthop_ms;
    uint32_t num_nodes;
    uint32_t max_nodes; // L + 2
    // Entry 0 stands for the route itself; each other entry holds a reference.
    struct vtrd_node **nodes;
    struct vtrd_route_link (*portmap)[4]; // row i: the ports of nodes[i]
};

struct vtrd_route_flow {
    struct vtrd_flow flow;
    int32_t offload;
    uint32_t xdp_packets[4];
    // Entry byte counters are 64-bit: their snapshots are too.
    uint64_t xdp_input[4];
    uint64_t xdp_output[4];
    struct timer retry; // retries a radio-head installation
    uint16_t xdp_peer_port; // the learned peer port the XDP entries were written with
    uint32_t num_chain;
    // Entry 0 stays empty; entry i is the flow on nodes[i], holding one
    // flow reference while it is chained.
    struct vtrd_flow *chain[];
};

static inline struct vtrd_route *vtrd_route_of(struct vtrd_node *node)
{
    return reinterpret_cast<struct vtrd_route *>(node);
}

static inline struct vtrd_route_flow *vtrd_route_flow_of(struct vtrd_flow *flow)
{
    return reinterpret_cast<struct vtrd_route_flow *>(flow);
}

// The first chain flow on a node of `type`, or null.
static inline struct vtrd_flow *vtrd_route_chain_flow(struct vtrd_flow *flow, unsigned type)
{
    struct vtrd_route_flow *rf = vtrd_route_flow_of(flow);
    for (uint32_t i = 1; i < rf->num_chain; i++)
        if (rf->chain[i] && rf->chain[i]->node->mib.vtrNodeType == type)
            return rf->chain[i];
    return nullptr;
}

// The new node indexed in the table with one reference, or null with errno
// (EINVAL for a chain it refuses) after logging why.  `mib` may be null.
struct vtrd_node *vtrd_route_create(struct vtrd_ctl *ctl, const struct vtrd_node_mib *mib,
                                    const struct vantreld_link *links, size_t count);

// The chain's links, by node id (`by_type` false: 0 is the route) or by node
// type (13 is the route), in canonical order: writes at most `count` of them
// and returns how many there are.
size_t vtrd_route_walk_links(const struct vtrd_route *route, bool by_type,
                             struct vantreld_link *links, size_t count);

struct vtrd_flow *vtrd_route_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                      const uint8_t *client, const struct vtrd_flow_id *id);
void vtrd_route_release_flow(struct vtrd_flow *flow);
int vtrd_route_input(struct vtrd_flow *flow, unsigned port, struct packet *packet);
int vtrd_route_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu);
int vtrd_route_sync_flow(struct vtrd_flow *flow);
int vtrd_route_attach(struct vtrd_node *node, unsigned port, struct vtrd_dev *dev, uintptr_t arg);
void vtrd_route_detach(struct vtrd_node *node, unsigned port);

void vtrd_route_tune_flow(struct vtrd_flow *flow);

extern const struct vtrd_node_ctl_ops vtrd_route_ctl_ops;

// Offload.  The kind a chain allows, from its links by node type: 0 unless
// every link of one template matches exactly one chain link; `ends` gets
// the two route ports of the offload path.
int32_t vtrd_route_match_template(const struct vtrd_route *route, int ends[2]);
// Sets the route's offload kind and pairs; opens the EAPOL socket of a
// full-MAC chain (the kind drops to 0 when it cannot).
void vtrd_route_resolve_offload(struct vtrd_route *route);
void vtrd_route_close_eapol(struct vtrd_route *route);
void vtrd_route_recv_eapol_cb(void *route, int fd);
// The kind chosen for the flow, also stored in its `offload`.
int32_t vtrd_route_select_offload(struct vtrd_flow *flow);
void vtrd_route_apply_offload(struct vtrd_flow *flow);
void vtrd_route_uninstall_offload(struct vtrd_flow *flow);
// Writes the radio-head XDP entries of the ports not yet installed: 0 or -1.
int vtrd_route_install_xdp(struct vtrd_flow *flow);
// Key, `mac` (when not null) and map descriptor of route port `port`'s
// XDP entry: 0, or -1 with EINVAL when the port's device is neither the
// radio nor the UDP/IP side.
int vtrd_route_get_xdp_params(struct vtrd_flow *flow, unsigned port, uint8_t *key, uint8_t *mac,
                              int *map_fd);
// Takes the growth of the offloaded traffic's counters into the flow.
void vtrd_route_sync_offload(struct vtrd_flow *flow);
// After a packet of a radio-head flow took the user-space path: rewrites the
// entries when the peer's learned port is no longer the one they carry.
void vtrd_route_offload_check_port(struct vtrd_flow *flow);
// Full-MAC special cases of the input op: 1 when handled (result in
// `*result`), 0 to go on along the chain.
int vtrd_route_offload_input(struct vtrd_flow *flow, unsigned port, struct packet *packet,
                             int *result);
