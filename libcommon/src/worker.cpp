#include "libcommon/worker.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace
{

void worker_reset(struct worker *w)
{
    if (w->eventfd >= 0)
        close(w->eventfd);
    w->eventfd = -1;
    w->fn = nullptr;
    w->arg = nullptr;
}

} // namespace

void worker_init(struct worker *w)
{
    w->thread = pthread_t();
    w->eventfd = -1;
    w->fn = nullptr;
    w->arg = nullptr;
}

void *worker_main(void *arg)
{
    auto *w = static_cast<struct worker *>(arg);
    int result = w->fn(w->arg);
    uint64_t one = 1;
    ssize_t n;
    do {
        n = write(w->eventfd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof(one))
        result = -1;
    return reinterpret_cast<void *>((intptr_t)result);
}

int worker_start(struct worker *w, worker_fn fn, void *arg)
{
    if (w->eventfd >= 0) {
        errno = EBUSY;
        return -1;
    }
    w->eventfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->eventfd < 0) {
        w->eventfd = -1;
        return -1;
    }
    w->fn = fn;
    w->arg = arg;

    // Signals belong to the event loop's pselect, never to the worker.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&w->thread, nullptr, worker_main, w);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        worker_reset(w);
        errno = rc;
        return -1;
    }
    return 0;
}

int worker_join(struct worker *w, int *result)
{
    if (w->eventfd < 0) {
        errno = EBADF;
        return -1;
    }
    void *ret = nullptr;
    int rc = pthread_join(w->thread, &ret);
    worker_reset(w);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    if (result)
        *result = (int)reinterpret_cast<intptr_t>(ret);
    return 0;
}

int worker_cancel(struct worker *w)
{
    return worker_join(w, nullptr);
}
