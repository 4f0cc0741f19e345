// vantreld's command line: help, version and the refusal of bad option values.
#include <gtest/gtest.h>

#include <string>

#include "testsupport/testsupport.h"
#include "vantreld_main_support.h"

using namespace vtrd_test;

namespace
{

// Runs vantreld_main in a child once per command line and compares its exit status and output with
// the expected text. The environment points all three directories at the test's temporary
// directory, so the default paths in the help are known beforehand. Options take effect in the
// order given and --help ends the program, so a test puts it last to have the options before it
// examined without starting a daemon.
class VantreldOptions : public testsupport::TempDirTest
{
  protected:
    // Resolved because the help prints resolved paths; a temporary directory reached through a
    // symbolic link would not match otherwise.
    std::string dir() { return realpath_of(tmp.path()); }
    // Falls back to the path as given when it cannot be resolved. The result is a std::string
    // built before `buf` goes out of scope.
    static std::string realpath_of(const std::string &p)
    {
        char buf[PATH_MAX];
        return realpath(p.c_str(), buf) ? buf : p;
    }
    std::vector<std::pair<std::string, std::string>> env()
    {
        return {{"TMPDIR", dir()}, {"VARDIR", dir()}, {"RUNDIR", dir()}};
    }
};

// Only the socket path, the PID file and the directory vary. The sizes in brackets are fixed text,
// and one `dir` serves all three variables because env() sets them alike.
std::string help_text(const std::string &sock, const std::string &pid, const std::string &dir)
{
    return "ZELM data forwarding plane for IEEE 802.11\n"
           "Usage: vantreld [Options...]\n"
           "Options:\n"
           "\t    --version             Show software version\n"
           "\t    --features            Show software features\n"
           "\t-B, --daemon              Run as background daemon\n"
           "\t-C, --configure           Start in configure mode\n"
           "\t-S, --control-sock=PATH   Control socket path [" +
           sock +
           "]\n"
           "\t-P, --pid-file=PATH       Daemon PID lock file [" +
           pid +
           "]\n"
           "\t-F, --log-file=PATH       Log to file instead of stderr/syslog\n"
           "\t-L, --log-syslog          Log to syslog (default for -B)\n"
           "\t-x, --log-pid             Include daemon PID in log messages\n"
           "\t-t, --log-time            Include timestamp in log messages\n"
           "\t-l, --log-line            Include line number in log messages\n"
           "\t    --buffer-size=SIZE    Packet buffer size [2048]\n"
           "\t    --memory-size=SIZE    Shared packet buffer memory [0]\n"
           "\t    --xdp-flows=NUM       Set XDP flow table size [512]\n"
           "\t    --xdp-fragment=DEV    Set XDP fragmentation offload device\n"
           "\t    --disable-fabric      Disable packet switch fabric\n"
           "\t    --disable-xsk         Disable XSK socket forwarding\n"
           "\t-d, --debug               Increase logging (-dd more verbose)\n"
           "\t-h, --help                Display this help and exit\n"
           "Environment:\n"
           "\tTMPDIR     /tmp           " +
           dir +
           "\n"
           "\tVARDIR     /var           " +
           dir +
           "\n"
           "\tRUNDIR     $VARDIR/run    " +
           dir +
           "\n"
           "For tests only (a simulated radio in another process):\n"
           "\t    --test-nl80211=PATH   Reach nl80211 through UNIX socket PATH\n"
           "\t    --test-sysfs=DIR      Read sysfs below DIR instead of /\n";
}

// The second run shows which values follow the command line: the socket path does, and of two PID
// files the later one, p2, wins over p1. --buffer-size=4096 leaves the help at [2048], since it
// prints the built-in default.
TEST_F(VantreldOptions, HelpShowsCurrentPathsAndFixedDefaults)
{
    auto r = run_main({"vantreld", "--help"}, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help_text(dir() + "/vantrelsock", dir() + "/vantreld.pid", dir()));
    EXPECT_EQ(r.err, "");

    r = run_main({"vantreld", "-S", tmp.file("ctl"), "--buffer-size=4096", "-P", tmp.file("p1"),
                  "--pid-file", tmp.file("p2"), "-h"},
                 env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help_text(dir() + "/ctl", dir() + "/p2", dir()));
}

// --version stands before --help and ends the program first, so the output is the bare version
// line with no help after it.
TEST_F(VantreldOptions, VersionAndFeatures)
{
    auto r = run_main({"vantreld", "--version", "--help"}, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0.1.0\n");
    r = run_main({"vantreld", "--features"}, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("radio service"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(VantreldOptions, OptionValues)
{
    // The refused values mark the limits: 256 is too small where 512 passes, and trailing letters
    // fail unless they form a known suffix, as in 4ki or 4096B. The 20-digit size exceeds 2^64 and
    // must be refused, not wrapped. An empty --xdp-flows value and hexadecimal are accepted. The
    // --test-nl80211 path of 121 characters does not fit the 108 bytes that Linux gives a UNIX
    // socket address.
    struct {
        std::vector<std::string> args;
        std::string err; // empty: accepted (the help then ends the program)
    } cases[] = {
        {{"--buffer-size=4k"}, "vantreld: invalid value for option '--buffer-size'\n"},
        {{"--buffer-size=256"}, "vantreld: invalid value for option '--buffer-size'\n"},
        {{"--buffer-size=4096x"}, "vantreld: invalid value for option '--buffer-size'\n"},
        {{"--buffer-size=99999999999999999999"},
         "vantreld: invalid value for option '--buffer-size'\n"},
        {{"--buffer-size=4ki"}, ""},
        {{"--buffer-size=4096B"}, ""},
        {{"--buffer-size=512"}, ""},
        {{"--memory-size=0"}, ""},
        {{"--memory-size=100"}, "vantreld: invalid value for option '--memory-size'\n"},
        {{"--memory-size=1Mi"}, ""},
        {{"--xdp-flows=0x10"}, ""},
        {{"--xdp-flows="}, ""},
        {{"--xdp-flows=12a"}, "vantreld: invalid value for option '--xdp-flows'\n"},
        {{"--xdp-flows=99999999999999999999999"},
         "vantreld: invalid value for option '--xdp-flows'\n"},
        {{"--xdp-fragment=nosuchif0"}, "vantreld: nosuchif0: No such device\n"},
        {{"--xdp-fragment=lo"}, ""},
        {{"-S", "/nonexistent/dir/sock"},
         "vantreld: bad path '/nonexistent/dir/sock': No such file or directory\n"},
        {{"--test-nl80211=/run/fake-nl80211", "--test-sysfs=/"}, ""},
        {{"--test-nl80211=/" + std::string(120, 'x')},
         "vantreld: invalid value for option '--test-nl80211'\n"},
        {{"--test-sysfs=/nonexistent/root"},
         "vantreld: bad path '/nonexistent/root': No such file or directory\n"},
        {{"--disable-fabric", "--disable-xsk", "-dd", "-xtlL"}, ""},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"vantreld"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Keeps an accepted case from starting the daemon: it prints the help and exits with 0. A
        // refused value ends the program with 1 before this is reached.
        args.push_back("--help");
        auto r = run_main(args, env());
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.args[0];
        // Compared in full, so an accepted case must also leave standard error empty.
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // For an unknown option and for a missing argument the wording on standard error is left open;
    // only the status, and for the former an empty standard output, is fixed.
    auto r = run_main({"vantreld", "--no-such-option"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    r = run_main({"vantreld", "-S"}, env());
    EXPECT_EQ(r.status, 1);
}

} // namespace
