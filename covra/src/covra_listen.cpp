// Listen mode: one pselect loop over the notification socket and the
// daemon's exit watch, with a one-second timeout for the liveness check.
#include "covra/covra_listen.h"

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "covra/covra_json_print.h"
#include "libcommon/clock.h"
#include "libcommon/system.h"

namespace
{

// Set by SIGINT and SIGTERM.  The handler also interrupts the wait; the flag
// keeps a signal that arrives while a check waits for its reply (the IPC
// client retries its own interrupted wait) from being lost.
volatile sig_atomic_t stop_requested;

void on_stop(int)
{
    stop_requested = 1;
}

int64_t now_seconds()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return time_now.tv_sec;
}

// A reader that went away (`covra listen ... | head -1`) shows on the pipe
// as POLLERR at once, before anything more is written to it.
bool stdout_gone()
{
    if (ferror(stdout))
        return true;
    struct pollfd p = {STDOUT_FILENO, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

struct saved_signals {
    struct sigaction intr, term;
    sigset_t mask;
};

void signals_take(struct saved_signals *s)
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the wait must be interrupted
    stop_requested = 0;
    sigaction(SIGINT, &sa, &s->intr);
    sigaction(SIGTERM, &sa, &s->term);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &s->mask);
}

void signals_restore(const struct saved_signals *s)
{
    // A write to a closed output left SIGPIPE pending; the listen has
    // reported it as EPIPE, and it must not kill the tool on unblocking.
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        struct timespec none = {0, 0};
        sigtimedwait(&pipe_only, nullptr, &none);
    }
    sigprocmask(SIG_SETMASK, &s->mask, nullptr);
    sigaction(SIGINT, &s->intr, nullptr);
    sigaction(SIGTERM, &s->term, nullptr);
}

// The loop; returns 0 or -1 with errno.
int listen_loop(struct covrac *c, pid_t pid, int watchdog, const sigset_t *wait_mask)
{
    int fd = covrac_fd(c);
    int watch = pid > 0 ? proc_watch_exit(pid) : -1;
    int64_t alive = 0;
    int result = 0, err = 0;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        if (watch >= 0)
            FD_SET(watch, &rd);
        struct timespec timeout = {1, 0};
        int n = pselect((watch > fd ? watch : fd) + 1, &rd, nullptr, nullptr, &timeout, wait_mask);
        if (n < 0 || stop_requested) {
            if (n < 0 && errno != EINTR && !stop_requested) {
                result = -1;
                err = errno;
            }
            break;
        }
        time_update();

        bool notified = false;
        if (n > 0 && FD_ISSET(fd, &rd)) {
            if (covrac_process(c) >= 0) {
                // A pipe or file is block-buffered: the reader must see each
                // event as it comes, in every output mode.
                fflush(stdout);
                notified = true;
            } else if (errno == EINTR) {
                break;
            } else if (errno == EAGAIN) {
                // Readable with nothing to read: the socket is at its end and
                // would wake every pass.  Nobody is left to notify us.
                result = -1;
                err = ESRCH;
                break;
            }
            // Anything else was one bad datagram, consumed: go on.
        }
        if (stop_requested)
            break;
        if (stdout_gone()) {
            result = -1;
            err = EPIPE;
            break;
        }

        // The daemon's exit.
        bool gone = watch >= 0 ? FD_ISSET(watch, &rd) != 0
                               : pid > 0 && kill(pid, 0) < 0 && errno == ESRCH;
        if (gone) {
            result = -1;
            err = ESRCH;
            break;
        }

        // Liveness: a quiet second is answered by a consistency check.
        if (notified || alive == 0) {
            alive = now_seconds();
            continue;
        }
        if (covrac_check(c) == 0) {
            time_update();
            alive = now_seconds();
            continue;
        }
        if (stop_requested)
            break;
        time_update();
        if (watchdog > 0 && now_seconds() - alive > watchdog) {
            result = -1;
            err = ETIMEDOUT;
            break;
        }
    }
    if (watch >= 0)
        close(watch);
    errno = err;
    return result;
}

} // namespace

int covra_listen__(const char *path, uint32_t mask, const struct covrac_ops *ops, pid_t pid,
                   int watchdog, void (*opened)(struct covrac *client))
{
    struct covrac *c = covrac_open(path, ops, nullptr, 0);
    if (c == nullptr)
        return -1;
    for (uint32_t category = 0; category < COVRAC_CATEGORIES; category++) {
        if ((mask >> category & 1) && covrac_subscribe(c, category) < 0) {
            int err = errno;
            covrac_close(c);
            errno = err;
            return -1;
        }
    }
    if (opened)
        opened(c);
    struct saved_signals saved;
    signals_take(&saved);
    int rc = listen_loop(c, pid, watchdog, &saved.mask);
    int err = errno;
    covrac_close(c);
    signals_restore(&saved);
    errno = err;
    return rc;
}

int covra_listen(const char *path, const struct covra_cmd *cmd, int output,
                 pid_t pid, int watchdog)
{
    const struct covrac_ops *ops = nullptr;
    switch (output) {
    case COVRA_OUTPUT_TEXT:
        ops = &covra_text_events;
        break;
    case COVRA_OUTPUT_ABBREV:
        ops = &covra_abbrev_events;
        break;
    case COVRA_OUTPUT_JSON:
        ops = &covra_json_events;
        break;
    }
    if (ops == nullptr || cmd->kind != COVRA_CMD_LISTEN) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return covra_listen__(path, cmd->u.mask, ops, pid, watchdog, nullptr);
}
