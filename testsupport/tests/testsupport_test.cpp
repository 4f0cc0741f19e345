#include "testsupport/daemon.h"
#include "testsupport/testsupport.h"

#include <csignal>
#include <cstdlib>

using namespace testsupport;

TEST(Run, CapturesOutputStatusAndInput)
{
    RunResult r = run({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, "hello");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Run, InputLargerThanAPipeDoesNotDeadlock)
{
    // The child echoes as it reads, so it blocks on output while input is pending.
    std::string big(1 << 20, 'x');
    RunResult r = run({"/bin/cat"}, big);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), big.size());
}

// Run only as the child of the test below: asks for an oracle that no
// machine has.
TEST(RequireEnvProbe, MissingOracle)
{
    if (!getenv("VEVIRARE_REQUIRE_PROBE"))
        return;
    REQUIRE_PROGRAM("vevirare-no-such-oracle");
    REQUIRE_PYTHON("vevirare_no_such_module");
}

// A missing oracle skips a test on a developer's machine and fails it in CI,
// naming what is missing.
TEST(RequireEnv, SkipsOutsideCiAndFailsInCi)
{
    std::string self = read_file("/proc/self/cmdline");
    self = self.substr(0, self.find('\0'));
    const std::string filter = " --gtest_filter=RequireEnvProbe.MissingOracle 2>&1";
    struct {
        const char *ci;
        int status;
        const char *says;
    } cases[] = {
        {"", 0, "vevirare-no-such-oracle is not installed"},
        {"CI=false", 0, "SKIPPED"},
        {"CI=true", 1, "missing in CI: vevirare-no-such-oracle is not installed"},
        {"CI=1", 1, "missing in CI: vevirare-no-such-oracle"},
    };
    for (const auto &c : cases) {
        RunResult r = sh(std::string("env -u CI ") + c.ci + " VEVIRARE_REQUIRE_PROBE=1 " + self + filter);
        EXPECT_EQ(r.status, c.status) << c.ci << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.ci << "\n" << r.out;
    }
}

TEST(RequireEnv, FindsProgramsAndPythonModules)
{
    EXPECT_TRUE(have_program("sh"));
    EXPECT_TRUE(have_program("/bin/sh"));
    EXPECT_FALSE(have_program("vevirare-no-such-oracle"));
    EXPECT_TRUE(have_python("json os"));
    EXPECT_FALSE(have_python("json vevirare_no_such_module"));
}

// A daemon's status is read once and kept; one that ignores the signal it
// is stopped with is killed at the end of the wait.
TEST(DaemonProcess, StatusStopAndKill)
{
    DaemonProcess exits;
    DaemonProcess::Options o;
    o.argv = {"/bin/sh", "-c", "exit 3"};
    ASSERT_TRUE(exits.start(o));
    EXPECT_EQ(exits.wait(10000), 3);
    EXPECT_EQ(exits.wait(0), 3);
    EXPECT_FALSE(exits.running());

    DaemonProcess stubborn;
    o.argv = {"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
    o.env = {{"VEVIRARE_PROBE", "1"}};
    TempDir dir;
    o.output = dir.file("out");
    ASSERT_TRUE(stubborn.start(o));
    ASSERT_TRUE(wait_for([&] { return read_file(dir.file("out")) == "ready\n"; }));
    EXPECT_TRUE(stubborn.running());
    EXPECT_EQ(process_cmdline(stubborn.pid()), o.argv);
    EXPECT_TRUE(process_alive(stubborn.pid()));
    EXPECT_EQ(stubborn.stop(SIGTERM, 200), 128 + SIGKILL);
    EXPECT_FALSE(process_alive(stubborn.pid()));
}
