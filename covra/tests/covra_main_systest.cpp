// The covra program run as a child process: against the real covrad (in a
// network namespace of the test's own) for what a daemon shows, and against
// the fake covrad for what one never sends and for the request log.
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "covrac/covrac.h"
#include "covrad_rig.h"
#include "libcovrad/covrad_msg.h"
#include "testsupport/fake_covrad.h"
#include "testsupport/testsupport.h"

using testsupport::RunResult;

namespace
{

// covra with RUNDIR and VARDIR of the daemon under test.
struct Tool {
    // Variables set in the test process itself around each run, so that the child inherits them;
    // empty until a test fills them.
    std::vector<std::pair<std::string, std::string>> env;

    RunResult run(const std::vector<std::string> &args, const std::string &input = "") const
    {
        std::vector<std::string> argv{COVRA_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_argv(argv, input);
    }
    // Runs any argv, so that a wrapper command can stand before the program. The variables are in
    // the test's own environment only while the child runs; afterwards they are removed, not put
    // back to an earlier value. Since setenv changes the whole process, two runs must not overlap
    // in threads.
    RunResult run_argv(const std::vector<std::string> &argv, const std::string &input = "") const
    {
        for (const auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        RunResult r = testsupport::run(argv, input);
        for (const auto &[k, v] : env)
            unsetenv(k.c_str());
        return r;
    }
};

// Both variables name the one directory in which a test may also start its fake daemon. Without a
// fake there, the tool finds no daemon at all.
Tool fake_tool(const std::string &dir)
{
    return Tool{{{"RUNDIR", dir}, {"VARDIR", dir}}};
}

// Opens with "w", so a second call with the same name replaces the text: the loop over bad batches
// reuses "b" for each of its cases.
std::string batch_file(testsupport::TempDir &dir, const std::string &name,
                       const std::string &text)
{
    std::string path = dir.file(name);
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
}

TEST(CovraMain, UsageAndStatuses)
{
    testsupport::TempDir dir;
    Tool tool = fake_tool(dir.path());
    // No arguments and -h print the same text, but only the request for help counts as success.
    RunResult none = tool.run({});
    EXPECT_EQ(none.status, 1);
    RunResult help = tool.run({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, none.out);
    std::string golden = testsupport::read_file(TEST_SOURCE_DIR "/data/usage.txt");
    // The two directories as the program resolved them.
    char expect[8192];
    // The usage shows resolved paths, so a temporary directory reached through a symbolic link
    // must be resolved here too. realpath allocates its result, hence the free, which accepts null
    // as well.
    char *real = realpath(dir.path().c_str(), nullptr);
    std::string rundir = real ? real : "";
    free(real);
    // The golden file is itself the format string: it takes the two directories as strings, and a
    // literal percent sign in it must be doubled. Both directories are the same here, so this
    // comparison cannot tell one from the other.
    snprintf(expect, sizeof(expect), golden.c_str(), rundir.c_str(), rundir.c_str());
    EXPECT_EQ(help.out, expect);

    // No daemon: listed as none; instance 0 is not found; -n checks only.
    EXPECT_EQ(tool.run({"-l"}).out, "");
    RunResult missing = tool.run({"show", "device"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Daemon instance #0 not found\n");
    EXPECT_EQ(tool.run({"-n", "show", "device"}).status, 0);
    // With -q the exit status is the only sign of the failure, even when -d is given too.
    RunResult quiet = tool.run({"-q", "-d", "show", "device"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "");
    // A number option that is no number is refused, not taken for 0.
    for (const char *opt : {"-i", "-p"}) {
        // The same command under -n has just succeeded without a daemon, so status 1 here can only
        // come from the option's value.
        RunResult r = tool.run({opt, "abc", "-n", "show", "device"});
        EXPECT_EQ(r.status, 1) << opt;
    }
    // The refusal takes two lines: the general message, then the text of the errno.
    RunResult bad = tool.run({"-n", "set", "log", "level", "7"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, std::string("Invalid command\n") + strerror(EINVAL) + "\n");
}

TEST(CovraMain, LongRundirRefused)
{
    testsupport::TempDir dir;
    // A Unix socket address on Linux holds 108 bytes of path. The loop goes on to at least 110, so
    // the directory alone is too long before any file name is added. Each level is made in turn,
    // because mkdir creates only the last component.
    std::string deep = dir.path();
    while (deep.size() < 110) {
        deep += "/dddddddddddddddddddd";
        mkdir(deep.c_str(), 0700);
    }
    // The fake lives in the short directory and only lends a live process id for -p; the tool is
    // pointed at the long one.
    testsupport::FakeCovrad fake(dir.path());
    ASSERT_TRUE(fake.ok());
    Tool tool = fake_tool(deep);
    // -p names a process: the path is built from the long directory and
    // would be cut short.
    RunResult r = tool.run({"-p", std::to_string(fake.pid()), "show", "device"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(strerror(ENAMETOOLONG)), std::string::npos) << r.err;
}

// Bad batches send nothing: every line is parsed before configure.
TEST(CovraMain, BatchRefusedBeforeAnyRequest)
{
    testsupport::TempDir dir;
    testsupport::FakeCovrad fake(dir.path());
    ASSERT_TRUE(fake.ok());
    Tool tool = fake_tool(dir.path());
    // One "list" and 31 times "radios" make exactly 32 words, the shortest line refused for its
    // word count in this table.
    std::string words32 = "list";
    for (int i = 1; i < 32; i++)
        words32 += " radios";
    const struct {
        const char *what;
        std::string text;
        std::string err;
    } cases[] = {
        {"long line", "check\n# c\n" + std::string(300, 'x') + "\n", "b: 3: Line too long\n"},
        {"32 words", "check\n" + words32 + "\n", "b: 2: Invalid command\n"},
        {"invalid third line", "# comment\n\nfrobnicate\n", "b: 3: Invalid command\n"},
        {"listen", "check\nlisten radios\n", "b: 2: Invalid command\n"},
        {"unbalanced quote", "check\nadd control 'x\n", "b: 2: Invalid command\n"},
    };
    for (const auto &c : cases) {
        // Empties the request log, so that what is found after the run belongs to this case alone.
        ASSERT_TRUE(fake.clear());
        // Messages begin with the file name as it was given. Running from inside the directory
        // allows the plain name "b", so the expected text does not depend on the temporary path.
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        batch_file(dir, "b", c.text);
        RunResult r = tool.run({"-c", "b"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_TRUE(fake.requests().empty()) << c.what;
    }
    // Leaves the temporary directory, so that later tests do not run from a directory that
    // belonged to this one.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(CovraMain, UnchangedSetSendsNoModify)
{
    testsupport::TempDir dir;
    testsupport::FakeCovrad fake(dir.path());
    ASSERT_TRUE(fake.ok());
    struct covraControl ctl = {};
    strcpy(ctl.covraControlName, "ctl.example");
    // The length counts bits: 64 bits are the 8 bytes set below, written as 16 hex digits on the
    // command line.
    ctl.covraControlKeyLength = 64;
    memset(ctl.covraControlKey, 0xab, 8);
    testsupport::Bytes body(sizeof(ctl));
    memcpy(body.data(), &ctl, sizeof(ctl));
    // The answer to a Get is the New message with the record. The set command fetches this record
    // first and compares the wanted key with it.
    ASSERT_TRUE(fake.answer(COVRAD_MSG_GET_CONTROL,
                            testsupport::FakeCovrad::message(COVRAD_MSG_NEW_CONTROL, 0, body)));
    Tool tool = fake_tool(dir.path());
    RunResult same = tool.run({"set", "control", "ctl.example", "key", "abababababababab"});
    EXPECT_EQ(same.status, 0) << same.err;
    auto log = fake.requests();
    // One request means that the tool read the record, found the key equal and stopped there.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].type(), (uint32_t)COVRAD_MSG_GET_CONTROL);

    // A changed key is sent; the fake answers Modify with EOPNOTSUPP.
    ASSERT_TRUE(fake.clear());
    // clear() drops the logged requests but not the prepared answer: the Get must still succeed
    // for the tool to reach the Modify, which is then the second request.
    RunResult changed = tool.run({"set", "control", "ctl.example", "key", "cdcdcdcdcdcdcdcd"});
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(changed.err, std::string(strerror(EOPNOTSUPP)) + "\n");
    log = fake.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].type(), (uint32_t)COVRAD_MSG_MODIFY_CONTROL);

    // Every mode has its printer: one JSON document, ended by one newline.
    RunResult json = tool.run({"-j", "show", "control", "ctl.example"});
    EXPECT_EQ(json.status, 0) << json.err;
    // rfind with position 0 can only match at the very start, so this tests for a prefix.
    EXPECT_EQ(json.out.rfind("{\"covraControl\":{\"covraControlName\":\"ctl.example\"", 0), 0u)
        << json.out;
    // The first newline must be the last character. Empty output would satisfy this as well,
    // because 0 - 1 wraps to npos; the prefix check before it excludes that.
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << json.out;
}

// -q leaves descriptor 2 open on /dev/null, so that no socket takes its place.
TEST(CovraMain, QuietKeepsStderrOnDevNull)
{
    testsupport::TempDir dir;
    testsupport::FakeCovrad fake(dir.path());
    ASSERT_TRUE(fake.ok());
    int in[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy, its input
    // would never end and it would wait for ever.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    setenv("RUNDIR", dir.path().c_str(), 1);
    setenv("VARDIR", dir.path().c_str(), 1);
    int err = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // The tool starts with its error output on a file. That file must stay empty, and descriptor 2
    // must move from it to /dev/null.
    pid_t pid = testsupport::spawn({COVRA_EXE, "-q", "-c", "-"}, in[0], err, err);
    unsetenv("RUNDIR");
    unsetenv("VARDIR");
    close(in[0]);
    ASSERT_GT(pid, 0);
    // It waits for its whole input: fd 2 is settled by then.
    std::string target;
    // Polls, because the link still shows the earlier target until the tool has handled -q.
    // readlink adds no terminating zero, so the text is cut by the returned length; a failed call
    // gives an empty target and another try.
    EXPECT_TRUE(testsupport::wait_for([&] {
        char buf[256] = "";
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/2").c_str(), buf,
                             sizeof(buf) - 1);
        target.assign(buf, n > 0 ? (size_t)n : 0);
        return target == "/dev/null";
    })) << target;
    // Nothing reached the daemon while the terminal was open.
    EXPECT_TRUE(fake.requests().empty());
    std::string text = "show device\n";
    ASSERT_EQ(write(in[1], text.data(), text.size()), (ssize_t)text.size());
    // Closing the last write end gives the tool its end of input, and only then does the batch
    // run.
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(err);
    EXPECT_EQ(WEXITSTATUS(status), 1); // the fake refuses Get-Device
    EXPECT_EQ(testsupport::read_file(dir.file("err")), "");
    // Had a socket taken descriptor 2, the error text of the refused command would have gone down
    // that socket. The log must hold nothing but the command's own request.
    for (const auto &r : fake.requests())
        EXPECT_EQ(r.type(), (uint32_t)COVRAD_MSG_GET_DEVICE);
}

// The commit applies the batch: when the daemon refuses it, the batch failed.
TEST(CovraMain, RefusedCommitFails)
{
    testsupport::TempDir dir;
    // The unprivileged user must be able to pass through the directory to reach the socket in it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    testsupport::FakeCovrad fake(dir.path());
    ASSERT_TRUE(fake.ok());
    Tool tool = fake_tool(dir.path());
    // A caller without privilege: configure and commit are refused, the
    // check between them is answered.
    RunResult r = tool.run_argv(covradrig::nobody_argv({COVRA_EXE, "-c", "-"}), "check\n");
    EXPECT_EQ(r.status, 1) << r.err;
    // The message names the commit and not a line number: the "check" line itself succeeded, and
    // still the whole batch fails.
    EXPECT_EQ(r.err, std::string("stdin: commit: ") + strerror(EPERM) + "\n");
}

// Each batch line is echoed once, before it runs.
TEST(CovraMain, EchoOncePerLine)
{
    testsupport::TempDir dir;
    testsupport::FakeCovrad fake(dir.path());
    ASSERT_TRUE(fake.ok());
    Tool tool = fake_tool(dir.path());
    // The fake refuses Get-Service: the line is echoed, then fails.
    RunResult r =
        tool.run({"-d", "-c", "-"}, "set service lo psk key " + std::string(64, 'a') + "\n");
    EXPECT_EQ(r.status, 1);
    // The output is compared as a whole, so a second echo would fail the test. The key is replaced
    // by eight stars, whatever its length, and the echo comes out although the command then fails.
    EXPECT_EQ(r.out, "set service lo psk key ********\n");
}

TEST(CovraMain, EchoHidesKeys)
{
    testsupport::TempDir dir;
    Tool tool = fake_tool(dir.path());
    std::string path = batch_file(dir, "b",
                                  "set service lo ssid plain\n"
                                  "set service lo psk passphrase 'correct horse'\n"
                                  "set service lo psk key " + std::string(64, 'a') + "\n");
    // With -n no daemon is needed, and each echoed line carries the prefix "check: ", which the
    // echo of a real run does not have.
    RunResult r = tool.run({"-n", "-d", "-c", path});
    EXPECT_EQ(r.status, 0) << r.err;
    // The SSID stays readable, while a passphrase of two quoted words is hidden as one value:
    // neither its blank nor its length shows.
    EXPECT_EQ(r.out, "check: set service lo ssid plain\n"
                     "check: set service lo psk passphrase ********\n"
                     "check: set service lo psk key ********\n");
}

// The four bytes of a number in the machine's own order, as a message body. With 0 it is an empty
// controls list, which has a count but no padding after it, unlike the lists of radios and
// services.
testsupport::Bytes u32(uint32_t v)
{
    testsupport::Bytes b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

// Radio settings that no command line can carry back fail the dump.
TEST(CovraMain, DumpRefusesWhatCannotReplay)
{
    testsupport::TempDir dir;
    testsupport::FakeCovrad fake(dir.path());
    ASSERT_TRUE(fake.ok());
    using F = testsupport::FakeCovrad;
    ASSERT_TRUE(fake.answer(COVRAD_MSG_DUMP_CONTROLS, F::message(COVRAD_MSG_CONTROLS, 0, u32(0))));
    // A list body: the count, four bytes of padding, the records.
    auto list = [](uint32_t count, const void *records, size_t size) {
        testsupport::Bytes body(8 + size);
        memcpy(body.data(), &count, 4);
        // An empty list passes a null pointer, which memcpy must not be given even for zero bytes.
        if (size)
            memcpy(body.data() + 8, records, size);
        return body;
    };
    testsupport::Bytes none = list(0, nullptr, 0);
    ASSERT_TRUE(fake.answer(COVRAD_MSG_DUMP_SERVICES, F::message(COVRAD_MSG_SERVICES, 0, none)));
    Tool tool = fake_tool(dir.path());
    const struct {
        const char *what;
        std::function<void(struct covraRadio *)> change;
        std::string out; // empty: the dump fails with EINVAL
    } cases[] = {
        {"named values",
         [](struct covraRadio *r) {
             // The one case that replays. The expected lines show the names for these values: band
             // 2 becomes "2ghz", width 1 becomes "20mhz", and 5180 MHz is channel 36, since 5000 +
             // 5 * 36 = 5180.
             r->covraPreferredBand = 2;
             r->covraChannelWidth = 1;
             r->covraTuneFrequencies[0] = 5180;
             r->covraTuneFrequencyCount = 1;
         },
         "add radio lo\nset radio lo band 2ghz\nset radio lo width 20mhz\n"
         "set radio lo channel 36\n"},
        {"unnamed band", [](struct covraRadio *r) { r->covraPreferredBand = 3; }, ""},
        {"unnamed width", [](struct covraRadio *r) { r->covraChannelWidth = 5; }, ""},
        {"unnamed tuning", [](struct covraRadio *r) { r->covraChannelTuning = 2; }, ""},
        {"unnamed power control", [](struct covraRadio *r) { r->covraTxPowerControl = 2; }, ""},
        {"6 GHz frequency",
         [](struct covraRadio *r) {
             // 5955 MHz is channel 1 of the 6 GHz band. The command carries a bare channel number,
             // and "channel 1" would come back as 2412 MHz.
             r->covraTuneFrequencies[0] = 5955;
             r->covraTuneFrequencyCount = 1;
         },
         ""},
        {"channel 177",
         [](struct covraRadio *r) {
             // 5000 + 5 * 177 = 5885: the formula yields a number, yet the dump must refuse it.
             r->covraTuneFrequencies[0] = 5885;
             r->covraTuneFrequencyCount = 1;
         },
         ""},
        {"33 frequencies",
         [](struct covraRadio *r) {
             // 2412 MHz is channel 1 and has a name, so no single entry is the reason for the
             // refusal.
             for (auto &f : r->covraTuneFrequencies)
                 f = 2412;
             r->covraTuneFrequencyCount = 33;
         },
         ""},
    };
    for (const auto &c : cases) {
        // Starts from the defaults, which produce no "set" lines, so the result depends only on
        // what the case changes.
        struct covraRadio radio = covra_mib_default_radio;
        radio.covraRadioIfIndex = 1; // lo
        c.change(&radio);
        testsupport::Bytes body = list(1, &radio, sizeof(radio));
        ASSERT_TRUE(fake.answer(COVRAD_MSG_DUMP_RADIOS, F::message(COVRAD_MSG_RADIOS, 0, body)));
        RunResult r = tool.run({"-r"});
        if (c.out.empty()) {
            EXPECT_EQ(r.status, 1) << c.what;
            // Not even "add radio lo" may appear: a failed dump of radios leaves no partial text
            // that could be taken for a complete one.
            EXPECT_EQ(r.out, "") << c.what;
            EXPECT_EQ(r.err, std::string(strerror(EINVAL)) + "\n") << c.what;
        } else {
            EXPECT_EQ(r.status, 0) << c.what << r.err;
            EXPECT_EQ(r.out, c.out) << c.what;
        }
    }
}

// A pinned key the grammar cannot take back fails the dump: a replay would
// leave the controller unpinned.
TEST(CovraMain, DumpRefusesShortControlKeys)
{
    testsupport::TempDir dir;
    testsupport::FakeCovrad fake(dir.path());
    ASSERT_TRUE(fake.ok());
    using F = testsupport::FakeCovrad;
    testsupport::Bytes none(8);
    ASSERT_TRUE(fake.answer(COVRAD_MSG_DUMP_RADIOS, F::message(COVRAD_MSG_RADIOS, 0, none)));
    ASSERT_TRUE(fake.answer(COVRAD_MSG_DUMP_SERVICES, F::message(COVRAD_MSG_SERVICES, 0, none)));
    Tool tool = fake_tool(dir.path());
    // Lengths are in bits. 64 gives the 16 digits that the set command takes; 32 would give only
    // 8, and 1 and 66 are not whole bytes.
    const struct {
        uint16_t bits;
        const char *out; // null: the dump fails with EINVAL
    } cases[] = {
        {64, "add control ctl\nset control ctl key abababababababab\n"},
        {32, nullptr},
        {1, nullptr},
        {66, nullptr},
    };
    for (const auto &c : cases) {
        struct covraControl ctl = {};
        strcpy(ctl.covraControlName, "ctl");
        ctl.covraControlKeyLength = c.bits;
        // Fills the whole array, not just the counted bits, so that key text written for a refused
        // length would not be empty.
        memset(ctl.covraControlKey, 0xab, sizeof(ctl.covraControlKey));
        // The controls list: the count, then the records.
        testsupport::Bytes body(4 + sizeof(ctl));
        // Sets the low byte of the count, which comes first on a little-endian machine. The record
        // follows at offset 4, without the padding that the services list has.
        body[0] = 1;
        memcpy(body.data() + 4, &ctl, sizeof(ctl));
        ASSERT_TRUE(fake.answer(COVRAD_MSG_DUMP_CONTROLS, F::message(COVRAD_MSG_CONTROLS, 0, body)));
        RunResult r = tool.run({"-r"});
        if (c.out) {
            EXPECT_EQ(r.status, 0) << c.bits << r.err;
            EXPECT_EQ(r.out, c.out) << c.bits;
        } else {
            EXPECT_EQ(r.status, 1) << c.bits;
            EXPECT_EQ(r.err, std::string(strerror(EINVAL)) + "\n") << c.bits;
            // Unlike the radio cases, this allows lines before the failure; what must not appear
            // is anything about a key.
            EXPECT_EQ(r.out.find("key"), std::string::npos) << c.bits << r.out;
        }
    }
}

// A service's lines: the SSID always between single quotes, a quote in it
// escaped, as the batch's splitting reads it back.
TEST(CovraMain, DumpQuotesTheSsid)
{
    testsupport::TempDir dir;
    testsupport::FakeCovrad fake(dir.path());
    ASSERT_TRUE(fake.ok());
    using F = testsupport::FakeCovrad;
    testsupport::Bytes none(8);
    ASSERT_TRUE(fake.answer(COVRAD_MSG_DUMP_CONTROLS, F::message(COVRAD_MSG_CONTROLS, 0, u32(0))));
    ASSERT_TRUE(fake.answer(COVRAD_MSG_DUMP_RADIOS, F::message(COVRAD_MSG_RADIOS, 0, none)));
    Tool tool = fake_tool(dir.path());
    // A quote cannot be escaped inside single quotes. "it's" therefore closes the quoting after
    // "it", adds an escaped quote and opens it again for "s".
    const struct {
        const char *ssid;
        const char *line;
    } cases[] = {
        {"net", "set service lo ssid 'net'\n"},
        {"it's", "set service lo ssid 'it'\\''s'\n"},
    };
    for (const auto &c : cases) {
        struct covraService s = {};
        s.covraServiceIfIndices[0] = 1; // lo
        s.covraServiceIfCount = 1;
        s.covraVisibility = COVRA_VISIBILITY_BROADCAST;
        // The SSID is counted, not zero-terminated: only the bytes of the text are copied, and the
        // length says where they end.
        s.covraServiceSSID.covraSSIDLength = (uint8_t)strlen(c.ssid);
        memcpy(s.covraServiceSSID.covraSSIDValue, c.ssid, strlen(c.ssid));
        struct dot11_auth_config a = dot11_default_auth_config;
        testsupport::Bytes services(8 + sizeof(s));
        services[0] = 1;
        memcpy(services.data() + 8, &s, sizeof(s));
        // The dump lists the services and then gets each one, because only the Get answer has the
        // authentication settings, placed directly behind the service record. Both answers must
        // describe the same service.
        testsupport::Bytes got(sizeof(s) + sizeof(a));
        memcpy(got.data(), &s, sizeof(s));
        memcpy(got.data() + sizeof(s), &a, sizeof(a));
        ASSERT_TRUE(
            fake.answer(COVRAD_MSG_DUMP_SERVICES, F::message(COVRAD_MSG_SERVICES, 0, services)));
        ASSERT_TRUE(fake.answer(COVRAD_MSG_GET_SERVICE, F::message(COVRAD_MSG_NEW_SERVICE, 0, got)));
        RunResult r = tool.run({"-r"});
        EXPECT_EQ(r.status, 0) << c.ssid << r.err;
        EXPECT_EQ(r.out, std::string("add service lo\n") + c.line) << c.ssid;
    }
}

// ---- the real daemon ----

class CovraDaemon : public ::testing::Test
{
  protected:
    // Replaces the tool's environment with that of the rig just started, so a test that starts
    // several rigs in turn talks to the newest. It must run before the first use of the tool.
    void start(covradrig::Rig &rig)
    {
        ASSERT_TRUE(rig.start()) << rig.log();
        tool.env = rig.env();
    }
    Tool tool;
};

TEST_F(CovraDaemon, WriteErrorFails)
{
    WITH_NETNS(ns);
    covradrig::Rig rig;
    start(rig);
    // An empty list still prints its heading and a rule of 80 dashes, so there is something to
    // write in the failing run below.
    RunResult ok = tool.run({"list", "radios"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "Interface       Radio-ID           Freq PHY  VIFs   Flows    Down      Up "
                      "Status\n" +
                          std::string(80, '-') + "\n");
    // Output that cannot be written is a failure.
    std::string cmd;
    // The redirection needs a shell, so the variables go in front of the command as assignments
    // instead of through the tool's own run.
    for (const auto &[k, v] : rig.env())
        cmd += k + "=" + v + " ";
    // Each write to /dev/full fails. Output this short may stay in the stdio buffer until it is
    // flushed, so the tool has to notice an error that comes as late as the flush.
    RunResult full = testsupport::sh(cmd + COVRA_EXE " list radios > /dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, std::string(strerror(EIO)) + "\n");

}

TEST_F(CovraDaemon, DumpReplaysToTheSameState)
{
    WITH_NETNS(ns);
    // A veth pair gives two interfaces, one for each service. Deleting one end at the close of the
    // test removes the other too.
    ASSERT_EQ(testsupport::sh("ip link add svc0 type veth peer name svc1 && "
                              "ip link set svc0 up && ip link set svc1 up")
                  .status,
              0);
    testsupport::TempDir dir;
    // Hostile names: quote, backslash, blanks, '#', bytes >= 0x80.
    // it's\ "x" #1, quoted for the batch's splitting.
    const std::string name = "'it'\\''s'\\\\' '\\\"x\\\"' #1'";
    // After splitting, the SSID of svc0 is: a, blank, single quote, double quote, #, blank, e with
    // acute accent as two bytes, backslash. It mixes quoted parts with escaped characters, so a
    // dump that misses one of these rules changes the SSID on replay.
    std::string batch = "add control " + name + "\n" +
                        "set control " + name + " key 0123456789abcdef\n"
                        "add control ctl.example\n"
                        "add service svc0\n"
                        "set service svc0 ssid 'a '\\'\\\"'# \xc3\xa9'\\\\\n"
                        "set service svc0 timeout 600\n"
                        "set service svc0 visibility hidden\n"
                        "set service svc0 rsn auth psk\n"
                        "set service svc0 rsn cipher ccmp\n"
                        "set service svc0 group cipher ccmp\n"
                        "set service svc0 psk passphrase 'correct horse'\n"
                        "add service svc1\n"
                        "set service svc1 timeout 67108\n";
    std::string dump1, dump2;
    {
        // The block ends this rig before the rounds below start their own, so the replay cannot
        // find state left in the first daemon.
        covradrig::Rig rig;
        start(rig);
        RunResult r = tool.run({"-c", batch_file(dir, "b", batch)});
        ASSERT_EQ(r.status, 0) << r.err;
        RunResult d = tool.run({"-r"});
        ASSERT_EQ(d.status, 0) << d.err;
        dump1 = d.out;
    }
    // Every setting of the batch is in the dump, not only stable across it.
    for (const char *line :
         {"add control ctl.example\n", " key 0123456789abcdef\n",
          "set service svc0 ssid 'a '",
          "set service svc0 visibility hidden\n", "set service svc0 rsn auth psk\n",
          "set service svc0 rsn cipher ccmp\n", "set service svc0 group cipher ccmp\n",
          "set service svc0 psk key ", "set service svc1 timeout 67108\n"})
        EXPECT_NE(dump1.find(line), std::string::npos) << line << "\n" << dump1;
    // The period is written as the smallest timeout that stores it again.
    EXPECT_NE(dump1.find("set service svc0 timeout 600\n"), std::string::npos) << dump1;
    // Both rounds replay the first dump into a new daemon and must give it back byte for byte. The
    // passphrase was dumped as a "psk key" line, so this also covers setting the key directly.
    for (int round = 0; round < 2; round++) {
        covradrig::Rig rig;
        start(rig);
        RunResult r = tool.run({"-c", "-"}, dump1);
        ASSERT_EQ(r.status, 0) << r.err << dump1;
        RunResult d = tool.run({"-r"});
        ASSERT_EQ(d.status, 0) << d.err;
        dump2 = d.out;
        EXPECT_EQ(dump2, dump1) << "round " << round;
        RunResult list = tool.run({"-s", "list", "controls"});
        // The listing shows the backslash as \x5c, while quotes and blanks stay as they are.
        // Escaping the backslash too keeps a name that contains the text "\x07" distinct from one
        // with that control byte.
        EXPECT_NE(list.out.find("it's\\x5c \"x\" #1"), std::string::npos) << list.out;
    }
    testsupport::sh("ip link del svc0");
}

TEST_F(CovraDaemon, TimeoutsAreFixedPoints)
{
    WITH_NETNS(ns);
    ASSERT_EQ(testsupport::sh("ip link add svc0 type veth peer name svcp0 && ip link set svc0 up").status, 0);
    for (unsigned seconds : {60u, 300u, 599u, 600u, 67108u}) {
        std::string text = "add service svc0\nset service svc0 timeout " +
                           std::to_string(seconds) + "\n";
        std::string last;
        // Round 0 applies the written timeout; each later round applies the dump of the round
        // before it, in a new daemon.
        for (int round = 0; round < 3; round++) {
            covradrig::Rig rig;
            start(rig);
            RunResult r = tool.run({"-c", "-"}, round ? last : text);
            ASSERT_EQ(r.status, 0) << r.err;
            RunResult d = tool.run({"-r"});
            ASSERT_EQ(d.status, 0) << d.err;
            // The first dump is not compared with the text, because the daemon may store the
            // timeout in a coarser form. From then on the value must no longer move.
            if (round > 0) {
                EXPECT_EQ(d.out, last) << seconds << " round " << round;
            }
            last = d.out;
        }
    }
    testsupport::sh("ip link del svc0");
}

TEST_F(CovraDaemon, UnreplayableSsidFailsTheDump)
{
    WITH_NETNS(ns);
    ASSERT_EQ(testsupport::sh("ip link add svc0 type veth peer name svcp0 && ip link set svc0 up").status, 0);
    covradrig::Rig rig;
    start(rig);
    ASSERT_EQ(tool.run({"add", "service", "svc0"}).status, 0);
    // An SSID as a controller may set it: with a line feed in it.
    struct covrac *c = covrac_open(rig.socket_path().c_str(), nullptr, nullptr, 0);
    ASSERT_NE(c, nullptr);
    unsigned ifindex = if_nametoindex("svc0");
    struct covraService s = {};
    struct dot11_auth_config a = {};
    // Both records are fetched and sent back with only the SSID changed, so the daemon's other
    // settings for the service stay as they were.
    ASSERT_EQ(covrac_get_service(c, ifindex, &s, &a), 0);
    // The text is 18 bytes long, the line feed included. Written out raw, it would end the "set"
    // line after "x" and leave "add control evil" to run as a command of its own. The SSID stands
    // in both records, so both are changed alike.
    memcpy(a.dot11DesiredSSID, "x\nadd control evil", 18);
    a.ssidLength = 18;
    memcpy(s.covraServiceSSID.covraSSIDValue, "x\nadd control evil", 18);
    s.covraServiceSSID.covraSSIDLength = 18;
    ASSERT_EQ(covrac_modify_service(c, &s, &a), 0) << strerror(errno);
    covrac_close(c);
    RunResult d = tool.run({"-r"});
    EXPECT_EQ(d.status, 1);
    // The part after the line feed must not reach the output at all, not even before the dump
    // fails.
    EXPECT_EQ(d.out.find("evil"), std::string::npos) << d.out;
    EXPECT_EQ(d.err, std::string(strerror(EILSEQ)) + "\n");
    testsupport::sh("ip link del svc0");
}

// Without privilege the daemon withholds the key: the dump fails rather
// than write security lines that would replay as an open network.
TEST_F(CovraDaemon, DumpWithoutKeyIsRefused)
{
    WITH_NETNS(ns);
    ASSERT_EQ(testsupport::sh("ip link add svc0 type veth peer name svcp0 && ip link set svc0 up")
                  .status,
              0);
    covradrig::Rig rig;
    start(rig);
    RunResult r = tool.run({"-c", "-"}, "add service svc0\n"
                                        "set service svc0 ssid net\n"
                                        "set service svc0 rsn auth psk\n"
                                        "set service svc0 rsn cipher ccmp\n"
                                        "set service svc0 group cipher ccmp\n"
                                        "set service svc0 psk passphrase 'correct horse'\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The privileged dump is the counter-check: it succeeds and contains the key, so the failure
    // below comes from the caller and not from the service.
    RunResult owner = tool.run({"-r"});
    EXPECT_EQ(owner.status, 0) << owner.err;
    EXPECT_NE(owner.out.find("psk key"), std::string::npos) << owner.out;
    RunResult nobody = tool.run_argv(covradrig::nobody_argv({COVRA_EXE, "-r"}));
    EXPECT_EQ(nobody.status, 1) << nobody.out;
    EXPECT_EQ(nobody.err, std::string(strerror(EPERM)) + "\n");
    // Failing is not enough: security lines without their key must not have been written before
    // the error either.
    EXPECT_EQ(nobody.out.find("rsn auth"), std::string::npos) << nobody.out;
    testsupport::sh("ip link del svc0");
}

// In a real terminal a name holding a title escape changes nothing.
TEST_F(CovraDaemon, EscapesNeverReachTheTerminal)
{
    REQUIRE_PROGRAM("tmux");
    WITH_NETNS(ns);
    covradrig::Rig rig;
    start(rig);
    // ESC ] 2 ; text BEL is the terminal sequence that sets the window title. The hex escapes in
    // the literal end where they should, because neither "]" nor "." is a hex digit.
    ASSERT_EQ(tool.run({"add", "control", "evil\x1b]2;PWNED\x07.example"}).status, 0);
    std::string env;
    for (const auto &[k, v] : rig.env())
        env += "export " + k + "=" + v + "; ";
    // A tmux server of its own, named after this process, keeps the test away from a user's
    // sessions and from parallel runs.
    std::string sock = "covra" + std::to_string(getpid());
    std::string tmux = "tmux -L " + sock + " ";
    ASSERT_EQ(testsupport::sh(tmux + "new-session -d -x 200 -y 50 'sh'").status, 0);
    std::string before = testsupport::sh(tmux + "display -p '#{pane_title}'").out;
    // Types the commands into the pane as a user would: the listing in its default form and with
    // -s, then a marker for the end.
    ASSERT_EQ(testsupport::sh(tmux + "send-keys '" + env + COVRA_EXE +
                              " list controls; " COVRA_EXE " -s list controls; echo DONE' Enter")
                  .status,
              0);
    std::string screen;
    EXPECT_TRUE(testsupport::wait_for([&] {
        screen = testsupport::sh(tmux + "capture-pane -p -e").out;
        // The typed command also ends in "DONE", so the marker alone could match before anything
        // has run. "evil" is not in that command; finding it at two different places means that
        // both listings are on the screen.
        return screen.find("DONE\n") != std::string::npos &&
               screen.find("evil") != screen.rfind("evil");
    })) << screen;
    // The capture keeps escape sequences, so an ESC in it would mean that something other than
    // plain text was drawn.
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
    EXPECT_NE(screen.find("evil\\x1b]2;PWNED\\x07.example"), std::string::npos) << screen;
    // The screen shows only drawn text; a title change would leave no trace there, so the title is
    // compared on its own.
    EXPECT_EQ(testsupport::sh(tmux + "display -p '#{pane_title}'").out, before);
    testsupport::sh(tmux + "kill-server");
}

} // namespace
