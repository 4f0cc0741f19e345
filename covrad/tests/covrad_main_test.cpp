// covrad's command line: the usage text, the version and features, and the
// options it refuses before it starts anything.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/testsupport.h"

using testsupport::RunResult;

namespace
{

// Each test has a temporary directory of its own, and covrad() points TMPDIR, VARDIR and RUNDIR
// there, so the default paths in the usage can be predicted and nothing is looked up in the
// system's run directory.
class CovradOptions : public testsupport::TempDirTest
{
  protected:
    std::string rundir;
    void SetUp() override
    {
        // Expected texts are compared with rundir character for character, and the usage shows
        // resolved paths (/bin/true is expected back as /usr/bin/true). A temporary directory
        // reached through a symbolic link must therefore be resolved first, or the comparisons
        // would fail.
        char real[PATH_MAX];
        ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
        rundir = real;
    }
    // covrad, invoked by its name, with RUNDIR and VARDIR in the test's
    // directory.
    RunResult covrad(const std::vector<std::string> &args, const std::string &run = "")
    {
        // With bash -c the word after the script becomes $0 and the rest "$@", so COVRAD_EXE is
        // the program executed and args are its arguments. exec -a sets argv[0] to plain "covrad",
        // which is why the expected messages begin with "covrad: " wherever the executable lies. A
        // non-empty run moves RUNDIR alone.
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "TMPDIR=" + rundir,
                                         "VARDIR=" + rundir,
                                         "RUNDIR=" + (run.empty() ? rundir : run),
                                         "/bin/bash",
                                         "-c",
                                         "exec -a covrad \"$0\" \"$@\"",
                                         COVRAD_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv);
    }
};

TEST_F(CovradOptions, HelpPrintsTheUsageWithTheCurrentValues)
{
    // -h after -S shows that path; the port line keeps the default whatever
    // -p said.
    RunResult r =
        covrad({"-S", rundir + "/ctl", "-p", "80", "-D", "/bin/true", "-P", rundir + "/pid", "-h"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole text is compared, so a new option or a changed default must be entered here too.
    // Values in brackets are those in force when -h is reached. In the Environment lines the
    // middle column is the fixed default and the last one the current value, which is rundir three
    // times because covrad() sets all three variables.
    const std::string want =
        "Covra ZELM access point control plane daemon\n"
        "Usage: covrad [options...]\n"
        "Options:\n"
        "\t    --version             Show software version\n"
        "\t    --features            Show software features\n"
        "\t-B, --daemon              Run as background daemon\n"
        "\t-C, --configure           Start in configure mode\n"
        "\t-i, --interface=DEV       Set WAN interface device\n"
        "\t-p, --port=PORT           Set controller UDP port [6727]\n"
        "\t-e, --indoor              Set indoor-only regulatory mode\n"
        "\t-o, --outdoor             Set outdoor-only regulatory mode\n"
        "\t-r, --resets=NUM          Set system reset counter\n"
        "\t-m, --model-id=STR        Set model id string\n"
        "\t-f, --firmware-id=STR     Set firmware id string\n"
        "\t-u, --device-id=MAC       Set device id MAC address\n"
        "\t-S, --control-sock=PATH   Control socket path [" +
        rundir + "/ctl]\n" +
        "\t-D, --data-plane=PATH     Data plane daemon binary [/usr/bin/true]\n"
        "\t-P, --pid-file=PATH       Daemon PID lock file [" +
        rundir + "/pid]\n" +
        "\t-F, --log-file=PATH       Log to file instead of stderr/syslog\n"
        "\t-L, --log-syslog          Log to syslog (default for -B)\n"
        "\t-x, --log-pid             Include daemon PID in log messages\n"
        "\t-t, --log-time            Include timestamp in log messages\n"
        "\t-l, --log-line            Include line number in log messages\n"
        "\t    --buffer-size=SIZE    Set packet buffer size [2048]\n"
        "\t    --cache-limit=SIZE    Limit binding cache size\n"
        "\t    --client-limit=NUM    Limit number of concurrent clients\n"
        "\t    --resequence          Assign new transmit sequence numbers\n"
        "\t    --xdp-flows=NUM       Set XDP flow table size [512]\n"
        "\t    --xdp-fragment=DEV    Set XDP fragmentation device\n"
        "\t-d, --debug               Increase logging (-dd more verbose)\n"
        "\t-h, --help                Display this help and exit\n"
        "Environment:\n"
        "\tTMPDIR     /tmp           " +
        rundir + "\n\tVARDIR     /var           " + rundir + "\n\tRUNDIR     $VARDIR/run    " +
        rundir + "\n";
    EXPECT_EQ(r.out, want);
}

TEST_F(CovradOptions, DefaultsComeFromTheRunDirectoryAndTheExecutable)
{
    // Without options the two run-time paths follow RUNDIR, while the data plane is sought beside
    // the covrad executable.
    RunResult r = covrad({"--help"});
    ASSERT_EQ(r.status, 0);
    // The file name is cut off before realpath, so the directory is resolved but a link in the
    // executable's own name would not be followed.
    std::string exe_dir = COVRAD_EXE;
    exe_dir = exe_dir.substr(0, exe_dir.rfind('/'));
    char real[PATH_MAX];
    ASSERT_NE(realpath(exe_dir.c_str(), real), nullptr);
    EXPECT_NE(r.out.find("Control socket path [" + rundir + "/covradsock]"), std::string::npos);
    EXPECT_NE(r.out.find("Daemon PID lock file [" + rundir + "/covrad.pid]"), std::string::npos);
    EXPECT_NE(r.out.find("Data plane daemon binary [" + std::string(real) + "/vantreld]"),
              std::string::npos)
        << r.out;
}

TEST_F(CovradOptions, VersionAndFeatures)
{
    // The output must be the version line alone: --version ends the run, and the --help after it
    // adds no usage.
    RunResult r = covrad({"--version", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0.1.0\n");
    r = covrad({"--features"});
    EXPECT_EQ(r.status, 0);
    // Two names are searched for instead of comparing the list, so further features do not break
    // the test.
    EXPECT_NE(r.out.find("radio"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("service"), std::string::npos) << r.out;
}

// Accepted values end in the usage (given before -h), refused ones in their
// message and status 1, before anything is started.
TEST_F(CovradOptions, ValuesAcceptedAndRefused)
{
    // The rows sit on both sides of the limits. 0x1a47 is 6727, so hexadecimal ports are taken.
    // 4294967295 is the largest 32-bit value and passes as a cache limit, while 4Gi is 4294967296,
    // one more, and is refused; the client limit refuses that same number written out.
    struct row {
        std::vector<std::string> args;
        std::string err; // empty: accepted
    } rows[] = {
        {{"-e", "-o"}, "covrad: options '--indoor' and '--outdoor' cannot both be set\n"},
        {{"-e"}, ""},
        {{"-p", "6727"}, ""},
        {{"-p", "0x1a47"}, ""},
        // 70000 would be cut to 4464, and 0 names no port.
        {{"-p", "70000"}, "covrad: invalid controller port '70000'\n"},
        {{"-p", "0"}, "covrad: invalid controller port '0'\n"},
        {{"-p", "80x"}, "covrad: invalid controller port '80x'\n"},
        {{"-r", "99999999999999999999999"},
         "covrad: invalid reset count '99999999999999999999999'\n"},
        {{"-u", "zz:00:00:00:00:01"}, "covrad: invalid argument for option '-u'\n"},
        {{"-u", "02:00:00:00:00:01"}, ""},
        {{"-i", "nosuchdev0"}, "covrad: nosuchdev0: No such device\n"},
        {{"--cache-limit", "8k"}, ""},
        {{"--cache-limit", "8kB"}, ""},
        {{"--cache-limit", "4Gi"}, "covrad: invalid value for option '--cache-limit'\n"},
        {{"--cache-limit", "4294967295"}, ""},
        {{"--cache-limit", "8kBx"}, "covrad: invalid value for option '--cache-limit'\n"},
        {{"--cache-limit", "100"}, "covrad: invalid value for option '--cache-limit'\n"},
        {{"--client-limit", "0"}, "covrad: invalid value for option '--client-limit'\n"},
        {{"--client-limit", "12x"}, "covrad: invalid value for option '--client-limit'\n"},
        {{"--client-limit", "4294967296"}, "covrad: invalid value for option '--client-limit'\n"},
        {{"--client-limit", "100"}, ""},
        {{"-S", "/nonexistent/dir/sock"},
         "covrad: bad path '/nonexistent/dir/sock': No such file or directory\n"},
    };
    for (const auto &row : rows) {
        // The two environments are told apart after the options: no -h then.
        std::vector<std::string> args = row.args;
        // An accepted row needs -h to end with status 0 instead of starting the daemon. The pair
        // -e -o goes without, since its conflict is found only after the options are read and -h
        // would end the run first. The row with -e alone has size 1 and still gets -h, as does
        // {"-p", "80x"}, whose first word differs.
        if (args.size() != 2 || args[0] != "-e")
            args.push_back("-h");
        RunResult r = covrad(args);
        std::string text;
        for (const auto &a : row.args)
            text += a + " ";
        if (row.err.empty()) {
            EXPECT_EQ(r.status, 0) << text << r.err;
            EXPECT_EQ(r.err, "") << text;
        } else {
            // Nearly all refused rows also carry -h, so an empty standard output shows that the
            // bad value stopped covrad before the usage was reached.
            EXPECT_EQ(r.status, 1) << text;
            EXPECT_EQ(r.err, row.err) << text;
            EXPECT_EQ(r.out, "") << text;
        }
    }
    // Just the option's name is looked for, which leaves the wording of the message free.
    RunResult r = covrad({"--no-such-option"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no-such-option"), std::string::npos);
}

// A socket name longer than an address holds would be cut, and the data
// plane's then awaited for ever: refused at start, before any process or
// file is made.
TEST_F(CovradOptions, SocketPathTooLongIsRefusedAtStart)
{
    std::string deep = rundir;
    // Each round adds 11 characters and makes one level, as mkdir creates no parents. A rundir of
    // 8 characters grows to 96, then 107, and stops. From 100 characters on, "/covradsock" gives
    // at least 111, more than the 108 bytes of sun_path on Linux.
    while (deep.size() < 100) {
        deep += "/dddddddddd";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    // No -h here: the paths are checked on a real start. The log goes to the short rundir, so that
    // its absence afterwards shows the refusal came before the log was opened, and not that its
    // own path was unusable.
    RunResult r = covrad({"-F", rundir + "/log", "-D", "/bin/true"}, deep);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "covrad: bad path '" + deep + "/covradsock': File name too long\n");
    EXPECT_NE(access((rundir + "/log").c_str(), F_OK), 0);

    // The data plane's socket alone too long: -S puts the control socket
    // elsewhere.
    std::string sock = rundir + "/ctl";
    // The control socket now passes, so the path named in the message tells that the second check,
    // on the socket derived from RUNDIR, made the refusal.
    r = covrad({"-F", rundir + "/log", "-D", "/bin/true", "-S", sock}, deep);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "covrad: bad path '" + deep + "/vantrelsock': File name too long\n");
}

} // namespace
