// Listen mode against the fake covrad (which sends any notification on
// demand) and the real one: subscriptions, one flushed JSON line per
// event (text and abbreviated events flushed as well), the end by signal, by the daemon's exit (with and without the
// kernel's exit watch), by the watchdog, by a closed output and by a
// notification socket at its end.  The listen runs in a child process
// whose standard output is a pipe the test reads.
#include "covra/covra_listen.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "covra/covra_json_print.h"
#include "covrad_rig.h"
#include "libcommon/clock.h"
#include "libcovrad/covrad_msg.h"
#include "libusock/uclient.h"
#include "testsupport/fake_covrad.h"
#include "testsupport/testsupport.h"

using testsupport::Bytes;
using testsupport::FakeCovrad;

namespace
{

void shut_notifications(struct covrac *c)
{
    shutdown(covrac_fd(c), SHUT_RD);
}

// Says on the output that the subscriptions are in place.
void announce(struct covrac *)
{
    fputs("subscribed\n", stdout);
    fflush(stdout);
}

// covra listen in a child: its exit status is 0, or the errno it ended with.
class Listener
{
  public:
    Listener(const std::string &path, uint32_t mask, pid_t daemon, int watchdog,
             void (*opened)(struct covrac *) = nullptr)
    {
        int p[2];
        if (pipe(p) < 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            dup2(p[1], STDOUT_FILENO);
            close(p[1]);
            int rc = covra_listen__(path.c_str(), mask, &covra_json_events, daemon, watchdog,
                                    opened);
            _exit(rc == 0 ? 0 : errno > 0 && errno < 256 ? errno : 255);
        }
        close(p[1]);
        out_ = p[0];
    }
    // The program itself, `covra args...`, finding its daemon in `rundir`:
    // its exit status.
    Listener(const std::vector<std::string> &args, const std::string &rundir)
    {
        int p[2];
        if (pipe(p) < 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            dup2(p[1], STDOUT_FILENO);
            close(p[1]);
            setenv("RUNDIR", rundir.c_str(), 1);
            setenv("VARDIR", rundir.c_str(), 1);
            std::vector<char *> argv{const_cast<char *>(COVRA_EXE)};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(COVRA_EXE, argv.data());
            _exit(127);
        }
        close(p[1]);
        out_ = p[0];
    }
    ~Listener()
    {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_output();
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    bool ok() const { return pid_ > 0 && out_ >= 0; }
    pid_t pid() const { return pid_; }
    void close_output()
    {
        if (out_ >= 0)
            close(out_);
        out_ = -1;
    }

    // The next line of its output within `ms`, or "" (timeout or end).
    std::string line(int ms = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl + 1);
                buf_.erase(0, nl + 1);
                return l;
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
            struct pollfd p = {out_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return "";
            char b[4096];
            ssize_t n = read(out_, b, sizeof(b));
            if (n <= 0)
                return "";
            buf_.append(b, (size_t)n);
        }
    }

    // Its exit status within `ms` (see above), or -1.
    int wait(int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (status_ < 0) {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buf_;
};

// A notification of `type` carrying `record` (the rest of the message zero).
template <typename T> Bytes notification(uint32_t type, const T &record)
{
    size_t size = covrad_msg_fixed_size(type);
    Bytes m = FakeCovrad::message(type, 0, Bytes(size - COVRAD_MSG_HDRLEN));
    memcpy(m.data() + COVRAD_MSG_HDRLEN, &record, sizeof(record));
    return m;
}

bool jq(const std::string &doc, const std::string &filter)
{
    return testsupport::run({"jq", "-e", filter}, doc).status == 0;
}

// Waits until the fake holds `n` subscriptions.
bool subscribed(FakeCovrad &fake, size_t n)
{
    for (int i = 0; i < 500; i++) {
        if (fake.subscriptions().size() >= n)
            return true;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

class CovraListen : public testsupport::TempDirTest
{
  protected:
    void SetUp() override { time_update(); }
};

// Subscriptions by category bit, each notification one parsable line in
// arrival order, unknown types skipped, and SIGINT ends it with status 0.
TEST_F(CovraListen, EventsAreLinesAndSigintEndsIt)
{
    REQUIRE_ROOT();
    REQUIRE_PROGRAM("jq");
    REQUIRE_PYTHON("json");
    FakeCovrad fake(tmp.path());
    ASSERT_TRUE(fake.ok());
    uint32_t mask = COVRA_LISTEN_PORTS | COVRA_LISTEN_RADIOS | COVRA_LISTEN_FLOWS;
    Listener l(fake.path(), mask, fake.pid(), 0);
    ASSERT_TRUE(l.ok());
    ASSERT_TRUE(subscribed(fake, 6));
    auto subs = fake.subscriptions();
    std::sort(subs.begin(), subs.end());
    EXPECT_EQ(subs, (std::vector<uint32_t>{COVRAD_MSG_NEW_PORT, COVRAD_MSG_DELETE_PORT,
                                           COVRAD_MSG_NEW_RADIO, COVRAD_MSG_DELETE_RADIO,
                                           COVRAD_MSG_NEW_FLOW, COVRAD_MSG_DELETE_FLOW}));

    struct covraFlow flow = covra_mib_default_flow;
    flow.covraBSSID[5] = 0x20;
    flow.covraClientMAC[0] = 0xaa;
    memcpy(flow.covraServiceSSID.covraSSIDValue, "\xfe" "caf\xc3\xa9", 6);
    flow.covraServiceSSID.covraSSIDLength = 6;
    struct covraRadio radio = covra_mib_default_radio;
    radio.covraRadioIfIndex = 1;
    struct covraPort port = {};

    ASSERT_EQ(fake.notify(COVRAD_MSG_NEW_FLOW, notification(COVRAD_MSG_NEW_FLOW, flow)), 1);
    std::string first = l.line();
    ASSERT_EQ(fake.notify(COVRAD_MSG_NEW_RADIO, notification(COVRAD_MSG_NEW_RADIO, radio)), 1);
    std::string second = l.line();
    // A type the tool does not know is dropped; the loop goes on.
    Bytes junk = FakeCovrad::message(COVRAD_MSG_NEW_PORT, 0, Bytes(3));
    ASSERT_EQ(fake.notify(COVRAD_MSG_NEW_PORT, junk), 1);
    ASSERT_EQ(fake.notify(COVRAD_MSG_DELETE_PORT, notification(COVRAD_MSG_DELETE_PORT, port)), 1);
    std::string third = l.line();
    ASSERT_EQ(fake.notify(COVRAD_MSG_DELETE_FLOW, notification(COVRAD_MSG_DELETE_FLOW, flow)), 1);
    std::string fourth = l.line();

    EXPECT_TRUE(jq(first, ".covraEvent == \"start\" and .covraFlow.covraBSSID == "
                          "\"00:00:00:00:00:20\" and .covraFlow.covraServiceSSID == "
                          "\"\\u00fecaf\\u00e9\""))
        << first;
    EXPECT_TRUE(jq(second, ".covraEvent == \"start\" and .covraRadio.covraRadioIfName == \"lo\""))
        << second;
    EXPECT_TRUE(jq(third, "keys_unsorted == [\"covraEvent\",\"covraPort\"] and "
                          ".covraEvent == \"stop\""))
        << third;
    EXPECT_TRUE(jq(fourth, ".covraEvent == \"stop\" and .covraFlow.covraClientMAC == "
                           "\"aa:00:00:00:00:00\""))
        << fourth;
    auto r = testsupport::run({"/usr/bin/python3", "-c",
                               "import json,sys\n"
                               "for l in sys.stdin.buffer.read().splitlines(): "
                               "json.loads(l.decode('utf-8','strict'))\nprint('ok')"},
                              first + second + third + fourth);
    EXPECT_EQ(r.out, "ok\n") << r.err;

    kill(l.pid(), SIGINT);
    EXPECT_EQ(l.wait(5000), 0);
}

// Every notification slot, sent by the fake, gives one line of its record.
TEST_F(CovraListen, EverySlotFromTheFake)
{
    REQUIRE_ROOT();
    REQUIRE_PROGRAM("jq");
    FakeCovrad fake(tmp.path());
    ASSERT_TRUE(fake.ok());
    Listener l(fake.path(), 0xff, fake.pid(), 0);
    ASSERT_TRUE(l.ok());
    ASSERT_TRUE(subscribed(fake, 16));
    struct {
        uint32_t type;
        const char *key;
        Bytes msg;
    } slots[] = {
        {COVRAD_MSG_NEW_PORT, "covraPort", notification(COVRAD_MSG_NEW_PORT, covraPort{})},
        {COVRAD_MSG_DELETE_PORT, "covraPort", notification(COVRAD_MSG_DELETE_PORT, covraPort{})},
        {COVRAD_MSG_NEW_CONTROL, "covraControl", notification(COVRAD_MSG_NEW_CONTROL, covraControl{})},
        {COVRAD_MSG_DELETE_CONTROL, "covraControl",
         notification(COVRAD_MSG_DELETE_CONTROL, covraControl{})},
        {COVRAD_MSG_NEW_DEVICE, "covraDevice", notification(COVRAD_MSG_NEW_DEVICE, covraDevice{})},
        {COVRAD_MSG_DELETE_DEVICE, "covraDevice",
         notification(COVRAD_MSG_DELETE_DEVICE, covraDevice{})},
        {COVRAD_MSG_NEW_RADIO, "covraRadio", notification(COVRAD_MSG_NEW_RADIO, covraRadio{})},
        {COVRAD_MSG_DELETE_RADIO, "covraRadio", notification(COVRAD_MSG_DELETE_RADIO, covraRadio{})},
        {COVRAD_MSG_NEW_SERVICE, "covraService",
         notification(COVRAD_MSG_NEW_SERVICE, covraService{})},
        {COVRAD_MSG_DELETE_SERVICE, "covraService",
         notification(COVRAD_MSG_DELETE_SERVICE, covraService{})},
        {COVRAD_MSG_NEW_VIF, "covraRadioBSS", notification(COVRAD_MSG_NEW_VIF, covraRadioBSS{})},
        {COVRAD_MSG_DELETE_VIF, "covraRadioBSS",
         notification(COVRAD_MSG_DELETE_VIF, covraRadioBSS{})},
        {COVRAD_MSG_NEW_VAP, "covraServiceBSS", notification(COVRAD_MSG_NEW_VAP, covraServiceBSS{})},
        {COVRAD_MSG_DELETE_VAP, "covraServiceBSS",
         notification(COVRAD_MSG_DELETE_VAP, covraServiceBSS{})},
        {COVRAD_MSG_NEW_FLOW, "covraFlow", notification(COVRAD_MSG_NEW_FLOW, covraFlow{})},
        {COVRAD_MSG_DELETE_FLOW, "covraFlow", notification(COVRAD_MSG_DELETE_FLOW, covraFlow{})},
    };
    bool is_new = true;
    for (const auto &s : slots) {
        ASSERT_EQ(fake.notify(s.type, s.msg), 1) << s.key;
        std::string line = l.line();
        std::string want = std::string("keys_unsorted == [\"covraEvent\",\"") + s.key +
                           "\"] and .covraEvent == \"" + (is_new ? "start" : "stop") + "\"";
        EXPECT_TRUE(jq(line, want)) << s.key << ": " << line;
        is_new = !is_new;
    }
    kill(l.pid(), SIGTERM);
    EXPECT_EQ(l.wait(5000), 0);
}

// The daemon's exit, seen by the kernel's exit watch (this test runs in
// the initial network namespace, where the watch works).
TEST_F(CovraListen, DaemonExitEndsItWithEsrch)
{
    REQUIRE_ROOT();
    FakeCovrad fake(tmp.path());
    ASSERT_TRUE(fake.ok());
    Listener l(fake.path(), COVRA_LISTEN_FLOWS, fake.pid(), 0);
    ASSERT_TRUE(l.ok());
    ASSERT_TRUE(subscribed(fake, 2));
    // Killed but not reaped: only the exit watch can tell, a null signal
    // still finds the zombie.
    kill(fake.pid(), SIGKILL);
    EXPECT_EQ(l.wait(5000), ESRCH);
}

// The program as a user runs it: one line per event; Ctrl-C ends it with
// status 0, the daemon going away with status 1.
TEST_F(CovraListen, TheProgramEndsWithItsStatus)
{
    REQUIRE_ROOT();
    for (bool interrupted : {true, false}) {
        SCOPED_TRACE(interrupted ? "Ctrl-C" : "daemon gone");
        FakeCovrad fake(tmp.path());
        ASSERT_TRUE(fake.ok());
        Listener l({"-j", "listen", "flows"}, tmp.path());
        ASSERT_TRUE(l.ok());
        ASSERT_TRUE(subscribed(fake, 2));
        struct covraFlow flow = covra_mib_default_flow;
        ASSERT_EQ(fake.notify(COVRAD_MSG_NEW_FLOW, notification(COVRAD_MSG_NEW_FLOW, flow)), 1);
        std::string line = l.line();
        EXPECT_EQ(line.rfind("{\"covraEvent\":\"start\"", 0), 0u) << line;
        if (interrupted) {
            kill(l.pid(), SIGINT);
            EXPECT_EQ(l.wait(10000), 0);
        } else {
            kill(fake.pid(), SIGKILL);
            EXPECT_EQ(l.wait(10000), 1);
        }
    }
}

// Every output mode reaches a pipe as the events come, not when the tool
// ends: a reader sees each event while the listen goes on.
TEST_F(CovraListen, EveryModeReachesAPipeAtOnce)
{
    REQUIRE_ROOT();
    const struct {
        std::vector<std::string> args;
        const char *starts; // the first line of a New-Flow event
    } modes[] = {
        {{"-j", "listen", "flows"}, "{\"covraEvent\":\"start\""},
        {{"listen", "flows"}, ""},
        {{"-s", "listen", "flows"}, "New"},
    };
    for (const auto &m : modes) {
        SCOPED_TRACE(m.args[0]);
        FakeCovrad fake(tmp.path());
        ASSERT_TRUE(fake.ok());
        Listener l(m.args, tmp.path());
        ASSERT_TRUE(l.ok());
        ASSERT_TRUE(subscribed(fake, 2));
        struct covraFlow flow = covra_mib_default_flow;
        ASSERT_EQ(fake.notify(COVRAD_MSG_NEW_FLOW, notification(COVRAD_MSG_NEW_FLOW, flow)), 1);
        std::string line = l.line();
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.rfind(m.starts, 0), 0u) << line;
        kill(l.pid(), SIGINT);
        EXPECT_EQ(l.wait(10000), 0);
    }
}

// `covra listen ... | head -1`: once the reader has gone the listen ends,
// with no further event needed.
TEST_F(CovraListen, ClosedOutputEndsIt)
{
    REQUIRE_ROOT();
    FakeCovrad fake(tmp.path());
    ASSERT_TRUE(fake.ok());
    Listener l(fake.path(), COVRA_LISTEN_FLOWS, fake.pid(), 0);
    ASSERT_TRUE(l.ok());
    ASSERT_TRUE(subscribed(fake, 2));
    struct covraFlow flow = covra_mib_default_flow;
    ASSERT_EQ(fake.notify(COVRAD_MSG_NEW_FLOW, notification(COVRAD_MSG_NEW_FLOW, flow)), 1);
    EXPECT_FALSE(l.line().empty());
    l.close_output();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(l.wait(5000), EPIPE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // And the same when an event is written to the closed pipe.
    Listener l2(fake.path(), COVRA_LISTEN_FLOWS, fake.pid(), 0, announce);
    ASSERT_TRUE(l2.ok());
    ASSERT_EQ(l2.line(), "subscribed\n");
    l2.close_output();
    fake.notify(COVRAD_MSG_NEW_FLOW, notification(COVRAD_MSG_NEW_FLOW, flow));
    EXPECT_EQ(l2.wait(5000), EPIPE);
}

// A notification socket at its end stays readable with nothing to read:
// the listen ends instead of spinning.
TEST_F(CovraListen, NotificationSocketAtItsEndEndsIt)
{
    REQUIRE_ROOT();
    FakeCovrad fake(tmp.path());
    ASSERT_TRUE(fake.ok());
    Listener l(fake.path(), COVRA_LISTEN_FLOWS, fake.pid(), 0, shut_notifications);
    ASSERT_TRUE(l.ok());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(l.wait(5000), ESRCH);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// -w 2 against a daemon held in configure mode by another client: no check
// is answered, and the watchdog ends the listen.
TEST_F(CovraListen, WatchdogFiresWhileHeldInConfigureMode)
{
    REQUIRE_ROOT();
    FakeCovrad fake(tmp.path());
    ASSERT_TRUE(fake.ok());
    Listener l(fake.path(), COVRA_LISTEN_FLOWS, fake.pid(), 2, announce);
    ASSERT_TRUE(l.ok());
    // Without a watchdog the same wait never ends the listen.
    Listener patient(fake.path(), COVRA_LISTEN_FLOWS, fake.pid(), 0, announce);
    ASSERT_TRUE(patient.ok());
    ASSERT_EQ(l.line(), "subscribed\n");
    ASSERT_EQ(patient.line(), "subscribed\n");
    struct uclient *holder = uclient_create(fake.path().c_str());
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(uclient_try_configure(holder), 0) << strerror(errno);
    EXPECT_EQ(l.wait(20000), ETIMEDOUT);
    EXPECT_EQ(patient.wait(0), -1);
    uclient_commit(holder);
    uclient_destroy(holder);
    kill(patient.pid(), SIGINT);
    EXPECT_EQ(patient.wait(10000), 0);
}

// A subscription the daemon refuses fails the listen with its error.
TEST_F(CovraListen, RefusedSubscriptionFails)
{
    REQUIRE_ROOT();
    FakeCovrad fake(tmp.path());
    ASSERT_TRUE(fake.ok());
    EXPECT_EQ(covra_listen__((tmp.path() + "/nosuchsock").c_str(), 1, &covra_json_events, 0, 0,
                             nullptr),
              -1);
    struct covra_cmd cmd = {};
    cmd.kind = COVRA_CMD_SHOW_PORT;
    EXPECT_EQ(covra_listen(fake.path().c_str(), &cmd, COVRA_OUTPUT_JSON, fake.pid(), 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

// The real daemon in a namespace of the test's own, where the kernel's exit
// watch is not available: its notifications, and its death found by the
// null signal.
TEST(CovraListenCovrad, RealDaemonEventsAndExit)
{
    WITH_NETNS(ns);
    REQUIRE_PROGRAM("jq");
    covradrig::Rig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    time_update();
    Listener l(rig.socket_path(), COVRA_LISTEN_CONTROLS, rig.pid(), 5, announce);
    ASSERT_TRUE(l.ok());
    ASSERT_EQ(l.line(10000), "subscribed\n");
    struct covrac *client = covrac_open(rig.socket_path().c_str(), nullptr, nullptr, 0);
    ASSERT_NE(client, nullptr);
    struct covraControl c = {};
    snprintf(c.covraControlName, sizeof(c.covraControlName), "%s", "ctl.example");
    ASSERT_EQ(covrac_add_control(client, &c), 0) << strerror(errno);
    std::string line = l.line();
    EXPECT_TRUE(jq(line, ".covraEvent == \"start\" and .covraControl.covraControlName == "
                         "\"ctl.example\" and .covraControl.covraControlKey == null"))
        << line;
    ASSERT_EQ(covrac_remove_control(client, "ctl.example", nullptr), 0) << strerror(errno);
    covrac_close(client);
    line = l.line();
    EXPECT_TRUE(jq(line, ".covraEvent == \"stop\" and .covraControl.covraControlName == "
                         "\"ctl.example\""))
        << line;
    EXPECT_EQ(rig.stop(SIGKILL), 137);
    EXPECT_EQ(l.wait(10000), ESRCH);
}

} // namespace

namespace
{


// The display printers fed with what the real daemon answers: each
// document one line that python3 parses strictly, with its keys.
TEST(CovraJsonCovrad, DisplaysOfRealRecords)
{
    WITH_NETNS(ns);
    REQUIRE_PROGRAM("jq");
    REQUIRE_PYTHON("json");
    covradrig::Rig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    struct covrac *c = covrac_open(rig.socket_path().c_str(), nullptr, nullptr, 0);
    ASSERT_NE(c, nullptr) << strerror(errno);
    struct covraControl control = {};
    snprintf(control.covraControlName, sizeof(control.covraControlName), "%s", "192.0.2.9");
    control.covraControlKeyLength = 64;
    memset(control.covraControlKey, 0x3c, 8);
    ASSERT_EQ(covrac_add_control(c, &control), 0) << strerror(errno);

    const struct covra_printers &p = covra_json_printers;
    std::vector<std::pair<std::string, std::string>> docs; // filter, document
    struct covraDevice device = {};
    ASSERT_EQ(covrac_get_device(c, &device), 0) << strerror(errno);
    docs.push_back({".covraDevice.covraLoginKey == false and (.covraDevice.covraDeviceId | length) == 17",
                    testsupport::stdout_of([&] { p.show_device(&device); })});
    struct log_config log = {};
    ASSERT_EQ(covrac_get_log(c, &log), 0) << strerror(errno);
    docs.push_back({"(.covraLoggerModules | length) > 0", testsupport::stdout_of([&] { p.show_log(&log); })});
    docs.push_back({".covraModules | length == 18", testsupport::stdout_of([&] { p.list_modules(); })});
    struct array list;
    array_init(&list, 1);
    ASSERT_EQ(covrac_dump_controls(c, &list), 1) << strerror(errno);
    docs.push_back({"length == 1 and .[0].covraControlKey == \"3c3c3c3c3c3c3c3c\"",
                    testsupport::stdout_of([&] {
                        p.list_controls(array_at<struct covraControl>(&list, 0), list.count);
                    })});
    struct covraControl got = {};
    ASSERT_EQ(covrac_get_control(c, "192.0.2.9", &got), 0) << strerror(errno);
    docs.push_back({".covraControl.covraControlName == \"192.0.2.9\"",
                    testsupport::stdout_of([&] { p.show_control(&got); })});
    int pools = covrac_dump_mempools(c, &list);
    ASSERT_GT(pools, 0) << strerror(errno);
    docs.push_back({"length > 0 and (.[0] | has(\"memName\"))",
                    testsupport::stdout_of([&] {
                        p.list_memory(array_at<struct mempool_info>(&list, 0), list.count);
                    })});
    struct mempool_info info = *array_at<struct mempool_info>(&list, 0);
    docs.push_back({".covraMempool.memName | length > 0", testsupport::stdout_of([&] { p.show_memory(&info); })});
    ASSERT_GE(covrac_get_mempool(c, info.memName, &info, &list), 0) << strerror(errno);
    docs.push_back({"type == \"array\"", testsupport::stdout_of([&] {
                        p.list_allocations(&info, list.count ? array_at<struct mempool_site>(&list, 0)
                                                             : nullptr,
                                           list.count);
                    })});
    ASSERT_EQ(covrac_dump_radios(c, &list), 0) << strerror(errno);
    docs.push_back({". == []", testsupport::stdout_of([&] { p.list_radios(nullptr, list.count); })});
    ASSERT_EQ(covrac_dump_flows(c, 0, nullptr, nullptr, &list), 0) << strerror(errno);
    docs.push_back({". == []", testsupport::stdout_of([&] { p.list_flows(nullptr, list.count); })});
    array_purge(&list);
    covrac_close(c);

    std::string all;
    for (const auto &[filter, doc] : docs) {
        EXPECT_EQ(doc.find('\n'), std::string::npos) << doc;
        EXPECT_TRUE(jq(doc, filter)) << filter << "\n" << doc;
        all += doc + "\n";
    }
    auto r = testsupport::run({"/usr/bin/python3", "-c",
                               "import json,sys\n"
                               "for l in sys.stdin.buffer.read().splitlines(): "
                               "json.loads(l.decode('utf-8','strict'))\nprint('ok')"},
                              all);
    EXPECT_EQ(r.out, "ok\n") << r.err;
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

} // namespace
