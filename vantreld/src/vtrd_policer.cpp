/*
 * Limits the rate and counts down the volume of each flow, separately for the two ports of entry.
 * Installing a quota sizes a token bucket, in bits, for each changed rate; input then charges a
 * frame to the bucket and the volume before passing it to the other port. A frame over the rate is
 * refused, while a used-up volume is only reported.
 */
#include "vantreld/vtrd_policer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "vantreld/vtrd_notify.h"
#include "vantreld/vtrd_table.h"

namespace
{

constexpr unsigned ETHER_HDR = 14;
constexpr uint64_t US_PER_SEC = 1000000;

// Overflow yields the maximum, so a huge product cannot wrap round to a small one.
uint64_t mul_sat(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t add_sat(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

struct vtrd_policer_flow *pflow(struct vtrd_flow *flow)
{
    return container_of(flow, struct vtrd_policer_flow, flow);
}

// Needs `tokens` no greater than `depth`. A clock that stepped back earns nothing, and the gap is
// capped at the time that fills an empty bucket.
void refill(struct vtrd_bucket *b, uint64_t now)
{
    uint64_t elapsed = now > b->last_refill ? now - b->last_refill : 0;
    if (elapsed > b->fill_time)
        elapsed = b->fill_time;
    // The part of a token a short gap earns is kept: dropping it would let
    // frames arriving closer than one token's time apart starve a slow
    // bucket for good.
    uint64_t earned = add_sat(mul_sat(elapsed, b->rate), b->fraction);
    // At 1000 bit/s a gap of 1500 us earns 1500000: one token, with 500000 kept as the fraction.
    uint64_t added = earned / US_PER_SEC;
    uint64_t room = b->depth - b->tokens;
    if (added < room) {
        b->tokens += added;
        b->fraction = uint32_t(earned % US_PER_SEC);
    } else {
        b->tokens = b->depth;
        b->fraction = 0;
    }
    b->last_refill = now;
}

const struct vtrd_node_ctl_ops policer_ctl_ops = [] {
    struct vtrd_node_ctl_ops ops = {};
    ops.get_quota = vtrd_policer_get_quota;
    ops.install_quota = vtrd_policer_install_quota;
    return ops;
}();

} // namespace

// Reads the cached clock and updates it only while it is still zero, so calls between two updates
// see the same time.
uint64_t vtrd_time_now_us()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return uint64_t(time_now.tv_sec) * US_PER_SEC + uint64_t(time_now.tv_usec);
}

// `rate` must not be 0, as it divides, and `max_frame` must already be set. With rate 8000000,
// burst 10000, a smaller `max_frame` and a resolution of 1000, the depth is 80000 + 8000 bits and
// the fill time 11001 us.
void vtrd_bucket_size(struct vtrd_bucket *b, uint32_t rate, uint32_t burst)
{
    uint64_t bytes = burst > b->max_frame ? burst : b->max_frame;
    // One clock tick's worth on top, so that a frame due within the tick fits.
    uint64_t depth = add_sat(bytes * 8, mul_sat(rate, time_resolution()) / US_PER_SEC);
    b->rate = rate;
    b->fill_time = add_sat(mul_sat(depth, US_PER_SEC) / rate, 1);
    b->depth = depth;
    b->tokens = depth;
    b->fraction = 0;
}

bool vtrd_bucket_take(struct vtrd_bucket *b, uint64_t bits, uint64_t now)
{
    // Refilling waits until tokens run short. A refused frame takes nothing, so what was refilled
    // stays for the next one.
    if (b->tokens < bits) {
        refill(b, now);
        if (b->tokens < bits)
            return false;
    } else if (b->tokens == b->depth) {
        // Tokens accrue from the moment the bucket stops being full: the
        // time it spent full must not be credited at the next shortage.
        b->last_refill = now;
        b->fraction = 0;
    }
    b->tokens -= bits;
    return true;
}

// A volume of 0 means no counting, so the notice is sent once. From 1000, frames of 600 and 400
// bytes leave 400, then 0 with the notice.
void vtrd_limit_count(struct vtrd_flow *flow, struct vtrd_limit *limit, uint32_t length)
{
    if (limit->volume == 0)
        return;
    if (length < limit->volume) {
        limit->volume -= length;
        return;
    }
    limit->volume = 0;
    vtrd_ctl_notify_quota_reached(flow->node->ctl, flow);
}

void vtrd_policer_destroy(struct vtrd_node *node)
{
    vtrd_node_purge(node);
    free(node);
}

struct vtrd_flow *vtrd_policer_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                        const uint8_t *client, const struct vtrd_flow_id *id)
{
    struct vtrd_flow *flow = vtrd_flow_alloc(sizeof(struct vtrd_policer_flow), node, bssid, client, id);
    if (!flow)
        return nullptr;
    struct vtrd_policer_flow *pf = pflow(flow);
    uint64_t now = vtrd_time_now_us();
    for (auto &b : pf->buckets) {
        b.last_refill = now;
        b.max_frame = VTRD_POLICER_MAX_FRAME;
    }
    return &pf->flow;
}

void vtrd_policer_release_flow(struct vtrd_flow *flow)
{
    vtrd_flow_purge(flow);
    free(pflow(flow));
}

int vtrd_policer_input(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    // The length test also keeps the subtraction below from wrapping.
    if (unlikely(port > 1 || packet->length < ETHER_HDR))
        return -1;
    struct vtrd_policer_flow *pf = pflow(flow);
    struct vtrd_limit *limit = &pf->limits.limit[port];
    uint32_t length = packet->length - ETHER_HDR;
    // A refused frame returns before the volume is charged. A 1514-byte frame costs 1500 bytes, or
    // 12000 bits.
    if (limit->rate != 0 &&
        !vtrd_bucket_take(&pf->buckets[port], uint64_t(length) * 8, vtrd_time_now_us()))
        return -1;
    vtrd_limit_count(flow, limit, length);
    return vtrd_flow_output(flow, port ^ 1, packet);
}

int vtrd_policer_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu)
{
    if (port > 1)
        return -1;
    return vtrd_flow_output_mtu(flow, port ^ 1, mtu);
}

// The volume returned is what remains, because counting lowers the stored limit itself.
int vtrd_policer_get_quota(struct vtrd_flow *flow, struct vantreld_quota *quota)
{
    memcpy(quota, &pflow(flow)->limits, sizeof(*quota));
    return 0;
}

int vtrd_policer_install_quota(struct vtrd_flow *flow, const struct vantreld_quota *quota)
{
    struct vtrd_policer_flow *pf = pflow(flow);
    struct vtrd_quota q;
    memcpy(&q, quota, sizeof(q));
    for (unsigned d = 0; d < 2; d++) {
        const struct vtrd_limit &n = q.limit[d];
        const struct vtrd_limit &o = pf->limits.limit[d];
        // A rate of 0 switches the check off and leaves the bucket alone.
        if (n.rate != 0 && (n.rate != o.rate || n.burst != o.burst))
            vtrd_bucket_size(&pf->buckets[d], n.rate, n.burst);
        // Must follow the comparison, since `o` refers to this entry. The volume restarts even
        // when rate and burst are unchanged and the bucket keeps its tokens.
        pf->limits.limit[d] = n;
    }
    return 0;
}

struct vtrd_node *vtrd_policer_create(struct vtrd_ctl *ctl)
{
    auto node = static_cast<struct vtrd_node *>(calloc(1, sizeof(struct vtrd_node)));
    if (!node) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create policer node: %s", strerror(err));
        errno = err;
        return nullptr;
    }
    node->mib.vtrNodeType = VTRD_NODE_POLICER;
    node->mib.vtrNodePort[0].vtrPortFlags = VTRD_ENCAP_ETHER;
    node->mib.vtrNodePort[1].vtrPortFlags = VTRD_ENCAP_ETHER;
    node->_refcount = 1;
    node->ops.ctl_ops = &policer_ctl_ops;
    node->ops.destroy = vtrd_policer_destroy;
    node->ops.new_flow = vtrd_policer_new_flow;
    node->ops.release_flow = vtrd_policer_release_flow;
    node->ops.input = vtrd_policer_input;
    node->ops.output_mtu = vtrd_policer_output_mtu;
    vtrd_node_init(node, ctl);
    vtrd_table_insert_node(ctl->table, node);
    return node;
}
