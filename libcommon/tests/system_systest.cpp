#include "libcommon/system.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "testsupport/testsupport.h"

namespace
{

using testsupport::TempDirTest;

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Invocation {
    int status;      // exit status of the invoking process, 128 + signal if killed
    std::string err; // its standard error
};

// Runs `body` in a forked "invoking command" whose standard error goes to a
// file; `body` calls daemonize, so the invoker exits the way it decides.
Invocation invoke(const std::string &errfile, const std::function<void()> &body)
{
    fflush(nullptr); // buffered output of the test must not be written twice
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        body();
        _exit(99); // body must not return
    }
    int st = 0;
    waitpid(pid, &st, 0);
    Invocation r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.err = slurp(errfile);
    return r;
}

// The daemon side: after daemonize, start up and wait for SIGTERM, then
// leave through exit() so the PID file's exit handler runs.
[[noreturn]] void serve()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    if (daemonize_done() < 0)
        _exit(4);
    int sig;
    sigwait(&term, &sig);
    exit(0);
}

class DaemonTest : public TempDirTest
{
  protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        // Orphaned daemons come back to us, so they can be reaped.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        pidfile = tmp.file("testd.pid");
    }
    void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

    void stop(pid_t pid)
    {
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }

    std::string pidfile;
};

TEST_F(DaemonTest, StartsLockedAndRefusesASecondInstance)
{
    // A longer PID left behind by a crashed daemon must not leave digits.
    std::ofstream(pidfile) << "9999999999\n";
    Invocation first = invoke(tmp.file("err1"), [&] {
        if (daemonize("testd", pidfile.c_str()) < 0)
            _exit(2);
        serve();
    });
    ASSERT_EQ(first.status, 0) << first.err;
    std::string text = slurp(pidfile);
    pid_t pid = (pid_t)std::stoul(text);
    EXPECT_EQ(text, std::to_string(pid) + "\n");
    EXPECT_EQ(kill(pid, 0), 0);

    // Held by the daemon: flock -n cannot take it.
    EXPECT_EQ(testsupport::run({"flock", "-n", pidfile, "true"}).status, 1);

    Invocation second = invoke(tmp.file("err2"), [&] {
        if (daemonize("testd", pidfile.c_str()) < 0)
            _exit(2);
        _exit(0);
    });
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err, "Another instance of testd is already running\n");
    EXPECT_EQ(slurp(pidfile), text);

    // The daemon runs in its own session, in "/", on /dev/null.
    EXPECT_EQ(getsid(pid), pid);
    char cwd[64] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof(cwd)), 0);
    EXPECT_STREQ(cwd, "/");

    stop(pid);
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0) << "PID file left behind";
    EXPECT_EQ(testsupport::run({"flock", "-n", tmp.path(), "true"}).status, 0);
}

// How the invoking command exits when the daemon's start-up does not finish.
TEST_F(DaemonTest, InvokerExitStatusFollowsTheStartUp)
{
    struct {
        const char *what;
        std::function<void()> daemon;
        bool ignore_sigchld;
        int want;
    } cases[] = {
        {"exit 3 before done", [] { exit(3); }, false, 3},
        {"killed before done", [] { raise(SIGKILL); }, false, 1},
        // Nothing to wait for once the child is auto-reaped: no endless wait.
        {"exit with SIGCHLD ignored", [] { _exit(3); }, true, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Invocation r = invoke(tmp.file("err"), [&] {
            alarm(20);
            if (c.ignore_sigchld)
                signal(SIGCHLD, SIG_IGN);
            if (daemonize("testd", pidfile.c_str()) < 0)
                _exit(2);
            c.daemon();
            _exit(0);
        });
        EXPECT_EQ(r.status, c.want) << r.err;
    }
}

TEST_F(DaemonTest, ClosedStandardDescriptorsAreNotHandedOut)
{
    Invocation r = invoke(tmp.file("err"), [&] {
        close(0);
        close(1);
        if (daemonize("testd", pidfile.c_str()) < 0)
            _exit(2);
        for (int fd = 0; fd < 2; fd++) {
            char target[64] = {};
            if (readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target,
                         sizeof(target) - 1) < 0 ||
                strcmp(target, "/dev/null") != 0)
                _exit(5);
        }
        serve();
    });
    ASSERT_EQ(r.status, 0) << r.err;
    stop((pid_t)std::stoul(slurp(pidfile)));
}

TEST_F(DaemonTest, WithoutPidFile)
{
    Invocation r = invoke(tmp.file("err"), [&] {
        if (daemonize("testd", nullptr) < 0)
            _exit(2);
        std::ofstream(pidfile) << getpid() << "\n";
        serve();
    });
    ASSERT_EQ(r.status, 0) << r.err;
    stop((pid_t)std::stoul(slurp(pidfile)));
}

TEST(ProcWatchExit, FiresForTheWatchedProcessOnly)
{
    REQUIRE_ROOT();
    pid_t watched = fork();
    if (watched == 0) {
        pause();
        _exit(0);
    }
    pid_t other = fork();
    if (other == 0)
        _exit(0);
    int s = proc_watch_exit(watched);
    ASSERT_GE(s, 0) << strerror(errno);
    ASSERT_EQ(waitpid(other, nullptr, 0), other);

    // The other child's exit went before; only the watched one may arrive.
    struct pollfd pfd = {s, POLLIN, 0};
    ASSERT_EQ(kill(watched, SIGKILL), 0);
    ASSERT_EQ(waitpid(watched, nullptr, 0), watched);
    ASSERT_EQ(poll(&pfd, 1, 30000), 1);
    unsigned events = 0;
    alignas(struct nlmsghdr) char buf[4096];
    ssize_t n;
    while ((n = recv(s, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
        // The event sits at offset 36, unaligned for its 64-bit time stamp.
        const size_t ev = NLMSG_LENGTH(0) + sizeof(struct cn_msg);
        ASSERT_GE((size_t)n, ev + offsetof(struct proc_event, event_data.exit.process_tgid));
        uint32_t what, exited;
        memcpy(&what, buf + ev + offsetof(struct proc_event, what), 4);
        memcpy(&exited, buf + ev + offsetof(struct proc_event, event_data.exit.process_pid), 4);
        ASSERT_EQ(what, (uint32_t)proc_event::PROC_EVENT_EXIT);
        EXPECT_EQ(exited, (uint32_t)watched);
        events++;
    }
    EXPECT_GE(events, 1u);
    close(s);

    errno = 0;
    EXPECT_EQ(proc_watch_exit(-1), -1);
    EXPECT_EQ(errno, EINVAL);
}

// "key: value" lines of an ethtool listing, from a line on.
std::map<std::string, std::string> fields(const std::string &text, const std::string &from = "")
{
    std::map<std::string, std::string> m;
    std::istringstream in(text.substr(from.empty() ? 0 : text.find(from)));
    std::string line;
    if (!from.empty())
        std::getline(in, line);
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            break;
        std::string v = line.substr(colon + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        if (!from.empty() && v.empty())
            break; // the next section
        m[line.substr(0, colon)] = v;
    }
    return m;
}

unsigned count(const std::string &v)
{
    return v == "n/a" ? 0 : (unsigned)std::stoul(v);
}

TEST(Ethtool, AgreesWithTheEthtoolTool)
{
    WITH_NETNS(ns);
    std::string a = ns.unique("veth"), b = ns.unique("veth");
    ASSERT_EQ(ns.sh("ip link add " + a + " type veth peer name " + b).status, 0);
    unsigned ifindex = if_nametoindex(a.c_str());
    ASSERT_NE(ifindex, 0u);

    struct ethtool_drvinfo info;
    ASSERT_EQ(ethtool_get_drvinfo(ifindex, &info), 0) << strerror(errno);
    auto i = fields(ns.sh("ethtool -i " + a).out);
    EXPECT_EQ(info.driver, i["driver"]);
    EXPECT_EQ(info.version, i["version"]);
    EXPECT_EQ(info.bus_info, i["bus-info"]);

    struct ethtool_channels ch;
    ASSERT_EQ(ethtool_get_channels(ifindex, &ch), 0) << strerror(errno);
    std::string l = ns.sh("ethtool -l " + a).out;
    auto max = fields(l, "Pre-set maximums:");
    auto cur = fields(l, "Current hardware settings:");
    EXPECT_EQ(ch.max_rx, count(max["RX"]));
    EXPECT_EQ(ch.max_tx, count(max["TX"]));
    EXPECT_EQ(ch.max_combined, count(max["Combined"]));
    EXPECT_EQ(ch.rx_count, count(cur["RX"]));
    EXPECT_EQ(ch.tx_count, count(cur["TX"]));
    EXPECT_EQ(ch.combined_count, count(cur["Combined"]));

    EXPECT_EQ(ethtool_get_drvinfo(0x7fffffff, &info), -1);
}

// Dots inside an interface name are part of it, not levels of the name.
TEST(Sysctl, InterfaceNameWithDots)
{
    WITH_NETNS(ns);
    std::string a = ns.unique("v") + ".1", b = ns.unique("v") + ".2";
    ASSERT_EQ(ns.sh("ip link add " + a + " type veth peer name " + b).status, 0);
    for (int v : {1, 0}) {
        ASSERT_EQ(
            ns.sh("echo " + std::to_string(v) + " > /proc/sys/net/ipv4/conf/" + a + "/forwarding")
                .status,
            0);
        EXPECT_EQ(sysctl_get_int("net.ipv4.conf.%s.forwarding", -7, a.c_str()), v);
    }
}

} // namespace
