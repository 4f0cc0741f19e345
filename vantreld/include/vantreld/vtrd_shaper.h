// The Shaper node (node type 5): the policer's limits, but frames over the
// rate wait in a runtime shaper (a token bucket in front of eight CoDel
// queues) instead of being dropped.  Each direction of a flow has its own
// shaper; the volume is counted when a frame leaves.  Both ports are
// Ethernet; the shaper works on frames without their Ethernet header.
#pragma once

#include <cstdint>

#include "libcommon/shaper.h"
#include "libvantreld/vtrd_mib.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_policer.h"

struct vtrd_shaper_flow {
    struct vtrd_flow flow;
    struct vtrd_quota limits;    // limit[p]: frames entering on port p
    struct shaper shapers[2];    // shapers[p].index == p
};

// The new node indexed in the table with one reference, or null with errno
// after logging why.
struct vtrd_node *vtrd_shaper_create(struct vtrd_ctl *ctl);

struct vtrd_flow *vtrd_shaper_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                       const uint8_t *client, const struct vtrd_flow_id *id);
// Drops what both shapers hold and cancels their timers, then frees the flow.
void vtrd_shaper_release_flow(struct vtrd_flow *flow);
void vtrd_shaper_destroy(struct vtrd_node *node);
// -1 when the frame was queued (the shaper holds its own reference) or
// dropped, or is not an Ethernet frame on port 0 or 1; else the output
// step's result.  The caller releases its reference either way.
int vtrd_shaper_input(struct vtrd_flow *flow, unsigned port, struct packet *packet);
// Counts the frame (header already off) against the volume of the entry
// port, puts the Ethernet header back and hands it on through `port`.
int vtrd_shaper_output(struct vtrd_flow *flow, unsigned port, struct packet *packet);
int vtrd_shaper_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu);
int vtrd_shaper_get_quota(struct vtrd_flow *flow, struct vantreld_quota *quota);
// Replaces the limits; a rate of 0 first sends everything waiting in that
// direction (counted against the new volume).
int vtrd_shaper_install_quota(struct vtrd_flow *flow, const struct vantreld_quota *quota);
