/*
 * Runs the scheduler's loop against real pipes, eventfds, socketpairs, signals and the monotonic
 * clock, and checks what was dispatched and in which order. Each test registers readers, writers
 * or timers, calls schedule_run and compares the shared event log, to which the callbacks append,
 * with the expected sequence. A limit of 0 lets the loop run until it is stopped, interrupted or
 * out of work, so such tests must arrange their own ending. The callbacks are plain function
 * pointers, so state that does not come through their argument travels in globals or
 * function-local statics.
 */
#include "libcommon/schedule.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "libcommon/clock.h"

namespace
{

// Shared by every test here and cleared in SetUp, so entries from one test cannot leak into the
// next.
std::vector<std::string> events;

uint64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Takes away the readiness, so that the descriptor is not reported again in the next round. The
// buffer also suits an eventfd, whose read needs at least 8 bytes and resets the counter. A failed
// assertion returns only from this function, and the calling callback goes on.
void drain(int fd)
{
    char buf[64];
    ASSERT_GT(read(fd, buf, sizeof(buf)), 0);
}

class ScheduleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        events.clear();
        sched = schedule_create();
        ASSERT_NE(sched, nullptr);
    }
    void TearDown() override
    {
        // The scheduler goes first, while the descriptors registered with it are still open.
        schedule_destroy(sched);
        for (int fd : fds)
            close(fd);
    }
    // Hands the descriptor to TearDown for closing and returns it, so a call that creates one can
    // be wrapped directly.
    int keep(int fd)
    {
        fds.push_back(fd);
        return fd;
    }
    void make_pipe(int p[2])
    {
        ASSERT_EQ(pipe(p), 0);
        keep(p[0]);
        keep(p[1]);
    }

    struct schedule *sched = nullptr;
    std::vector<int> fds;
};

TEST_F(ScheduleTest, EmptySchedulerReturnsAtOnce)
{
    EXPECT_EQ(schedule_run(sched, 0), 0);
}

// A timer starts a chain through a pipe, an eventfd and a socketpair; the last
// reader arms a timer that stops the loop.
struct chain {
    struct schedule *sched;
    int pipe_w, efd, sock_w;
    struct timer start, finish;
};
// A timer callback receives only its timer, so it finds the rest of the chain here.
chain *the_chain;

TEST_F(ScheduleTest, ServesPipeEventfdAndSocketpairWithTimers)
{
    int p[2], sv[2];
    make_pipe(p);
    int efd = keep(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    ASSERT_GE(efd, 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    keep(sv[0]);
    keep(sv[1]);
    // Lives on the stack, which is enough because both timers have fired by the time the loop
    // returns.
    chain c{sched, p[1], efd, sv[1], {}, {}};
    the_chain = &c;

    ASSERT_EQ(schedule_add_reader(
                  sched, p[0],
                  [](void *arg, int fd) {
                      drain(fd);
                      events.push_back("pipe");
                      // An eventfd takes a full 8-byte integer, which it adds to its counter.
                      uint64_t one = 1;
                      ASSERT_EQ(write(static_cast<chain *>(arg)->efd, &one, 8), 8);
                  },
                  &c),
              0);
    ASSERT_EQ(schedule_add_reader(
                  sched, efd,
                  [](void *arg, int fd) {
                      drain(fd);
                      events.push_back("eventfd");
                      ASSERT_EQ(send(static_cast<chain *>(arg)->sock_w, "x", 1, 0), 1);
                  },
                  &c),
              0);
    ASSERT_EQ(schedule_add_reader(
                  sched, sv[0],
                  [](void *arg, int fd) {
                      drain(fd);
                      events.push_back("socket");
                      auto *ch = static_cast<chain *>(arg);
                      // The timer is a member of the chain because it must outlive this callback.
                      // Its stop is what ends the run, as three readers are still registered and
                      // there is no time limit.
                      schedule_add_timer(ch->sched, &ch->finish, 5, [](struct timer *) {
                          events.push_back("finish");
                          schedule_stop(the_chain->sched);
                      });
                  },
                  &c),
              0);
    schedule_add_timer(sched, &c.start, 10, [](struct timer *) {
        events.push_back("start");
        ASSERT_EQ(write(the_chain->pipe_w, "x", 1), 1);
    });

    EXPECT_EQ(schedule_run(sched, 0), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"start", "pipe", "eventfd", "socket", "finish"}));
}

TEST_F(ScheduleTest, ReadyDescriptorsRunInOrderAndStopFinishesTheRound)
{
    int a[2], b[2];
    make_pipe(a);
    make_pipe(b);
    static int first_fd;
    // The lower of the two read ends is expected first, whichever pipe received it.
    first_fd = std::min(a[0], b[0]);
    auto cb = [](void *arg, int fd) {
        drain(fd);
        events.push_back(std::to_string(fd == first_fd));
        schedule_stop(static_cast<struct schedule *>(arg));
    };
    // The pipe made second is registered first, so that descriptor order and registration order
    // can differ. The first callback already asks for a stop, yet "0" must still follow "1".
    ASSERT_EQ(schedule_add_reader(sched, b[0], cb, sched), 0);
    ASSERT_EQ(schedule_add_reader(sched, a[0], cb, sched), 0);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    EXPECT_EQ(schedule_run(sched, 0), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"1", "0"}));
}

// A reader that closes another descriptor and gets its number back for a new
// one must not see the old readiness dispatched to the new callback.
struct reuse {
    struct schedule *sched;
    int victim;
    int writer;
    int fresh[2];
};

TEST_F(ScheduleTest, NoStaleReadinessAfterDescriptorReuse)
{
    int a[2], b[2];
    make_pipe(a);
    ASSERT_EQ(pipe(b), 0);
    // Only the write end is kept: the callback closes the read end, and its number then belongs to
    // the fresh pipe, which the test closes itself.
    keep(b[1]);
    // The callback on a[0] has to run first in the round, while the readiness of b[0] is still
    // waiting to be dispatched.
    ASSERT_LT(a[0], b[0]);
    static reuse r;
    r = {sched, b[0], a[1], {-1, -1}};
    ASSERT_EQ(schedule_add_reader(
                  sched, a[0],
                  [](void *, int fd) {
                      drain(fd);
                      events.push_back("a");
                      schedule_remove_reader(r.sched, r.victim);
                      close(r.victim);
                      ASSERT_EQ(pipe(r.fresh), 0);
                      // POSIX hands out the lowest free number, so the new read end should land on
                      // the one just closed. Without that reuse the test would prove nothing.
                      ASSERT_EQ(r.fresh[0], r.victim);
                      schedule_add_reader(
                          r.sched, r.fresh[0], [](void *, int) { events.push_back("fresh"); },
                          nullptr);
                  },
                  nullptr),
              0);
    ASSERT_EQ(schedule_add_reader(
                  sched, b[0], [](void *, int) { events.push_back("old"); }, nullptr),
              0);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    // The fresh pipe is empty and its writer is open, so nothing more becomes ready and the 50 ms
    // limit ends the run.
    EXPECT_EQ(schedule_run(sched, 50), 0);
    EXPECT_EQ(events, std::vector<std::string>{"a"});
    close(r.fresh[0]);
    close(r.fresh[1]);
}

TEST_F(ScheduleTest, TimeLimitEndsTheRunAndDueTimersFire)
{
    int p[2];
    make_pipe(p);
    ASSERT_EQ(schedule_add_reader(
                  sched, p[0], [](void *, int) {}, nullptr),
              0);
    struct timer soon = {}, late = {};
    schedule_add_timer(sched, &soon, 20, [](struct timer *) { events.push_back("soon"); });
    schedule_add_timer(sched, &late, 60000, [](struct timer *) { events.push_back("late"); });
    uint64_t t0 = mono_ms();
    EXPECT_EQ(schedule_run(sched, 100), 0);
    EXPECT_GE(mono_ms() - t0, 99u); // never early (the clock is read in whole ms)
    EXPECT_EQ(events, std::vector<std::string>{"soon"});
    EXPECT_TRUE(timer_ispending(&late));
    // The timer is on this stack frame and must leave the scheduler before the frame goes, since
    // the scheduler is destroyed only later, in TearDown.
    schedule_cancel_timer(sched, &late);
}

TEST_F(ScheduleTest, RearmingTimerKeepsTheLoopAliveUntilItStops)
{
    static struct schedule *s;
    static int runs;
    s = sched;
    runs = 0;
    struct timer t = {};
    schedule_add_timer(sched, &t, 1, [](struct timer *tm) {
        // Runs 1 to 4 arm the timer again from inside its own callback; run 5 does not, which
        // leaves the loop without work. The lambda cannot name itself, so it passes on the
        // callback stored in the timer.
        if (++runs < 5)
            schedule_add_timer(s, tm, 1, tm->_callback);
    });
    EXPECT_EQ(schedule_run(sched, 0), 0);
    EXPECT_EQ(runs, 5);
}

void on_usr1(int)
{
    events.push_back("signal");
}

TEST_F(ScheduleTest, SignalEndsTheRunWithEintrAndRestoresTheMask)
{
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_sa), 0);
    sigset_t before, after, usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // With SIGUSR2 blocked the mask to be restored is not empty, so a loop that merely cleared the
    // mask would be caught.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr2, &before), 0);
    // A null set changes nothing and only reads the current mask, now including SIGUSR2.
    sigprocmask(SIG_SETMASK, nullptr, &before);

    int p[2];
    make_pipe(p);
    // This silent reader keeps the loop in work after the timer has fired, so that it goes on to
    // wait and meets the signal.
    ASSERT_EQ(schedule_add_reader(
                  sched, p[0], [](void *, int) {}, nullptr),
              0);
    // Raised while the loop blocks signals: it stays pending until pselect.
    struct timer t = {};
    schedule_add_timer(sched, &t, 5, [](struct timer *) {
        events.push_back("timer");
        raise(SIGUSR1);
    });
    errno = 0;
    EXPECT_EQ(schedule_run(sched, 0), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(events, (std::vector<std::string>{"timer", "signal"}));
    sigprocmask(SIG_SETMASK, nullptr, &after);
    // Compares signal by signal because sigset_t is opaque and may hold padding.
    for (int sig = 1; sig < NSIG; sig++)
        EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;

    // The scheduler stays usable.
    EXPECT_EQ(schedule_run(sched, 10), 0);

    sigprocmask(SIG_UNBLOCK, &usr2, nullptr);
    sigaction(SIGUSR1, &old_sa, nullptr);
}

// A writer runs while its descriptor has room, and only then: a full pipe
// wakes it once the reader drains it.
TEST_F(ScheduleTest, WriterRunsWhenThereIsRoom)
{
    int p[2];
    make_pipe(p);
    ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    static char block[4096];
    // Fills the pipe until a whole block no longer fits, so the writer cannot be ready at the
    // start.
    while (write(p[1], block, sizeof(block)) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    static int reader_fd;
    static struct schedule *s;
    reader_fd = p[0];
    s = sched;
    ASSERT_EQ(schedule_add_writer(
                  sched, p[1],
                  [](void *, int fd) {
                      events.push_back("writable");
                      // Removing itself leaves no callbacks, so the run ends well before its 2000
                      // ms limit.
                      schedule_remove_writer(s, fd);
                  },
                  nullptr),
              0);
    struct timer t;
    timer_init(&t);
    // Had the writer run on the full pipe, "writable" would come before "drain" in the log.
    schedule_add_timer(sched, &t, 20, [](struct timer *) {
        events.push_back("drain");
        static char buf[65536];
        while (read(reader_fd, buf, sizeof(buf)) > 0) {
        }
    });
    EXPECT_EQ(schedule_run(sched, 2000), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"drain", "writable"}));
    EXPECT_EQ(sched->_callbacks, 0u);
}

TEST_F(ScheduleTest, RegistrationRefusalsSetErrno)
{
    auto cb = [](void *, int) {};
    // Valid numbers run from 0 to FD_SETSIZE - 1, so FD_SETSIZE itself is the first refused as too
    // large. A refusal must also leave the callback count and the table size at 0.
    struct {
        int fd;
        schedule_fd_cb cb;
        int err;
    } cases[] = {
        {-1, cb, EBADF},
        {3, nullptr, EINVAL},
        {FD_SETSIZE, cb, EMFILE},
        {100000, cb, EMFILE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.fd);
        errno = 0;
        EXPECT_EQ(schedule_add_reader(sched, c.fd, c.cb, nullptr), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(sched->_callbacks, 0u);
        EXPECT_EQ(sched->_fds.count, 0u);
    }
}

TEST_F(ScheduleTest, HighestDescriptorAndReplacement)
{
    int p[2];
    make_pipe(p);
    int high = FD_SETSIZE - 1;
    // Puts the read end at the highest number an fd_set can hold; the process's descriptor limit
    // must allow it.
    ASSERT_EQ(dup2(p[0], high), high);
    keep(high);
    auto cb1 = [](void *, int fd) {
        drain(fd);
        events.push_back("one");
    };
    auto cb2 = [](void *arg, int fd) {
        drain(fd);
        events.push_back("two");
        schedule_stop(static_cast<struct schedule *>(arg));
    };
    ASSERT_EQ(schedule_add_reader(sched, high, cb1, nullptr), 0);
    // The table is indexed by descriptor: with an FD_SETSIZE of 1024, descriptor 1023 needs 1024
    // entries.
    EXPECT_EQ(sched->_fds.count, (size_t)FD_SETSIZE);
    // A second registration replaces callback and argument together, so the count stays 1 and only
    // "two" is logged.
    ASSERT_EQ(schedule_add_reader(sched, high, cb2, sched), 0);
    EXPECT_EQ(sched->_callbacks, 1u);
    schedule_remove_reader(sched, 5); // never registered
    schedule_remove_reader(sched, -1);
    EXPECT_EQ(sched->_callbacks, 1u);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(schedule_run(sched, 0), 0);
    EXPECT_EQ(events, std::vector<std::string>{"two"});
    schedule_remove_reader(sched, high);
    EXPECT_EQ(sched->_callbacks, 0u);
    EXPECT_EQ(schedule_run(sched, 0), 0); // out of work
}

} // namespace
