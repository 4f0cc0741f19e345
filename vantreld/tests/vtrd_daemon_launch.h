// Starting and stopping the daemon executable as a child process, for the
// system tests and the benchmarks that drive it (no test framework here).
#pragma once

#include <linux/limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace daemontest
{

// The executable of a build beside this program's build directory.
inline std::string daemon_path()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/entry/vantreld";
}

struct daemon_child {
    pid_t pid;
    std::string path; // its control socket
};

// Starts `exe` at debug level 1 with its control socket at `sock` and its
// log in `log`, without the XDP fast path unless `extra` (appended to the
// command line) asks for it, and waits up to 5 seconds for the socket to
// appear (it may not have, if the daemon failed: the caller's connect finds
// out).
inline struct daemon_child daemon_launch(const std::string &exe, const std::string &sock,
                                         const std::string &log,
                                         const std::vector<std::string> &extra = {})
{
    std::vector<const char *> argv = {"vantreld", "-S",          sock.c_str(), "-F",
                                      log.c_str(), "-d", "--xdp-flows", "0"};
    for (const auto &a : extra)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(exe.c_str(), const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    std::string path = sock + "." + std::to_string(pid);
    struct stat st;
    for (int i = 0; i < 500 && stat(path.c_str(), &st) != 0; i++)
        usleep(10000);
    return {pid, path};
}

// Stops it with SIGTERM: its exit status, 128 + the signal when killed by
// one, -1 when none ran.
inline int daemon_stop(pid_t pid)
{
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace daemontest
