// The covrad test rig: the real covrad (which starts the real vantreld) in
// the test's own network namespace, with its sockets, pid file and log in a
// temporary run directory (VARDIR and RUNDIR), a simulated nl80211 kernel
// served to both daemons, and the runtime's IPC client to talk to it as its
// owner or as another user.
//
// Use, as root, from a test body:
//     WITH_NETNS(ns);                 // the rig's daemons live in it
//     covradrig::Rig rig;
//     ASSERT_TRUE(rig.start()) << rig.log();
//     auto r = rig.request(covradrig::msg(COVRAD_MSG_GET_DEVICE));
//     ASSERT_EQ(r.status, 0);         // errno of a Status reply, or of the transport
//     const covrad_msg *m = r.msg();  // the reply, NEW_DEVICE here
//     r = rig.request(..., covradrig::NOBODY);  // the same from user nobody
// A radio test passes the nl80211 socket and sysfs root of its own
// simradio::Radio (Options::socket) in Options instead of the bare kernel.
// The tool's tests run covra against rig.rundir() with RUNDIR set to it
// (rig.env()), or through nobody_argv() as another user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libcovrad/covrad_msg.h"
#include "testsupport/daemon.h"
#include "testsupport/testsupport.h"

struct uclient;

namespace fake80211
{
class Kernel;
class SocketServer;
} // namespace fake80211

namespace covradrig
{

// Who sends a request: the rig's owner (the test's user, privileged) or
// user nobody (unprivileged), from a process of its own.
enum As { OWNER, NOBODY };

// A request or reply message as bytes.
using Bytes = std::vector<uint8_t>;

// A request of `type` with its fixed body zeroed.
Bytes msg(uint32_t type);
// The same with `body` copied to the start of the body and `status` (the
// request flags) in its header.
template <typename T> Bytes msg(uint32_t type, const T &body, uint32_t status = 0)
{
    Bytes m = msg(type);
    reinterpret_cast<struct covrad_msg *>(m.data())->status = status;
    if (m.size() < COVRAD_MSG_HDRLEN + sizeof(T))
        m.resize(COVRAD_MSG_HDRLEN + sizeof(T));
    memcpy(m.data() + COVRAD_MSG_HDRLEN, &body, sizeof(T));
    return m;
}

struct Reply {
    // 0 for a reply other than Status; the errno of a Status reply (0:
    // success); or the transport's errno (EPERM: refused) when nothing came.
    int status = -1;
    bool transport_error = false;
    Bytes bytes; // the whole reply message
    const struct covrad_msg *msg() const
    {
        return reinterpret_cast<const struct covrad_msg *>(bytes.data());
    }
    uint32_t type() const { return bytes.size() >= 4 ? msg()->type : UINT32_MAX; }
};

// One request on the daemon socket `path` from this process (OWNER) or from
// a child process running as nobody.  Replies are checked for being
// complete; `ok` is false when one is not.
Reply request_on(const std::string &path, const Bytes &request, As who = OWNER);

// Notifications of the daemon socket `path` for the notification `type`s.
class Subscriber
{
  public:
    Subscriber(const std::string &path, const std::vector<uint32_t> &types);
    ~Subscriber();
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;
    bool ok() const { return ok_; }
    // The next notification within `timeout_ms`, or empty.
    Bytes receive(int timeout_ms = 5000);

  private:
    struct uclient *client_ = nullptr;
    bool ok_ = false;
};

struct Options {
    std::vector<std::string> args; // more covrad options
    int debug = 2;                 // -d words
    // The simulated nl80211 kernel of a simradio::Radio; empty: a bare one
    // of the rig's (no radios).
    std::string nl80211_socket;
    std::string sysfs_root;
    bool wait_ready = true;           // wait until it answers requests
    bool log_file = true;             // -F with log_path()
    bool background = false;          // -B: the daemon is found through its pid file
    bool as_nobody = false;           // run covrad as user nobody
    std::vector<std::string> wrapper; // run covrad through this (strace, say)
};

class Rig
{
  public:
    Rig();
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    // Starts covrad in the calling thread's network namespace; with
    // wait_ready, true once it answers requests (attached to its data plane).
    bool start(const Options &options = {});
    // Signals covrad and waits for its end: its exit status (128 + signal
    // when killed by one), 137 when it had to be killed; a daemon in the
    // background, not the test's child, gives 0 when it ended.
    int stop(int sig = 15, int timeout_ms = 20000);
    // Its status once it ended within `timeout_ms`, else -1.
    int wait(int timeout_ms);
    bool running();

    // covrad itself (with a wrapper: the wrapper; in the background: the
    // daemon named by its pid file).
    pid_t pid() const { return background_ ? daemon_pid_ : daemon_.pid(); }
    // The data-plane child (0 when there is none).
    pid_t child() const;
    const std::string &rundir() const { return rundir_; }
    std::string socket_path() const; // "<rundir>/covradsock.<pid>"
    std::string pid_file() const { return rundir_ + "/" COVRAD_PID_NAME; }
    std::string log_path() const { return dir_.file("covrad.log"); }
    std::string log() const; // the log and what the daemon wrote to stderr
    const std::string &nl80211_socket() const { return nl80211_socket_; }
    // RUNDIR and VARDIR of the daemon, for the tool's tests.
    std::vector<std::pair<std::string, std::string>> env() const;

    Reply request(const Bytes &request, As who = OWNER) const
    {
        return request_on(socket_path(), request, who);
    }

  private:
    testsupport::TempDir dir_;
    std::string rundir_;
    std::string nl80211_socket_;
    std::unique_ptr<fake80211::Kernel> kernel_;
    std::unique_ptr<fake80211::SocketServer> server_;
    testsupport::DaemonProcess daemon_;
    bool background_ = false;
    pid_t daemon_pid_ = -1;
};

// `argv` run as user nobody (setpriv), for the tools' tests.
std::vector<std::string> nobody_argv(const std::vector<std::string> &argv);

} // namespace covradrig
