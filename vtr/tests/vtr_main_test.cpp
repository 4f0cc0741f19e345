// The command line without a daemon: the usage text byte for byte, exit
// statuses, -q, dry runs, the daemon lookup's failures, and batch files
// refused line by line before anything is sent.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testsupport/testsupport.h"
#include "vtr_test_support.h"

using namespace vtr_test;

namespace
{

// Runs the tool as a child process and compares its exit status, standard output and standard
// error with fixed expectations. The fixture gives each test empty directories and an environment
// naming them, and its helpers start the tool, write batch files and build the expected usage
// text. That environment is read afresh at each start, so a test can replace it before its next
// run. Tables of cases share one loop that checks whole messages, so a second error line would
// also fail. The text below is a printf format: its two %s take the directories, and a literal
// percent sign would have to be doubled.
const char USAGE[] = "vtr - vantrel control utility\n"
                     "Usage: vtr [options] <command|operation>\n"
                     "Options:\n"
                     "\t-i, --instance=NUM  Connect to vantrel instance number [0]\n"
                     "\t-p, --pid=PID       Connect to vantrel instance by pid\n"
                     "\t-c, --file=FILE     Run commands from file in batch mode\n"
                     "\t-n, --dry-run       Check command syntax but do not execute\n"
                     "\t-q, --quiet         Do not print error messages to stderr\n"
                     "\t-d, --debug         Increase debug verbosity (-dd for more))\n"
                     "\t-l, --list          List vantrel instances and exit\n"
                     "\t-h, --help          Display this help and exit\n"
                     "Commands:\n"
                     "\tvtr configure\n"
                     "\tvtr commit\n"
                     "\tvtr check\n"
                     "\tvtr info <ifname> [band <num>]\n"
                     "\tvtr add dev <ifname> encap <radiotap|ethernet|udpip>\n"
                     "\tvtr remove <dev>\n"
                     "\tvtr show <dev>\n"
                     "\tvtr dump devices\n"
                     "\tvtr add sock <ip>[:<port>] proto <proto> <dev>\n"
                     "\tvtr remove sock <ip>[:<port>] [proto gre]\n"
                     "\tvtr show sock <ip>[:<port>] [proto gre]\n"
                     "\tvtr show sock ethernet <dev>\n"
                     "\tvtr dump sockets\n"
                     "\tvtr add <type> <params> [bind :<port>/<dev> ...]\n"
                     "\tvtr remove <node>\n"
                     "\tvtr show <node>\n"
                     "\tvtr dump nodes\n"
                     "\tvtr add flow bssid <bssid> sta <mac> <node>\n"
                     "\tvtr remove flow <id>\n"
                     "\tvtr show flow <id>\n"
                     "\tvtr dump flows\n"
                     "Logging:\n"
                     "\tvtr show log\n"
                     "\tvtr show modules\n"
                     "\tvtr tune log level {0-4}\n"
                     "\tvtr tune log module [+|-] [<module>...]\n"
                     "\tvtr tune log trace [<mac>]\n"
                     "Device commands:\n"
                     "\tvtr show <udpip> inet\n"
                     "\tvtr show <udpip> inet6\n"
                     "\tvtr show <radiotap> phy\n"
                     "\tvtr tune <radiotap> phy channel <channel>\n"
                     "Node commands:\n"
                     "\tvtr show <radio|service|station> mac\n"
                     "\tvtr show <filter> redirect\n"
                     "\tvtr show <route> chain\n"
                     "Flow commands:\n"
                     "\tvtr tune flow <id> resequence <0|1>\n"
                     "\tvtr tune flow <id> isolation <0|1>\n"
                     "\tvtr show <radio|service|station> flow <id> mac\n"
                     "\tvtr show <policer|shaper> flow <id> limits\n"
                     "\tvtr tune <policer|shaper> flow <id> limit in|out <rate>\n"
                     "\tvtr tune <policer|shaper> flow <id> limit in|out <burst>\n"
                     "\tvtr tune <policer|shaper> flow <id> limit in|out <volume>\n"
                     "\tvtr show <filter|breakout> flow <id> rules\n"
                     "\tvtr tune <filter|breakout> flow <id> add <rule>\n"
                     "\tvtr tune <filter|breakout> flow <id> clear rules\n"
                     "\tvtr show <filter> flow <id> url\n"
                     "\tvtr tune <filter> flow <id> url <url>\n"
                     "XDP commands:\n"
                     "\tvtr show xdp <path> entry <key>\n"
                     "\tvtr dump xdp <path>\n"
                     "Memory monitoring:\n"
                     "\tvtr show memory <name>\n"
                     "\tvtr dump memory\n"
                     "Operations:\n"
                     "\tvtr tap <node:port> [to <ifname>]\n"
                     "\tvtr divert <device> [to <ifname>]\n"
                     "\tvtr listen [<device|node>]\n"
                     "\tvtr manage <route|service> <settings>\n"
                     "Node types:\n"
                     "\tradio <ifname>\n"
                     "\tservice <bssid>\n"
                     "\tstation <bssid>\n"
                     "\tfilter\n"
                     "\tbreakout\n"
                     "\ttunnel <ip|ip6>:<port>\n"
                     "\tgeneve|vxlan <ip|ip6>[:<port>] [vni <vni>]\n"
                     "\tgre <ip|ip6>\n"
                     "\tpmtu <ip|ip6>\n"
                     "\tpolicer\n"
                     "\tshaper\n"
                     "\troute <node>:<port>/<node>:<port> ...\n"
                     "Protocols:\n"
                     "\tnative\n"
                     "\tgeneve\n"
                     "\tvxlan\n"
                     "\tgre\n"
                     "Limits:\n"
                     "\trate <number> bps|kbps|Mbps|Gbps\n"
                     "\tvolume|burst <number> [kB|MB|GB|kiB|MiB|GiB]\n"
                     "\trate|volume|burst none\n"
                     "Settings:\n"
                     "\tssid <text>\n"
                     "\tproto wpa|rsn|rsn256|ft ...\n"
                     "\tcipher tkip|ccmp ...\n"
                     "\tkey <text>\n"
                     "\tidle <seconds>\n"
                     "Environment:\n"
                     "\tVARDIR     /var           %s\n"
                     "\tRUNDIR     $VARDIR/run    %s\n";

// Each test runs with a run directory of its own, where no daemon lives.
class Cli : public testsupport::TempDirTest
{
  protected:
    // Both hold resolved paths once SetUp is done. They are siblings, so the run directory is not
    // the $VARDIR/run default that the usage text names and has to be passed on its own.
    std::string vardir, rundir;
    Env env;

    // Makes the directories before resolving them, because realpath fails on a path that does not
    // exist. With links already resolved, the expected usage text matches whether the tool prints
    // a directory as given or in its resolved form.
    void SetUp() override
    {
        vardir = tmp.file("var");
        rundir = tmp.file("run");
        mkdir(vardir.c_str(), 0755);
        mkdir(rundir.c_str(), 0755);
        // realpath may write up to PATH_MAX bytes here. The buffer serves both calls, so the first
        // result is copied out before the second overwrites it.
        char real[PATH_MAX];
        ASSERT_NE(realpath(rundir.c_str(), real), nullptr);
        rundir = real;
        ASSERT_NE(realpath(vardir.c_str(), real), nullptr);
        vardir = real;
        // Set last, since the map takes copies: filled any earlier, it would hold the unresolved
        // paths.
        env = {{"VARDIR", vardir}, {"RUNDIR", rundir}};
    }

    // Uses the fixture's environment as it stands at the call. The input is what the tool finds on
    // standard input, which matters for "-c -".
    Result vtr(const std::vector<std::string> &args, const std::string &input = "")
    {
        return run(VTR_EXE, args, env, input);
    }

    // Fills the two directories into USAGE in the order of its %s: VARDIR, then RUNDIR. The buffer
    // has room for the whole format plus two paths of the greatest length, so nothing is cut off
    // and the comparison stays exact.
    std::string usage() const
    {
        char text[sizeof(USAGE) + 2 * PATH_MAX];
        snprintf(text, sizeof(text), USAGE, vardir.c_str(), rundir.c_str());
        return text;
    }

    // The unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file. The text is therefore complete on disk before the path is handed to the tool.
    std::string file(const std::string &name, const std::string &text)
    {
        std::string path = tmp.file(name);
        std::ofstream(path) << text;
        return path;
    }
};

// No arguments at all is an error in the status only: the text still goes to standard output and
// standard error stays empty.
TEST_F(Cli, UsageIsExact)
{
    Result r = vtr({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage());
    EXPECT_EQ(r.err, "");

    // Options take effect in order. In "-h -x" the help ends the run before the bad option is
    // reached, while in "-d -h" the first option does not prevent the help; words after -h are not
    // looked at as a command.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"-d", "-h"}, {"-h", "-x"}, {"-h", "show", "log"}}) {
        r = vtr(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, usage()) << args[0];
    }
}

// The messages are searched for a phrase rather than compared whole, so the wording around it may
// vary. A bad option must also leave standard output empty, without the usage text.
TEST_F(Cli, OptionErrorsExitOne)
{
    Result r = vtr({"-x", "show", "log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid option"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    r = vtr({"-i"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("requires an argument"), std::string::npos) << r.err;
    EXPECT_EQ(vtr({"--pid"}).status, 1);
}

TEST_F(Cli, QuietPutsStandardErrorOnDevNull)
{
    // Waiting for its batch on standard input, the tool shows its
    // descriptor 2: open, on /dev/null.
    Process p(VTR_EXE, {"-q", "-n", "-c", "-"}, env);
    // The link in /proc shows where the child's descriptor points. It has to be read while the
    // child lives, which is why the batch is withheld until after the loop.
    std::string link = "/proc/" + std::to_string(p.pid()) + "/fd/2";
    std::string target;
    // The child needs time to start and redirect, so this polls: 500 rounds of 10 ms, about five
    // seconds at most.
    for (int i = 0; i < 500; i++) {
        char buf[PATH_MAX] = "";
        // readlink adds no terminating NUL, so the string is built from the returned length. A
        // failure returns -1 and gives an empty target, which simply leads to another round.
        ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
        target.assign(buf, n > 0 ? size_t(n) : 0);
        if (target == "/dev/null")
            break;
        usleep(10000);
    }
    EXPECT_EQ(target, "/dev/null");
    // With -n the command is only checked, so the run ends with status 0 although no daemon
    // exists.
    p.write_input("dump nodes\n");
    EXPECT_EQ(p.wait().status, 0);

    // Errors go nowhere.
    Result r = vtr({"-q", "no", "such", "command"});
    // Quiet hides the message and not the failure. The status is checked for a syntax error here
    // and for a failed daemon lookup below.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    r = vtr({"--quiet", "dump", "nodes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

TEST_F(Cli, SingleCommandOutcomes)
{
    // One command line with its status and its complete standard error. The cases separate the
    // stages: a syntax error is reported before any lookup, a valid command fails in the lookup
    // with its instance number, and a pid of -5 falls back to instance 0. With "-p 1" the lookup
    // is skipped, so the failure comes from the connection instead.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        // A dry run needs no daemon.
        {{"-n", "add", "flow", "bssid", "00:11:22:33:44:55", "sta", "66:77:88:99:aa:bb", "node1"},
         0, ""},
        {{"-n", "listen"}, 0, ""},
        {{"-n", "info", "lo"}, 0, ""},
        {{"--dry-run", "tune", "log", "level", "255"}, 1, "Invalid command\n"},
        {{"no", "such", "command"}, 1, "Invalid command\n"},
        // An empty command is no command.
        {{""}, 1, "Invalid command\n"},
        {{"-n", "", ""}, 1, "Invalid command\n"},
        {{"dump", "nodes"}, 1, "vantreld instance #0 not found\n"},
        {{"-i", "3", "dump", "nodes"}, 1, "vantreld instance #3 not found\n"},
        {{"--instance=2", "dump", "nodes"}, 1, "vantreld instance #2 not found\n"},
        {{"-p", "-5", "dump", "nodes"}, 1, "vantreld instance #0 not found\n"},
        // Info needs no daemon; no driver back end takes these (the last
        // one tried, Broadcom's, finds no such radio).
        {{"info", "nosuch0"}, 1, "No such device\n"},
        {{"info", "lo", "band", "2"}, 1, "No such device\n"},
        // The manage command is dispatched: with no daemon it cannot start.
        {{"-p", "1", "manage", "node1", "ssid", "x"},
         1,
         "ERROR: Failed to connect UNIX socket: No such file or directory\n"
         "Failed to manage service: No such file or directory\n"
         "No such file or directory\n"},
    };
    for (const auto &c : cases) {
        Result r = vtr(c.args);
        // The arguments joined by spaces, to tell in a failure message which case it was.
        std::string text;
        for (const auto &a : c.args)
            text += a + " ";
        EXPECT_EQ(r.status, c.status) << text;
        EXPECT_EQ(r.err, c.err) << text;
        EXPECT_EQ(r.out, "") << text;
    }
}

TEST_F(Cli, ListWithoutDaemons)
{
    // The list is printed and the run ends at -l, so the invalid -x behind it is never reported.
    // Finding no instance is an empty list and not an error.
    Result r = vtr({"-l", "-x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(Cli, GivenPidBuildsItsPath)
{
    // No daemon has that socket: the connection fails, not the lookup.
    Result r = vtr({"-p", "999999", "show", "log"});
    EXPECT_EQ(r.status, 1);
    // The absence of "not found" shows that the lookup was skipped; the check after it makes sure
    // that some error was still printed.
    EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
    EXPECT_NE(r.err, "");
}

TEST_F(Cli, SocketPathThatDoesNotFitIsRefused)
{
    // A run directory whose socket path exceeds a UNIX address.
    std::string dir = rundir;
    // A UNIX address on Linux holds 108 bytes of path, the NUL included, so a directory of 110
    // characters is too long before a socket name is added. Each round adds 21 characters and one
    // level, as mkdir does not create missing parents: from 40 the length goes 61, 82, 103, 124.
    while (dir.size() < 110) {
        dir += "/" + std::string(20, 'r');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    // Replaces the whole environment, so VARDIR is no longer passed and RUNDIR alone sets the
    // place. The pid given below skips the lookup and leads straight to building the path.
    env = {{"RUNDIR", dir}};
    Result r = vtr({"-p", "1", "show", "log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "File name too long\n");
}

TEST_F(Cli, BatchDryRuns)
{
    // Holds the lines a batch skips (comments, an empty line, one of blanks) and a command with
    // blanks around it. The last line has no newline, so the end of the file must end it as well.
    std::string ok = file("ok", "# comment\n\n   \t\ndump nodes\n  show log  \n# end");
    Result r = vtr({"-n", "-c", ok});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // With -d each command is echoed, marked as checked only.
    r = vtr({"-n", "-d", "-c", ok});
    EXPECT_EQ(r.status, 0);
    // Two echoes for six lines: skipped lines are not echoed, and the blanks around "show log" are
    // gone.
    EXPECT_EQ(r.out, "check: dump nodes\ncheck: show log\n");

    // Standard input is named "stdin".
    r = vtr({"-n", "-c", "-"}, "dump nodes\nbogus\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stdin: 2: Invalid command\n");

    r = vtr({"-n", "-c", tmp.file("missing")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not open " + tmp.file("missing") + ": No such file or directory\n");
}

TEST_F(Cli, BatchRefusesLinesWhole)
{
    // "dump nodes" has 10 characters, so with these 1013 blanks the line has 1023.
    std::string fill(1013, ' ');
    // Two words here and 29 from the loop make 31, the most that is accepted; the case with one
    // more has 32. At 9 + 29 * 11 = 328 characters the line is far below the length limit, so the
    // refusal is due to the number of words.
    std::string words31 = "add route";
    for (int i = 0; i < 29; i++)
        words31 += " :0/node1:1";
    // The expected error starts at the file's name, and an empty one means no output. Where a
    // later line is bad too, only the first is expected, so a batch stops at its first refused
    // line. The overlong comment shows that length is checked before comments are skipped. Texts
    // with a NUL carry an explicit length (10 + 1 + 6 + 2 = 19 for the first), as a plain literal
    // would end at the NUL.
    struct Case {
        std::string text;
        int status;
        std::string err;
    } cases[] = {
        // The longest line that fits (1023 characters) runs...
        {"dump nodes" + fill + "\n", 0, ""},
        {"dump nodes" + fill, 0, ""},
        // ...one more character and it is refused whole under its own
        // number, never split into lines that each run.
        {"dump nodes\ndump nodes" + fill + " \ndump flows\n", 1, "F: 2: Invalid command\n"},
        {"dump nodes\n" + std::string(1500, 'x') + "\nbogus\n", 1, "F: 2: Invalid command\n"},
        {"# " + std::string(1500, '#') + "\nbogus\n", 1, "F: 1: Invalid command\n"},
        // A NUL byte would end the text early: the line is refused, and the
        // line after it keeps its own number.
        {std::string("dump flows\0 bogus\n\n", 19), 1, "F: 1: Invalid command\n"},
        {std::string("dump nodes\n#\0\nbogus\n", 20), 1, "F: 2: Invalid command\n"},
        // Words beyond what the parser holds: refused, not dropped.
        {words31 + "\n", 0, ""},
        {words31 + " :0/node1:1\n", 1, "F: 1: Invalid command\n"},
        // An open quote, and the kinds a batch cannot run.
        {"show memory 'packet\n", 1, "F: 1: Invalid command\n"},
        {"dump nodes\n\nlisten\n", 1, "F: 3: Invalid command\n"},
        {"tap node1:0\n", 1, "F: 1: Invalid command\n"},
        {"divert dev1\n", 1, "F: 1: Invalid command\n"},
        {"info lo\n", 1, "F: 1: Invalid command\n"},
        {"manage node1 ssid x\n", 1, "F: 1: Invalid command\n"},
        // The batch is its own transaction.
        {"configure\ndump nodes\n", 1, "F: 1: Invalid command\n"},
        {"dump nodes\ncommit\n", 1, "F: 2: Invalid command\n"},
    };
    std::string path = tmp.file("F");
    for (const auto &c : cases) {
        // Opening for output truncates, so each case replaces the text of the one before under the
        // same name.
        std::ofstream(path) << c.text;
        Result r = vtr({"-n", "-c", path});
        // The tool names the file by the path it was given, so the directory goes in front of the
        // "F" that starts the expected text.
        std::string err = c.err.empty() ? "" : tmp.path() + "/" + c.err;
        EXPECT_EQ(r.status, c.status) << c.text.substr(0, 60);
        EXPECT_EQ(r.err, err) << c.text.substr(0, 60);
    }
}

TEST_F(Cli, BatchNeedsTheDaemonUnlessDry)
{
    // The command itself is valid, so the error comes from the lookup and carries no file name or
    // line number.
    Result r = vtr({"-c", file("b", "dump nodes\n")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantreld instance #0 not found\n");
}

} // namespace
