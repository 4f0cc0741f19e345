// A one-shot worker thread: runs one call off the event loop and signals its
// end through an eventfd that the owner registers with its scheduler.  The
// argument is written before worker_start and the result read after
// worker_join; nothing else is shared.
#pragma once

#include <pthread.h>

typedef int (*worker_fn)(void *arg);

struct worker {
    pthread_t thread;
    int eventfd; // -1 while no thread is running
    worker_fn fn;
    void *arg;
};

// An idle worker.
void worker_init(struct worker *w);

// Starts fn(arg) on a new thread with every signal blocked.  0, or -1 with
// errno (the worker stays idle).
int worker_start(struct worker *w, worker_fn fn, void *arg);

// The thread body: fn(arg), then 1 written to the eventfd.  Returns the
// function's result, or -1 when the write fails.
void *worker_main(void *w);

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

// True while a thread is running or waiting to be joined.
static inline bool worker_busy(const struct worker *w)
{
    return w->eventfd >= 0;
}
