#include "libcommon/shaper.h"

#include <cerrno>
#include <cstring>

#include "libcommon/clock.h"

namespace
{

// Per-priority queue limits: min(cap, bytes per second / divisor).
constexpr struct {
    uint32_t divisor;
    uint32_t cap;
} queue_limits[SHAPER_QUEUES] = {
    {1, 16777216}, {1, 16777216}, {1, 16777216}, {2, 4194304},
    {4, 4194304},  {8, 1048576},  {16, 65536},   {16, 65536},
};

uint64_t now_us()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint64_t)time_now.tv_sec * 1000000 + (uint64_t)time_now.tv_usec;
}

uint64_t cost(const struct packet *packet)
{
    return 8ull * packet->length;
}

void refill(struct shaper *shaper)
{
    // 64-bit microseconds: an idle gap of any length refills the bucket.
    uint64_t now = now_us();
    uint64_t elapsed = now > shaper->last_refill ? now - shaper->last_refill : 0;
    if (elapsed > shaper->refill_cap)
        elapsed = shaper->refill_cap;
    // The part of a token a short gap earns is kept: dropping it would let
    // packets arriving closer than one token's time apart starve the bucket.
    uint64_t earned = elapsed * shaper->rate + shaper->fraction;
    uint64_t added = earned / 1000000;
    shaper->last_refill = now;
    uint64_t room = shaper->depth - shaper->tokens;
    if (added < room) {
        shaper->tokens += added;
        shaper->fraction = (uint32_t)(earned % 1000000);
    } else {
        shaper->tokens = shaper->depth;
        shaper->fraction = 0;
    }
}

// Takes the packet's tokens; false when there are not enough.  The bucket is
// refilled every time: refilling only when short would credit, at the first
// shortage after an idle spell, the time the bucket spent full, and let a
// second burst of its whole depth through.
bool take_tokens(struct shaper *shaper, const struct packet *packet)
{
    uint64_t c = cost(packet);
    refill(shaper);
    if (shaper->tokens < c)
        return false;
    shaper->tokens -= c;
    return true;
}

void send(struct shaper *shaper, struct packet *packet)
{
    shaper->ops.output(shaper, packet);
    ASSERT(!((packet) && (packet)->_refcount == 0));
    packet_release(packet);
}

// The next packet of a queue that CoDel lets through, or null when it ran empty.
struct packet *dequeue(struct codel *q)
{
    uint32_t now = time_now_ms();
    struct packet *packet = codel_pop(q);
    if (!packet) {
        q->above_target = 0;
        if (q->dropping)
            codel_dequeue_drop(q, now, nullptr, false);
        return nullptr;
    }
    bool ok_to_drop = codel_candidate(q, packet, now);
    if (q->dropping || ok_to_drop)
        return codel_dequeue_drop(q, now, packet, ok_to_drop);
    return packet;
}

void arm(struct shaper *shaper);

void poll_cb(struct timer *timer)
{
    struct shaper *shaper = container_of(timer, struct shaper, timer);
    if (shaper_output(shaper) < 0)
        arm(shaper);
}

void arm(struct shaper *shaper)
{
    if (!timer_ispending(&shaper->timer))
        shaper->ops.schedule(shaper, &shaper->timer, SHAPER_POLL_MS, poll_cb);
}

void disarm(struct shaper *shaper)
{
    if (timer_ispending(&shaper->timer))
        shaper->ops.cancel(shaper, &shaper->timer);
}

} // namespace

void shaper_init(struct shaper *shaper, const struct shaper_ops *ops, uint32_t mtu, uint32_t index)
{
    memset(shaper, 0, sizeof(*shaper));
    shaper->ops = *ops;
    timer_init(&shaper->timer);
    for (auto &q : shaper->queues)
        codel_init(&q, mtu);
    shaper->mtu = mtu;
    shaper->index = index;
    shaper->_next = nullptr;
    shaper->last_refill = now_us();
}

int shaper_set_rate(struct shaper *shaper, uint32_t rate, uint32_t burst)
{
    if (rate == 0) {
        errno = EINVAL;
        return -1;
    }
    uint32_t bytes_per_sec = rate / 8;
    for (unsigned i = 0; i < SHAPER_QUEUES; i++) {
        uint32_t limit = bytes_per_sec / queue_limits[i].divisor;
        shaper->queues[i].limit = limit < queue_limits[i].cap ? limit : queue_limits[i].cap;
    }
    // At least 100 ms of traffic (rate / 80 bytes), the burst or one MTU, plus one clock tick.
    uint64_t bytes = rate / 80;
    if (burst > bytes)
        bytes = burst;
    if (shaper->mtu > bytes)
        bytes = shaper->mtu;
    shaper->depth = 8 * bytes + (uint64_t)rate * time_resolution() / 1000000;
    uint64_t cap = shaper->depth * 1000000 / rate + 1;
    shaper->refill_cap = cap < UINT32_MAX ? (uint32_t)cap : UINT32_MAX;
    shaper->rate = rate;
    shaper->tokens = shaper->depth;
    shaper->fraction = 0;
    shaper->last_refill = now_us();
    return 0;
}

int shaper_output(struct shaper *shaper)
{
    if (shaper->_next) {
        if (!take_tokens(shaper, shaper->_next))
            return -1;
        struct packet *packet = shaper->_next;
        shaper->_next = nullptr;
        send(shaper, packet);
    }
    for (unsigned prio = SHAPER_QUEUES; prio-- > 0;) {
        struct codel *q = &shaper->queues[prio];
        while (struct packet *packet = dequeue(q)) {
            if (!take_tokens(shaper, packet)) {
                shaper->_next = packet;
                return -1;
            }
            send(shaper, packet);
        }
    }
    return 0;
}

int shaper_input(struct shaper *shaper, struct packet *packet)
{
    // While packets wait, a newcomer queues behind them.
    if (!timer_ispending(&shaper->timer) && take_tokens(shaper, packet))
        return 0;

    struct codel *q = &shaper->queues[packet_priority(packet)];
    if (q->bytes > q->limit || q->count > q->limit / 64) {
        q->drops++;
    } else {
        packet_hold(packet);
        codel_enqueue(q, packet, time_now_ms());
    }
    // The timer stays armed exactly while packets are queued or waiting.
    if (shaper_output(shaper) < 0)
        arm(shaper);
    else
        disarm(shaper);
    return -1;
}

void shaper_drain(struct shaper *shaper)
{
    if (shaper->_next) {
        struct packet *packet = shaper->_next;
        shaper->_next = nullptr;
        send(shaper, packet);
    }
    for (unsigned prio = SHAPER_QUEUES; prio-- > 0;) {
        while (struct packet *packet = dequeue(&shaper->queues[prio]))
            send(shaper, packet);
    }
    disarm(shaper);
}

void shaper_purge(struct shaper *shaper)
{
    for (auto &q : shaper->queues)
        codel_purge(&q);
    if (shaper->_next) {
        ASSERT(!((shaper->_next) && (shaper->_next)->_refcount == 0));
        packet_release(shaper->_next);
        shaper->_next = nullptr;
    }
    disarm(shaper);
}
