// A one-shot worker thread: runs one call off the event loop and signals its
// end through an eventfd that the owner registers with its scheduler.  The
// argument is written before worker_start and the result read after
// worker_join; nothing else is shared.
#pragma once

#include <pthread.h>

typedef int (*worker_fn)(void *arg);
typedef void (*worker_discard_fn)(void *arg);

struct worker_task;

struct worker {
    pthread_t thread;
    int eventfd; // -1 while no thread is running
    worker_fn fn;
    void *arg;
    // What the thread shares with its owner; it outlives the worker when the
    // call is abandoned.
    struct worker_task *task;
};

// An idle worker.
void worker_init(struct worker *w);

// Starts fn(arg) on a new thread with every signal blocked.  0, or -1 with
// errno (the worker stays idle).
int worker_start(struct worker *w, worker_fn fn, void *arg);

// The thread body (its argument is the worker's task): fn(arg), then 1
// written to the eventfd.  Returns the function's result, or -1 when the
// write fails.
void *worker_main(void *task);

// Joins the thread (call it once the eventfd is readable: it blocks until the
// call returned), stores its result when `result` is not null, closes the
// eventfd and makes the worker idle.  The owner removes the eventfd from its
// scheduler first.  -1 with EBADF when idle; a join error is returned in
// errno, the worker made idle all the same.
int worker_join(struct worker *w, int *result);

// Abandons a running call: the call is never interrupted (a lookup holds
// sockets, memory and C-library locks), so this waits for it to return and
// discards its result; the argument is the owner's again afterwards (free
// what the call left in it).  -1 with EBADF when idle.
int worker_cancel(struct worker *w);

// Abandons a running call without waiting for it longer than `wait_ms`: a
// call that ends in time is joined; one that does not is left to finish on
// its own, detached, and `discard` (arg) is then called on that thread when
// the call returns.  Either way `discard` (arg) runs exactly once, so the
// argument must be the call's own storage, nothing the owner keeps.  The
// worker is idle afterwards.  0 when joined, 1 when detached, -1 with EBADF
// when idle.
int worker_abandon(struct worker *w, int wait_ms, worker_discard_fn discard);

// True while a thread is running or waiting to be joined.
static inline bool worker_busy(const struct worker *w)
{
    return w->eventfd >= 0;
}
