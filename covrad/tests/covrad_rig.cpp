/*
 * Runs a covrad daemon in a temporary directory for a test and exchanges messages with it over its
 * IPC socket. Rig::start builds the command line, launches it through DaemonProcess and may then
 * poll it with a request until it answers. The socket's name ends in the daemon's pid, so requests
 * depend on a pid that start has settled. A request goes out from this process, or from a forked
 * child that drops to nobody and pipes the reply back. In background mode, the lifetime methods
 * work on a pid read from a file instead of on a child process.
 */
#include "covrad_rig.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fake_nl80211.h"
#include "fake_socket_server.h"
#include "libusock/uclient.h"

namespace covradrig
{

Bytes msg(uint32_t type)
{
    Bytes m(covrad_msg_fixed_size(type));
    covrad_msg_init(m.data(), type);
    return m;
}

namespace
{

// Opens a client for this one request. A transport failure leaves errno in status with
// transport_error set, which tells it apart from an errno that the daemon sent in a Status reply.
Reply request_here(const std::string &path, const Bytes &request)
{
    Reply r;
    struct uclient *client = uclient_create(path.c_str());
    if (!client) {
        r.status = errno;
        r.transport_error = true;
        return r;
    }
    const void *data = nullptr;
    ssize_t len = uclient_request(client, request.data(), request.size(), &data);
    if (len < 0) {
        r.status = errno;
        r.transport_error = true;
    } else {
        // Copied out before uclient_destroy below, so the Reply doesn't depend on the client's
        // buffer.
        r.bytes.assign(static_cast<const uint8_t *>(data),
                       static_cast<const uint8_t *>(data) + len);
        // Completeness is checked before msg() reads the header. The sizes must match exactly, so
        // a reply with trailing bytes fails too.
        if (!covrad_msg_complete(r.bytes.data(), r.bytes.size()) ||
            covrad_msg_size(r.bytes.data(), r.bytes.size()) != r.bytes.size()) {
            r.status = EBADMSG;
            r.transport_error = true;
        } else {
            r.status = r.msg()->type == COVRAD_MSG_STATUS ? (int)r.msg()->status : 0;
        }
    }
    uclient_destroy(client);
    return r;
}

bool write_all(int fd, const void *data, size_t len)
{
    auto p = static_cast<const uint8_t *>(data);
    // A pipe may take only part of the data, hence the loop. A length of 0, as for an empty reply,
    // succeeds without a write.
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

bool read_all(int fd, void *data, size_t len)
{
    auto p = static_cast<uint8_t *>(data);
    while (len) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is end of file: the writer closed its end before all `len` bytes came.
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// The request from a child process running as nobody; the reply comes back
// through a pipe.
Reply request_as_nobody(const std::string &path, const Bytes &request)
{
    Reply r;
    uid_t uid;
    gid_t gid;
    int fds[2];
    if (!testsupport::user_ids("nobody", &uid, &gid) || pipe2(fds, O_CLOEXEC) < 0) {
        r.status = ENOENT;
        r.transport_error = true;
        return r;
    }
    // Empties the stdio buffers, so the child doesn't inherit pending output that could be printed
    // twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Reply c;
        // The order matters: once the user id is no longer root, the process may not change its
        // groups. Setting real, effective and saved ids leaves no way back to root.
        if (setgroups(0, nullptr) < 0 || setresgid(gid, gid, gid) < 0 ||
            setresuid(uid, uid, uid) < 0) {
            c.status = errno;
            c.transport_error = true;
        } else {
            c = request_here(path, request);
        }
        // On the pipe: status and transport_error as two int32_t, the length as uint32_t, then the
        // reply's bytes.
        int32_t head[2] = {c.status, c.transport_error};
        uint32_t len = (uint32_t)c.bytes.size();
        bool ok = write_all(fds[1], head, sizeof(head)) && write_all(fds[1], &len, sizeof(len)) &&
                  write_all(fds[1], c.bytes.data(), len);
        // Skips the exit handlers and static destructors inherited from the test process.
        _exit(ok ? 0 : 1);
    }
    // With the parent's copy of the write end open, read_all would never see end of file if the
    // child died early.
    close(fds[1]);
    // Stands as the result when the fork failed or the child died without writing.
    int32_t head[2] = {ECHILD, 1};
    uint32_t len = 0;
    if (pid > 0 && read_all(fds[0], head, sizeof(head)) && read_all(fds[0], &len, sizeof(len))) {
        r.bytes.resize(len);
        if (!read_all(fds[0], r.bytes.data(), len))
            r.bytes.clear();
    }
    close(fds[0]);
    // Reaped only after the pipe is read, since a child blocked on a full pipe would never exit.
    // After a failed fork pid is -1, and waitpid(-1) would reap any child of the test.
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    r.status = head[0];
    r.transport_error = head[1] != 0;
    return r;
}

} // namespace

Reply request_on(const std::string &path, const Bytes &request, As who)
{
    return who == OWNER ? request_here(path, request) : request_as_nobody(path, request);
}

Subscriber::Subscriber(const std::string &path, const std::vector<uint32_t> &types)
{
    client_ = uclient_create(path.c_str());
    ok_ = client_ != nullptr;
    // The first failure stops the rest, and a null client is never subscribed.
    for (uint32_t type : types)
        ok_ = ok_ && uclient_subscribe(client_, &type, sizeof(type)) == 0;
}

Subscriber::~Subscriber()
{
    uclient_destroy(client_);
}

// Tries the client first and polls only on EAGAIN, so a notification that is already there returns
// without waiting. Another error or a timeout gives an empty result.
Bytes Subscriber::receive(int timeout_ms)
{
    if (!client_)
        return {};
    struct pollfd pfd = {uclient_event_fd(client_), POLLIN, 0};
    for (;;) {
        const void *data = nullptr;
        ssize_t len = uclient_receive(client_, &data);
        if (len >= 0)
            return Bytes(static_cast<const uint8_t *>(data),
                         static_cast<const uint8_t *>(data) + len);
        if (errno != EAGAIN || poll(&pfd, 1, timeout_ms) <= 0)
            return {};
    }
}

Rig::Rig()
{
    // Other users reach the daemon's socket (the unprivileged tests).
    chmod(dir_.path().c_str(), 0755);
    rundir_ = dir_.file("run");
    mkdir(rundir_.c_str(), 0755);
}

Rig::~Rig()
{
    if (background_ && testsupport::process_alive(daemon_pid_))
        stop(SIGKILL, 5000);
    if (daemon_.running())
        daemon_.stop(SIGKILL);
    // The child dies with its parent (SIGKILL on the parent's death); wait
    // for it, so that nothing of this test outlives it.
    server_.reset();
    kernel_.reset();
}

bool Rig::start(const Options &options)
{
    std::string sysfs = options.sysfs_root;
    if (options.nl80211_socket.empty()) {
        kernel_ = std::make_unique<fake80211::Kernel>();
        nl80211_socket_ = dir_.file("nl80211.sock");
        server_ = std::make_unique<fake80211::SocketServer>(*kernel_, nl80211_socket_);
    } else {
        nl80211_socket_ = options.nl80211_socket;
    }
    // The wrapper's words come first, so {"strace"} gives "strace <covrad> --xdp-flows 0
    // --test-nl80211 <socket> ...".
    std::vector<std::string> argv = options.wrapper;
    for (const char *word : {COVRAD_EXE, "--xdp-flows", "0", "--test-nl80211"})
        argv.push_back(word);
    argv.push_back(nl80211_socket_);
    if (options.log_file) {
        argv.push_back("-F");
        argv.push_back(log_path());
    }
    if (options.background) {
        argv.push_back("-B");
        argv.push_back("-P");
        argv.push_back(pid_file());
    }
    if (!sysfs.empty()) {
        argv.push_back("--test-sysfs");
        argv.push_back(sysfs);
    }
    for (int i = 0; i < options.debug; i++)
        argv.push_back("-d");
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    testsupport::DaemonProcess::Options o;
    o.argv = argv;
    o.env = env();
    o.output = dir_.file("covrad.out");
    if (options.as_nobody && !testsupport::user_ids("nobody", &o.uid, &o.gid))
        return false;
    o.as_user = options.as_nobody;
    background_ = options.background;
    if (!daemon_.start(o))
        return false;
    if (background_) {
        // The starter ends once the daemon is up; the daemon is in its pid file.
        if (daemon_.wait(30000) != 0)
            return false;
        daemon_pid_ = (pid_t)atoi(testsupport::read_file(pid_file()).c_str());
        // atoi gives 0 for an empty or non-numeric file. Such a pid must not be kept: kill() with
        // 0 or a negative number signals whole groups of processes.
        if (daemon_pid_ <= 0)
            return false;
    }
    if (!options.wait_ready)
        return true;
    // Ready once it answers: it serves requests only after attaching to its
    // data plane.
    return testsupport::wait_for(
               [&] {
                   // In the foreground, a covrad that has ended stops the polling at once, and the
                   // running() after wait_for turns that into false.
                   if (!daemon_.running())
                       return true;
                   if (access(socket_path().c_str(), F_OK) != 0)
                       return false;
                   return request(msg(COVRAD_MSG_GET_DEVICE)).status == 0;
               },
               30000) &&
           running();
}

bool Rig::running()
{
    return background_ ? testsupport::process_alive(daemon_pid_) : daemon_.running();
}

int Rig::stop(int sig, int timeout_ms)
{
    if (!background_)
        return daemon_.stop(sig, timeout_ms);
    kill(daemon_pid_, sig);
    if (wait(timeout_ms) == 0)
        return 0;
    kill(daemon_pid_, SIGKILL);
    // 128 + 9, the usual status of a process killed by SIGKILL.
    return 137;
}

int Rig::wait(int timeout_ms)
{
    if (!background_)
        return daemon_.wait(timeout_ms);
    // A background daemon is not this process's child, so its exit status can't be collected; only
    // the disappearance of its pid shows that it ended.
    return testsupport::wait_for([&] { return !testsupport::process_alive(daemon_pid_); },
                                 timeout_ms)
               ? 0
               : -1;
}

pid_t Rig::child() const
{
    std::vector<pid_t> children = testsupport::process_children(pid());
    return children.empty() ? 0 : children.front();
}

std::string Rig::socket_path() const
{
    return rundir_ + "/" COVRAD_SOCK_NAME "." + std::to_string(pid());
}

std::string Rig::log() const
{
    // The two files are joined one after the other, not merged by time.
    return testsupport::read_file(log_path()) + testsupport::read_file(dir_.file("covrad.out"));
}

std::vector<std::pair<std::string, std::string>> Rig::env() const
{
    return {{"VARDIR", dir_.path()}, {"RUNDIR", rundir_}};
}

std::vector<std::string> nobody_argv(const std::vector<std::string> &argv)
{
    // setpriv wants to be told what to do with the supplementary groups when it changes the group
    // id; clearing them drops root's.
    std::vector<std::string> all = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                    "--clear-groups"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

} // namespace covradrig
