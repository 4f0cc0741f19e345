#include "libcommon/worker.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

// Shared by the thread and its owner.  Whoever of the two is second to mark
// it (the thread when its call returned, the owner when it abandons the
// call) disposes of it.
struct worker_task {
    worker_fn fn;
    void *arg;
    int eventfd;
    worker_discard_fn discard; // set by the owner before it abandons
    std::atomic<int> state;
};

namespace
{

enum { TASK_RUNNING, TASK_DONE, TASK_ABANDONED };

void worker_reset(struct worker *w)
{
    if (w->eventfd >= 0)
        close(w->eventfd);
    delete w->task;
    w->task = nullptr;
    w->eventfd = -1;
    w->fn = nullptr;
    w->arg = nullptr;
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

void worker_init(struct worker *w)
{
    w->thread = pthread_t();
    w->eventfd = -1;
    w->fn = nullptr;
    w->arg = nullptr;
    w->task = nullptr;
}

void *worker_main(void *arg)
{
    auto *task = static_cast<struct worker_task *>(arg);
    int result = task->fn(task->arg);
    // Done before it is signalled: an owner that saw the signal and then
    // abandons the call finds it done and joins instead of detaching.
    if (task->state.exchange(TASK_DONE) == TASK_ABANDONED) {
        // Nobody waits for this call any more: its result goes with it.
        if (task->discard)
            task->discard(task->arg);
        close(task->eventfd);
        delete task;
        return reinterpret_cast<void *>((intptr_t)result);
    }
    uint64_t one = 1;
    ssize_t n;
    do {
        n = write(task->eventfd, &one, sizeof(one));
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
    w->task = new (std::nothrow) worker_task{fn, arg, -1, nullptr, {TASK_RUNNING}};
    if (!w->task) {
        errno = ENOMEM;
        return -1;
    }
    w->eventfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->eventfd < 0) {
        int err = errno;
        w->eventfd = -1;
        worker_reset(w);
        errno = err;
        return -1;
    }
    w->task->eventfd = w->eventfd;
    w->fn = fn;
    w->arg = arg;

    // Signals belong to the event loop's pselect, never to the worker.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&w->thread, nullptr, worker_main, w->task);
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

int worker_abandon(struct worker *w, int wait_ms, worker_discard_fn discard)
{
    if (w->eventfd < 0) {
        errno = EBADF;
        return -1;
    }
    struct pollfd pfd = {w->eventfd, POLLIN, 0};
    int64_t end = now_ms() + (wait_ms > 0 ? wait_ms : 0);
    for (;;) {
        int64_t left = end - now_ms();
        int n = poll(&pfd, 1, left > 0 ? int(left) : 0);
        if (n > 0 || left <= 0 || (n < 0 && errno != EINTR))
            break;
    }
    void *arg = w->arg;
    w->task->discard = discard;
    if (w->task->state.exchange(TASK_ABANDONED) == TASK_DONE) {
        // The call has returned: the thread only has to end.
        worker_join(w, nullptr);
        if (discard)
            discard(arg);
        return 0;
    }
    // The thread owns the task, its eventfd and the argument from now on.
    pthread_detach(w->thread);
    w->task = nullptr;
    w->eventfd = -1;
    w->fn = nullptr;
    w->arg = nullptr;
    return 1;
}
