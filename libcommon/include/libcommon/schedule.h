// The event loop: read and write callbacks by descriptor and millisecond
// timers, waiting in pselect with every signal blocked except while it waits.
#pragma once

#include <sys/select.h>

#include <cstdint>

#include "libcommon/array.h"
#include "libcommon/timer.h"

typedef void (*schedule_fd_cb)(void *arg, int fd);

struct schedule_entry {
    schedule_fd_cb callback; // read
    void *arg;
    schedule_fd_cb write_callback;
    void *write_arg;
};

struct schedule {
    // Entries indexed by descriptor; count is one more than the highest
    // descriptor ever registered.
    struct array _fds;
    fd_set _readset;
    fd_set _writeset;
    uint32_t _callbacks; // registered read and write callbacks
    struct timetable *_timetable;
    volatile uint8_t _stop; // set from signal handlers
    fd_set *_ready;         // ready sets of the dispatch in progress, else null
    fd_set *_ready_write;
};

// A scheduler whose wheel starts at the cached clock; null on failure.
struct schedule *schedule_create();
// Frees the scheduler; callbacks and timers are dropped, descriptors stay open.
void schedule_destroy(struct schedule *sched);

// Registers or replaces the read callback of `fd`.  Returns 0, or -1 with
// errno EBADF (negative fd), EINVAL (null callback), EMFILE (fd at or above
// FD_SETSIZE, which pselect cannot watch) or ENOMEM.
int schedule_add_reader(struct schedule *sched, int fd, schedule_fd_cb cb, void *arg);
// Drops the read callback of `fd`; a readiness of `fd` already reported by
// the running round is dropped too.  Unregistered descriptors are ignored.
void schedule_remove_reader(struct schedule *sched, int fd);

// The same for writability: `cb` is called while `fd` can take more.  A
// writer is meant for a while (output that waits for room), not for ever.
int schedule_add_writer(struct schedule *sched, int fd, schedule_fd_cb cb, void *arg);
void schedule_remove_writer(struct schedule *sched, int fd);

// Arms an idle timer `delay` ms from now (see timetable_schedule).
static inline void schedule_add_timer(struct schedule *sched, struct timer *timer, uint32_t delay,
                                      timer_cb cb)
{
    timetable_schedule(sched->_timetable, timer, delay, cb);
}

// Disarms a pending timer; an idle one is left alone.
static inline void schedule_cancel_timer(struct schedule *sched, struct timer *timer)
{
    timetable_cancel(sched->_timetable, timer);
}

// Makes the running schedule_run return after the current round; safe in a
// signal handler.  A stop before the run has no effect.
static inline void schedule_stop(struct schedule *sched)
{
    sched->_stop = 1;
}

// Runs rounds until stopped, out of work or `timeout` ms have passed (0: no
// limit); returns 0 then.  Returns -1 with errno when pselect fails, EINTR
// (a handled signal) included.  The signal mask is restored either way.
int schedule_run(struct schedule *sched, uint32_t timeout);
