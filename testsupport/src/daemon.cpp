/*
 * Forks and executes daemons for tests, collects their exit status, and reads process facts from
 * /proc. A DaemonProcess moves from start() to a status that wait() records in status_; stop(),
 * running() and the destructor all rely on that field to tell whether the child has been reaped.
 * Once it is set, the pid may belong to another process and is no longer signalled. The /proc
 * readers take any pid and return an empty or false result when the process is gone.
 */
#include "testsupport/daemon.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>

namespace testsupport
{

// Checks before sleeping, so a timeout of 0 still tests the condition once. Only the sleeps count
// towards the limit, not the time `cond` takes.
bool wait_for(const std::function<bool()> &cond, int timeout_ms)
{
    for (int waited = 0;; waited += 10) {
        if (cond())
            return true;
        if (waited >= timeout_ms)
            return false;
        usleep(10000);
    }
}

bool user_ids(const std::string &name, uid_t *uid, gid_t *gid)
{
    struct passwd *pw = getpwnam(name.c_str());
    if (!pw)
        return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

DaemonProcess::~DaemonProcess()
{
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool DaemonProcess::start(const Options &options)
{
    std::vector<char *> argv;
    for (const auto &a : options.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Pushes out the test's buffered output first, so it precedes what the daemon writes to the
    // same place.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // A test that dies takes its daemons along.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (const auto &[name, value] : options.env)
            setenv(name.c_str(), value.c_str(), 1);
        if (!options.output.empty()) {
            int fd = open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                // The duplicates do not inherit O_CLOEXEC, so output survives the exec while the
                // original descriptor closes.
                dup2(fd, 1);
                dup2(fd, 2);
            }
        }
        // The user ID changes last, because without root the groups could no longer be set. Any
        // failure exits with 126 rather than run the program as the wrong user.
        if (options.as_user &&
            (setgroups(0, nullptr) < 0 || setresgid(options.gid, options.gid, options.gid) < 0 ||
             setresuid(options.uid, options.uid, options.uid) < 0))
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    pid_ = pid;
    status_ = -1;
    return true;
}

int DaemonProcess::wait(int timeout_ms)
{
    if (pid_ <= 0 || status_ >= 0)
        return status_;
    int st = 0;
    wait_for(
        [&] {
            pid_t r = waitpid(pid_, &st, WNOHANG);
            return r == pid_ || (r < 0 && errno == ECHILD);
        },
        timeout_ms);
    // If the poll above reaped the child, this call fails with -1 and leaves `st` as it was; 0
    // means it still runs.
    if (waitpid(pid_, &st, WNOHANG) == 0)
        return -1;
    // Exit code 3 gives 3; death by SIGTERM (15) gives 143.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

int DaemonProcess::stop(int sig, int timeout_ms)
{
    if (pid_ <= 0)
        return -1;
    if (status_ >= 0)
        return status_;
    kill(pid_, sig);
    if (wait(timeout_ms) < 0) {
        kill(pid_, SIGKILL);
        wait(INT_MAX);
    }
    return status_;
}

bool DaemonProcess::running()
{
    // A single check without sleeping, which also reaps an ended child and keeps its status.
    return pid_ > 0 && wait(0) < 0;
}

std::vector<std::string> process_cmdline(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string word;
    while (std::getline(in, word, '\0'))
        args.push_back(word);
    return args;
}

std::vector<pid_t> process_children(pid_t pid)
{
    std::vector<pid_t> children;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(base.c_str());
    if (!d)
        return children;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        // The kernel lists children under the thread that forked them, so each thread's file is
        // read.
        std::ifstream in(base + "/" + e->d_name + "/children");
        pid_t child;
        while (in >> child)
            children.push_back(child);
    }
    closedir(d);
    return children;
}

bool process_alive(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    // The state follows the command name in parentheses.
    size_t close = line.rfind(')');
    // Searching from the right copes with a name that itself holds a parenthesis: in "7 (a) b) S
    // 1" the state is two past the last one.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
}

std::vector<std::string> process_fd_targets(pid_t pid)
{
    std::vector<std::string> targets;
    std::string base = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(base.c_str());
    if (!d)
        return targets;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char buf[PATH_MAX];
        ssize_t n = readlink((base + "/" + e->d_name).c_str(), buf, sizeof(buf) - 1);
        // readlink adds no terminating null, so the length is passed on. A descriptor closed
        // meanwhile is left out.
        if (n > 0)
            targets.emplace_back(buf, (size_t)n);
    }
    closedir(d);
    return targets;
}

} // namespace testsupport
