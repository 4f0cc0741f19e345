/*
 * Tests the logger from the call site to the sink: which messages pass the level and module tests,
 * how a line is laid out, where errors are copied and what the name tables return. The logger
 * keeps its sink, stream and settings in globals, so the fixture closes it around each test.
 * Output is observed through a log file read back, descriptor 2 redirected to a file, or a custom
 * sink that stores finished lines. A counter used as a log argument shows whether a dropped
 * message still evaluated its arguments.
 */
#include "libcommon/log.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "libcommon/clock.h"
#include "testsupport/testsupport.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Redirects descriptor 2 into a file for the lifetime of the object.
class StderrCapture {
  public:
    explicit StderrCapture(const std::string &path) : path_(path)
    {
        fflush(stderr);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        saved_ = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so it is called once, after the last output of interest.
    std::string text()
    {
        restore();
        return slurp(path_);
    }

  private:
    // Runs from text() and again from the destructor; saved_ at -1 makes the second call do
    // nothing.
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// Records what a custom sink receives.
std::vector<std::string> recorded;
// Has the signature of a log sink; file and line are ignored, and a level prints as its number, so
// an error starts with -2.
void record_sink(int level, const char *, unsigned, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    recorded.push_back(std::to_string(level) + " " + buf);
}

void format_line(FILE *f, int level, const char *file, unsigned line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_format(f, level, file, line, fmt, ap);
    va_end(ap);
}

class Log : public testsupport::TempDirTest {
  protected:
    void SetUp() override
    {
        // log_close leaves log_sink at log_stderr, so the pointer has to be cleared after it, not
        // before.
        log_close();
        log_sink = nullptr; // as before the first log_open
        recorded.clear();
    }
    void TearDown() override { log_close(); }
    std::string logfile() { return tmp.file("log"); }
};

int evaluations;
int counted()
{
    return ++evaluations;
}

} // namespace

TEST_F(Log, NothingBeforeOpenOrAfterClose)
{
    StderrCapture cap(tmp.file("err"));
    evaluations = 0;
    LOG(LOG_MOD_COMMON, LOG_ERROR, "before open %d", counted());
    ASSERT_EQ(log_open(nullptr, 5, LOG_MODULE_MASK, 0, nullptr), 0);
    EXPECT_EQ(log_stream, stderr);
    log_close();
    EXPECT_EQ(log_sink, log_stderr);
    EXPECT_EQ(log_stream, nullptr);
    // Closing must wipe the settings byte for byte, and with no module selected the LOG below is
    // dropped.
    struct log_config zero = {};
    EXPECT_EQ(memcmp(&log_config, &zero, sizeof(zero)), 0);
    LOG(LOG_MOD_COMMON, LOG_ERROR, "after close %d", counted());
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(evaluations, 0);
}

TEST_F(Log, LineLayout)
{
    // Seconds beyond 32 bits print truncated.
    time_now = {(int64_t)1 << 32 | 12, 34};
    std::string pid = std::to_string(getpid());
    // Only errors and warnings carry a word for their level. 31 sets the five options that print
    // something; 0xff adds the keys option and two bits without a name, and the prefix gains
    // nothing from them.
    struct {
        uint8_t options;
        int level;
        const char *want; // "D" stands for the date, "L" for the line
    } cases[] = {
        {0, LOG_ERROR, "ERROR: msg 7\n"},
        {0, LOG_WARNING, "WARNING: msg 7\n"},
        {0, LOG_INFO, "msg 7\n"},
        {0, LOG_DEBUG4, "msg 7\n"},
        {LOG_OPT_PID, LOG_INFO, "[P]: msg 7\n"},
        {LOG_OPT_TIME, LOG_WARNING, "[12.000034] WARNING: msg 7\n"},
        {LOG_OPT_FILE | LOG_OPT_LINE, LOG_ERROR, "ERROR: log_test.cpp: L: msg 7\n"},
        {LOG_OPT_LINE, LOG_INFO, "L: msg 7\n"},
        {LOG_OPT_KEYS, LOG_INFO, "msg 7\n"},
        {31, LOG_ERROR, "[D] [12.000034] [P]: ERROR: log_test.cpp: L: msg 7\n"},
        {0xff, LOG_DEBUG1, "[D] [12.000034] [P]: log_test.cpp: L: msg 7\n"},
    };
    for (auto &c : cases) {
        unlink(logfile().c_str());
        ASSERT_EQ(log_open(logfile().c_str(), 5, LOG_MOD_COMMON, c.options, log_file), 0);
        char date_before[32], date_after[32];
        // The clock may tick over between the two readings, so a date from either of them is
        // accepted.
        time_t t = time(nullptr);
        ctime_r(&t, date_before);
        LOG(LOG_MOD_COMMON, c.level, "msg %d", 7);
        // Must stay directly below the LOG line, whose number it works out.
        unsigned line = __LINE__ - 1;
        t = time(nullptr);
        ctime_r(&t, date_after);
        log_close();

        std::string got = slurp(logfile());
        std::vector<std::string> wants;
        for (const char *date : {date_before, date_after}) {
            std::string want = c.want;
            auto put = [&](const std::string &key, const std::string &value) {
                size_t at = want.find(key);
                if (at != std::string::npos)
                    want.replace(at, key.size(), value);
            };
            // ctime_r ends its text with a newline, which the length minus one cuts off.
            put("[D]", std::string("[").append(date, strlen(date) - 1).append("]"));
            put("[P]", std::string("[").append(pid).append("]"));
            put(" L:", std::string(" ").append(std::to_string(line)).append(":"));
            // A line number at the very start has no space before it, so the step above missed it.
            if (want.rfind("L:", 0) == 0)
                want.replace(0, 1, std::to_string(line));
            wants.push_back(want);
        }
        EXPECT_TRUE(got == wants[0] || got == wants[1])
            << "options " << (int)c.options << ": " << got << " wanted " << wants[1];
    }
    // time_now is shared by the whole program and still holds the made-up time.
    time_update();
}

TEST_F(Log, LongPrefixIsCutMessageIsNot)
{
    std::string file = "/src/" + std::string(300, 'f') + ".cpp";
    std::string msg(1000, 'm');
    log_config.options = LOG_OPT_FILE | LOG_OPT_LINE;
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    format_line(f, LOG_ERROR, file.c_str(), 42, "%s", msg.c_str());
    fclose(f);
    // The prefix stops at 255 characters: 7 for "ERROR: " and 248 of the file name, so the line
    // number is lost. The message follows at once and in full.
    std::string want = ("ERROR: " + std::string(300, 'f')).substr(0, 255) + msg + "\n";
    EXPECT_EQ(std::string(text, len), want);
    free(text);
}

TEST_F(Log, FileSinkFlushesEachLine)
{
    ASSERT_EQ(log_open(logfile().c_str(), 0, LOG_MOD_COMMON, 0, log_file), 0);
    EXPECT_NE(log_stream, stderr);
    std::string want;
    for (int i = 0; i < 3; i++) {
        LOG(LOG_MOD_COMMON, LOG_INFO, "line %d", i);
        want += "line " + std::to_string(i) + "\n";
        // Read through a descriptor of our own while the log stays open.
        EXPECT_EQ(slurp(logfile()), want);
    }
    int fd = fileno(log_stream);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// Text from outside (an interface name, an SSID) reaches a terminal
// escaped as the tools print it; what is printable stays as it is.
TEST_F(Log, OutsideTextIsEscaped)
{
    ASSERT_EQ(log_open(logfile().c_str(), 0, LOG_MOD_COMMON, 0, log_file), 0);
    // The backslash is escaped too, as \x5c, so text that merely looks like an escape can be told
    // from a real one.
    LOG(LOG_MOD_COMMON, LOG_INFO, "Created device %s", "e\x1b[31mth\\0\x9b\xff");
    LOG(LOG_MOD_COMMON, LOG_INFO, "plain %s", std::string(600, 'p').c_str());
    EXPECT_EQ(slurp(logfile()), "Created device e\\x1b[31mth\\x5c0\\x9b\\xff\n"
                                "plain " + std::string(600, 'p') + "\n");
}

TEST_F(Log, ErrorsAlsoGoToStderr)
{
    StderrCapture cap(tmp.file("err"));
    ASSERT_EQ(log_open(logfile().c_str(), 0, LOG_MOD_COMMON, 0, log_file), 0);
    evaluations = 0;
    // Both %m and strerror need EIO, and the LOG call must hand errno back unchanged even though
    // it writes twice.
    errno = EIO;
    LOG(LOG_MOD_COMMON, LOG_ERROR, "failed %d: %s %m", counted(), strerror(errno));
    EXPECT_EQ(errno, EIO);
    LOG(LOG_MOD_COMMON, LOG_WARNING, "warned");
    LOG(LOG_MOD_COMMON, LOG_INFO, "told");
    EXPECT_EQ(evaluations, 1) << "arguments evaluated once";

    // A custom sink gets the finished text.
    ASSERT_EQ(log_open(nullptr, 0, LOG_MOD_COMMON, 0, record_sink), 0);
    // Goes to both the sink and standard error, yet counted() runs once and moves from 1 to 2.
    LOG(LOG_MOD_COMMON, LOG_ERROR, "custom %d", counted());
    LOG(LOG_MOD_COMMON, LOG_INFO, "custom info");
    // With standard error as the sink an error is written once.
    ASSERT_EQ(log_open(nullptr, 0, LOG_MOD_COMMON, 0, nullptr), 0);
    LOG(LOG_MOD_COMMON, LOG_ERROR, "once");
    EXPECT_EQ(evaluations, 2);

    EXPECT_EQ(slurp(logfile()), "ERROR: failed 1: Input/output error Input/output error\n"
                                "WARNING: warned\ntold\n");
    EXPECT_EQ(recorded, (std::vector<std::string>{"-2 custom 2", "0 custom info"}));
    EXPECT_EQ(cap.text(), "ERROR: failed 1: Input/output error Input/output error\n"
                          "ERROR: custom 2\n"
                          "ERROR: once\n");
}

TEST_F(Log, CallSiteTest)
{
    // A level passes when it is at most the configured one, and information or worse passes even
    // at -2. An unselected module silences even errors.
    struct {
        int configured;
        uint32_t modules;
        int level;
        bool written;
    } cases[] = {
        {0, LOG_MOD_COMMON, LOG_DEBUG1, false},  {0, LOG_MOD_COMMON, LOG_INFO, true},
        {0, LOG_MOD_COMMON, LOG_ERROR, true},    {-2, LOG_MOD_COMMON, LOG_INFO, true},
        {-2, LOG_MOD_COMMON, LOG_WARNING, true}, {3, LOG_MOD_COMMON, LOG_DEBUG3, true},
        {3, LOG_MOD_COMMON, LOG_DEBUG4, false},  {5, LOG_MOD_INET, LOG_ERROR, false},
        {5, LOG_MOD_INET, LOG_INFO, false},
    };
    for (auto &c : cases) {
        recorded.clear();
        evaluations = 0;
        ASSERT_EQ(log_open(nullptr, c.configured, c.modules, 0, record_sink), 0);
        LOG(LOG_MOD_COMMON, c.level, "m %d", counted());
        EXPECT_EQ(recorded.size(), c.written ? 1u : 0u) << c.configured << " " << c.level;
        EXPECT_EQ(evaluations, c.written ? 1 : 0);
    }

    // Ungated statements skip the level test only.
    recorded.clear();
    ASSERT_EQ(log_open(nullptr, 0, LOG_MOD_VANTRELD, 0, record_sink), 0);
    // Passes at level 0 because only the module bit is tested; the second statement fails on that
    // bit.
    LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "ungated");
    LOG_UNGATED(LOG_MOD_COMMON, LOG_DEBUG1, "other module");
    EXPECT_EQ(recorded, (std::vector<std::string>{"1 ungated"}));

    // The mask is cut to 18 bits, and a run-time replacement of the record counts.
    ASSERT_EQ(log_open(nullptr, 0, 0xffffffff, 0, record_sink), 0);
    EXPECT_EQ(log_config.modules, LOG_MODULE_MASK);
    // Written straight into the global: the next LOG must see it without another log_open.
    log_config.level = 4;
    recorded.clear();
    LOG(LOG_MOD_COMMON, LOG_DEBUG4, "now on");
    EXPECT_EQ(recorded.size(), 1u);
}

TEST_F(Log, TraceOnlyForTheTargetStation)
{
    const uint8_t sta[6] = {2, 0, 0, 0, 0, 1}, other[6] = {2, 0, 0, 0, 0, 2}, zero[6] = {};
    // A trace needs level 5 or more and a station equal to the target. A target of zeros matches
    // nothing, not even a zero address.
    struct {
        int level;
        const uint8_t *target;
        const uint8_t *about;
        bool written;
    } cases[] = {
        {5, sta, sta, true}, {4, sta, sta, false}, {5, sta, other, false},
        {5, zero, zero, false}, {7, sta, sta, true},
    };
    for (auto &c : cases) {
        recorded.clear();
        evaluations = 0;
        ASSERT_EQ(log_open(nullptr, c.level, LOG_MOD_DOT11, 0, record_sink), 0);
        memcpy(log_config.target, c.target, 6);
        LOG_TRACE_STA(LOG_MOD_DOT11, c.about, "trace %d", counted());
        LOG_TRACE_STA(LOG_MOD_INET, c.about, "trace %d", counted());
        EXPECT_EQ(recorded.size(), c.written ? 1u : 0u);
        EXPECT_EQ(evaluations, c.written ? 1 : 0);
    }
}

TEST_F(Log, Names)
{
    char buf[160];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(log_module_list(0, ' ', buf, sizeof(buf)), 0u);
    EXPECT_STREQ(buf, "");
    // The buffer ends in a separator that the returned length leaves out: 15 returned, 16
    // characters written.
    EXPECT_EQ(log_module_list(0x81, ' ', buf, sizeof(buf)), strlen("vantreld common"));
    EXPECT_STREQ(buf, "vantreld common ");
    char small[6];
    // The length is that of the whole list even when the text is cut, here to five characters and
    // the terminator.
    EXPECT_EQ(log_module_list(0x81, '\n', small, sizeof(small)), strlen("vantreld\ncommon"));
    EXPECT_STREQ(small, "vantr");
    EXPECT_GT(log_module_list(LOG_MODULE_MASK, ' ', buf, sizeof(buf)), 0u);

    for (unsigned i = 0; i < LOG_MODULE_COUNT; i++) {
        const char *name = log_module_name(1u << i);
        ASSERT_NE(name, nullptr);
        EXPECT_LE(strlen(name), 11u);
        EXPECT_EQ(log_module_bit(name), 1u << i);
    }
    // No bit, the first bit past the mask, two bits at once and the top bit: only a single known
    // bit has a name.
    for (uint32_t mask : {0u, 0x40000u, 0x3u, 0x80000000u})
        EXPECT_EQ(log_module_name(mask), nullptr) << mask;
    EXPECT_EQ(log_module_bit("nosuch"), 0u);
    EXPECT_EQ(log_module_bit(""), 0u);

    const char *options[] = {"pid", "date", "time", "file", "line", "keys"};
    for (unsigned i = 0; i < 6; i++)
        EXPECT_STREQ(log_option_name(1u << i), options[i]);
    for (unsigned bit : {0u, 3u, 64u, 128u})
        EXPECT_EQ(log_option_name(bit), nullptr);
}

TEST_F(Log, OpenFailures)
{
    StderrCapture cap(tmp.file("err"));
    std::string bad = tmp.file("missing/dir/log");
    // A file that cannot be opened does not stop the settings: level, options and the masked
    // modules are taken over, and the sink falls back to log_stderr.
    EXPECT_EQ(log_open(bad.c_str(), 3, 0x1ffffff, 8, log_file), -1);
    EXPECT_EQ(log_sink, log_stderr);
    EXPECT_EQ(log_stream, nullptr) << "left as it was";
    EXPECT_EQ(log_config.level, 3);
    EXPECT_EQ(log_config.options, 8);
    EXPECT_EQ(log_config.modules, LOG_MODULE_MASK);
    EXPECT_EQ(cap.text(), "Failed to open " + bad + ": No such file or directory\n");
}

TEST(LogDeathTest, AssertionNamesExpressionFileLineFunction)
{
    int two = 2;
    // TestBody is the function gtest puts a test's code in, so it is the name the assertion
    // reports.
    EXPECT_DEATH(ASSERT(two == 3), "log_test.cpp:[0-9]+: TestBody: Assertion `two == 3' failed.");
}
