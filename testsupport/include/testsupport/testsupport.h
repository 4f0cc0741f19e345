// What the tests share: a temporary directory, a subprocess runner and a
// private network namespace.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

class TempDirTest : public ::testing::Test {
  protected:
    TempDir tmp;
};

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Starts argv (searched in PATH) with `in`, `out` and `err` as its standard
// input, output and error; does not wait.  Returns its pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, int in, int out, int err);
// Runs argv (searched in PATH) with `input` on standard input; waits for it.
RunResult run(const std::vector<std::string> &argv, const std::string &input = "");
// Runs a shell command line with /bin/sh -c.
RunResult sh(const std::string &cmdline);

// Creates the named network namespace (`ip netns add`).  Creations are
// serialised host-wide and retried: concurrent first uses of /run/netns race
// in iproute2 while it sets up its shared mount.  On failure returns false
// with ip's complaint in *err (when given).
bool netns_add(const std::string &name, std::string *err = nullptr);
// Runs `fn` with the calling thread in the named namespace, then back in
// its own; returns what `fn` returned.
template <typename F> auto in_netns(const std::string &name, F fn)
{
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int other = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    setns(other, CLONE_NEWNET);
    auto r = fn();
    setns(self, CLONE_NEWNET);
    close(self);
    close(other);
    return r;
}

// Ends what still runs in the named namespace (servers whose client never
// came would outlive it, holding it alive) and removes it.
void netns_del(const std::string &name);

bool is_root();

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string &path);
// What `print` writes on standard output (through stdio or descriptor 1).
std::string stdout_of(const std::function<void()> &print);

// How many descriptors this process has open: tests compare it before and
// after to find leaks.
int open_fds();

// True when the environment says CI (CI=true or CI=1).  There a missing
// oracle or privilege hides a missing install step, so it fails the test.
bool in_ci();

// True when a program is found in PATH (or at an absolute path).
bool have_program(const std::string &name);
// True when Debian's /usr/bin/python3 can import every module named.
bool have_python(const std::string &modules);

// Outside CI: skips the test, naming what is missing.  In CI: fails it.
// Only for what the environment lacks, never for what the code under test
// does: an oracle, a peer program, root.
#define REQUIRE_ENV(cond, what)                                                                    \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            if (::testsupport::in_ci())                                                            \
                FAIL() << "missing in CI: " << what;                                               \
            GTEST_SKIP() << what;                                                                  \
        }                                                                                          \
    } while (0)

// The usual requirements, spelled once.
#define REQUIRE_ROOT()                                                                             \
    REQUIRE_ENV(::testsupport::is_root(), "needs root (network namespaces, raw sockets or daemons)")
#define REQUIRE_PROGRAM(name)                                                                      \
    REQUIRE_ENV(::testsupport::have_program(name), std::string(name) + " is not installed")
#define REQUIRE_PYTHON(modules)                                                                    \
    REQUIRE_ENV(::testsupport::have_python(modules),                                               \
                std::string("/usr/bin/python3 cannot import ") + (modules))

// Serialises tests of different programs that share one host-wide setting
// (huge page reservations, say): holds an exclusive lock on a file named
// after `name` in /tmp until destroyed.
class HostLock {
  public:
    explicit HostLock(const std::string &name);
    ~HostLock();
    HostLock(const HostLock &) = delete;
    HostLock &operator=(const HostLock &) = delete;

  private:
    int fd_ = -1;
};

// Moves the calling thread into a mount namespace of its own (with
// `with_netns` into a network namespace of its own too) where /sys/fs/bpf is
// a BPF file system of its own, then runs `setup` there with /bin/sh.  For
// programs whose every test shares that place: done once a process, later
// calls return what the first one did.
bool private_bpffs(bool with_netns, const std::string &setup = "");

// Moves the calling thread into a new, uniquely named network namespace and
// back out on destruction, when the namespace is also deleted.  Names made
// with unique() are unique to this process and this namespace.
class NetNs {
  public:
    NetNs();
    ~NetNs();
    NetNs(const NetNs &) = delete;
    NetNs &operator=(const NetNs &) = delete;
    bool ok() const { return ok_; }
    // Why the namespace could not be made, when !ok().
    const std::string &error() const { return error_; }
    const std::string &name() const { return name_; }
    // A short unique interface-sized name (at most 15 characters).
    std::string unique(const std::string &stem);
    // Runs a shell command inside the namespace.
    RunResult sh(const std::string &cmdline) const;

  private:
    std::string name_;
    std::string error_;
    int saved_ = -1;
    bool ok_ = false;
    unsigned counter_ = 0;
};

// A child process spoken to in lines: each command line is answered with
// lines up to one holding a single ".".  Answer lines starting "error " fail
// the test.  Stdin gets "quit" and is closed on destruction.
class LineChild {
  public:
    explicit LineChild(const std::vector<std::string> &argv);
    ~LineChild();
    LineChild(const LineChild &) = delete;
    LineChild &operator=(const LineChild &) = delete;
    // Sends one command; returns the answer lines.
    std::vector<std::string> cmd(const std::string &line);
    // /usr/bin/python3, the script, then `args`.
    static std::vector<std::string> with_script(const std::string &script,
                                                const std::vector<std::string> &args);

  private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr;
    FILE *from_ = nullptr;
};

// Lower-case hex text of `b`, two digits a byte.
std::string hex(std::span<const uint8_t> b);
// The bytes of hex text (digits in pairs, nothing between them).
std::vector<uint8_t> unhex(const std::string &s);
// Fails the test when `logs` holds any 8-byte run of `key` (named `name`)
// as hex: in either case, as one run of digits or with the blanks or colons
// of hex dumps between bytes (a dump cut short still shows).
void expect_no_key_hex(const std::string &logs, const std::string &name,
                       std::span<const uint8_t> key);
// A MAC address (the first six bytes of `m`) as "xx:xx:xx:xx:xx:xx".
std::string mac_text(std::span<const uint8_t> m);

// Opens a private network namespace for the test body, or skips the test.
#define WITH_NETNS(var)                                                                            \
    REQUIRE_ROOT();                                                                                \
    ::testsupport::NetNs var;                                                                      \
    ASSERT_TRUE(var.ok()) << "cannot create a network namespace: " << var.error()

// Appends bytes to a frame under construction (out of line: GCC 12 at -O3
// misreads inlined vector inserts).
void append(std::vector<uint8_t> &v, const void *data, size_t n);
void append(std::vector<uint8_t> &v, std::initializer_list<uint8_t> bytes);
void append(std::vector<uint8_t> &v, const std::vector<uint8_t> &more);

} // namespace testsupport
