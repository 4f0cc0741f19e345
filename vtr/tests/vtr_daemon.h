// A vantreld of the test's own: started in the test's network namespace
// with a run directory of its own, where vtr finds it as it finds any
// daemon (through the kernel's list of UNIX sockets).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/packet.h"
#include "testsupport/testsupport.h"
#include "vtr_test_support.h"
#include "vtrc/vantrelc.h"

namespace vtr_test
{

constexpr const char *IP_EXE = "/usr/sbin/ip";

// A vantreld with a run directory of its own, where vtr finds it as it
// finds any daemon (through the kernel's list of UNIX sockets of its
// network namespace).
class Daemon
{
  public:
    pid_t pid = -1;
    std::string rundir, path, log;
    Env env;
    struct vtrc *client = nullptr;
    struct mempool *pool = nullptr;
    std::vector<std::string> extra_args; // appended to the daemon's command line
    // A named network namespace for the daemon and the vtr run against it
    // (`ip netns exec`, which also gives them that namespace's /sys); empty:
    // the caller's.
    std::string netns;

    Daemon() = default;
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    ~Daemon()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Starts the daemon with `dir` as its run directory; false when the
    // executable is missing.
    bool start(const std::string &dir)
    {
        if (access(VANTRELD_EXE, X_OK) != 0 || access(VTR_EXE, X_OK) != 0)
            return false;
        char real[PATH_MAX];
        if (!realpath(dir.c_str(), real))
            return false;
        rundir = real;
        // Other users reach it too (the unprivileged tests).
        chmod(rundir.c_str(), 0755);
        env = {{"RUNDIR", rundir}};
        log = rundir + "/vantreld.log";
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            setenv("RUNDIR", rundir.c_str(), 1);
            std::vector<const char *> argv;
            if (!netns.empty())
                argv = {"ip", "netns", "exec", netns.c_str(), VANTRELD_EXE};
            else
                argv = {"vantreld"};
            for (const char *a : {"-F", log.c_str(), "-d", "--xdp-flows", "0"})
                argv.push_back(a);
            for (const auto &a : extra_args)
                argv.push_back(a.c_str());
            argv.push_back(nullptr);
            // `ip netns exec` execs the daemon in its own process: the pid stays.
            execv(netns.empty() ? VANTRELD_EXE : IP_EXE, const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        path = rundir + "/vantrelsock." + std::to_string(pid);
        struct stat st;
        for (int i = 0; i < 500 && stat(path.c_str(), &st) != 0; i++)
            usleep(10000);
        if (stat(path.c_str(), &st) != 0)
            return false;
        pool = packet_pool_create(nullptr);
        client = in_netns([&] { return vtrc_create(path.c_str(), nullptr, nullptr, nullptr); });
        return client != nullptr && pool != nullptr;
    }

    // `f()` run with the calling thread in the daemon's namespace: a client
    // socket's address is abstract, and the daemon answers it in its own.
    template <typename F> auto in_netns(F f) const -> decltype(f())
    {
        int back = -1;
        if (!netns.empty()) {
            back = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_TRUE(back >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0)
                << netns << ": " << strerror(errno);
            if (fd >= 0)
                close(fd);
        }
        auto r = f();
        if (back >= 0) {
            EXPECT_EQ(setns(back, CLONE_NEWNET), 0) << strerror(errno);
            close(back);
        }
        return r;
    }

    int stop(int sig = SIGTERM)
    {
        if (pid <= 0)
            return -1;
        kill(pid, sig);
        int status = 0;
        // A daemon that does not end within 20 s is killed: the caller sees
        // 137 instead of a test hanging until its timeout.
        for (int i = 0; waitpid(pid, &status, WNOHANG) == 0; i++) {
            if (i == 2000)
                kill(pid, SIGKILL);
            usleep(10000);
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Stops the daemon, which must end cleanly, and drops the client.
    void shut()
    {
        vtrc_delete(client);
        client = nullptr;
        if (pid > 0) {
            EXPECT_EQ(stop(), 0) << testsupport::read_file(log);
        }
        if (pool)
            mempool_put(pool);
        pool = nullptr;
    }

    // vtr with `args` against this daemon, started and left running.
    std::unique_ptr<Process> vtr_process(const std::vector<std::string> &args) const
    {
        if (netns.empty())
            return std::make_unique<Process>(VTR_EXE, args, env);
        std::vector<std::string> all = {"netns", "exec", netns, VTR_EXE};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<Process>(IP_EXE, all, env, "ip");
    }

    Result vtr(const std::vector<std::string> &args, const std::string &input = "")
    {
        auto p = vtr_process(args);
        p->write_input(input);
        return p->wait();
    }

    // Standard output of a command that must succeed.
    std::string out(const std::vector<std::string> &args)
    {
        Result r = vtr(args);
        std::string text;
        for (const auto &a : args)
            text += a + " ";
        EXPECT_EQ(r.status, 0) << text << ": " << r.err;
        return r.out;
    }

    // Equal requests name one node: `identity` makes another.
    uint32_t add_null_node(uint32_t identity = 0)
    {
        struct vtrd_node_mib mib = {};
        mib.vtrNodeType = VTRD_NODE_NULL;
        mib.vtrNodeParam1 = identity;
        EXPECT_EQ(vtrc_add_node(client, &mib, nullptr, 0), 0) << strerror(errno);
        return mib.vtrNodeId;
    }

    // Descriptors the daemon holds: each subscription holds the socket its
    // client passed.
    int daemon_fds() const
    {
        int n = 0;
        DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
        if (!d)
            return -1;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
        return n;
    }

    // Descriptors of the idle daemon: the socket of each reply is closed
    // only after the reply is sent, so a count taken just after a request
    // may still include it.  Settled when two reads 20 ms apart agree.
    int idle_fds() const
    {
        int n = daemon_fds();
        for (int i = 0; i < 50; i++) {
            usleep(20000);
            int again = daemon_fds();
            if (again == n)
                break;
            n = again;
        }
        return n;
    }

    // Waits until the daemon holds `n` descriptors; each request lets it
    // prune the subscribers whose clients are gone.
    bool await_fds(int n)
    {
        for (int i = 0; i < 100; i++) {
            if (daemon_fds() == n)
                return true;
            vtrc_check(client);
            usleep(50000);
        }
        return false;
    }

    // Waits for `n` descriptors without asking the daemon anything: only
    // subscriptions their clients cancelled go then, since a request of
    // ours would also let it prune those a client merely left behind.
    bool await_fds_unasked(int n) const
    {
        for (int i = 0; i < 40; i++) {
            if (daemon_fds() == n)
                return true;
            usleep(50000);
        }
        return false;
    }
};

// A test with a daemon in the test's own run directory.
class DaemonTest : public testsupport::TempDirTest, public Daemon
{
  protected:
    bool start() { return Daemon::start(tmp.path()); }
    void TearDown() override { shut(); }
};

} // namespace vtr_test
