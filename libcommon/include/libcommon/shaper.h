// Token-bucket rate shaper in front of eight CoDel queues, one per packet
// priority, served highest priority first.  The shaper does no I/O and owns
// no timer wheel: its owner supplies the operations.
#pragma once

#include <cstdint>

#include "libcommon/codel.h"
#include "libcommon/packet.h"
#include "libcommon/timer.h"

struct shaper;

struct shaper_ops {
    // Arm the shaper's timer.
    void (*schedule)(struct shaper *shaper, struct timer *timer, uint32_t ms, timer_cb cb);
    // Disarm it.
    void (*cancel)(struct shaper *shaper, struct timer *timer);
    // Send a packet the shaper lets go; the shaper releases its own reference
    // afterwards, so the callee takes one if it keeps the packet.
    void (*output)(struct shaper *shaper, struct packet *packet);
};

constexpr unsigned SHAPER_QUEUES = 8;
constexpr uint32_t SHAPER_POLL_MS = 100;

struct shaper {
    struct shaper_ops ops;
    struct timer timer;                 // the poll timer; pending while packets wait
    uint32_t rate;                      // bits per second
    uint32_t refill_cap;                // microseconds in which an empty bucket fills
    uint32_t fraction;                  // part of a token earned, in millionths of a bit
    uint64_t last_refill;               // microseconds of the cached clock
    uint64_t depth;                     // bucket size in bits
    uint64_t tokens;                    // bits available
    uint32_t mtu;                       // bytes
    struct codel queues[SHAPER_QUEUES]; // by packet priority
    struct packet *_next;               // head of the line, waiting for tokens
    uint32_t index;                     // the owner's number for this shaper
};

// An idle shaper without rate; set one before use.
void shaper_init(struct shaper *shaper, const struct shaper_ops *ops, uint32_t mtu, uint32_t index);

// Sizes the queue limits and the bucket (full afterwards) for `rate` bit/s
// and a burst of `burst` bytes.  0, or -1 with EINVAL for a rate of 0 (use
// shaper_drain when the rate becomes 0).
int shaper_set_rate(struct shaper *shaper, uint32_t rate, uint32_t burst);

// 0: the caller sends the packet now (its tokens are taken).  -1: the caller
// must not send it: it was queued (the shaper took its own reference) or
// dropped; either way the caller releases its reference as usual.
int shaper_input(struct shaper *shaper, struct packet *packet);

// Sends what the tokens allow; 0 when every queue is empty, -1 when a packet
// waits for tokens.
int shaper_output(struct shaper *shaper);

// Sends the waiting packet and every queued one regardless of tokens (CoDel
// still drops), then cancels the timer.
void shaper_drain(struct shaper *shaper);

// Drops every queued packet and the waiting one, cancels the timer; before
// the owner frees the shaper.
void shaper_purge(struct shaper *shaper);
