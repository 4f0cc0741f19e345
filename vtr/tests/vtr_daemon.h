// A vantreld of the test's own: started in the test's network namespace
// with a run directory of its own, where vtr finds it as it finds any
// daemon (through the kernel's list of UNIX sockets).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "libcommon/packet.h"
#include "testsupport/testsupport.h"
#include "vtr_test_support.h"
#include "vtrc/vantrelc.h"

namespace vtr_test
{

class DaemonTest : public testsupport::TempDirTest
{
  protected:
    pid_t pid = -1;
    std::string rundir, path, log;
    Env env;
    struct vtrc *client = nullptr;
    struct mempool *pool = nullptr;
    std::vector<std::string> extra_args; // appended to the daemon's command line

    // Starts the daemon; false when the executable is missing.
    bool start()
    {
        if (access(VANTRELD_EXE, X_OK) != 0 || access(VTR_EXE, X_OK) != 0)
            return false;
        char real[PATH_MAX];
        if (!realpath(tmp.path().c_str(), real))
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
            std::vector<const char *> argv = {"vantreld", "-F", log.c_str(), "-d", "--xdp-flows",
                                              "0"};
            for (const auto &a : extra_args)
                argv.push_back(a.c_str());
            argv.push_back(nullptr);
            execv(VANTRELD_EXE, const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        path = rundir + "/vantrelsock." + std::to_string(pid);
        struct stat st;
        for (int i = 0; i < 500 && stat(path.c_str(), &st) != 0; i++)
            usleep(10000);
        if (stat(path.c_str(), &st) != 0)
            return false;
        pool = packet_pool_create(nullptr);
        client = vtrc_create(path.c_str(), nullptr, nullptr, nullptr);
        return client != nullptr && pool != nullptr;
    }

    int stop(int sig = SIGTERM)
    {
        if (pid <= 0)
            return -1;
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void TearDown() override
    {
        vtrc_delete(client);
        client = nullptr;
        if (pid > 0) {
            EXPECT_EQ(stop(), 0) << testsupport::read_file(log);
        }
        if (pool)
            mempool_put(pool);
    }

    Result vtr(const std::vector<std::string> &args, const std::string &input = "")
    {
        return run(VTR_EXE, args, env, input);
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

} // namespace vtr_test
