/*
 * Implements the CoDel queue discipline: packets are stamped on entry, and those that have waited
 * too long are dropped at a rising rate. The caller pops a packet, asks codel_candidate about it
 * and passes both to codel_dequeue_drop, which may release it and return a later one. The drop
 * count and its inverse square root outlive an episode, so the next one can resume near the old
 * rate.
 */
#include "libcommon/codel.h"

#include <cstring>

#include "libcommon/clock.h"

namespace
{

// The value 1.0 in fixed point with 24 fraction bits.
constexpr uint32_t ONE = 1u << 24;

// round(2^24 / sqrt(n)) for n = 1..8.
constexpr uint32_t inv_sqrt_table[8] = {16777216, 11863283, 9686330, 8388608,
                                        7502999,  6849270,  6341192, 5931642};

// The control law: drop_next advances by interval / sqrt(count), rounded.
uint32_t interval_scaled(uint32_t rec_inv_sqrt)
{
    // For a count of 4 the factor is 8388608, one half, so the step is half the interval.
    return (uint32_t)(((uint64_t)CODEL_INTERVAL_MS * rec_inv_sqrt + (ONE >> 1)) >> 24);
}

} // namespace

uint32_t codel_inv_sqrt(uint32_t n, uint32_t prev)
{
    uint32_t x = n;
    ASSERT(x > 0);
    // Small counts come from the table. Above 8, one Newton step refines prev, which should be the
    // value for a nearby count.
    if (n <= 8)
        return inv_sqrt_table[n - 1];
    // Newton: x' = (3x - n x^3) / 2, squares and cubes rounded at 24 bits.
    uint64_t x2 = ((uint64_t)prev * prev + (ONE >> 1)) >> 24;
    uint64_t x3 = (x2 * prev + (ONE >> 1)) >> 24;
    uint64_t diff = (3 * (uint64_t)prev - (uint64_t)n * x3) & ((1u << 25) - 1);
    return (uint32_t)(diff >> 1);
}

void codel_init(struct codel *q, uint32_t mtu)
{
    memset(q, 0, sizeof(*q));
    packet_queue_init(&q->queue);
    q->mtu = mtu;
    q->limit = CODEL_NO_LIMIT;
}

void codel_enqueue(struct codel *q, struct packet *packet, uint32_t now)
{
    // The arrival time travels in the packet's control bytes, which must stay untouched while it
    // is queued.
    memcpy(packet->control, &now, sizeof(now));
    packet_queue_append(&q->queue, packet);
    q->bytes += packet->length;
    q->count++;
}

struct packet *codel_pop(struct codel *q)
{
    struct packet *packet = packet_queue_pop(&q->queue);
    if (packet) {
        q->bytes -= packet->length;
        q->count--;
    }
    return packet;
}

uint32_t codel_sojourn(const struct packet *packet, uint32_t now)
{
    uint32_t enqueued;
    memcpy(&enqueued, packet->control, sizeof(enqueued));
    // Unsigned subtraction stays right when the clock wraps: 5 - 0xfffffffb is 10.
    return now - enqueued;
}

bool codel_candidate(struct codel *q, const struct packet *packet, uint32_t now)
{
    // The popped packet is no longer in bytes, so this tests the remaining backlog. At most one
    // MTU left, or a short wait, restarts the interval.
    if (codel_sojourn(packet, now) < CODEL_TARGET_MS || q->bytes <= q->mtu) {
        q->above_target = 0;
        return false;
    }
    if (!q->above_target) {
        q->above_target = 1;
        q->first_above_time = now;
        return false;
    }
    return time_ms_diff(now, q->first_above_time) >= (int32_t)CODEL_INTERVAL_MS;
}

struct packet *codel_dequeue_drop(struct codel *q, uint32_t now, struct packet *packet,
                                  bool ok_to_drop)
{
    if (q->dropping) {
        // One packet below target ends the episode, and the packet is delivered.
        q->dropping = ok_to_drop;
        if (!ok_to_drop)
            return packet;
        while (time_ms_diff(q->drop_next, now) <= 0) {
            ASSERT(!((packet) && (packet)->_refcount == 0));
            packet_release(packet);
            q->drop_count++;
            q->drops++;
            q->rec_inv_sqrt = codel_inv_sqrt(q->drop_count, q->rec_inv_sqrt);
            packet = codel_pop(q);
            if (!packet) {
                q->dropping = 0;
                q->above_target = 0;
                return nullptr;
            }
            if (!codel_candidate(q, packet, now)) {
                q->dropping = 0;
                return packet;
            }
            // Advances from the previous due time, not from now, so a late call catches up with
            // several drops.
            q->drop_next += interval_scaled(q->rec_inv_sqrt);
        }
        return packet;
    }

    // A new episode: drop this packet and start dropping.
    ASSERT(!((packet) && (packet)->_refcount == 0));
    // ok_to_drop is not read on this path: outside an episode, call this only for a packet that is
    // to be dropped.
    packet_release(packet);
    packet = codel_pop(q);
    if (packet)
        codel_candidate(q, packet, now);
    else
        q->above_target = 0;
    q->dropping = 1;
    q->drops++;
    uint32_t delta = now - q->drop_next;
    // Resume near the last episode's rate when it ended less than a second
    // ago.  A count of 0 (no episode yet, e.g. within the first second of
    // uptime, when drop_next is still 0) has nothing to decay from.
    if (q->drop_count != 0 && delta < 1000) {
        // delta / 1000 with 24 fraction bits. The count decays linearly towards 1 over a second:
        // at 500 ms, 9 gives a step of -4 and becomes 5.
        int64_t x = ((int64_t)delta * 4294968 + 128) >> 8;
        int64_t step = (x * (1 - (int64_t)q->drop_count) + (1 << 23)) >> 24;
        q->drop_count = (uint32_t)((int64_t)q->drop_count + step);
        q->rec_inv_sqrt = codel_inv_sqrt(q->drop_count, q->rec_inv_sqrt);
        q->drop_next = now + interval_scaled(q->rec_inv_sqrt);
    } else {
        q->drop_count = 1;
        q->rec_inv_sqrt = ONE;
        q->drop_next = now + CODEL_INTERVAL_MS;
    }
    return packet;
}

// Releases all queued packets and ends any episode, but keeps the drop count, its rate and the
// drop total.
void codel_purge(struct codel *q)
{
    while (struct packet *packet = codel_pop(q)) {
        ASSERT(!((packet) && (packet)->_refcount == 0));
        packet_release(packet);
    }
    q->count = 0;
    q->bytes = 0;
    q->dropping = 0;
    q->above_target = 0;
}
