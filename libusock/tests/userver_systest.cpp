#include "libusock/userver.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "libusock/uclient.h"
#include "testsupport/testsupport.h"

namespace
{

// The daemon side: what the callbacks saw, and its one subscriber group.
struct Daemon {
    std::vector<std::pair<size_t, size_t>> requests; // length, capacity
    int last_privileged = -1;
    int messages = 0;
    int checks = 0;
    int check_result = 0;
    int subscribe_privileged = -1;
    struct list group;
    Daemon() { list_init(&group); }
    size_t members()
    {
        size_t n = 0;
        list_for_each(pos, &group) n++;
        return n;
    }

    // "echo ...": the request back; "big N": N bytes; "priv": only for
    // privileged senders, as a modifying command.
    static int request(void *user, void *buffer, size_t length, size_t capacity, int privileged)
    {
        auto *d = static_cast<Daemon *>(user);
        d->requests.emplace_back(length, capacity);
        d->last_privileged = privileged;
        std::string req(static_cast<char *>(buffer), length);
        if (req.rfind("big ", 0) == 0) {
            size_t n = std::stoul(req.substr(4));
            if (n > capacity)
                return (int)n;
            for (size_t i = 0; i < n; i++)
                static_cast<uint8_t *>(buffer)[i] = (uint8_t)(i % 253);
            return (int)n;
        }
        if (req == "priv")
            return privileged ? 0 : -1;
        return (int)length;
    }
    static void message(void *user, const void *, size_t)
    {
        static_cast<Daemon *>(user)->messages++;
    }
    // Data "no" is refused; "pkt" (packets) only for privileged senders.
    static int subscribe(void *user, struct list *link, const void *data, size_t length,
                         int privileged)
    {
        auto *d = static_cast<Daemon *>(user);
        d->subscribe_privileged = privileged;
        std::string s(static_cast<const char *>(data), length);
        if (s == "no" || (s == "pkt" && !privileged))
            return -1;
        list_append(&d->group, link);
        return 0;
    }
    static int check(void *user)
    {
        auto *d = static_cast<Daemon *>(user);
        d->checks++;
        return d->check_result;
    }
};

constexpr struct userver_ops daemon_ops = {Daemon::request, Daemon::message, Daemon::subscribe,
                                           Daemon::check};

// A forked process that runs `fn` when told to go; forked before any thread
// of the test starts.  The child reports readiness with ready().
class Child
{
  public:
    explicit Child(std::function<int(Child &)> fn)
    {
        EXPECT_EQ(pipe2(go_, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(ready_, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            char c;
            close(go_[1]);
            close(ready_[0]);
            if (read(go_[0], &c, 1) != 1)
                _exit(100);
            _exit(fn(*this));
        }
        close(go_[0]);
        close(ready_[1]);
    }
    ~Child()
    {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        close(go_[1]);
        close(ready_[0]);
    }
    void go() { EXPECT_EQ(write(go_[1], "g", 1), 1); }
    void ready() { (void)!write(ready_[1], "r", 1); }
    bool wait_ready()
    {
        char c;
        return read(ready_[0], &c, 1) == 1;
    }
    // The exit status, or 128 + the signal.
    int wait()
    {
        int st;
        if (waitpid(pid_, &st, 0) != pid_)
            return -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    int poll_exit()
    {
        int st;
        if (waitpid(pid_, &st, WNOHANG) != pid_)
            return -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    int go_[2] = {-1, -1};
    int ready_[2] = {-1, -1};
};

// Runs the server's read callback on a thread of its own, the way the
// scheduler would: refresh the clock, then handle what is readable.
class ServerThread
{
  public:
    explicit ServerThread(struct userver *s) : s_(s) { stop_ = eventfd(0, EFD_CLOEXEC); }
    ~ServerThread()
    {
        stop();
        close(stop_);
    }
    void start()
    {
        thread_ = std::thread([this] {
            // Without a scheduler the server goes on sending replies that
            // wait at each pass: pass at least every millisecond.
            struct pollfd p[2] = {{userver_fd(s_), POLLIN, 0}, {stop_, POLLIN, 0}};
            while (poll(p, 2, 1) >= 0 && !(p[1].revents & POLLIN)) {
                std::lock_guard<std::mutex> lock(mutex_);
                time_update();
                userver_process(s_);
            }
        });
    }
    void stop()
    {
        if (!thread_.joinable())
            return;
        uint64_t one = 1;
        EXPECT_EQ(write(stop_, &one, sizeof(one)), 8);
        thread_.join();
    }
    // Inspects the daemon's state between two passes of the server.
    template <typename F> auto locked(F fn)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn();
    }
    int depth() const { return __atomic_load_n(&s_->_depth, __ATOMIC_ACQUIRE); }
    std::thread &thread() { return thread_; }

  private:
    struct userver *s_;
    int stop_;
    std::mutex mutex_;
    std::thread thread_;
};

class ServerTest : public testsupport::TempDirTest
{
  protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        saved_log = log_config;
        chmod(tmp.path().c_str(), 0755); // reachable for the unprivileged children
        path = tmp.file("vantrelsock");
        name = path + "." + std::to_string(getpid());
    }
    void TearDown() override { log_config = saved_log; }
    struct userver *create(int depth = 0)
    {
        struct userver *s = userver_create(path.c_str(), getpid(), depth, &daemon_ops, &daemon);
        EXPECT_NE(s, nullptr);
        return s;
    }
    std::string path, name;
    Daemon daemon;
    struct log_config saved_log;
};

// The server on a thread of its own and a client of it, taken down after the
// test in that order.
class RunningServerTest : public ServerTest
{
  protected:
    void TearDown() override
    {
        if (c)
            uclient_destroy(c);
        st.reset();
        if (s)
            userver_destroy(s);
        ServerTest::TearDown();
    }
    void serve(int depth = 0)
    {
        s = create(depth);
        ASSERT_NE(s, nullptr);
        start();
    }
    // Starts the thread of the server in `s`.
    void start()
    {
        st = std::make_unique<ServerThread>(s);
        st->start();
    }
    void connect()
    {
        c = uclient_create(name.c_str());
        ASSERT_NE(c, nullptr);
    }
    struct userver *s = nullptr;
    std::unique_ptr<ServerThread> st;
    struct uclient *c = nullptr;
};

// In a daemon's loop: while a client holds configure mode the daemon does
// nothing but IPC, so a timer due meanwhile fires only after the commit.
struct LoopDaemon {
    struct schedule *sched;
    struct timer timer = {};
    std::atomic<bool> committed{false};
    int fired_committed = -1;
    static int request(void *user, void *, size_t, size_t, int)
    {
        auto *d = static_cast<LoopDaemon *>(user);
        schedule_add_timer(d->sched, &d->timer, 200, [](struct timer *t) {
            auto *d = container_of(t, LoopDaemon, timer);
            d->fired_committed = d->committed;
            schedule_stop(d->sched);
        });
        return 0;
    }
};

TEST_F(ServerTest, ConfigureModeSuspendsTheDaemonsLoop)
{
    LoopDaemon d;
    d.sched = schedule_create();
    ASSERT_NE(d.sched, nullptr);
    struct userver_ops ops = {LoopDaemon::request, nullptr, nullptr, nullptr};
    struct userver *s = userver_create(path.c_str(), getpid(), 0, &ops, &d);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(schedule_add_reader(d.sched, userver_fd(s), userver_read, s), 0);
    std::thread client([&] {
        struct uclient *c = uclient_create(name.c_str());
        const void *reply;
        EXPECT_EQ(uclient_request(c, "arm", 3, &reply), 0);
        EXPECT_EQ(uclient_configure(c), 0);
        usleep(1000 * 1000);
        d.committed = true;
        EXPECT_EQ(uclient_commit(c), 0);
        uclient_destroy(c);
    });
    EXPECT_EQ(schedule_run(d.sched, 10000), 0);
    client.join();
    EXPECT_EQ(d.fired_committed, 1);
    schedule_destroy(d.sched);
    userver_destroy(s);
}

// Drops to nobody and runs the checks of an unprivileged client; each
// failure has its own exit status.
int unprivileged_client(const std::string &name)
{
    if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
        return 90;
    struct uclient *c = uclient_create(name.c_str());
    if (c == nullptr)
        return 91;
    struct log_config lc = {};
    const void *reply;
    // Refused, but answered 0; the commit that follows is refused too.
    if (uclient_configure(c) != 0)
        return 1;
    if (uclient_commit(c) != -1 || errno != EPERM)
        return 2;
    if (uclient_set_log(c, &lc) != -1 || errno != EPERM)
        return 3;
    if (uclient_request(c, "priv", 4, &reply) != -1 || errno != EPERM)
        return 4;
    if (uclient_request(c, "echo", 4, &reply) != 4) // reading is allowed
        return 5;
    if (uclient_get_log(c, &lc) != 0)
        return 6;
    if (uclient_check(c) != 1)
        return 7;
    if (uclient_send(c, "msg", 3) != 0) // dropped by the server
        return 8;
    if (uclient_subscribe(c, "pkt", 3) != -1 || errno != EPERM)
        return 9;
    if (uclient_subscribe(c, "evt", 3) != 0)
        return 10;
    uclient_destroy(c);
    return 0;
}

TEST_F(ServerTest, UnprivilegedClientIsRefusedWhatChangesTheDaemon)
{
    Child child([&](Child &) { return unprivileged_client(name); });
    struct userver *s = create();
    ASSERT_NE(s, nullptr);
    log_config.level = 2;
    child.go();
    // The server runs on this thread until the child is done.
    int status = -1;
    for (int i = 0; i < 400 && (status = child.poll_exit()) < 0; i++) {
        struct pollfd p = {userver_fd(s), POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            time_update();
            userver_process(s);
        }
    }
    EXPECT_EQ(status, 0) << "failed check, see unprivileged_client";
    EXPECT_EQ(s->_depth, 0);
    EXPECT_EQ(log_config.level, 2);
    EXPECT_EQ(daemon.messages, 0);
    EXPECT_EQ(daemon.last_privileged, 0);
    EXPECT_EQ(daemon.subscribe_privileged, 0);
    userver_destroy(s);
}

TEST_F(RunningServerTest, PrivilegedClientMayChangeTheDaemon)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(connect());
    const void *reply;
    EXPECT_EQ(uclient_request(c, "priv", 4, &reply), 0);
    EXPECT_EQ(uclient_send(c, "msg", 3), 0);
    EXPECT_EQ(uclient_subscribe(c, "pkt", 3), 0);
    struct log_config lc = {3, 1, {}, 0x5};
    EXPECT_EQ(uclient_set_log(c, &lc), 0);
    st->locked([&] {
        EXPECT_EQ(daemon.last_privileged, 1);
        EXPECT_EQ(daemon.messages, 1);
        EXPECT_EQ(daemon.subscribe_privileged, 1);
        EXPECT_EQ(log_config.level, 3);
        EXPECT_EQ(log_config.modules, 0x5u);
    });
    // A record shorter than the log configuration is refused.
    EXPECT_EQ(uclient_transact(c, UMSG_LOG_SET, &lc, 4, -1), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(RunningServerTest, LongRepliesAndManyTransactions)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(connect());

    const void *reply;
    ASSERT_EQ(uclient_request(c, "big 10000", 9, &reply), 10000);
    for (size_t i = 0; i < 10000; i++)
        ASSERT_EQ(static_cast<const uint8_t *>(reply)[i], (uint8_t)(i % 253));
    st->locked([&] {
        ASSERT_EQ(daemon.requests.size(), 2u);
        EXPECT_EQ(daemon.requests[1], std::make_pair(size_t(9), size_t(10000)));
    });

    // Across the wrap of the 16-bit sequence number.
    char req[32];
    for (int i = 0; i < 70000; i++) {
        int n = snprintf(req, sizeof(req), "echo %d", i);
        ASSERT_EQ(uclient_request(c, req, n, &reply), n) << i;
        ASSERT_EQ(memcmp(reply, req, n), 0) << i;
    }
    EXPECT_EQ(c->_sequence, (uint16_t)70001);
}

// Replies of any size arrive whole at a client that reads, as it reads.
TEST_F(RunningServerTest, RepliesLargerThanTheDefaultSendBufferArrive)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(connect());
    // 8 MB is 40 times the default send buffer; far larger replies could
    // outlast the client's per-datagram wait on a loaded sanitizer build.
    for (size_t n : {100000u, 1000000u, 8000000u}) {
        std::string req = "big " + std::to_string(n);
        const void *reply;
        ASSERT_EQ(uclient_request(c, req.data(), req.size(), &reply), (ssize_t)n) << n;
        auto *p = static_cast<const uint8_t *>(reply);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(p[i], (uint8_t)(i % 253)) << n << " " << i;
    }
}

TEST_F(RunningServerTest, ConfigureModeCountsConfiguresAndCommits)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(connect());

    EXPECT_EQ(uclient_commit(c), 0); // nothing to commit
    EXPECT_EQ(st->depth(), 0);
    EXPECT_EQ(uclient_configure(c), 0);
    EXPECT_EQ(uclient_configure(c), 0);
    EXPECT_EQ(uclient_commit(c), 0);
    EXPECT_EQ(st->depth(), 1);
    int checks = daemon.checks;
    EXPECT_EQ(uclient_check(c), 0);
    EXPECT_EQ(daemon.checks, checks + 1) << "the check callback runs in configure mode too";
    EXPECT_EQ(uclient_commit(c), 0);
    EXPECT_EQ(st->depth(), 0);
    EXPECT_EQ(uclient_check(c), 1);
    daemon.check_result = -1;
    EXPECT_EQ(uclient_check(c), 0);
    daemon.check_result = 0;
}

TEST_F(RunningServerTest, DeadConfiguringClientDoesNotFreezeTheServer)
{
    Child child([&](Child &self) {
        struct uclient *own = uclient_create(name.c_str());
        if (own == nullptr || uclient_configure(own) != 0)
            return 1;
        self.ready();
        pause();
        return 0;
    });
    ASSERT_NO_FATAL_FAILURE(serve());
    child.go();
    ASSERT_TRUE(child.wait_ready());
    EXPECT_EQ(st->depth(), 1);
    kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.wait(), 128 + SIGKILL);

    ASSERT_NO_FATAL_FAILURE(connect());
    int ok = 0;
    for (int i = 0; i < 100 && !(ok = uclient_check(c)); i++)
        usleep(100 * 1000);
    EXPECT_EQ(ok, 1) << "the server left configure mode";
    EXPECT_EQ(st->depth(), 0);
}

TEST_F(RunningServerTest, SilentConfiguringClientLosesConfigureMode)
{
    s = create();
    ASSERT_NE(s, nullptr);
    userver_set_configure_timeout(s, 300);
    start();
    struct uclient *holder = uclient_create(name.c_str());
    struct uclient *other = uclient_create(name.c_str());
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(uclient_configure(holder), 0);
    EXPECT_EQ(uclient_check(other), 0);
    int ok = 0;
    for (int i = 0; i < 100 && !(ok = uclient_check(other)); i++)
        usleep(100 * 1000);
    EXPECT_EQ(ok, 1);
    // Its late commit finds nothing to undo.
    EXPECT_EQ(uclient_commit(holder), 0);
    EXPECT_EQ(st->depth(), 0);
    uclient_destroy(holder);
    uclient_destroy(other);
}

struct userver *signal_server;
void end_configure(int)
{
    userver_end_configure(signal_server);
}

TEST_F(RunningServerTest, SignalEndsConfigureModeAtAnyDepth)
{
    s = create(3); // as with -C, and deeper
    ASSERT_NE(s, nullptr);
    signal_server = s;
    struct sigaction sa = {}, old;
    sa.sa_handler = end_configure;
    sigaction(SIGUSR1, &sa, &old);
    start();
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(uclient_check(c), 0);
    pthread_kill(st->thread().native_handle(), SIGUSR1);
    int ok = 0;
    for (int i = 0; i < 50 && !(ok = uclient_check(c)); i++)
        usleep(100 * 1000);
    EXPECT_EQ(ok, 1);
    sigaction(SIGUSR1, &old, nullptr);
}

// The stop signal of a daemon in configure mode, arriving with a configure
// of another client right behind it: the pass ends, the daemon is not held.
int signal_sender = -1;
struct sockaddr_un signal_target;
void end_configure_and_configure(int)
{
    userver_end_configure(signal_server);
    struct umsghdr h = {UMSG_CONFIGURE, UMSG_F_REQUEST, 1};
    sendto(signal_sender, &h, sizeof(h), 0, reinterpret_cast<sockaddr *>(&signal_target),
           sizeof(signal_target));
}

TEST_F(ServerTest, SignalEndsThePassBeforeAnotherConfigure)
{
    // Signals reach the server only while it waits, as in the daemon.
    struct userver *s = create(1);
    ASSERT_NE(s, nullptr);
    signal_server = s;
    signal_target = {};
    signal_target.sun_family = AF_UNIX;
    strcpy(signal_target.sun_path, name.c_str());
    signal_sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un self = {};
    self.sun_family = AF_UNIX;
    snprintf(self.sun_path + 1, sizeof(self.sun_path) - 1, "late-%s", name.c_str());
    ASSERT_EQ(bind(signal_sender, reinterpret_cast<sockaddr *>(&self), sizeof(self)), 0);
    struct sigaction sa = {}, old;
    sa.sa_handler = end_configure_and_configure;
    sigaction(SIGUSR1, &sa, &old);
    sigset_t usr1, saved;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &saved);

    std::atomic<bool> returned{false}, released{false};
    pthread_t self_thread = pthread_self();
    std::thread helper([&] {
        pthread_kill(self_thread, SIGUSR1); // pending until the server waits
        for (int i = 0; i < 30 && !returned; i++)
            usleep(100 * 1000);
        if (!returned) { // held again: release it so that the test ends
            released = true;
            struct uclient *c = uclient_create(name.c_str());
            if (c) {
                uclient_commit(c);
                uclient_destroy(c);
            }
        }
    });
    time_update();
    userver_process(s);
    returned = true;
    helper.join();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_FALSE(released) << "a configure after the stop signal held the server";
    close(signal_sender);
    userver_destroy(s);
}

TEST_F(RunningServerTest, SubscriptionsAndNotifications)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(connect());

    ASSERT_EQ(uclient_subscribe(c, "grp", 3), 0);
    ASSERT_EQ(uclient_subscribe(c, "grp", 3), 0); // replaces the first
    EXPECT_EQ(uclient_subscribe(c, "no", 2), -1);
    EXPECT_EQ(errno, EPERM);
    // Without a descriptor there is nothing to notify on.
    EXPECT_EQ(uclient_transact(c, UMSG_SUBSCRIBE, "grp2", 4, -1), -1);
    ASSERT_EQ(st->locked([&] { return daemon.members(); }), 1u);

    std::vector<uint8_t> note(10000);
    for (size_t i = 0; i < note.size(); i++)
        note[i] = (uint8_t)(i * 3);
    st->locked([&] {
        EXPECT_EQ(userver_notify(s, daemon.group._next, note.data(), note.size()), 3);
        EXPECT_EQ(userver_notify(s, daemon.group._next, "x", 1), 1);
    });
    const void *data;
    ASSERT_EQ(uclient_receive(c, &data), 10000);
    EXPECT_EQ(memcmp(data, note.data(), note.size()), 0);
    ASSERT_EQ(uclient_receive(c, &data), 1);

    EXPECT_EQ(uclient_unsubscribe(c, "grp", 3), 0);
    EXPECT_EQ(st->locked([&] { return daemon.members(); }), 0u);
    EXPECT_TRUE(list_isempty(&s->_subscribers));

    // A subscriber the daemon dropped from its group (its object went away)
    // is pruned although its client lives on.
    ASSERT_EQ(uclient_subscribe(c, "grp", 3), 0);
    st->locked([&] { list_remove(daemon.group._next); });
    bool pruned = false;
    for (int i = 0; i < 50 && !pruned; i++) {
        uclient_check(c);
        pruned = st->locked([&] { return list_isempty(&s->_subscribers); });
        usleep(50 * 1000);
    }
    EXPECT_TRUE(pruned);
}

TEST_F(RunningServerTest, KilledSubscriberIsPruned)
{
    Child child([&](Child &self) {
        struct uclient *own = uclient_create(name.c_str());
        if (own == nullptr || uclient_subscribe(own, "grp", 3) != 0)
            return 1;
        self.ready();
        pause();
        return 0;
    });
    ASSERT_NO_FATAL_FAILURE(serve());
    child.go();
    ASSERT_TRUE(child.wait_ready());
    ASSERT_EQ(st->locked([&] { return daemon.members(); }), 1u);
    kill(child.pid(), SIGKILL);
    child.wait();

    // Pruning rides on the server's passes: keep it busy.
    ASSERT_NO_FATAL_FAILURE(connect());
    size_t left = 1;
    for (int i = 0; i < 50 && left; i++) {
        uclient_check(c);
        left = st->locked([&] { return daemon.members(); });
        usleep(50 * 1000);
    }
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(st->locked([&] { return list_isempty(&s->_subscribers); }));
}

// Every kind of datagram, with descriptors attached, from a raw local socket.
TEST_F(RunningServerTest, DescriptorFloodLeavesOpenDescriptorsFlat)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(connect());
    int raw = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un self = {};
    self.sun_family = AF_UNIX;
    snprintf(self.sun_path + 1, sizeof(self.sun_path) - 1, "flood-%s", name.c_str());
    ASSERT_EQ(bind(raw, (sockaddr *)&self, sizeof(self)), 0); // full length, as clients bind
    struct sockaddr_un to = {};
    to.sun_family = AF_UNIX;
    strcpy(to.sun_path, name.c_str());
    int pipefd[2], pair[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);

    auto send_with = [&](uint8_t type, uint8_t flags, const char *data, size_t dlen,
                         std::vector<int> pass) {
        umsghdr h = {type, flags, 1};
        std::vector<uint8_t> buf(sizeof(h) + dlen);
        memcpy(buf.data(), &h, sizeof(h));
        if (dlen)
            memcpy(buf.data() + sizeof(h), data, dlen);
        size_t blen = data == nullptr ? 2 : buf.size(); // a runt when no data
        union {
            struct cmsghdr align;
            char b[CMSG_SPACE(sizeof(int) * 64)];
        } ctl = {};
        struct iovec iov = {buf.data(), blen};
        struct msghdr msg = {};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl.b;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * pass.size());
        cmsghdr *cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * pass.size());
        memcpy(CMSG_DATA(cm), pass.data(), sizeof(int) * pass.size());
        ASSERT_GE(sendmsg(raw, &msg, 0), 0);
    };
    auto round = [&] {
        send_with(UMSG_REQUEST, UMSG_F_REQUEST, "echo", 4, {pair[1]});
        send_with(UMSG_REQUEST, 0, "msg", 3, {pair[1]});
        send_with(UMSG_CONFIGURE, UMSG_F_REQUEST, "", 0, {pair[1]});
        send_with(UMSG_COMMIT, UMSG_F_REQUEST, "", 0, {pair[1]});
        send_with(UMSG_CHECK, UMSG_F_REQUEST, "", 0, {pair[1]});
        send_with(UMSG_LOG_GET, UMSG_F_REQUEST, "", 0, {pair[1]});
        send_with(UMSG_UNSUBSCRIBE, UMSG_F_REQUEST, "zz", 2, {pair[1]});
        send_with(42, UMSG_F_REQUEST, "", 0, {pair[1]});
        send_with(UMSG_SUBSCRIBE, UMSG_F_REQUEST, "grp", 3, {pair[1]});
        send_with(UMSG_SUBSCRIBE, UMSG_F_REQUEST, "no", 2, {pair[1]});
        send_with(UMSG_SUBSCRIBE, UMSG_F_REQUEST, "grp", 3, {pair[1], pair[1], pair[1]});
        send_with(UMSG_SUBSCRIBE, UMSG_F_REQUEST, "pipe", 4, {pipefd[1]});
        send_with(UMSG_REQUEST, UMSG_F_REQUEST, "echo", 4, std::vector<int>(60, pipefd[0]));
        send_with(UMSG_REQUEST, UMSG_F_REQUEST, nullptr, 0, {pair[1]});
        ASSERT_EQ(uclient_check(c), 1); // everything before it was handled
    };
    // The raw client reads its replies: what waits for a client that does
    // not read holds a socket of its own, which is not what this counts.
    auto settle = [&] {
        char junk[4096];
        for (int i = 0; i < 200; i++) {
            while (recv(raw, junk, sizeof(junk), MSG_DONTWAIT) > 0) {
            }
            if (st->locked([&] { return list_isempty(&s->_peers); }))
                return;
            usleep(5000);
        }
        ADD_FAILURE() << "replies still wait";
    };
    round(); // the one subscription that stays
    settle();
    int before = testsupport::open_fds();
    for (int i = 0; i < 30; i++) {
        round();
        settle();
    }
    EXPECT_EQ(testsupport::open_fds(), before);
    EXPECT_EQ(st->locked([&] { return daemon.members(); }), 1u);
    close(raw);
    close(pipefd[0]);
    close(pipefd[1]);
    close(pair[0]);
    close(pair[1]);
}

// A second server in a child process as the upstream of the one under test.
// A datagram socket bound to `name` (full length, as clients bind), and
// connected to `server` when one is given.
int raw_socket(const struct sockaddr_un &name, const char *server = nullptr)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&name), sizeof(name)), 0);
    if (server) {
        struct sockaddr_un to = {};
        to.sun_family = AF_UNIX;
        strcpy(to.sun_path, server);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    }
    return fd;
}

struct sockaddr_un abstract_name(const std::string &text)
{
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, text.data(), std::min(text.size(), sizeof(a.sun_path) - 1));
    return a;
}

// The client's name with one more byte behind its end: "\0name\0X".
struct sockaddr_un spoof_of(const struct uclient *c)
{
    struct sockaddr_un a = {};
    socklen_t len = sizeof(a);
    EXPECT_EQ(getsockname(c->_fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    size_t end = 1 + strlen(a.sun_path + 1);
    EXPECT_LT(end + 1, sizeof(a.sun_path));
    a.sun_path[end + 1] = 'X';
    return a;
}

int send_as_root(int fd, uint8_t type, uint16_t seq, const std::string &data,
                 const struct sockaddr_un *to, int pass = -1)
{
    struct ucred cred = {getpid(), getuid(), getgid()};
    return usock_send(fd, type, UMSG_F_REQUEST, seq, data.data(), data.size(), to, &cred, pass);
}

// Only the whole name is a client: one bound to "\0name\0X" can neither
// unsubscribe "\0name" nor keep its share of configure mode alive.
TEST_F(RunningServerTest, ASpoofedNameIsAnotherClient)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(connect());
    struct sockaddr_un server = {};
    server.sun_family = AF_UNIX;
    strcpy(server.sun_path, name.c_str());

    ASSERT_EQ(uclient_subscribe(c, "grp", 3), 0);
    struct sockaddr_un spoof = spoof_of(c);
    int attacker = raw_socket(spoof);
    ASSERT_GE(send_as_root(attacker, UMSG_UNSUBSCRIBE, 1, "grp", &server), 0);
    EXPECT_EQ(uclient_check(c), 1); // the unsubscribe has been handled
    EXPECT_EQ(st->locked([&] { return daemon.members(); }), 1u);
    close(attacker);

    // A configuring client goes away; its spoofed twin stays and keeps talking.
    struct uclient *holder = uclient_create(name.c_str());
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(uclient_configure(holder), 0);
    attacker = raw_socket(spoof_of(holder));
    uclient_destroy(holder);
    bool left = false;
    for (int i = 0; i < 60 && !left; i++) {
        ASSERT_GE(send_as_root(attacker, UMSG_CHECK, uint16_t(i), "", &server), 0);
        usleep(50 * 1000);
        left = st->depth() == 0;
    }
    EXPECT_TRUE(left) << "the gone client's share of configure mode was kept alive";
    close(attacker);
}

// A socket bound to a client's abstract name without its padding is another
// socket, though the server reads both names alike: it neither acts as that
// client nor has its replies delivered to it.
TEST_F(RunningServerTest, AShortBoundTwinIsNoClient)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(connect());
    struct sockaddr_un server = {};
    server.sun_family = AF_UNIX;
    strcpy(server.sun_path, name.c_str());
    ASSERT_EQ(uclient_subscribe(c, "grp", 3), 0);

    struct sockaddr_un twin = {};
    socklen_t len = sizeof(twin);
    ASSERT_EQ(getsockname(c->_fd, reinterpret_cast<sockaddr *>(&twin), &len), 0);
    ASSERT_EQ(len, sizeof(twin));
    int attacker = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t short_len = socklen_t(offsetof(struct sockaddr_un, sun_path) + 1 +
                                    strlen(twin.sun_path + 1));
    ASSERT_EQ(bind(attacker, reinterpret_cast<sockaddr *>(&twin), short_len), 0);

    ASSERT_GE(send_as_root(attacker, UMSG_UNSUBSCRIBE, 1, "grp", &server), 0);
    // A reply ahead of the client's own sequence number, were it delivered
    // to the client, would fail its next transaction.
    ASSERT_GE(send_as_root(attacker, UMSG_CHECK, uint16_t(c->_sequence + 100), "", &server), 0);
    EXPECT_EQ(uclient_check(c), 1);
    EXPECT_EQ(st->locked([&] { return daemon.members(); }), 1u);
    const void *reply;
    EXPECT_EQ(uclient_request(c, "echo ok", 7, &reply), 7);
    close(attacker);
}

// Clients that never read their replies cost only themselves: one connected
// to the server (which lifts the kernel's bound on its queue for the
// server's socket) and one that is not.
TEST_F(RunningServerTest, ClientsThatDoNotReadStarveNoOne)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(connect());
    struct sockaddr_un server = {};
    server.sun_family = AF_UNIX;
    strcpy(server.sun_path, name.c_str());
    int connected = raw_socket(abstract_name("silent-connected-" + name), name.c_str());
    int loose = raw_socket(abstract_name("silent-loose-" + name));
    for (int i = 0; i < 20000; i++) {
        ASSERT_GE(send_as_root(connected, UMSG_REQUEST, uint16_t(i), "big 4000", nullptr), 0);
        ASSERT_GE(send_as_root(loose, UMSG_REQUEST, uint16_t(i), "big 4000", &server), 0);
    }
    // Every request has been handled once the check is answered.
    EXPECT_EQ(uclient_check(c), 1);
    const void *reply;
    for (int i = 0; i < 200; i++) {
        std::string req = "echo " + std::to_string(i);
        ASSERT_EQ(uclient_request(c, req.data(), req.size(), &reply), (ssize_t)req.size()) << i;
    }
    // The loose one's replies wait, bounded; the connected one gets none.
    st->locked([&] {
        size_t peers = 0;
        list_for_each(pos, &s->_peers) peers++;
        EXPECT_LE(peers, 1u);
    });
    close(connected);
    close(loose);
}

// A subscription's descriptor connected to a daemon's control socket (here
// the server's own) would feed notifications back in as messages.
TEST_F(RunningServerTest, ALoopingSubscriptionIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    ASSERT_NO_FATAL_FAILURE(connect());
    int loop = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un to = {};
    to.sun_family = AF_UNIX;
    strcpy(to.sun_path, name.c_str());
    ASSERT_EQ(::connect(loop, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    int unconnected = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int fd : {loop, unconnected}) {
        EXPECT_EQ(uclient_transact(c, UMSG_SUBSCRIBE, "grp", 3, fd), -1);
        EXPECT_EQ(errno, EPERM);
    }
    EXPECT_TRUE(st->locked([&] { return list_isempty(&s->_subscribers); }));
    close(loop);
    close(unconnected);
    EXPECT_EQ(uclient_subscribe(c, "grp", 3), 0); // a socket pair's end is fine
}

// An unprivileged user holds a bounded number of subscriptions (and so of
// descriptors in the daemon); root's tools are not bounded by it.
TEST_F(RunningServerTest, UnprivilegedSubscriptionsStopAtTheCap)
{
    Child child([&](Child &) {
        if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
            return 100;
        struct uclient *own = uclient_create(name.c_str());
        if (own == nullptr)
            return 101;
        int ok = 0;
        for (int i = 0; i < 300; i++) {
            char data[16];
            int n = snprintf(data, sizeof data, "g%d", i);
            ok += uclient_subscribe(own, data, size_t(n)) == 0;
        }
        return ok == 256 ? 0 : 1;
    });
    ASSERT_NO_FATAL_FAILURE(serve());
    child.go();
    EXPECT_EQ(child.wait(), 0);
    ASSERT_NO_FATAL_FAILURE(connect());
    for (int i = 0; i < 300; i++) {
        std::string data = "root" + std::to_string(i);
        ASSERT_EQ(uclient_subscribe(c, data.data(), data.size()), 0) << i;
    }
}

TEST_F(ServerTest, CheckAndLogGoThroughTheUpstream)
{
    std::string up_path = tmp.file("upstream");
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    Child upstream([&](Child &self) {
        close(hold[1]);
        log_config = {3, 0, {}, 0x10};
        static Daemon d;
        struct userver *up = userver_create(up_path.c_str(), 0, 0, &daemon_ops, &d);
        if (up == nullptr)
            return 1;
        self.ready();
        struct pollfd p[2] = {{userver_fd(up), POLLIN, 0}, {hold[0], POLLIN, 0}};
        while (poll(p, 2, -1) >= 0 && !p[1].revents) {
            time_update();
            userver_process(up);
        }
        userver_destroy(up);
        return 0;
    });
    close(hold[0]);
    upstream.go();
    ASSERT_TRUE(upstream.wait_ready());

    log_config = {0, 1, {2, 0, 0, 0, 0, 1}, 0x80};
    struct userver *s = create();
    ASSERT_NE(s, nullptr);
    struct uclient *link = uclient_create(up_path.c_str());
    ASSERT_NE(link, nullptr);
    userver_attach(s, link);
    ServerThread st(s);
    st.start();
    struct uclient *c = uclient_create(name.c_str());
    struct uclient *direct = uclient_create(up_path.c_str());
    ASSERT_NE(c, nullptr);
    ASSERT_NE(direct, nullptr);

    // Merged: the larger level, our trace MAC (upstream's is zero), OR of the rest.
    struct log_config lc;
    ASSERT_EQ(uclient_get_log(c, &lc), 0);
    EXPECT_EQ(lc.level, 3);
    EXPECT_EQ(lc.options, 1);
    EXPECT_EQ(lc.target[5], 1);
    EXPECT_EQ(lc.modules, 0x90u);

    // A set reaches both daemons.
    struct log_config want = {2, 4, {2, 0, 0, 0, 0, 9}, 0x3};
    ASSERT_EQ(uclient_set_log(c, &want), 0);
    ASSERT_EQ(uclient_get_log(direct, &lc), 0);
    EXPECT_EQ(memcmp(&lc, &want, sizeof(lc)), 0);
    EXPECT_EQ(st.locked([&] { return memcmp(&log_config, &want, sizeof(want)); }), 0);

    // The check waits for the upstream to settle.
    EXPECT_EQ(uclient_check(c), 1);
    ASSERT_EQ(uclient_configure(direct), 0);
    EXPECT_EQ(uclient_check(c), 0);
    ASSERT_EQ(uclient_commit(direct), 0);
    EXPECT_EQ(uclient_check(c), 1);

    // Without its upstream the server is not settled and cannot merge.
    uclient_destroy(direct);
    close(hold[1]);
    EXPECT_EQ(upstream.wait(), 0);
    EXPECT_EQ(uclient_check(c), 0);
    EXPECT_EQ(uclient_get_log(c, &lc), -1);
    EXPECT_EQ(errno, EPERM);
    want.level = 4;
    EXPECT_EQ(uclient_set_log(c, &want), -1);
    EXPECT_EQ(st.locked([&] { return log_config.level; }), 2) << "unchanged after a failure";

    uclient_destroy(c);
    st.stop();
    userver_destroy(s);
    uclient_destroy(link);
}

TEST_F(ServerTest, NamesScanAndStaleSockets)
{
    // Another running instance of this program, and another program.
    Child twin([](Child &) {
        pause();
        return 0;
    });
    Child other([](Child &) {
        execl("/bin/sleep", "sleep", "30", (char *)nullptr);
        return 1;
    });
    other.go();
    char exe[256];
    for (int i = 0; i < 200; i++) {
        ssize_t n = readlink(("/proc/" + std::to_string(other.pid()) + "/exe").c_str(), exe,
                             sizeof(exe) - 1);
        if (n > 0 && std::string(exe, n).find("sleep") != std::string::npos)
            break;
        usleep(10 * 1000);
    }
    auto leave_socket = [](const std::string &p) {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, p.c_str());
        EXPECT_EQ(bind(fd, (sockaddr *)&addr, sizeof(addr)), 0);
        close(fd);
    };
    std::vector<std::string> stale = {path + ".999999999",
                                      path + "." + std::to_string(other.pid())};
    for (const std::string &p : stale)
        leave_socket(p);
    std::string twin_name = path + "." + std::to_string(twin.pid());
    leave_socket(twin_name);
    std::string unrelated = tmp.file("vantrelsock.5x");
    leave_socket(unrelated);

    struct userver *s = create();
    ASSERT_NE(s, nullptr);
    for (const std::string &p : stale)
        EXPECT_NE(access(p.c_str(), F_OK), 0) << p;
    EXPECT_EQ(access(unrelated.c_str(), F_OK), 0);
    EXPECT_EQ(access(twin_name.c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u) << "any local user may send";
    EXPECT_EQ(userver_remove_stale("no-slash"), -1);

    std::vector<unsigned> found;
    EXPECT_EQ(unix_socket_scan(
                  tmp.path().c_str(), "vantrelsock",
                  [](unsigned n, void *u) {
                      static_cast<std::vector<unsigned> *>(u)->push_back(n);
                      return 0;
                  },
                  &found),
              0);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<unsigned>{(unsigned)getpid()})) << "bound sockets only";

    userver_unlink(s);
    EXPECT_NE(access(name.c_str(), F_OK), 0);
    userver_destroy(s);

    std::string longpath(120, 'x');
    EXPECT_EQ(userver_create(longpath.c_str(), 0, 0, &daemon_ops, &daemon), nullptr);
    EXPECT_EQ(uclient_create(longpath.c_str()), nullptr);

    // A base path that fits but not with its suffix: no server on a cut name.
    std::string base = tmp.path() + "/";
    base += std::string(105 - base.size(), 'y');
    errno = 0;
    EXPECT_EQ(userver_create(base.c_str(), 12345, 0, &daemon_ops, &daemon), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_NE(access((base + ".1").c_str(), F_OK), 0);
}

} // namespace
