// The path-MTU node (node type 10, "PMTU") between two Ethernet ports on a
// client's way toward a tunnel peer.  It keeps the peer's path-MTU deficit
// (reported by the UDP/IP device's ICMP listeners through control slot 33
// and forgotten after a lifetime), narrows the MTU passed from port 0 to
// port 1 by it, answers oversize don't-fragment IPv4 and oversize IPv6
// packets with ICMP errors out of the port they came in on, marks them for
// the tunnel's don't-fragment bit, and lowers the MSS of TCP SYN segments.
#pragma once

#include <cstdint>

#include "libcommon/list.h"
#include "libcommon/timer.h"
#include "libipfw/ipfw_rule.h"
#include "libvantreld/vtrd_mib.h"
#include "vantreld/vtrd_node.h"

struct vtrd_pmtu {
    struct vtrd_node node; // first: a node pointer is a path-MTU node pointer
    struct list flows;     // struct vtrd_pmtu_flow, in creation order
    struct timer expiry;   // forgets the deficit
    uint16_t deficit;      // bytes, 0 when none
};

struct vtrd_pmtu_flow {
    struct vtrd_flow flow;
    struct list link; // in the node's flows
    uint16_t mss;     // MSS limit over IPv4, 0 while no MTU is known (no clamping)
    uint16_t mss6;    // the same over IPv6
};

// Floors against a forged deficit: no MTU passed on or quoted goes below the
// smallest datagram every IPv4 (IPv6) host must take, plus the Ethernet
// header; no MSS limit goes below what those datagrams carry.
constexpr unsigned VTRD_PMTU_MIN_FRAME4 = 576 + 14;
constexpr unsigned VTRD_PMTU_MIN_FRAME6 = 1280 + 14;
constexpr uint16_t VTRD_PMTU_MIN_MSS4 = 536;
constexpr uint16_t VTRD_PMTU_MIN_MSS6 = 1220;

// permit in 6 from any to any tcpflags syn (TCP segments with SYN set)
extern const struct ipfw_rule_spec vtrd_pmtu_syn_rule;

// The node in the table with one reference, or null with errno (EINVAL: the
// peer is neither IPv4 nor IPv6) after logging why.
struct vtrd_node *vtrd_pmtu_create(struct vtrd_ctl *ctl, const struct vtrd_sockaddr *peer);

// Control slot 33: stores min(deficit, 65535), restarts the lifetime (0: kept
// until the next report) and, when the deficit changed, recomputes the MTUs
// of every flow.  Returns 0.
int vtrd_pmtu_set_deficit(struct vtrd_node *node, unsigned deficit, unsigned lifetime);

struct vtrd_flow *vtrd_pmtu_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                     const uint8_t *client, const struct vtrd_flow_id *id);
void vtrd_pmtu_release_flow(struct vtrd_flow *flow);
void vtrd_pmtu_destroy(struct vtrd_node *node);
// -1 for a frame the node refuses (shorter than its headers, a malformed IP
// header, a port other than 0 and 1, or too big with no error allowed to
// answer it); else the output step's result.  The caller keeps its reference.
int vtrd_pmtu_input(struct vtrd_flow *flow, unsigned port, struct packet *packet);
int vtrd_pmtu_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu);
