// The daemon executable run as a child of a test, with its log and control
// socket in the test's temporary directory.
#pragma once

#include <linux/limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testsupport/testsupport.h"

namespace daemontest
{

// The executable sits beside this test's build directory.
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

class DaemonSysTest : public testsupport::TempDirTest
{
  protected:
    pid_t pid = -1;
    std::string log;

    // Starts the daemon at debug level 1; the path of its control socket,
    // once it is there.
    std::string launch()
    {
        log = tmp.file("vantreld.log");
        std::string sock = tmp.file("sock");
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            execl(daemon_path().c_str(), "vantreld", "-S", sock.c_str(), "-F", log.c_str(), "-d",
                  "--xdp-flows", "0", (char *)nullptr);
            _exit(127);
        }
        std::string path = sock + "." + std::to_string(pid);
        struct stat st;
        for (int i = 0; i < 500 && stat(path.c_str(), &st) != 0; i++)
            usleep(10000);
        return path;
    }

    // Its exit status (128 + the signal when killed by one); -1 when none ran.
    int stop_daemon()
    {
        if (pid <= 0)
            return -1;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

} // namespace daemontest
