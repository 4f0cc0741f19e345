// One priority queue of the shaper, managed by CoDel (controlled delay):
// packets that waited more than the 5 ms target while a backlog persisted
// for 100 ms are dropped at dequeue, at intervals of 100 ms / sqrt(drops).
#pragma once

#include <cstdint>

#include "libcommon/packet.h"

constexpr uint32_t CODEL_TARGET_MS = 5;
constexpr uint32_t CODEL_INTERVAL_MS = 100;
constexpr uint32_t CODEL_NO_LIMIT = 0xffffffff;

struct codel {
    struct packet_queue queue;
    uint32_t count;            // packets queued
    uint32_t bytes;            // bytes queued
    uint32_t mtu;              // backlog threshold in bytes
    uint32_t drops;            // by the queue limit and by CoDel
    uint32_t first_above_time; // ms; valid while above_target
    uint32_t drop_next;        // ms; when the next drop is due
    uint32_t drop_count;       // drops of the current (or last) episode
    uint32_t limit;            // bytes; CODEL_NO_LIMIT until a rate is set
    uint32_t rec_inv_sqrt;     // 1 / sqrt(drop_count), 24 fraction bits
    uint8_t dropping;
    uint8_t above_target;
};

// An empty queue without limit.
void codel_init(struct codel *q, uint32_t mtu);

// Appends a packet stamped with `now` (ms); the queue takes over one reference.
void codel_enqueue(struct codel *q, struct packet *packet, uint32_t now);
// The head packet, unlinked, with the queue's reference; null when empty.
struct packet *codel_pop(struct codel *q);
// Milliseconds the packet has been queued at `now`.
uint32_t codel_sojourn(const struct packet *packet, uint32_t now);

// Whether a packet just taken off the queue may be dropped: true once the
// queue has been above target (sojourn over 4 ms with more than an MTU still
// queued) for 100 ms.  Keeps the above-target state.
bool codel_candidate(struct codel *q, const struct packet *packet, uint32_t now);

// The dropping state: given the dequeued `packet` and whether it may be
// dropped, drops what the control law says and returns the packet to send,
// or null when the queue ran empty.  Released packets lose the queue's
// reference.
struct packet *codel_dequeue_drop(struct codel *q, uint32_t now, struct packet *packet,
                                  bool ok_to_drop);

// Drops every queued packet; the counts and the dropping state are reset.
void codel_purge(struct codel *q);

// 1 / sqrt(n) with 24 fraction bits: a table up to 8, above it one Newton
// step from `prev` (the value for the previous count).  n must not be 0.
uint32_t codel_inv_sqrt(uint32_t n, uint32_t prev);
