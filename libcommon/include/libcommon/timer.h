// Millisecond timer wheel: five levels, 512 slots, O(1) arm and cancel.
// Timers are embedded in their owners; nothing is allocated per timer.
#pragma once

#include <cstdint>

#include "libcommon/list.h"

struct timer;
typedef void (*timer_cb)(struct timer *timer);

enum timer_flag : uint16_t {
    TIMER_PENDING = 1,
};

struct timer {
    struct list _link; // neighbours within a wheel slot or a work list
    timer_cb _callback;
    uint32_t _expires; // millisecond time of expiry (wrapping)
    uint16_t _slot;    // wheel slot, or TIMETABLE_NO_SLOT while on a work list
    uint16_t _flags;
};

// An idle timer; a zeroed record is idle as well.
static inline void timer_init(struct timer *timer)
{
    *timer = {};
}

static inline bool timer_ispending(const struct timer *timer)
{
    return (timer->_flags & TIMER_PENDING) != 0;
}

constexpr unsigned TIMETABLE_SLOTS = 512;
constexpr unsigned TIMETABLE_LEVELS = 5;
constexpr uint16_t TIMETABLE_NO_SLOT = 0xffff;
// The longest delay honoured; longer ones are cut to it, since expiry times
// are compared as signed 32-bit differences.
constexpr uint32_t TIMETABLE_MAX_DELAY = 0x80000000u;

struct timetable {
    struct timer *_slots[TIMETABLE_SLOTS];  // first timer of each circular slot list
    uint32_t _bitmap[TIMETABLE_SLOTS / 32]; // bit i set while slot i holds timers
    uint16_t _cursor[TIMETABLE_LEVELS];
    uint32_t _count;
    uint32_t _now;  // current time, set by the scheduler
    uint32_t _base; // slot positions count from here
    uint32_t _last; // time of the previous timetable_manage
};

// A new empty wheel at millisecond time `ms`; null (errno ENOMEM) on failure.
struct timetable *timetable_create(uint32_t ms);
// Frees the wheel; pending timers are dropped, not called.
void timetable_destroy(struct timetable *tt);

// Arms an idle timer to fire `delay` ms from the wheel's current time.  A
// delay of 0 fires at the next timetable_manage.  Arming a pending timer is an
// assertion failure.
void timetable_schedule(struct timetable *tt, struct timer *timer, uint32_t delay, timer_cb cb);
// Disarms a pending timer, even one due in the running manage step; an idle
// timer is left alone.
void timetable_cancel(struct timetable *tt, struct timer *timer);

static inline void timetable_set_now(struct timetable *tt, uint32_t ms)
{
    tt->_now = ms;
}

// Advances the wheel to its current time and calls every expired timer's
// callback (the timer is idle again when it runs).  Returns the number called.
unsigned timetable_manage(struct timetable *tt);

// Milliseconds from the last manage step until the wheel must be managed
// again (a timer fires or timers move down a level): 0 when a timer is due,
// UINT32_MAX when none is pending.  Never later than the earliest expiry.
uint32_t timetable_next(const struct timetable *tt);

static inline uint32_t timetable_count(const struct timetable *tt)
{
    return tt->_count;
}
