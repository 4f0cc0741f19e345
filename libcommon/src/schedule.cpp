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

int schedule_add_reader(struct schedule *sched, int fd, schedule_fd_cb cb, void *arg)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!cb) {
        errno = EINVAL;
        return -1;
    }
    if (fd >= FD_SETSIZE) {
        LOG(LOG_MOD_COMMON, LOG_DEBUG1, "File descriptor %d too large for select()", fd);
        errno = EMFILE;
        return -1;
    }
    if (array_reserve(&sched->_fds, (size_t)fd + 1) < 0)
        return -1;
    auto *e = array_at<struct schedule_entry>(&sched->_fds, (size_t)fd);
    if (!e->callback)
        sched->_callbacks++;
    e->callback = cb;
    e->arg = arg;
    FD_SET(fd, &sched->_readset);
    return 0;
}

void schedule_remove_reader(struct schedule *sched, int fd)
{
    if (fd < 0 || fd >= FD_SETSIZE || (size_t)fd >= sched->_fds.count)
        return;
    auto *e = array_at<struct schedule_entry>(&sched->_fds, (size_t)fd);
    if (!e->callback)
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

int schedule_run(struct schedule *sched, uint32_t timeout)
{
    struct timetable *tt = sched->_timetable;
    sigset_t all, saved;
    sigfillset(&all);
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
            uint32_t elapsed = time_now_ms() - start;
            if (elapsed >= timeout)
                break;
            wait = std::min(wait, timeout - elapsed);
        }
        struct timespec ts = {(time_t)(wait / 1000), (long)(wait % 1000) * 1000000L};
        fd_set ready = sched->_readset;
        int nfds = (int)sched->_fds.count;
        int n = pselect(nfds, &ready, nullptr, nullptr, &ts, &saved);
        if (n < 0) {
            int err = errno;
            sigprocmask(SIG_SETMASK, &saved, nullptr);
            errno = err;
            return -1;
        }

        time_update();
        timetable_set_now(tt, time_now_ms());
        timetable_manage(tt);

        sched->_ready = &ready;
        for (int fd = 0; fd < nfds && n > 0; fd++) {
            if (!FD_ISSET(fd, &ready))
                continue;
            n--;
            // Callbacks may grow the table: index it afresh each time.
            struct schedule_entry e = *array_at<struct schedule_entry>(&sched->_fds, (size_t)fd);
            if (e.callback)
                e.callback(e.arg, fd);
        }
        sched->_ready = nullptr;
    }

    timetable_set_now(tt, time_now_ms());
    timetable_manage(tt);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return 0;
}
