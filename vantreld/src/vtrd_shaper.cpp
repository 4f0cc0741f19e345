/*
 * Limits the rate of Ethernet frames crossing between two ports, separately for each direction. A
 * flow has a shaper and a limit per direction, both indexed by the port the frame came in on.
 * Input takes the Ethernet header off and asks the shaper, unless the direction has no rate.
 * Frames passed at once and frames released later by the shaper's callback meet in the same output
 * function, which counts them, puts the header back and sends them on. Installing a quota changes
 * the limits and the shapers together.
 */
#include "vantreld/vtrd_shaper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "vantreld/vtrd_table.h"

namespace
{

constexpr unsigned ETHER_HDR = 14;

struct vtrd_shaper_flow *sflow(struct vtrd_flow *flow)
{
    return container_of(flow, struct vtrd_shaper_flow, flow);
}

// Each shaper knows its place in the flow's pair by its index.
struct vtrd_shaper_flow *owner(struct shaper *shaper)
{
    // Subtracting the index leads to the first element of the array: shapers[1] minus 1 is
    // shapers[0], from which the flow is found. The index must therefore equal the array position.
    return container_of(shaper - shaper->index, struct vtrd_shaper_flow, shapers);
}

struct schedule *sched_of(struct shaper *shaper)
{
    return owner(shaper)->flow.node->ctl->sched;
}

void vtrd_shaper_timer_start(struct shaper *shaper, struct timer *timer, uint32_t ms, timer_cb cb)
{
    schedule_add_timer(sched_of(shaper), timer, ms, cb);
}

void vtrd_shaper_timer_stop(struct shaper *shaper, struct timer *timer)
{
    schedule_cancel_timer(sched_of(shaper), timer);
}

void vtrd_shaper_output_cb(struct shaper *shaper, struct packet *packet)
{
    // The index is the input port, so flipping its low bit gives the way out: shaper 0 sends by
    // port 1 and shaper 1 by port 0.
    vtrd_shaper_output(&owner(shaper)->flow, shaper->index ^ 1, packet);
}

const struct shaper_ops shaper_host_ops = {
    vtrd_shaper_timer_start,
    vtrd_shaper_timer_stop,
    vtrd_shaper_output_cb,
};

const struct vtrd_node_ctl_ops shaper_ctl_ops = [] {
    struct vtrd_node_ctl_ops ops = {};
    ops.get_quota = vtrd_shaper_get_quota;
    ops.install_quota = vtrd_shaper_install_quota;
    return ops;
}();

} // namespace

void vtrd_shaper_destroy(struct vtrd_node *node)
{
    vtrd_node_purge(node);
    free(node);
}

struct vtrd_flow *vtrd_shaper_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                       const uint8_t *client, const struct vtrd_flow_id *id)
{
    struct vtrd_flow *flow = vtrd_flow_alloc(sizeof(struct vtrd_shaper_flow), node, bssid, client, id);
    if (!flow)
        return nullptr;
    struct vtrd_shaper_flow *sf = sflow(flow);
    for (uint32_t d = 0; d < 2; d++)
        shaper_init(&sf->shapers[d], &shaper_host_ops, VTRD_POLICER_MAX_FRAME, d);
    return &sf->flow;
}

void vtrd_shaper_release_flow(struct vtrd_flow *flow)
{
    struct vtrd_shaper_flow *sf = sflow(flow);
    // The timers reach the scheduler through the node, which the purge below
    // may free: cancel them first.
    for (auto &s : sf->shapers)
        shaper_purge(&s);
    vtrd_flow_purge(flow);
    free(sf);
}

int vtrd_shaper_input(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    // The total length and the first contiguous piece must both cover the header, which is pulled
    // off below.
    if (unlikely(port > 1 || packet->length < ETHER_HDR || packet_headsize(packet) < ETHER_HDR))
        return -1;
    struct vtrd_shaper_flow *sf = sflow(flow);
    // The header stays in the headroom while the frame is in the shaper.
    packet_pull(packet, ETHER_HDR);
    // A rate of zero means no shaping, and the frame goes straight to the output. Otherwise only a
    // zero result lets it pass now; a frame the shaper has kept comes back through
    // vtrd_shaper_output_cb.
    if (sf->limits.limit[port].rate != 0 && shaper_input(&sf->shapers[port], packet) != 0)
        return -1;
    return vtrd_shaper_output(flow, port ^ 1, packet);
}

int vtrd_shaper_output(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    struct vtrd_shaper_flow *sf = sflow(flow);
    // The port here is the way out, so the limit is the one of the opposite port. Counting comes
    // before the header is put back, so a frame of 1514 octets counts as 1500, the same size the
    // shaper saw.
    vtrd_limit_count(flow, &sf->limits.limit[port ^ 1], packet->length);
    if (!packet_prepend(packet, ETHER_HDR))
        return -1;
    VTRD_TAG(packet)->hdrlen = ETHER_HDR;
    return vtrd_flow_output(flow, port, packet);
}

int vtrd_shaper_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu)
{
    if (port > 1)
        return -1;
    // The header taken off at the input is restored at the output, so the MTU crosses the node
    // unchanged.
    return vtrd_flow_output_mtu(flow, port ^ 1, mtu);
}

int vtrd_shaper_get_quota(struct vtrd_flow *flow, struct vantreld_quota *quota)
{
    // A plain byte copy, here and in the install, which relies on vantreld_quota and the flow's
    // own limits having the same layout.
    memcpy(quota, &sflow(flow)->limits, sizeof(*quota));
    return 0;
}

int vtrd_shaper_install_quota(struct vtrd_flow *flow, const struct vantreld_quota *quota)
{
    struct vtrd_shaper_flow *sf = sflow(flow);
    struct vtrd_quota q;
    memcpy(&q, quota, sizeof(q));
    for (unsigned d = 0; d < 2; d++) {
        // Copied by value, because the limit is overwritten before the old rate and burst are
        // compared.
        struct vtrd_limit old = sf->limits.limit[d];
        const struct vtrd_limit &n = q.limit[d];
        // The new limit first: what the drain sends leaves under it, so a
        // volume read back and installed again counts those frames too.
        sf->limits.limit[d] = n;
        // With no rate, new frames bypass the shaper, so those it still holds are sent out now. If
        // rate and burst are both unchanged the shaper is left alone and only the rest of the
        // limit is replaced.
        if (n.rate == 0)
            shaper_drain(&sf->shapers[d]);
        else if (n.rate != old.rate || n.burst != old.burst)
            shaper_set_rate(&sf->shapers[d], n.rate, n.burst);
    }
    return 0;
}

struct vtrd_node *vtrd_shaper_create(struct vtrd_ctl *ctl)
{
    // The node has no state beyond vtrd_node itself, so that is all that is allocated, and
    // vtrd_shaper_destroy frees it directly.
    auto node = static_cast<struct vtrd_node *>(calloc(1, sizeof(struct vtrd_node)));
    if (!node) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create shaper node: %s", strerror(err));
        errno = err;
        return nullptr;
    }
    node->mib.vtrNodeType = VTRD_NODE_SHAPER;
    node->mib.vtrNodePort[0].vtrPortFlags = VTRD_ENCAP_ETHER;
    node->mib.vtrNodePort[1].vtrPortFlags = VTRD_ENCAP_ETHER;
    node->_refcount = 1;
    node->ops.ctl_ops = &shaper_ctl_ops;
    node->ops.destroy = vtrd_shaper_destroy;
    node->ops.new_flow = vtrd_shaper_new_flow;
    node->ops.release_flow = vtrd_shaper_release_flow;
    node->ops.input = vtrd_shaper_input;
    node->ops.output_mtu = vtrd_shaper_output_mtu;
    vtrd_node_init(node, ctl);
    // Inserted last, so that a lookup in the table finds a node with its ports and operations in
    // place.
    vtrd_table_insert_node(ctl->table, node);
    return node;
}
