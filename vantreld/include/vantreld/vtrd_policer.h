// The Policer node (node type 4): per flow and direction a token bucket in
// bits that drops what exceeds the rate, and a byte volume that sends one
// Quota-Reached when it runs out.  Frames entering port 0 leave port 1 and
// the other way round; both ports are Ethernet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libvantreld/vantreld_msg.h"
#include "libvantreld/vtrd_mib.h"
#include "vantreld/vtrd_node.h"

// The quota record crosses the control socket in the opaque message body.
static_assert(sizeof(struct vtrd_quota) == sizeof(struct vantreld_quota));
static_assert(offsetof(struct vtrd_quota, limit[0].rate) == 0);
static_assert(offsetof(struct vtrd_quota, limit[0].burst) == 4);
static_assert(offsetof(struct vtrd_quota, limit[0].volume) == 8);
static_assert(offsetof(struct vtrd_quota, limit[1].rate) == 12);
static_assert(offsetof(struct vtrd_quota, limit[1].burst) == 16);
static_assert(offsetof(struct vtrd_quota, limit[1].volume) == 20);

// Times are 64-bit microseconds of the monotonic clock, so that an idle gap
// of any length refills the bucket; sizes are 64-bit bits, since a burst of
// up to 2^32 - 1 bytes does not fit 32 bits once in bits.
struct vtrd_bucket {
    uint32_t rate;        // bit/s the bucket was sized for
    uint32_t max_frame;   // bytes: the smallest burst allowed
    uint64_t fill_time;   // microseconds to fill from empty; 0 until a rate is installed
    uint64_t last_refill; // microseconds
    uint64_t depth;       // bits
    uint64_t tokens;      // bits
    uint32_t fraction;    // a part token earned at the last refill, in millionths of a bit
};

struct vtrd_policer_flow {
    struct vtrd_flow flow;
    struct vtrd_quota limits;      // limit[p]: frames entering on port p
    struct vtrd_bucket buckets[2]; // by entry port
};

constexpr uint32_t VTRD_POLICER_MAX_FRAME = 1514;

// The new node indexed in the table with one reference, or null with errno
// after logging why.
struct vtrd_node *vtrd_policer_create(struct vtrd_ctl *ctl);

struct vtrd_flow *vtrd_policer_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                        const uint8_t *client, const struct vtrd_flow_id *id);
void vtrd_policer_release_flow(struct vtrd_flow *flow);
void vtrd_policer_destroy(struct vtrd_node *node);
// -1 for a frame over the rate, shorter than an Ethernet header or on a port
// other than 0 and 1; else the output step's result on the other port.  The
// caller keeps its reference either way.
int vtrd_policer_input(struct vtrd_flow *flow, unsigned port, struct packet *packet);
int vtrd_policer_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu);
int vtrd_policer_get_quota(struct vtrd_flow *flow, struct vantreld_quota *quota);
// Replaces the limits; a bucket is resized (and filled) only when its rate is
// not 0 and the rate or the burst changed.
int vtrd_policer_install_quota(struct vtrd_flow *flow, const struct vantreld_quota *quota);

// Bucket arithmetic, shared with tests: sizes the bucket for `rate` (not 0)
// bit/s and `burst` bytes and fills it.
void vtrd_bucket_size(struct vtrd_bucket *bucket, uint32_t rate, uint32_t burst);
// Takes `bits` tokens at `now` microseconds; false (nothing taken) when even
// a refill leaves too few.
bool vtrd_bucket_take(struct vtrd_bucket *bucket, uint64_t bits, uint64_t now);

// The cached monotonic clock in microseconds, refreshed first when unset.
uint64_t vtrd_time_now_us();

// Counts `length` bytes against a limit's volume: when they use it up it
// becomes 0 (no volume check from then on) and the flow's one Quota-Reached
// goes out.  Volume 0 means none: nothing is counted or sent.
void vtrd_limit_count(struct vtrd_flow *flow, struct vtrd_limit *limit, uint32_t length);
