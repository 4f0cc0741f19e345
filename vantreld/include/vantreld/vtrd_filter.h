// The Filter node (node type 11): per-client access control on the Ethernet
// traffic between the client side (port 0) and the network (port 1).  A MAC
// access list, then an IP rule set with connection tracking, then for client
// web requests the rules do not let through an HTTP redirect.  Denied frames
// leave through a side port (3 for the client's, 2 for the network's) where
// subscribers or a further node may take them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/timer.h"
#include "libipfw/ipfw.h"
#include "libipfw/ipfw_redirect.h"
#include "libmacfw/macfw.h"
#include "vantreld/vtrd_node.h"

struct vtrd_filter {
    struct vtrd_node node;
    struct ipfw_config config; // read when fw is created
    struct redirect_config redirect_config;
    // Shared by every flow of the node; created with the first flow (the
    // firewalls earlier by Tune-MACSet or Tune-Hostset) and kept until the
    // node goes.
    struct macfw *macfw;
    struct ipfw *fw;
    struct redirect *redirect;
    struct timer expiry; // runs ipfw_expire every VTRD_FILTER_EXPIRY_MS
};

struct vtrd_filter_flow {
    struct vtrd_flow flow;
    struct macfw_acl *acl;      // null: no MAC stage
    struct ipfw_ruleset *rules; // null: every IP packet passes
    struct rule_impl *url;      // null: no redirect
};

constexpr uint32_t VTRD_FILTER_EXPIRY_MS = 1000;

// The rule that picks the client requests worth redirecting: TCP to port 80.
extern const struct ipfw_rule_spec vtrd_filter_web_rule;

// The new node indexed in the table with one reference, or null with errno
// after logging why.
struct vtrd_node *vtrd_filter_create(struct vtrd_ctl *ctl);
void vtrd_filter_destroy(struct vtrd_node *node);

// Null with errno (after "Failed to create flow") when an instance or the
// flow cannot be had.
struct vtrd_flow *vtrd_filter_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                       const uint8_t *client, const struct vtrd_flow_id *id);
void vtrd_filter_release_flow(struct vtrd_flow *flow);

// Frames enter on ports 0 and 1 only; -1 refuses (other ports, frames too
// short for an Ethernet header), else the output step's result on the port
// the filters chose.  The caller keeps its reference either way.
int vtrd_filter_input(struct vtrd_flow *flow, unsigned port, struct packet *packet);
int vtrd_filter_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu);
