// covrad as a process: start-up with its data-plane child, the child's
// arguments, signals, shutdown and the files it leaves (none), the failures
// of its child, and its log file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "covrad_rig.h"

using namespace covradrig;
using testsupport::process_alive;
using testsupport::process_cmdline;
using testsupport::wait_for;

namespace
{

std::string data_plane_binary()
{
    std::string dir = COVRAD_EXE;
    dir = dir.substr(0, dir.rfind('/'));
    char real[PATH_MAX];
    return realpath(dir.c_str(), real) ? std::string(real) + "/vantreld" : "";
}

bool contains(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

// The child's words for each way of starting covrad: debug levels, log
// destinations and options, passed-through values.
TEST(CovradMain, ChildArgumentsFollowTheOptions)
{
    WITH_NETNS(ns);
    struct row {
        const char *name;
        int debug;
        std::vector<std::string> args;
        bool log_file;
        bool background;
        std::vector<std::string> words; // between "-S base" and "--xdp-flows"
    } rows[] = {
        {"no debug", 0, {}, true, false, {"-F", "LOG"}},
        {"-dd", 2, {}, true, false, {"-dd", "-F", "LOG"}},
        {"-dddd", 4, {}, true, false, {"-dddd", "-F", "LOG"}},
        {"-d x5", 5, {}, true, false, {"-F", "LOG"}},
        {"-t -x", 0, {"-t", "-x"}, true, false, {"-F", "LOG", "-xt"}},
        {"-l -x", 0, {"-l", "-x"}, true, false, {"-F", "LOG", "-xl"}},
        {"-F -L", 1, {"-L"}, true, false, {"-d", "-F", "LOG", "-L"}},
        {"-B -F -L", 1, {"-L"}, true, true, {"-d", "-F", "LOG"}},
        {"-B", 0, {}, false, true, {"-L"}},
        {"--buffer-size",
         0,
         {"--buffer-size", "4096"},
         true,
         false,
         {"-F", "LOG", "--buffer-size", "4096"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        Options o;
        o.debug = row.debug;
        o.args = row.args;
        o.log_file = row.log_file;
        o.background = row.background;
        ASSERT_TRUE(rig.start(o)) << rig.log();
        pid_t child = rig.child();
        ASSERT_GT(child, 0);
        std::vector<std::string> want = {data_plane_binary(), "-S", rig.rundir() + "/vantrelsock"};
        for (const auto &w : row.words)
            want.push_back(w == "LOG" ? rig.log_path() : w);
        for (const std::string w : {"--xdp-flows", "0", "--test-nl80211"})
            want.push_back(w);
        want.push_back(rig.nl80211_socket());
        EXPECT_EQ(process_cmdline(child), want);
        if (row.background) {
            EXPECT_EQ(testsupport::read_file(rig.pid_file()), std::to_string(rig.pid()) + "\n");
        }

        // SIGTERM leaves no socket, pid file or child.
        EXPECT_EQ(rig.stop(SIGTERM), 0) << rig.log();
        EXPECT_TRUE(wait_for([&] { return !process_alive(child); }, 20000));
        EXPECT_NE(access(rig.socket_path().c_str(), F_OK), 0);
        EXPECT_NE(access(rig.pid_file().c_str(), F_OK), 0);
        EXPECT_NE(access((rig.rundir() + "/vantrelsock." + std::to_string(child)).c_str(), F_OK),
                  0);
    }
}

TEST(CovradMain, StopSignalsEndItCleanly)
{
    WITH_NETNS(ns);
    // SIGQUIT is a stop signal like the others: without a handler it would
    // kill the daemon and leave its socket and its child behind.
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        Rig rig;
        ASSERT_TRUE(rig.start()) << rig.log();
        pid_t child = rig.child();
        std::string sock = rig.socket_path();
        EXPECT_EQ(rig.stop(sig), 0) << rig.log();
        EXPECT_TRUE(wait_for([&] { return !process_alive(child); }, 20000));
        EXPECT_NE(access(sock.c_str(), F_OK), 0);
        std::string suffix = sig == SIGTERM ? " (SIGTERM)" : sig == SIGINT ? " (SIGINT)" : " ";
        EXPECT_TRUE(contains(rig.log(), "Terminated by signal " + std::to_string(sig) + suffix))
            << rig.log();
    }
}

// The data plane dies unasked: covrad stops with status 1.
TEST(CovradMain, DataPlaneDeathStopsItWithFailure)
{
    WITH_NETNS(ns);
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    pid_t child = rig.child();
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_EQ(rig.wait(20000), 1) << rig.log();
    EXPECT_TRUE(contains(rig.log(), "Terminated by signal 17 (SIGCHLD)")) << rig.log();
    EXPECT_NE(access(rig.socket_path().c_str(), F_OK), 0);
}

// Nor does it signal the process ID of the child it already reaped, which
// the system may have given to another process by then.  (Its exit status
// is not looked at here: the leak check of a sanitizer build fails under
// a tracer.)
TEST(CovradMain, ReapedChildIsNeverSignalled)
{
    WITH_NETNS(ns);
    REQUIRE_PROGRAM("strace");
    testsupport::TempDir dir;
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    pid_t child = rig.child();
    ASSERT_GT(child, 0);

    std::string trace = dir.file("trace");
    testsupport::DaemonProcess strace;
    testsupport::DaemonProcess::Options so;
    so.argv = {"/usr/bin/strace",        "-qq", "-e", "trace=kill,tgkill", "-o", trace, "-p",
               std::to_string(rig.pid())};
    ASSERT_TRUE(strace.start(so));
    ASSERT_TRUE(wait_for(
        [&] {
            std::string status =
                testsupport::read_file("/proc/" + std::to_string(rig.pid()) + "/status");
            return contains(status, "TracerPid:\t" + std::to_string(strace.pid()));
        },
        20000));

    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_GE(rig.wait(20000), 0);
    EXPECT_TRUE(contains(rig.log(), "Terminated by signal 17 (SIGCHLD)")) << rig.log();
    EXPECT_EQ(strace.wait(20000), 0);
    std::string calls = testsupport::read_file(trace);
    EXPECT_FALSE(contains(calls, "kill(" + std::to_string(child) + ",")) << calls;
}

// A stop that reaches the child after its fork but before it becomes the
// data plane ends it there: the handlers of covrad do not outlive the fork,
// or the child would swallow the signal, start the data plane regardless,
// and covrad would wait for it for ever.
TEST(CovradMain, StopBeforeTheChildExecutesEndsTheChild)
{
    WITH_NETNS(ns);
    REQUIRE_PROGRAM("strace");
    testsupport::TempDir dir;
    Rig rig;
    Options o;
    // The child's last call before it executes the data plane is held for
    // a while at its entry; a signal sent meanwhile is delivered on its return.
    o.wrapper = {"/usr/bin/strace",
                 "-f",
                 "-qq",
                 "-o",
                 dir.file("trace"),
                 "-e",
                 "trace=close_range",
                 "-e",
                 "inject=close_range:delay_enter=4000000"};
    o.wait_ready = false;
    ASSERT_TRUE(rig.start(o));
    pid_t covrad = 0, child = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            auto daemons = testsupport::process_children(rig.pid());
            covrad = daemons.empty() ? 0 : daemons.front();
            auto children = covrad ? testsupport::process_children(covrad) : std::vector<pid_t>{};
            child = children.empty() ? 0 : children.front();
            return child && testsupport::read_file("/proc/" + std::to_string(child) + "/syscall")
                                    .rfind(std::to_string(SYS_close_range) + " ", 0) == 0;
        },
        30000))
        << rig.log();
    ASSERT_EQ(kill(covrad, SIGTERM), 0);
    EXPECT_GE(rig.wait(60000), 0) << testsupport::read_file(dir.file("trace")) << rig.log();
    EXPECT_TRUE(wait_for([&] { return !process_alive(child); }, 20000)) << rig.log();
    if (process_alive(child))
        kill(child, SIGKILL);
}

// A data plane that cannot run: status 1 whether the program ends at once
// or cannot be executed.
TEST(CovradMain, DataPlaneThatCannotRunFailsTheStart)
{
    WITH_NETNS(ns);
    struct row {
        const char *binary;
        const char *logged;
    } rows[] = {
        {"/bin/false", "Terminated by signal 17 (SIGCHLD)"},
        {"/nonexistent", "Failed to start /nonexistent: No such file or directory"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.binary);
        Rig rig;
        Options o;
        o.args = {"-D", row.binary};
        o.wait_ready = false;
        ASSERT_TRUE(rig.start(o));
        EXPECT_EQ(rig.wait(20000), 1) << rig.log();
        EXPECT_TRUE(contains(rig.log(), row.logged)) << rig.log();
        EXPECT_NE(access(rig.socket_path().c_str(), F_OK), 0);
    }
}

// The child whose exec failed ends without running the parent's exit
// handlers: one of them removes the daemon's pid file.
TEST(CovradMain, FailedExecRunsNoExitHandlerOfTheParent)
{
    WITH_NETNS(ns);
    REQUIRE_PROGRAM("strace");
    testsupport::TempDir dir;
    std::string trace = dir.file("trace");
    Rig rig;
    Options o;
    o.wrapper = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve,unlink,unlinkat", "-o", trace};
    o.args = {"-D", "/nonexistent", "-B", "-P", rig.pid_file()};
    o.wait_ready = false;
    ASSERT_TRUE(rig.start(o));
    ASSERT_GE(rig.wait(30000), 0);
    std::string calls = testsupport::read_file(trace);
    // "<pid> execve("/nonexistent", ...) = -1 ENOENT ..."
    std::istringstream lines(calls);
    std::string line, failed;
    while (std::getline(lines, line))
        if (contains(line, "execve(\"/nonexistent\"") && contains(line, "= -1"))
            failed = line.substr(0, line.find(' '));
    ASSERT_FALSE(failed.empty()) << calls;
    lines = std::istringstream(calls);
    while (std::getline(lines, line)) {
        if (line.substr(0, line.find(' ')) == failed) {
            EXPECT_FALSE(contains(line, "unlink")) << line;
        }
    }
}

// The data plane inherits no descriptor of covrad's beyond its standard
// three: covrad's sockets and files stay its own.
TEST(CovradMain, ChildInheritsNoDescriptor)
{
    WITH_NETNS(ns);
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    pid_t child = rig.child();
    auto targets = [](pid_t pid) {
        std::set<std::string> out;
        std::string base = "/proc/" + std::to_string(pid) + "/fd/";
        for (int fd = 3; fd < 1024; fd++) {
            char buf[PATH_MAX];
            ssize_t n = readlink((base + std::to_string(fd)).c_str(), buf, sizeof(buf) - 1);
            if (n > 0)
                out.insert(std::string(buf, (size_t)n));
        }
        return out;
    };
    std::set<std::string> own = targets(rig.pid());
    ASSERT_FALSE(own.empty());
    for (const auto &t : targets(child)) {
        if (t.rfind("socket:", 0) == 0 || t.rfind("anon_inode:", 0) == 0) {
            EXPECT_EQ(own.count(t), 0u) << t;
        }
    }
    EXPECT_EQ(rig.stop(), 0);
}

// A log file given with -F is made anew; a link planted where it goes is
// removed, never followed.
TEST(CovradMain, LogFileIsCreatedNeverFollowed)
{
    WITH_NETNS(ns);
    testsupport::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string sentinel = dir.file("sentinel");
    std::ofstream(sentinel) << "sentinel\n";
    chmod(sentinel.c_str(), 0666);
    std::string logdir = dir.file("logs");
    ASSERT_EQ(mkdir(logdir.c_str(), 0755), 0);
    std::string log = logdir + "/covrad.log";
    ASSERT_EQ(symlink(sentinel.c_str(), log.c_str()), 0);

    {
        Rig rig;
        Options o;
        o.log_file = false;
        o.args = {"-F", log};
        ASSERT_TRUE(rig.start(o)) << rig.log();
        EXPECT_EQ(rig.stop(), 0);
        struct stat st;
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_TRUE(contains(testsupport::read_file(log), "Starting covrad"));
        EXPECT_EQ(testsupport::read_file(sentinel), "sentinel\n");
    }

    // A daemon that cannot remove the link (the directory is not its own)
    // must not open it either.
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_EQ(symlink(sentinel.c_str(), log.c_str()), 0);
    Rig rig;
    Options o;
    o.log_file = false;
    o.as_nobody = true;
    o.wait_ready = false;
    o.args = {"-F", log};
    ASSERT_TRUE(rig.start(o));
    EXPECT_EQ(rig.wait(20000), 1) << rig.log();
    EXPECT_TRUE(contains(rig.log(), "Failed to open " + log + ": File exists")) << rig.log();
    EXPECT_EQ(testsupport::read_file(sentinel), "sentinel\n");
}

} // namespace
