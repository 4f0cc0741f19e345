// The Breakout node (node type 12): a client port (0) and two ways out (1 and
// 2), all Ethernet.  A rule set installed per flow chooses the way out of each
// new client connection; the choice is kept as a connection mark in the
// node's IP firewall so that the rest of the connection follows it.  Traffic
// back from ports 1 and 2 is filtered and delivered to port 0; frames that
// are not IP pass unfiltered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/hashtable.h"
#include "libcommon/timer.h"
#include "libipfw/ipfw.h"
#include "vantreld/vtrd_node.h"

// One client tag in use by the node's flows.  Tags keep the connections of
// different clients apart in the shared firewall, so two clients whose MACs
// hash alike must not end up with the same tag.
struct vtrd_breakout_tag {
    struct hashlink link;
    uint32_t tag;
    uint8_t client[6];
    uint32_t refs; // flows holding it
};

struct vtrd_breakout {
    struct vtrd_node node;
    struct ipfw_config config;
    struct ipfw *fw;          // from the first flow or host-set change on
    struct timer expiry;      // ipfw_expire every second while fw exists
    struct hashtable *tags;   // struct vtrd_breakout_tag by tag
};

struct vtrd_breakout_flow {
    struct vtrd_flow flow;
    struct ipfw_ruleset *rules; // installed; null until Install-Rules
    struct ipfw_ruleset *via1;  // admits client packets bound to port 1
    struct ipfw_ruleset *out1;  // binds to port 1; filters from port 1
    struct ipfw_ruleset *via2;  // admits client packets bound to port 2
    struct ipfw_ruleset *out2;  // binds to port 2; filters from port 2
    struct vtrd_breakout_tag *tag;
};

constexpr uint32_t VTRD_BREAKOUT_EXPIRY_MS = 1000;

// The new node indexed in the table with one reference, or null with errno
// after logging why.
struct vtrd_node *vtrd_breakout_create(struct vtrd_ctl *ctl);
void vtrd_breakout_destroy(struct vtrd_node *node);
struct vtrd_flow *vtrd_breakout_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                         const uint8_t *client, const struct vtrd_flow_id *id);
void vtrd_breakout_release_flow(struct vtrd_flow *flow);
// The result of the output step on the chosen way (port 1 when both), or -1
// for a refused frame, which keeps its Ethernet header.  The caller keeps its
// reference either way.
int vtrd_breakout_input(struct vtrd_flow *flow, unsigned port, struct packet *packet);
int vtrd_breakout_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu);

int vtrd_breakout_get_ipfw(struct vtrd_node *node, struct ipfw_config *config);
// -1 with EBUSY once the firewall exists.
int vtrd_breakout_tune_ipfw(struct vtrd_node *node, const struct ipfw_config *config);
// -1 with EINVAL for a set number above IPFW_HOSTSET_MAX.
int vtrd_breakout_get_hostset(struct vtrd_node *node, uint32_t set,
                              struct ipfw_hostset_entry *entries, size_t count);
int vtrd_breakout_tune_hostset(struct vtrd_node *node, uint32_t set, const char *name,
                               uint32_t op);
int vtrd_breakout_get_tracking(struct vtrd_node *node, struct ipfw_track_record *records,
                               size_t count);
// Writes at most `count` of the installed rules; returns how many there are.
int vtrd_breakout_get_rules(struct vtrd_flow *flow, struct ipfw_rule_spec *rules, size_t count);
// op 0 replaces the installed rules, otherwise they are appended to.
int vtrd_breakout_install_rules(struct vtrd_flow *flow, const struct ipfw_rule_spec *rules,
                                size_t count, uint32_t op);

// The tag derived from a client MAC before any collision is resolved.
uint32_t vtrd_breakout_client_tag(const uint8_t *client);
// The built-in rules of the four sets, in loading order.
extern const struct ipfw_rule_spec vtrd_breakout_via1[2];
extern const struct ipfw_rule_spec vtrd_breakout_out1[9];
extern const struct ipfw_rule_spec vtrd_breakout_via2[2];
extern const struct ipfw_rule_spec vtrd_breakout_out2[9];
