#include "libcommon/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "testsupport/daemon.h"
#include "testsupport/testsupport.h"

namespace
{

struct job {
    std::atomic<bool> release{false};
    int value = 0;
    sigset_t mask;
};

int run_job(void *arg)
{
    auto *j = static_cast<job *>(arg);
    pthread_sigmask(SIG_SETMASK, nullptr, &j->mask);
    while (!j->release)
        usleep(1000);
    return j->value;
}

bool readable(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

TEST(WorkerTest, CompletionThroughEventfdThenJoin)
{
    struct worker w;
    worker_init(&w);
    EXPECT_FALSE(worker_busy(&w));
    job j;
    j.value = 42;
    ASSERT_EQ(worker_start(&w, run_job, &j), 0);
    ASSERT_TRUE(worker_busy(&w));
    int fd = w.eventfd;
    EXPECT_FALSE(readable(fd, 0));
    // A second job on a busy worker is refused.
    EXPECT_EQ(worker_start(&w, run_job, &j), -1);
    EXPECT_EQ(errno, EBUSY);
    j.release = true;
    ASSERT_TRUE(readable(fd, 10000));
    int result = 0;
    ASSERT_EQ(worker_join(&w, &result), 0);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(w.eventfd, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // closed
    // Every signal is left to the event loop.
    EXPECT_EQ(sigismember(&j.mask, SIGTERM), 1);
    EXPECT_EQ(sigismember(&j.mask, SIGINT), 1);

    // The worker can be used again.
    j.value = -7;
    ASSERT_EQ(worker_start(&w, run_job, &j), 0);
    ASSERT_TRUE(readable(w.eventfd, 10000));
    ASSERT_EQ(worker_join(&w, &result), 0);
    EXPECT_EQ(result, -7);
}

TEST(WorkerTest, IdleWorkerGivesEbadf)
{
    struct worker w;
    worker_init(&w);
    errno = 0;
    EXPECT_EQ(worker_join(&w, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(worker_cancel(&w), -1);
    EXPECT_EQ(errno, EBADF);
}

// A cancelled call is not interrupted: it runs to its end, then the worker is idle.
TEST(WorkerTest, CancelLetsTheCallFinish)
{
    struct worker w;
    worker_init(&w);
    static std::atomic<int> finished;
    finished = 0;
    auto slow = [](void *) -> int {
        usleep(50000);
        finished = 1;
        return 5;
    };
    ASSERT_EQ(worker_start(&w, slow, nullptr), 0);
    ASSERT_EQ(worker_cancel(&w), 0);
    EXPECT_EQ(finished.load(), 1);
    EXPECT_FALSE(worker_busy(&w));
}

// Abandoning never waits past its bound for a call that does not return;
// the call's storage is discarded exactly once, by whichever side is last.
TEST(WorkerTest, AbandonIsBoundedAndDiscardsOnce)
{
    struct abandoned {
        job j;
        std::atomic<int> *discards;
    };
    static std::atomic<int> discards;
    auto discard = [](void *arg) {
        auto *a = static_cast<abandoned *>(arg);
        (*a->discards)++;
        delete a;
    };
    auto run = [](void *arg) -> int { return run_job(&static_cast<abandoned *>(arg)->j); };

    struct Case {
        const char *what;
        bool ends_in_time;
        int expect;
    };
    for (const Case &c : {Case{"returns in time", true, 0}, Case{"still blocked", false, 1}}) {
        SCOPED_TRACE(c.what);
        discards = 0;
        struct worker w;
        worker_init(&w);
        auto *a = new abandoned{};
        a->discards = &discards;
        a->j.release = c.ends_in_time;
        std::atomic<bool> *release = &a->j.release;
        ASSERT_EQ(worker_start(&w, run, a), 0);
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        EXPECT_EQ(worker_abandon(&w, 300, discard), c.expect);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        EXPECT_LT((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000, 5000);
        EXPECT_FALSE(worker_busy(&w));
        if (!c.ends_in_time) {
            EXPECT_EQ(discards.load(), 0);
            *release = true; // the detached thread discards on its way out
        }
        EXPECT_TRUE(testsupport::wait_for([] { return discards.load() == 1; }, 10000));
    }
}

} // namespace
