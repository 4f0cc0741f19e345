/*
 * Waits with pselect() for descriptors and timers and calls back their owners. Callbacks sit in a
 * table indexed by descriptor number, next to two fd_sets that mirror which of them are set, and
 * _callbacks counts readers and writers together so that the loop can end when neither they nor
 * timers remain. Each round takes its wait from the timetable, blocks, fires the timers that are
 * due and then serves the ready descriptors. Callbacks may add or remove descriptors while these
 * are being served.
 */
#include "libcommon/schedule.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/clock.h"
#include "libcommon/log.h"

struct schedule *schedule_create()
{
    auto *sched = static_cast<struct schedule *>(calloc(1, sizeof(struct schedule)));
    if (!sched) {
        LOG(LOG_MOD_COMMON, LOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return nullptr;
    }
    array_init(&sched->_fds, sizeof(struct schedule_entry));
    FD_ZERO(&sched->_readset);
    FD_ZERO(&sched->_writeset);
    sched->_timetable = timetable_create(time_now_ms());
    if (!sched->_timetable) {
        schedule_destroy(sched);
        errno = ENOMEM;
        return nullptr;
    }
    LOG(LOG_MOD_COMMON, LOG_DEBUG1, "Scheduler uses %s and millisecond timer resolution",
        "pselect()");
    return sched;
}

void schedule_destroy(struct schedule *sched)
{
    if (!sched)
        return;
    array_purge(&sched->_fds);
    timetable_destroy(sched->_timetable);
    free(sched);
}

// The entry of `fd` for a new callback, or null with errno.
static struct schedule_entry *schedule_entry_for(struct schedule *sched, int fd, schedule_fd_cb cb)
{
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    if (!cb) {
        errno = EINVAL;
        return nullptr;
    }
    // An fd_set holds FD_SETSIZE bits, and FD_SET() on a larger number would write outside it.
    if (fd >= FD_SETSIZE) {
        LOG(LOG_MOD_COMMON, LOG_DEBUG1, "File descriptor %d too large for select()", fd);
        errno = EMFILE;
        return nullptr;
    }
    // The table is indexed by descriptor, so fd 7 needs eight entries. The pointer returned below
    // holds only until the table grows again.
    if (array_reserve(&sched->_fds, (size_t)fd + 1) < 0)
        return nullptr;
    return array_at<struct schedule_entry>(&sched->_fds, (size_t)fd);
}

int schedule_add_reader(struct schedule *sched, int fd, schedule_fd_cb cb, void *arg)
{
    struct schedule_entry *e = schedule_entry_for(sched, fd, cb);
    if (!e)
        return -1;
    // Count the callback only when the slot was empty: registering the same fd again replaces it,
    // and a double count would keep schedule_run from ending.
    if (!e->callback)
        sched->_callbacks++;
    e->callback = cb;
    e->arg = arg;
    FD_SET(fd, &sched->_readset);
    return 0;
}

int schedule_add_writer(struct schedule *sched, int fd, schedule_fd_cb cb, void *arg)
{
    struct schedule_entry *e = schedule_entry_for(sched, fd, cb);
    if (!e)
        return -1;
    if (!e->write_callback)
        sched->_callbacks++;
    e->write_callback = cb;
    e->write_arg = arg;
    FD_SET(fd, &sched->_writeset);
    return 0;
}

// The entry of a registered descriptor, or null.
static struct schedule_entry *schedule_entry_of(struct schedule *sched, int fd)
{
    if (fd < 0 || fd >= FD_SETSIZE || (size_t)fd >= sched->_fds.count)
        return nullptr;
    return array_at<struct schedule_entry>(&sched->_fds, (size_t)fd);
}

void schedule_remove_reader(struct schedule *sched, int fd)
{
    struct schedule_entry *e = schedule_entry_of(sched, fd);
    // A second removal does nothing, so the count drops once for a callback that was set.
    if (!e || !e->callback)
        return;
    e->callback = nullptr;
    e->arg = nullptr;
    FD_CLR(fd, &sched->_readset);
    // The descriptor may be closed and its number reused before the round
    // reaches it: never hand the new owner a stale readiness.
    if (sched->_ready)
        FD_CLR(fd, sched->_ready);
    sched->_callbacks--;
}

void schedule_remove_writer(struct schedule *sched, int fd)
{
    struct schedule_entry *e = schedule_entry_of(sched, fd);
    if (!e || !e->write_callback)
        return;
    e->write_callback = nullptr;
    e->write_arg = nullptr;
    FD_CLR(fd, &sched->_writeset);
    if (sched->_ready_write)
        FD_CLR(fd, sched->_ready_write);
    sched->_callbacks--;
}

int schedule_run(struct schedule *sched, uint32_t timeout)
{
    struct timetable *tt = sched->_timetable;
    sigset_t all, saved;
    sigfillset(&all);
    // Signals stay blocked outside pselect(), which restores the saved mask just while it waits. A
    // signal that arrives between the loop test and the wait thus interrupts the wait instead of
    // going unnoticed.
    sigprocmask(SIG_SETMASK, &all, &saved);
    sched->_stop = 0;

    // The cached clock may be stale after a long start-up: measure the time
    // limit and the first wait from the present, firing what is already due.
    time_update();
    uint32_t start = time_now_ms();
    timetable_set_now(tt, start);
    timetable_manage(tt);

    while (!sched->_stop) {
        if (sched->_callbacks == 0 && timetable_count(tt) == 0)
            break;
        uint32_t wait = timetable_next(tt);
        if (timeout) {
            // Unsigned subtraction stays right when the millisecond clock wraps: from 0xfffffff0
            // to 0x10 is 32 ms.
            uint32_t elapsed = time_now_ms() - start;
            if (elapsed >= timeout)
                break;
            wait = std::min(wait, timeout - elapsed);
        }
        // A wait of 1500 ms becomes 1 s and 500000000 ns.
        struct timespec ts = {(time_t)(wait / 1000), (long)(wait % 1000) * 1000000L};
        // pselect() overwrites the sets it is given, so it gets copies and the registrations stay
        // intact.
        fd_set ready = sched->_readset, ready_write = sched->_writeset;
        int nfds = (int)sched->_fds.count;
        int n = pselect(nfds, &ready, &ready_write, nullptr, &ts, &saved);
        if (n < 0) {
            // A wait interrupted by a signal handler ends the run too, with EINTR. errno is saved
            // because sigprocmask() may change it.
            int err = errno;
            sigprocmask(SIG_SETMASK, &saved, nullptr);
            errno = err;
            return -1;
        }

        time_update();
        timetable_set_now(tt, time_now_ms());
        timetable_manage(tt);

        sched->_ready = &ready;
        sched->_ready_write = &ready_write;
        for (int fd = 0; fd < nfds && n > 0; fd++) {
            if (FD_ISSET(fd, &ready)) {
                // n counts bits in both sets, so a descriptor ready for reading and writing uses
                // up two; at 0 the scan stops early.
                n--;
                // Callbacks may grow the table: index it afresh each time.
                auto *e = array_at<struct schedule_entry>(&sched->_fds, (size_t)fd);
                if (e->callback)
                    e->callback(e->arg, fd);
            }
            // A read callback may have dropped the writer (and so cleared
            // its readiness).
            if (FD_ISSET(fd, &ready_write)) {
                n--;
                auto *e = array_at<struct schedule_entry>(&sched->_fds, (size_t)fd);
                if (e->write_callback)
                    e->write_callback(e->write_arg, fd);
            }
        }
        // Both point at locals of this round, so they are cleared before those go out of scope.
        sched->_ready = nullptr;
        sched->_ready_write = nullptr;
    }

    timetable_set_now(tt, time_now_ms());
    timetable_manage(tt);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return 0;
}
