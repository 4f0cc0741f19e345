/*
 * Checks the system queries of libcommon/system.h against prepared files in a temporary directory
 * or against what the running system reports. Functions whose names end in two underscores take
 * their text or file path as an argument, which lets the tests feed them made-up content; the
 * plain variants are compared with calls such as uname and sysconf. Several tests touch state of
 * the whole process, namely environment variables, the working directory, the feature bits and the
 * chosen system directories, and put it back so that later tests start clean.
 */
#include "libcommon/system.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "testsupport/testsupport.h"

namespace
{

using testsupport::TempDirTest;

void write_file(const std::string &path, const std::string &text)
{
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the caller reads it. Opening it also empties the file, which lets the cases of a
    // table reuse one name.
    std::ofstream(path) << text;
}

std::string canonical(const char *path)
{
    // With a null buffer realpath allocates the result, which is freed below. Expected paths go
    // through here because directories such as /var/run are often symbolic links. A path that
    // cannot be resolved gives an empty string.
    char *r = realpath(path, nullptr);
    std::string s = r ? r : "";
    free(r);
    return s;
}

// Sets or unsets the three variables for one test and restores them.
class DirsTest : public TempDirTest
{
  protected:
    void SetUp() override
    {
        for (const char *v : vars) {
            const char *old = getenv(v);
            // The value is copied because the pointer from getenv may become invalid once the
            // environment changes. An empty optional records that the variable was unset, which
            // differs from set but empty.
            saved.emplace_back(old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(v);
        }
    }
    void TearDown() override
    {
        for (size_t i = 0; i < 3; i++) {
            if (saved[i])
                setenv(vars[i], saved[i]->c_str(), 1);
            else
                unsetenv(vars[i]);
        }
        // A failed assertion leaves the test before its own call, so the directories are released
        // here as well. After a passing test this is a second call in a row.
        sys_dirs_free();
    }
    // The order matters: saved and the values array in the test below use the same indexes.
    const char *vars[3] = {"TMPDIR", "VARDIR", "RUNDIR"};
    std::vector<std::optional<std::string>> saved;
};

TEST_F(DirsTest, ChoosesFromTheEnvironment)
{
    // The three kinds of candidates are a directory with a run directory inside, one without, and,
    // further down, a plain file that is no directory at all.
    mkdir(tmp.file("var").c_str(), 0755);
    mkdir(tmp.file("var/run").c_str(), 0755);
    mkdir(tmp.file("bare").c_str(), 0755);
    mkdir(tmp.file("run").c_str(), 0755);
    write_file(tmp.file("file"), "x");
    std::string t = canonical(tmp.path().c_str());
    std::string sys_run = canonical("/var/run");

    // Null leaves a variable unset.
    struct {
        // An empty string is not the same as unset: it is taken as a path, fails, and produces a
        // message. A usable RUNDIR wins over the run directory inside VARDIR, and an unusable one
        // falls back to it with a message. Results are canonical, so the slash at the end of
        // VARDIR disappears.
        std::optional<std::string> tmpdir, vardir, rundir;
        std::string want_tmp, want_var, want_run, want_err;
    } cases[] = {
        {{}, {}, {}, canonical("/tmp"), canonical("/var"), sys_run, ""},
        {"",
         {},
         {},
         canonical("/tmp"),
         canonical("/var"),
         sys_run,
         "Ignoring TMPDIR=: No such file or directory\n"},
        {tmp.path(), {}, {}, t, canonical("/var"), sys_run, ""},
        {{}, tmp.path() + "/var/", {}, canonical("/tmp"), t + "/var", t + "/var/run", ""},
        // No run directory inside VARDIR: the default, without a message.
        {{}, tmp.file("bare"), {}, canonical("/tmp"), t + "/bare", sys_run, ""},
        {{}, tmp.file("var"), tmp.file("run"), canonical("/tmp"), t + "/var", t + "/run", ""},
        {{},
         tmp.file("var"),
         tmp.file("file"),
         canonical("/tmp"),
         t + "/var",
         t + "/var/run",
         "Ignoring RUNDIR=" + tmp.file("file") + ": Not a directory\n"},
        {{},
         tmp.file("none"),
         {},
         canonical("/tmp"),
         canonical("/var"),
         sys_run,
         "Ignoring VARDIR=" + tmp.file("none") + ": No such file or directory\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("-") + " " + c.vardir.value_or("-") + " " +
                     c.rundir.value_or("-"));
        const std::optional<std::string> *values[3] = {&c.tmpdir, &c.vardir, &c.rundir};
        for (size_t i = 0; i < 3; i++) {
            if (*values[i])
                setenv(vars[i], (*values[i])->c_str(), 1);
            else
                unsetenv(vars[i]);
        }
        // Capturing starts right before the call, so the expected text must be everything it
        // prints, including nothing for the quiet fallbacks.
        testing::internal::CaptureStderr();
        const char *run = sys_dirs_init();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want_err);
        ASSERT_NE(run, nullptr);
        // This compares pointers: the result is the global itself, not a copy, so it must not be
        // used after sys_dirs_free.
        EXPECT_EQ(run, sys_rundir);
        EXPECT_EQ(sys_tmpdir, c.want_tmp);
        EXPECT_EQ(sys_vardir, c.want_var);
        EXPECT_EQ(sys_rundir, c.want_run);
        sys_dirs_free();
        // After the release the global holds the literal default again, not its canonical form,
        // which may differ where /var/run is a link.
        EXPECT_STREQ(sys_rundir, "/var/run");
    }
}

TEST_F(TempDirTest, AccessibleDir)
{
    write_file(tmp.file("f"), "x");
    EXPECT_EQ(accessible_dir(tmp.path().c_str()), 0);
    errno = 0;
    EXPECT_EQ(accessible_dir(tmp.file("f").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(accessible_dir(tmp.file("none").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // The copy is canonical, without the dot and the trailing slash, and belongs to the caller,
    // who frees it.
    char *d = accessible_dir_dup((tmp.path() + "/./").c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d, canonical(tmp.path().c_str()));
    free(d);
}

TEST(Sysctl, ParsesIntsAndRefusesOutOfRange)
{
    // The base follows the prefix as in C, so 010 is 8. The fallback -7 stands for values outside
    // int, from one past either limit to a number that exceeds 64 bits. Text without digits is not
    // an error and gives 0.
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"1\n", 1},           {"0x10\n", 16},          {"010", 8},
        {"-5\n", -5},         {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
        {"2147483648\n", -7}, {"-2147483649", -7},     {"99999999999999999999", -7},
        {"abc", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(sysctl_parse_int__(c.text, -7), c.want) << c.text;
}

TEST(Sysctl, ReadsByDottedName)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    char buf[128];
    ASSERT_NE(sysctl_get_int("kernel.pid_max", -1), -1);
    EXPECT_EQ(sysctl_get_int("no.such.parameter", 42), 42);
    // The arguments after the fallback fill in the format. The parameter does not exist, so 42
    // comes back.
    EXPECT_EQ(sysctl_get_int("net.ipv4.conf.%s.%s", 42, "lo", "no_such"), 42);
    // 42 is not a value this switch normally has, so getting it would mean that the read failed.
    EXPECT_NE(sysctl_get_int("net.ipv4.conf.%s.forwarding", 42, "lo"), 42);
    EXPECT_NE(sysctl_get_int("net.ipv4.conf.%s.%d%%", 42, "lo", 1), -1);
    // sysctl_read takes a va_list, so this wrapper turns ordinary arguments into one. It fills the
    // shared buf, and each call overwrites the text of the one before.
    auto read = [&](const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        char *r = sysctl_read(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        return r;
    };
    ASSERT_NE(read("kernel.osrelease"), nullptr);
    // The text comes back as the kernel wrote it, with its newline, unlike the release in uname.
    EXPECT_EQ(std::string(buf), std::string(u.release) + "\n");
    // A name too long for the path is refused rather than cut.
    EXPECT_EQ(read("kernel.%s", std::string(200, 'x').c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(Features, TextFollowsTheBits)
{
    // Names appear in the order of the bits, not in the order of setting: service set before radio
    // still prints radio first. Bit numbers wrap at 32, so 32 + FEATURE_XSK sets the same bit as
    // FEATURE_XSK. Bit 31 has no name and adds nothing to the text, but still reads as set.
    struct {
        std::vector<unsigned> bits;
        const char *text;
    } cases[] = {
        {{}, ""},
        {{FEATURE_AES, FEATURE_XDP}, "aes xdp"},
        {{FEATURE_SERVICE, FEATURE_RADIO}, "radio service"},
        {{31, FEATURE_JIT}, "jit"},
        {{32 + FEATURE_XSK}, "xsk"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         "aes crc32c xdp xsk alu32 jit fragment zerocopy fabric radio service"},
    };
    for (auto &c : cases) {
        // Assigning the bits directly does not change the text, so it has to be rebuilt by hand.
        // feature_set and feature_clear need no such call.
        features = 0;
        features_update();
        for (unsigned b : c.bits)
            feature_set(b);
        EXPECT_STREQ(features_text, c.text);
        for (unsigned b : c.bits)
            EXPECT_EQ(feature_isset(b), 1);
    }
    // The last case left all the named bits set, so there is a name to remove.
    feature_clear(FEATURE_AES);
    EXPECT_EQ(feature_isset(FEATURE_AES), 0);
    EXPECT_EQ(std::string(features_text).find("aes"), std::string::npos);
    features = 0;
    features_update();
}

TEST_F(TempDirTest, CpuModelFromEachKey)
{
    // Which key names the model depends on the architecture. Keys match as a whole and with their
    // case: cpu is one, but cpu MHz and cpu cores are not, nor is the lower-case processor. The
    // first match wins, so the later model name is ignored. Long values are cut to the size, and
    // the fallback Unknown is cut the same way.
    struct {
        const char *cpuinfo;
        size_t size;
        const char *want;
    } cases[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n"
         "model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\ncpu MHz\t\t: 2200.000\n",
         64, "Intel(R) Xeon(R) CPU @ 2.20GHz"},
        {"system type\t\t: MediaTek MT7621\ncpu model\t\t: MIPS 1004Kc V2.15\n", 64,
         "MIPS 1004Kc V2.15"},
        {"processor\t: 0\ncpu\t\t: POWER9 (raw), altivec supported\n", 64,
         "POWER9 (raw), altivec supported"},
        {"Processor\t: ARMv7 Processor rev 1 (v7l)\nprocessor\t: 0\nmodel name\t: later\n", 64,
         "ARMv7 Processor rev 1 (v7l)"},
        {"cpu MHz\t\t: 1000\ncpu cores\t: 4\ncpuid level\t: 13\n", 64, "Unknown"},
        {"model name\t: Intel(R) Xeon(R)\n", 6, "Intel"},
        {"", 3, "Un"},
    };
    for (auto &c : cases) {
        write_file(tmp.file("cpuinfo"), c.cpuinfo);
        char buf[64];
        // A file without a model still counts as success; an unreadable file, below, does not.
        ASSERT_EQ(cpu_model__(buf, c.size, tmp.file("cpuinfo").c_str()), 0);
        EXPECT_STREQ(buf, c.want);
    }
    char buf[8];
    EXPECT_EQ(cpu_model__(buf, sizeof(buf), tmp.file("none").c_str()), -1);
}

TEST_F(TempDirTest, HugePageSizeUnits)
{
    // The number is scaled by its unit, so 2048 kB and 2 MB both give 2097152 bytes. A unit that
    // is not known fails instead of returning the bare number.
    struct {
        const char *meminfo;
        ssize_t want;
    } cases[] = {
        {"MemTotal:       16384 kB\nHugepagesize:       2048 kB\n", 2048 << 10},
        {"Hugepagesize:       2 MB\n", 2 << 20},
        {"Hugepagesize:       1 GB\n", 1 << 30},
        {"Hugepagesize:       1 TB\n", -1},
        {"MemTotal:       16384 kB\n", -1},
    };
    for (auto &c : cases) {
        write_file(tmp.file("meminfo"), c.meminfo);
        errno = 0;
        EXPECT_EQ(huge_page_size__(tmp.file("meminfo").c_str()), c.want) << c.meminfo;
        if (c.want < 0) {
            EXPECT_EQ(errno, ENOSYS);
        }
    }
    EXPECT_EQ(huge_page_size__(tmp.file("none").c_str()), -1);
    EXPECT_EQ(errno, ENOSYS);
}

TEST_F(TempDirTest, UptimeKeepsDoublePrecision)
{
    uint64_t up = 0, idle = 0;
    write_file(tmp.file("uptime"), "12345678.51 4000.25\n");
    ASSERT_EQ(system_uptime__(&up, &idle, tmp.file("uptime").c_str()), 0);
    EXPECT_EQ(up, 12345678510000ull); // a float would say 12345679 s
    // Idle time is summed over the processors in the file, so it is divided by their number. With
    // 4 processors a second counts 250000 us: 250000 * 4000 + 62500 = 1000062500. Dividing first
    // matches the integer rounding of the code under test.
    EXPECT_EQ(idle, (uint64_t)(1000000 / cpu_count()) * 4000 + (1000000 / cpu_count()) / 4);
    EXPECT_EQ(system_uptime__(nullptr, nullptr, tmp.file("uptime").c_str()), 0);
    // The idle time is required: a line with the uptime alone is refused.
    write_file(tmp.file("uptime"), "12.5\n");
    EXPECT_EQ(system_uptime__(&up, &idle, tmp.file("uptime").c_str()), -1);
    EXPECT_EQ(system_uptime__(&up, &idle, tmp.file("none").c_str()), -1);
    ASSERT_EQ(system_uptime(&up, nullptr), 0);
    EXPECT_GT(up, 0u);
}

TEST(SystemQueries, DescriptionAndSizes)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string kernel = std::string("Linux ") + u.release;
    char buf[256];
    ASSERT_EQ(kernel_release(buf, sizeof(buf)), 0);
    EXPECT_EQ(buf, kernel);
    ASSERT_EQ(system_description(buf, sizeof(buf)), 0);
    char model[128];
    ASSERT_EQ(cpu_model(model, sizeof(model)), 0);
    EXPECT_EQ(buf, kernel + " " + model);
    // No room for the blank and a character: the kernel text alone.
    ASSERT_EQ(system_description(buf, kernel.size() + 1), 0);
    EXPECT_EQ(buf, kernel);
    // A buffer of size 0 is never read or written.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(system_description(buf, 0), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(system_description(nullptr, 0), 0);
    EXPECT_EQ(page_size(), sysconf(_SC_PAGESIZE));
    EXPECT_GT(cpu_count(), 0);
}

TEST(SystemQueries, RandomBytes)
{
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(random_bytes(a, sizeof(a)), 0);
    ASSERT_EQ(random_bytes(b, sizeof(b)), 0);
    // Two draws of 32 bytes are equal by chance once in 2^256, so a match means that the buffers
    // were not filled.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(random_bytes(a, 0), 0);
}

TEST_F(TempDirTest, PathCanonicalize)
{
    std::string t = canonical(tmp.path().c_str());
    mkdir(tmp.file("run").c_str(), 0755);
    symlink(tmp.file("run").c_str(), tmp.file("link").c_str());
    char cwd[PATH_MAX];
    // Relative paths resolve against the working directory, which belongs to the whole process, so
    // it is remembered here and restored after the loop.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    // The last part need not exist, as for a PID file about to be created, but its directory must.
    // Links and dot parts in the directory are resolved, so link/x.pid ends up under run.
    struct {
        const char *path;
        const char *want; // null: fails
    } cases[] = {
        {"run/x.pid", "/run/x.pid"},
        {"link/x.pid", "/run/x.pid"},
        {"x.pid", "/x.pid"},
        {"./run/../x", "/x"},
        {"run/", "/run"},
        {"none/x.pid", nullptr},
    };
    for (auto &c : cases) {
        char *r = path_canonicalize(c.path);
        if (c.want) {
            ASSERT_NE(r, nullptr) << c.path;
            EXPECT_EQ(r, t + c.want);
        } else {
            EXPECT_EQ(r, nullptr) << c.path;
        }
        free(r);
    }
    ASSERT_EQ(chdir(cwd), 0);
    // The parent is the root here, which already ends in a slash, so joining must not produce two.
    char *r = path_canonicalize("/x.pid");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "/x.pid");
    free(r);
}

TEST(ProcExePath, SelfAndSibling)
{
    std::string self = canonical("/proc/self/exe");
    char *p = proc_exe_path(getpid(), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, self);
    free(p);
    // The slash is kept, so that a name can be appended directly.
    std::string dir = self.substr(0, self.rfind('/') + 1);
    // 300 characters exceed the 255 that Linux allows in a file name, so no such file can exist.
    // The name is joined to the directory without a lookup and must not be cut.
    std::string longname(300, 'v');
    for (const char *name : {"vantreld", longname.c_str()}) {
        p = proc_exe_path(getpid(), name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, dir + name);
        free(p);
    }
    // Process IDs on Linux stay far below INT_MAX, so there is no executable to find, and the
    // given name does not help.
    EXPECT_EQ(proc_exe_path(INT_MAX, "x"), nullptr);
}

} // namespace
