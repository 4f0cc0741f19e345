// Daemons run as children of a test: started with environment additions and
// optionally as another user, waited for with bounds (never a fixed sleep),
// stopped with a signal, killed when they outlive the test; and what /proc
// tells about a process (its arguments, children and open descriptors).
#pragma once

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testsupport
{

// Polls `cond` every 10 ms until it holds (true) or `timeout_ms` passed.
bool wait_for(const std::function<bool()> &cond, int timeout_ms = 10000);

// The user and group IDs of an account ("nobody"); false when unknown.
bool user_ids(const std::string &name, uid_t *uid, gid_t *gid);

class DaemonProcess
{
  public:
    struct Options {
        std::vector<std::string> argv;                        // argv[0] is the program's path
        std::vector<std::pair<std::string, std::string>> env; // added to the test's
        std::string output;   // file for standard output and error; empty: the test's
        bool as_user = false; // run with uid and gid below, no supplementary groups
        uid_t uid = 0;
        gid_t gid = 0;
    };

    DaemonProcess() = default;
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    // Forks and executes; false when it could not be forked.  An exec that
    // fails ends the child with status 127.
    bool start(const Options &options);
    pid_t pid() const { return pid_; }
    // Its status once ended within `timeout_ms`: the exit code, or 128 + the
    // signal; -1 while it runs.  A status once read is kept.
    int wait(int timeout_ms);
    // Signals it and waits up to `timeout_ms`; one still running is killed
    // (status 137).  -1 when none was started.
    int stop(int sig = 15, int timeout_ms = 20000);
    bool running();

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The argument vector of a process; empty when it is gone.
std::vector<std::string> process_cmdline(pid_t pid);
// Its children (of every thread).
std::vector<pid_t> process_children(pid_t pid);
// True while it exists and is not a zombie.
bool process_alive(pid_t pid);
// The targets of its open descriptors ("socket:[1234]", file paths, ...).
std::vector<std::string> process_fd_targets(pid_t pid);

} // namespace testsupport
