// The daemon as a process: its control socket, background start with a PID
// file, configure mode, signals, answers to local clients by privilege, and
// the handling of interface MTU changes.
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "libusock/uclient.h"
#include "testsupport/testsupport.h"
#include "vantreld/vtrd_notify.h"
#include "vantreld_main_support.h"
#include "vtrd_control_support.h"
#include "vtrd_testtypes.h"

using namespace vtrd_test;

namespace
{

// Drives the daemon in two ways: forked as a child process that is watched through its socket,
// exit status and log, or as a vtrd_ctl object built and called inside the test process. In the
// forked tests that use the fixture's start(), the socket named after the child's PID is the sign
// of readiness, requests go through ask(), and stop() sends SIGTERM and turns the child's end into
// a status. WITH_NETNS comes first in every test, ahead of the fork or vtrd_ctl_create(), so that
// the daemon or object starts out in the test's network namespace.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Waits (bounded) for `cond`; false when it never held.
template <typename F> bool eventually(F cond)
{
    // 1000 rounds of 10 ms give at least 10 seconds before giving up. The condition runs many
    // times, and once more after the last sleep, so it must be harmless to repeat.
    for (int i = 0; i < 1000; i++) {
        if (cond())
            return true;
        usleep(10000);
    }
    return cond();
}

// A request; the reply's type and status (or the transport's errno as status
// with type ~0).
struct reply {
    // A reply shorter than its 8-byte header also leaves type at ~0, but then status stays 0 and
    // length tells it from a transport error.
    uint32_t type = ~0u, status = 0;
    size_t length = 0;
    std::vector<uint8_t> body;
};

// Only `length` bytes are sent, so a caller with a body must count it in: 8 + 24 = 32 for the pool
// name request below. A length without a body sends zeroes after the header, which is how short or
// blank requests are made.
reply ask(struct uclient *c, uint32_t type, size_t length = 8, std::vector<uint8_t> body = {})
{
    // Sized for the larger of the two, so that writing the header and body stays in bounds even
    // when `length` is smaller.
    std::vector<uint8_t> req(std::max<size_t>(length, 8 + body.size()));
    uint32_t hdr[2] = {type, 0};
    memcpy(req.data(), hdr, 8);
    std::copy(body.begin(), body.end(), req.begin() + 8);
    const void *data;
    ssize_t n = uclient_request(c, req.data(), length, &data);
    reply r;
    if (n < 0) {
        r.status = uint32_t(errno);
        return r;
    }
    r.length = size_t(n);
    if (n >= 8) {
        memcpy(&r.type, data, 4);
        memcpy(&r.status, static_cast<const uint8_t *>(data) + 4, 4);
        // The body is copied out, so the reply does not depend on how long the client library
        // keeps `data` valid.
        r.body.assign(static_cast<const uint8_t *>(data) + 8,
                      static_cast<const uint8_t *>(data) + n);
    }
    return r;
}

// The packet starts at offset 14: 8 bytes of header, 4 of device number, one of encapsulation and
// one zero. A packet_length of 62 thus makes a message of 76 bytes. The tests pick different
// lengths to tell their packets apart in the log.
std::vector<uint8_t> transmit_msg(uint32_t device, size_t packet_length)
{
    std::vector<uint8_t> m(14 + packet_length, 0x11);
    vantreld_msg_init(m.data(), VANTRELD_MSG_TRANSMIT);
    memcpy(m.data() + 8, &device, 4);
    m[12] = VTRD_ENCAP_ETHER;
    m[13] = 0;
    return m;
}

// Owns at most one daemon child. A positive pid means that there is a child to kill and reap; -1
// means none was started or stop() has already reaped it.
class VantreldDaemon : public ::testing::Test
{
  protected:
    testsupport::TempDir tmp;
    std::string base, errlog;
    pid_t pid = -1;
    int out = -1;

    void SetUp() override
    {
        chmod(tmp.path().c_str(), 0755); // other users reach the socket
        base = tmp.file("vantrelsock");
        errlog = tmp.file("stderr.log");
    }
    void TearDown() override
    {
        // The check matters because kill() with -1 would signal every process the test may reach.
        // A child is still here when a test failed before stop(); it is reaped before the
        // temporary directory goes away.
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait_status(pid);
        }
        if (out >= 0)
            close(out);
    }
    std::vector<std::pair<std::string, std::string>> env()
    {
        return {{"TMPDIR", tmp.path()}, {"VARDIR", tmp.path()}, {"RUNDIR", tmp.path()}};
    }
    std::string sock() { return base + "." + std::to_string(pid); }
    // The extra options follow the common ones. A failed ASSERT in here leaves only this function,
    // not the test, so the tests check their client pointer themselves.
    void start(std::vector<std::string> extra)
    {
        // No XDP: these daemons share the host's mount namespace, and with
        // it any BPF file system mounted there.
        std::vector<std::string> args = {"vantreld", "-S", base, "--xdp-flows", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The read end stays open until TearDown, so that a daemon writing to its standard output
        // is not hit by SIGPIPE.
        pid = start_main(args, env(), &out, errlog);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(eventually([&] { return exists(sock()); })) << testsupport::read_file(errlog);
    }
    // A clean exit gives 0. Had SIGTERM killed the process instead of being handled, wait_status()
    // would return 128 + 15 = 143.
    int stop()
    {
        kill(pid, SIGTERM);
        int status = wait_status(pid);
        pid = -1;
        return status;
    }
};

// An unprivileged client: a child that drops to nobody and reports each
// result as a line.
std::string as_nobody(const std::string &path)
{
    int p[2];
    if (pipe(p) < 0)
        return "pipe";
    fflush(nullptr); // buffered output of the test must not be written twice
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        std::string res;
        // The order is fixed: once setuid() has given up root, the process may no longer change
        // its groups.
        if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0) {
            res = "setuid failed";
        } else if (struct uclient *c = uclient_create(path.c_str())) {
            // Header plus a whole zeroed vtrd_dev_mib, so that the refusal the caller expects is
            // about privilege and not about a short message.
            std::vector<uint8_t> dev(8 + sizeof(struct vtrd_dev_mib));
            auto r = ask(c, VANTRELD_MSG_ADD_DEVICE, dev.size());
            res += "add-device " + std::to_string(r.status) + "\n";
            r = ask(c, VANTRELD_MSG_DUMP_NODES);
            res += "dump-nodes " + std::to_string(r.status) + " " + std::to_string(r.length) + "\n";
            struct vantreld_subscription subs[] = {
                {VANTRELD_EVENT_INPUT, 1, 0},
                {VANTRELD_EVENT_DIVERT, 0x80000001, 0},
                {VANTRELD_EVENT_UPDATE, 0, 0},
            };
            for (auto &s : subs) {
                // Cleared so that a failure reported without an errno shows up as 0 and not as a
                // leftover from an earlier call.
                errno = 0;
                int rc = uclient_subscribe(c, &s, sizeof(s));
                res += "subscribe " + std::to_string(s.event) + " " + std::to_string(rc) + " " +
                       std::to_string(rc < 0 ? errno : 0) + "\n";
            }
            // 61 bytes here against 62 in the privileged injection: the length is what tells the
            // two apart in the log. The result of the send says nothing about whether the daemon
            // accepted the packet.
            auto inj = transmit_msg(5, 61);
            res += "inject " + std::to_string(uclient_send(c, inj.data(), inj.size())) + "\n";
            errno = 0;
            int rc = uclient_configure(c);
            res +=
                "configure " + std::to_string(rc) + " " + std::to_string(rc < 0 ? errno : 0) + "\n";
            uclient_destroy(c);
        } else {
            res = "connect failed";
        }
        (void)!write(p[1], res.data(), res.size());
        // Leaves without running the exit handlers and static destructors that the child inherited
        // from the test process.
        _exit(0);
    }
    // While the parent holds this write end, read_all() would never see the end of the pipe.
    // Reading comes before the wait, so a child with much to write cannot block forever.
    close(p[1]);
    std::string res = read_all(p[0]);
    wait_status(child);
    return res;
}

TEST_F(VantreldDaemon, ServesClientsByPrivilegeAndStopsOnSigterm)
{
    WITH_NETNS(ns);
    start({"-dd"});
    struct uclient *c = uclient_create(sock().c_str());
    ASSERT_NE(c, nullptr);

    // 12 bytes leave only 4 after the header, too few for a flow, and the error comes back as a
    // status message.
    auto r = ask(c, VANTRELD_MSG_ADD_FLOW, 12);
    EXPECT_EQ(r.type, VANTRELD_MSG_STATUS);
    EXPECT_EQ(r.status, uint32_t(EBADMSG));

    // An empty table answers with the 8-byte header and 8 zero bytes, 16 in all; the two GET
    // requests answer with 4 zero bytes, 12 in all.
    struct {
        uint32_t type, reply;
        size_t length;
    } empty[] = {{VANTRELD_MSG_DUMP_DEVICES, VANTRELD_MSG_DEVICES, 16},
                 {VANTRELD_MSG_DUMP_SOCKETS, VANTRELD_MSG_SOCKETS, 16},
                 {VANTRELD_MSG_DUMP_NODES, VANTRELD_MSG_NODES, 16},
                 {VANTRELD_MSG_DUMP_FLOW, VANTRELD_MSG_FLOWS, 16},
                 {VANTRELD_MSG_GET_FABRIC, VANTRELD_MSG_FABRIC, 12},
                 {VANTRELD_MSG_GET_XSK, VANTRELD_MSG_XSK, 12}};
    for (auto &e : empty) {
        r = ask(c, e.type);
        EXPECT_EQ(r.type, e.reply);
        EXPECT_EQ(r.length, e.length);
        EXPECT_EQ(std::vector<uint8_t>(r.body.size(), 0), r.body); // counts 0
    }
    // The pools of the daemon, the packet pool and the group pool among them.
    r = ask(c, VANTRELD_MSG_DUMP_MEMPOOLS);
    ASSERT_EQ(r.type, VANTRELD_MSG_MEMPOOLS);
    uint32_t pools;
    memcpy(&pools, r.body.data(), 4);
    EXPECT_GE(pools, 2u);
    // The header and the 4-byte count make 12 bytes, and each pool adds 80: two pools give 172.
    EXPECT_EQ(r.length, 12 + 80 * size_t(pools));
    const std::string group = "vtrd_ctl.cpp:vtrd_gr"; // a prefix of the pool's name
    // The length goes in front as four bytes, low byte first, here 20; the name follows without a
    // terminating zero. The lookup accepts this prefix and returns the full name.
    std::vector<uint8_t> name = {uint8_t(group.size()), 0, 0, 0};
    name.insert(name.end(), group.begin(), group.end());
    r = ask(c, VANTRELD_MSG_GET_MEMPOOL, 8 + name.size(), name);
    ASSERT_EQ(r.type, VANTRELD_MSG_MEMPOOL) << r.status;
    EXPECT_STREQ(reinterpret_cast<const char *>(r.body.data()), "vtrd_ctl.cpp:vtrd_group");

    struct log_config lc;
    ASSERT_EQ(uclient_get_log(c, &lc), 0);
    // Level 2 comes from the -dd given to start().
    EXPECT_EQ(lc.level, 2);
    lc.level = 3;
    ASSERT_EQ(uclient_set_log(c, &lc), 0);
    ASSERT_EQ(uclient_get_log(c, &lc), 0);
    EXPECT_EQ(lc.level, 3);
    EXPECT_EQ(uclient_check(c), 1);

    std::string nobody = as_nobody(sock());
    // Events 0 and 3 are refused with EPERM while event 4 and the node dump are open to everyone.
    // "inject 0" only means that the message was sent; that it had no effect is checked in the log
    // below.
    EXPECT_EQ(nobody, "add-device " + std::to_string(EPERM) + "\n" +
                          "dump-nodes 0 16\n"
                          "subscribe 0 -1 " +
                          std::to_string(EPERM) + "\n" + "subscribe 3 -1 " + std::to_string(EPERM) +
                          "\n" +
                          "subscribe 4 0 0\n"
                          "inject 0\n"
                          "configure 0 0\n"); // refused, answered 0: a batch goes on

    // Only the privileged injection reaches the data plane.
    auto inj = transmit_msg(5, 62);
    ASSERT_EQ(uclient_send(c, inj.data(), inj.size()), 0);
    EXPECT_EQ(uclient_check(c), 1); // a round trip: the injections were read
    uclient_destroy(c);

    // The log is read after the daemon has ended, so the absence of the 61-byte packet is final
    // and not a matter of timing.
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(exists(base + "." + std::to_string(pid)));
    std::string log = testsupport::read_file(errlog);
    EXPECT_NE(log.find("Starting vantreld - Covra data plane for IEEE 802.11\nVersion 0.1.0\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Executing control command Transmit for packet of 62 bytes"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("for packet of 61 bytes"), std::string::npos) << log;
    EXPECT_NE(log.find("Permission denied for control command Add-Device"), std::string::npos);
}

TEST_F(VantreldDaemon, SigtermInConfigureMode)
{
    WITH_NETNS(ns);
    start({"-C"});
    // Taken now because stop() resets pid, from which sock() builds the name.
    std::string path = sock();
    struct uclient *c = uclient_create(path.c_str());
    ASSERT_NE(c, nullptr);
    // Configure mode serves the control socket, but is not settled.
    auto r = ask(c, VANTRELD_MSG_GET_FABRIC);
    EXPECT_EQ(r.type, VANTRELD_MSG_FABRIC);
    EXPECT_EQ(uclient_check(c), 0);
    uclient_destroy(c);
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(exists(path));
}

// A signal ends configure mode whatever holds it: hundreds of configuring
// clients, each with its share, and the daemon exits cleanly (the records
// of who configured are never touched from the signal handler).
TEST_F(VantreldDaemon, SigtermWithManyConfiguringClients)
{
    WITH_NETNS(ns);
    start({"-C"});
    std::string path = sock();
    std::vector<struct uclient *> clients;
    for (int i = 0; i < 300; i++) {
        struct uclient *c = uclient_create(path.c_str());
        ASSERT_NE(c, nullptr) << i;
        ASSERT_EQ(uclient_configure(c), 0) << i;
        clients.push_back(c);
    }
    // The clients are still connected and holding their configure shares at this point; they are
    // destroyed only afterwards.
    EXPECT_EQ(stop(), 0);
    for (struct uclient *c : clients)
        uclient_destroy(c);
}

TEST_F(VantreldDaemon, BackgroundWithLockedPidFile)
{
    WITH_NETNS(ns);
    std::string pidfile = tmp.file("vantreld.pid"), logfile = tmp.file("vantreld.log");
    // The starter is reaped here and the daemon is not a child of the test. The fixture's pid
    // therefore stays -1, and the daemon has to be signalled by the number from its PID file.
    pid_t starter = start_main({"vantreld", "-B", "-L", "-S", base, "-P", pidfile, "-F", logfile,
                                "--xdp-flows", "0"},
                               env(), &out, errlog);
    ASSERT_GT(starter, 0);
    EXPECT_EQ(wait_status(starter), 0); // the starting process returns once the daemon runs
    std::string text = testsupport::read_file(pidfile);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    pid_t daemon = pid_t(std::stol(text));
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(exists(base + "." + std::to_string(daemon)));

    // A flock() lock belongs to the open file description, so this separate open() competes with
    // the daemon's own lock.
    int fd = open(pidfile.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);

    // -L gives way to the log file.
    EXPECT_NE(testsupport::read_file(logfile).find("Starting vantreld"), std::string::npos);

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    // The daemon cannot be waited for, so getting the lock stands for its end. The socket's
    // removal is polled separately, without relying on which of the two happens first.
    EXPECT_TRUE(eventually([&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; }));
    close(fd);
    EXPECT_TRUE(eventually([&] { return !exists(base + "." + std::to_string(daemon)); }));
}

TEST(VantreldCtl, MtuChangeOfTableDeviceIsLogged)
{
    WITH_NETNS(ns);
    testsupport::TempDir tmp;
    std::string a = ns.unique("mtua"), b = ns.unique("mtub");
    ASSERT_EQ(ns.sh("ip link add " + a + " type veth peer name " + b).status, 0);
    unsigned ifa = if_nametoindex(a.c_str()), ifb = if_nametoindex(b.c_str());
    ASSERT_NE(ifa, 0u);

    struct vtrd_ctl *ctl = vtrd_ctl_create(tmp.file("sock").c_str(), 2048, 0, 0, 0);
    ASSERT_NE(ctl, nullptr);
    struct vtrd_dev *dev = make_dev(ctl, ifa, VTRD_ENCAP_ETHER); // MTU 1500
    // Starts after the device is made, so only the link changes below are captured.
    log_capture log(LOG_DEBUG1);
    // vtrd_ctl_run() is not called here, so the test delivers the netlink events itself, until
    // none arrives for 200 ms.
    auto pump = [&] {
        struct pollfd p = {ctl->netlink_fd, POLLIN, 0};
        while (poll(&p, 1, 200) > 0)
            vtrd_ctl_link_event_cb(ctl, ctl->netlink_fd);
    };

    ASSERT_EQ(ns.sh("ip link set " + b + " mtu 1300").status, 0); // not a device of the table
    pump();
    ASSERT_EQ(ns.sh("ip link set " + a + " mtu 1400").status, 0);
    pump();
    std::string expect =
        "Updating flows due to MTU change from 1500 to 1400 on device test" + std::to_string(ifa);
    EXPECT_TRUE(log.has(expect)) << (log.lines.empty() ? "" : log.lines.back());
    EXPECT_EQ(dev->mib.vtrDevPort.vtrPortMTU, 1400u);
    // Exactly one line may start this way: neither the change on the peer nor a repeated notice
    // for the same MTU may update flows.
    size_t updates = 0;
    for (auto &l : log.lines)
        updates += l.rfind("Updating flows", 0) == 0;
    EXPECT_EQ(updates, 1u);
    (void)ifb;
    vtrd_ctl_destroy(ctl);
}

} // namespace

namespace
{

// The stop request has to be remembered by the object, or vtrd_ctl_run() would wait forever. Each
// round reuses the same socket path, which vtrd_ctl_free() must have removed.
TEST(VantreldCtl, StopBeforeRunReturnsAtOnce)
{
    WITH_NETNS(ns);
    testsupport::TempDir tmp;
    for (int depth : {0, 1}) {
        struct vtrd_ctl *ctl = vtrd_ctl_create(tmp.file("sock").c_str(), 2048, 0, 0, depth);
        ASSERT_NE(ctl, nullptr);
        std::string sock = tmp.file("sock") + "." + std::to_string(getpid());
        EXPECT_TRUE(exists(sock));
        vtrd_ctl_stop(ctl); // as a signal during the configure pass would
        EXPECT_EQ(vtrd_ctl_run(ctl), 0) << depth;
        vtrd_ctl_free(ctl);
        EXPECT_FALSE(exists(sock));
    }
    vtrd_ctl_free(nullptr);
}

} // namespace

namespace
{

TEST(VantreldCtl, SharedPoolIsTheOneAskedFor)
{
    WITH_NETNS(ns);
    testsupport::TempDir tmp;
    log_capture log(LOG_ERROR);
    // The count is memsize / bufsize: 2^20 / 2^11 = 512 and 8192 / 8192 = 1. 2^43 / 2^11 = 2^32 is
    // one more than a 32-bit count can hold.
    struct {
        size_t bufsize, memsize;
        uint32_t buffers; // 0: refused
    } cases[] = {
        {2048, 1u << 20, 512},          {8192, 8192, 1}, {8192, 4096, 0}, // no room for one buffer
        {2048, size_t(1) << 43, 0},                                       // 2^32 buffers
        {size_t(1) << 32, 1u << 20, 0}, // buffer size beyond 32 bits
    };
    for (auto &c : cases) {
        struct vtrd_ctl *ctl =
            vtrd_ctl_create(tmp.file("sock").c_str(), c.bufsize, c.memsize, 0, 0);
        if (c.buffers == 0) {
            EXPECT_EQ(ctl, nullptr) << c.bufsize << "/" << c.memsize;
            EXPECT_TRUE(log.has("Failed to create packet buffer pool: Invalid argument"));
        } else {
            ASSERT_NE(ctl, nullptr) << c.bufsize << "/" << c.memsize;
            struct mempool *buffers = mempool_linked(ctl->pool);
            ASSERT_NE(buffers, nullptr);
            EXPECT_EQ(buffers->info.memTotalObjects, c.buffers);
        }
        // ctl is null in the refused cases, which vtrd_ctl_free() accepts.
        vtrd_ctl_free(ctl);
    }
}

// Starts at 1, neither null nor a real object, so a null found later proves that the destroy
// callback ran. It is global because the callback captures nothing.
struct vtrd_ctl *current_at_teardown = reinterpret_cast<struct vtrd_ctl *>(1);

TEST(VantreldCtl, SignalDuringTeardownFindsNoObject)
{
    WITH_NETNS(ns);
    testsupport::TempDir tmp;
    struct vtrd_ctl *ctl = vtrd_ctl_create(tmp.file("sock").c_str(), 2048, 0, 0, 0);
    ASSERT_NE(ctl, nullptr);
    vtrd_ctl_current = ctl;
    // The table goes first: a signal there must not stop a scheduler or server
    // that the same tear-down is about to free.
    struct vtrd_node *node = make_node(ctl);
    // Records what a signal handler would find at this moment, then hands over to the normal test
    // destructor so that the node is still released.
    node->ops.destroy = [](struct vtrd_node *n) {
        current_at_teardown = vtrd_ctl_current;
        test_node_destroy(n);
    };
    vtrd_ctl_destroy(ctl);
    EXPECT_EQ(current_at_teardown, nullptr);
    EXPECT_EQ(vtrd_ctl_current, nullptr);
}

} // namespace
