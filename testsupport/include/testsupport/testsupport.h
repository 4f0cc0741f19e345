// What the tests share: a temporary directory, a subprocess runner and a
// private network namespace.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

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

bool is_root();

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string &path);

// How many descriptors this process has open: tests compare it before and
// after to find leaks.
int open_fds();

// Skips the current test unless it runs as root.
#define REQUIRE_ROOT()                                                                             \
    do {                                                                                           \
        if (!::testsupport::is_root())                                                             \
            GTEST_SKIP() << "needs root (network namespaces, raw sockets or daemons)";              \
    } while (0)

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
    const std::string &name() const { return name_; }
    // A short unique interface-sized name (at most 15 characters).
    std::string unique(const std::string &stem);
    // Runs a shell command inside the namespace.
    RunResult sh(const std::string &cmdline) const;

  private:
    std::string name_;
    int saved_ = -1;
    bool ok_ = false;
    unsigned counter_ = 0;
};

// Opens a private network namespace for the test body, or skips the test.
#define WITH_NETNS(var)                                                                            \
    REQUIRE_ROOT();                                                                                \
    ::testsupport::NetNs var;                                                                      \
    ASSERT_TRUE(var.ok()) << "cannot create a network namespace"

} // namespace testsupport
