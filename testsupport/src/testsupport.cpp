/*
 * Gives tests temporary directories, child processes with captured output, host-wide locks,
 * network namespaces and small byte and hex helpers. run() and LineChild both start their children
 * through spawn(); sh(), have_python() and the namespace helpers build on run(). NetNs moves the
 * calling thread into a fresh namespace, so commands started from that thread work there. The
 * classes undo in their destructors what their constructors set up, so scope decides when a lock,
 * directory, namespace or child goes away.
 */
#include "testsupport/testsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport
{

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vvtest.XXXXXX";
    // mkdtemp() writes the chosen name over the X's in place, so it needs a writable,
    // NUL-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // With an error code passed in, a failed removal is reported there and not thrown out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool is_root()
{
    return geteuid() == 0;
}

bool in_ci()
{
    const char *ci = getenv("CI");
    return ci && (!strcmp(ci, "true") || !strcmp(ci, "1"));
}

bool have_program(const std::string &name)
{
    // As with execvp(), a name containing a slash is a path and PATH is not searched.
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0;
    const char *path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

bool have_python(const std::string &modules)
{
    // "json os" becomes "import json" and "import os" on separate lines; the first import that
    // fails makes Python exit non-zero.
    std::string code;
    std::stringstream names(modules);
    std::string m;
    while (names >> m)
        code += "import " + m + "\n";
    return run({"/usr/bin/python3", "-c", code}).status == 0;
}

HostLock::HostLock(const std::string &name)
{
    std::string path = "/tmp/vevirare-test-" + name + ".lock";
    // The lock belongs to the open file description, so close-on-exec matters: a program started
    // while the lock is held would otherwise keep it after the destructor closes fd_.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0)
        while (flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
        }
}

HostLock::~HostLock()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string stdout_of(const std::function<void()> &print)
{
    // Text already buffered must go to the real stdout now, or it would end up in the capture.
    fflush(stdout);
    FILE *tmp = tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    print();
    // What print() left in the buffer has to reach the temporary file before descriptor 1 is
    // switched back.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0)
        out.append(buf, n);
    fclose(tmp);
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    // Skips "." and "..", whose names start with a dot; each other entry is one open descriptor.
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory's own descriptor
}

pid_t spawn(const std::vector<std::string> &argv, int in, int out, int err)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The duplicates do not inherit close-on-exec, so they survive the exec while the pipe
        // ends they came from are closed by it.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if the exec failed. _exit() avoids flushing stdio buffers copied from the
        // parent; 127 is the shell's status for a command it cannot find.
        _exit(127);
    }
    return pid;
}

RunResult run(const std::vector<std::string> &argv, const std::string &input)
{
    RunResult r;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        return r;
    pid_t pid = spawn(argv, in[0], out[1], err[1]);
    // The parent must drop its copies of the child's ends: while it held a write end open, the
    // reads below would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child that exits without reading its input then makes write() fail with EPIPE instead of
    // killing the test. The setting is process-wide and stays after run() returns.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    } else {
        // A blocking write of more than a pipe holds would deadlock against
        // a child that writes output before it has read all of its input.
        fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    }
    struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // Counts the output pipes not yet at end of file. The loop waits for both to close, not for
    // the child to exit, so a background process that inherited one keeps run() waiting.
    int open_fds = 2;
    while (open_fds > 0) {
        int nf = in[1] >= 0 ? 3 : 2;
        if (poll(fds, nf, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            // A hang-up can arrive with data still in the pipe, so it also leads to a read; only a
            // read of zero bytes or an error closes the pipe. poll() ignores the entry once its
            // descriptor is -1.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof(buf));
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    open_fds--;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, (size_t)n);
                }
            }
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in[1], input.data() + written, input.size() - written);
            if (n > 0)
                written += (size_t)n;
            // A full pipe or an interrupted call is retried on the next round. Any other error, or
            // the last byte written, closes the pipe, which gives the child its end of input.
            bool again = n < 0 && (errno == EAGAIN || errno == EINTR);
            if ((n <= 0 && !again) || written == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention: exit 3 gives 3, death by SIGKILL (9) gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

RunResult sh(const std::string &cmdline)
{
    return run({"/bin/sh", "-c", cmdline});
}

bool netns_add(const std::string &name, std::string *err)
{
    RunResult r;
    for (int attempt = 0; attempt < 5; attempt++) {
        {
            // The lock covers only the add itself, so other test processes can go ahead during the
            // cleanup and the sleep below.
            HostLock lock("netns");
            r = run({"ip", "netns", "add", name});
        }
        if (r.status == 0)
            return true;
        // A namespace file left by a half-finished attempt makes every retry
        // fail with "File exists".
        run({"ip", "netns", "del", name});
        // Waits 20, 40, 80, 160 and 320 ms after successive failures.
        usleep(20000 << attempt);
    }
    if (err)
        *err = "ip netns add " + name + ": " + r.err;
    return false;
}

void netns_del(const std::string &name)
{
    // A caller that has entered the namespace is listed too and must not kill itself. The other
    // processes are killed first because a running process keeps a namespace alive after its name
    // is deleted.
    std::string own = std::to_string(getpid());
    RunResult pids = run({"ip", "netns", "pids", name});
    size_t at = 0;
    while (at < pids.out.size()) {
        size_t end = pids.out.find('\n', at);
        std::string pid = pids.out.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? pids.out.size() : end + 1;
        if (!pid.empty() && pid != own)
            kill(pid_t(std::stol(pid)), SIGKILL);
    }
    run({"ip", "netns", "del", name});
}

static std::atomic<unsigned> netns_counter;

bool private_bpffs(bool with_netns, const std::string &setup)
{
    // -1 means not tried yet. The first call fixes the result for the process; later calls return
    // it and ignore their arguments. The mounts are made private before bpffs is mounted, so that
    // mount does not spread to the host.
    static int done = -1;
    if (done < 0)
        done = unshare(CLONE_NEWNS | (with_netns ? CLONE_NEWNET : 0)) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("bpf", "/sys/fs/bpf", "bpf", 0, nullptr) == 0 &&
               (setup.empty() || std::system(setup.c_str()) == 0);
    return done;
}

NetNs::NetNs()
{
    // The pid separates concurrent test processes and the counter separates objects within one, as
    // in "vvt1234_0".
    name_ = "vvt" + std::to_string(getpid()) + "_" + std::to_string(netns_counter++);
    if (!netns_add(name_, &error_))
        return;
    // Must be opened before setns(), since it is the way back. A network namespace is joined per
    // thread, hence thread-self, and the object must be destroyed on the thread that created it.
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        error_ = std::string("cannot enter ") + name_ + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return;
    }
    close(fd);
    ok_ = true;
    testsupport::sh("ip link set lo up");
}

NetNs::~NetNs()
{
    if (saved_ >= 0) {
        setns(saved_, CLONE_NEWNET);
        close(saved_);
    }
    // Deleting the namespace removes the veth pairs and routes made inside it
    // (a daemon still running in it keeps it alive until it is stopped).
    testsupport::sh("ip netns del " + name_ + " 2>/dev/null");
}

std::string NetNs::unique(const std::string &stem)
{
    // Interface names are unique per namespace; keep them short.
    std::string n = stem + std::to_string(counter_++);
    // Linux allows 15 characters plus the NUL. The counter is at the end and is cut first, so the
    // stem must be short enough to leave room for it.
    return n.substr(0, 15);
}

RunResult NetNs::sh(const std::string &cmdline) const
{
    // The calling thread lives in the namespace, so its children do too.
    return testsupport::sh(cmdline);
}

LineChild::LineChild(const std::vector<std::string> &argv)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    // The child shares the test's stderr, so its diagnostics show up in the test output.
    pid_ = spawn(argv, in[0], out[1], 2);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
}

LineChild::~LineChild()
{
    // Both the "quit" line and the end of input tell the child to finish; the pipes are closed
    // before waitpid() so that it is not left blocked on them.
    if (to_) {
        fputs("quit\n", to_);
        fclose(to_);
    }
    if (from_)
        fclose(from_);
    int status;
    if (pid_ > 0)
        waitpid(pid_, &status, 0);
}

std::vector<std::string> LineChild::with_script(const std::string &script,
                                                const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Sends one line and collects the reply up to a line holding only ".", which is not returned. A
// line starting with "error " fails the test but is still returned, and reading goes on to the
// dot. The child must flush its reply, or this call blocks.
std::vector<std::string> LineChild::cmd(const std::string &line)
{
    std::vector<std::string> lines;
    if (!to_ || !from_) {
        ADD_FAILURE() << "no child";
        return lines;
    }
    fprintf(to_, "%s\n", line.c_str());
    fflush(to_);
    char buf[8192];
    while (fgets(buf, sizeof buf, from_)) {
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (l == ".")
            return lines;
        if (l.compare(0, 6, "error ") == 0)
            ADD_FAILURE() << "child: " << l;
        lines.push_back(l);
    }
    ADD_FAILURE() << "child ended";
    return lines;
}

std::string hex(std::span<const uint8_t> b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Slides an 8-byte window over the key, so a partial leak is found as well: a 32-byte key gives 25
// windows. Each is searched for in lower and upper case, with its bytes joined directly, by spaces
// or by colons.
void expect_no_key_hex(const std::string &logs, const std::string &name,
                       std::span<const uint8_t> key)
{
    ASSERT_GE(key.size(), 8u) << name;
    for (size_t at = 0; at + 8 <= key.size(); at++) {
        std::string digits = hex({key.data() + at, 8});
        for (const char *sep : {"", " ", ":"}) {
            std::string text;
            for (size_t i = 0; i < 8; i++)
                text += (i ? sep : "") + digits.substr(2 * i, 2);
            EXPECT_EQ(logs.find(text), std::string::npos) << name << ": " << text;
            for (char &c : text)
                c = (char)toupper((unsigned char)c);
            EXPECT_EQ(logs.find(text), std::string::npos) << name << ": " << text;
        }
    }
}

std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> b;
    // Takes two digits at a time and ignores an odd last one, so "abc" gives the single byte 0xab.
    // std::stoi() throws if a pair does not start with a number.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

std::string mac_text(std::span<const uint8_t> m)
{
    if (m.size() < 6)
        return "";
    char buf[18];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// The other overloads end here. data must not point into v, because resize() may move the storage
// before the copy.
[[gnu::noinline]] void append(std::vector<uint8_t> &v, const void *data, size_t n)
{
    size_t at = v.size();
    v.resize(at + n);
    if (n)
        memcpy(v.data() + at, data, n);
}

void append(std::vector<uint8_t> &v, std::initializer_list<uint8_t> bytes)
{
    append(v, bytes.begin(), bytes.size());
}

void append(std::vector<uint8_t> &v, const std::vector<uint8_t> &more)
{
    append(v, more.data(), more.size());
}

} // namespace testsupport
