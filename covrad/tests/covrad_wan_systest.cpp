// covrad and its controller across a real kernel: covrad with its vantreld
// in one namespace, the test controller in another, one veth pair between.
// The DTLS handshake and the first message over IPv4 and IPv6 (what goes on
// the wire checked by tshark), a wrong pin, and the WAN port following the
// interface's addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "covrad_wan_rig.h"
#include "libcovrad/covrad_msg.h"
#include "testsupport/daemon.h"

namespace
{

using covradrig::msg;

struct covraControl get_control(const covradrig::WanRig &net, const covradrig::Rig &rig,
                               const std::string &name)
{
    struct covrad_msg_control_name req = {};
    snprintf(req.name, sizeof(req.name), "%s", name.c_str());
    auto r = net.request(rig, msg(COVRAD_MSG_GET_CONTROL, req));
    struct covraControl c = {};
    if (r.status == 0 && r.type() == COVRAD_MSG_NEW_CONTROL)
        c = r.msg()->u.control;
    return c;
}

// The controller up, covrad up, and the controller at `name` given to it
// pinned to the controller's key.
testing::AssertionResult start_with_controller(covradrig::WanRig &net, covradrig::Rig &rig,
                                               const std::string &name = "192.0.2.2")
{
    auto &ctl = net.controller();
    if (!ctl.start())
        return testing::AssertionFailure() << ctl.text();
    if (!net.start_covrad(rig))
        return testing::AssertionFailure() << rig.log();
    auto add = net.request(
        rig, msg(COVRAD_MSG_ADD_CONTROL, covradrig::control_record(name, ctl.key_fingerprint())));
    if (add.status != 0)
        return testing::AssertionFailure() << "adding the control: " << add.status << "\n"
                                           << rig.log();
    return testing::AssertionSuccess();
}

// tshark capturing on the controller's side of the pair.
class Capture
{
  public:
    Capture(const covradrig::WanRig &net, const std::string &filter)
        : file_(net.dir() + "/wire.pcapng"), log_(net.dir() + "/tshark.log")
    {
        int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = testsupport::spawn({"ip", "netns", "exec", net.ctl(), "tshark", "-n", "-i",
                                   net.ctl_if(), "-f", filter, "-w", file_},
                                  in, out, out);
        close(out);
        close(in);
    }
    ~Capture() { stop(); }
    bool ready()
    {
        return testsupport::wait_for(
            [&] { return testsupport::read_file(log_).find("Capturing on") != std::string::npos; },
            30000);
    }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGINT);
        if (!testsupport::wait_for([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                   20000)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    // One line per captured frame with the fields asked for.
    std::vector<std::string> fields(const std::string &display, const std::vector<std::string> &f)
    {
        std::vector<std::string> argv = {"tshark",
                                         "-n",
                                         "-r",
                                         file_,
                                         "-o",
                                         "ip.check_checksum:TRUE",
                                         "-o",
                                         "udp.check_checksum:TRUE",
                                         "-Y",
                                         display,
                                         "-T",
                                         "fields",
                                         "-E",
                                         "separator=/s"};
        for (const auto &x : f)
            argv.insert(argv.end(), {"-e", x});
        auto r = testsupport::run(argv);
        errors_ = r.err;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }
    std::string log() const { return testsupport::read_file(log_) + errors_; }

  private:
    std::string file_, log_, errors_;
    pid_t pid_ = -1;
};

struct Family {
    const char *name;
    const char *listen;
    const char *controller;
    const char *display; // frames from covrad
    std::vector<std::string> fields;
    std::string expect; // every such frame
};

void PrintTo(const Family &f, std::ostream *os)
{
    *os << f.name;
}

class CovradWan : public ::testing::TestWithParam<Family>
{
};

TEST_P(CovradWan, HandshakeAndDeviceRegisterThroughTheKernel)
{
    REQUIRE_ROOT();
    REQUIRE_PROGRAM("tshark");
    REQUIRE_PYTHON("cryptography");
    const Family &f = GetParam();
    covradrig::WanRig net;
    ASSERT_TRUE(net.ok()) << net.error();
    Capture wire(net, "udp port 6727");
    ASSERT_TRUE(wire.ready()) << wire.log();
    auto &ctl = net.controller();
    covradrig::ControllerOptions options;
    options.listen = f.listen;
    ASSERT_TRUE(ctl.start(options)) << ctl.text();

    covradrig::Rig rig;
    covradrig::Options copt;
    copt.args = {"-t"};
    ASSERT_TRUE(net.start_covrad(rig, copt)) << rig.log();
    auto add = net.request(rig, msg(COVRAD_MSG_ADD_CONTROL,
                               covradrig::control_record(f.controller, ctl.key_fingerprint())));
    ASSERT_EQ(add.status, 0) << rig.log();
    ASSERT_TRUE(ctl.wait_for("pdu 2 DeviceRegister")) << ctl.text() << rig.log();
    EXPECT_EQ(ctl.count("connect "), 1u) << ctl.text();
    auto regs = ctl.pdus("DeviceRegister");
    ASSERT_EQ(regs.size(), 1u) << ctl.text();
    EXPECT_NE(regs[0].find("deviceId"), std::string::npos) << regs[0];
    EXPECT_TRUE(testsupport::wait_for(
        [&] { return get_control(net, rig, f.controller).covraControlStatus == COVRA_STATUS_RUNNING; }))
        << rig.log();

    // dumpcap writes each frame as it comes: wait until the file holds the
    // handshake and the DeviceRegister before stopping it.
    std::vector<std::string> frames;
    EXPECT_TRUE(testsupport::wait_for(
        [&] { return (frames = wire.fields(f.display, f.fields)).size() >= 4; }, 20000))
        << wire.log();
    wire.stop();
    frames = wire.fields(f.display, f.fields);
    ASSERT_GE(frames.size(), 4u) << "handshake flights and the DeviceRegister\n" << wire.log();
    for (const auto &line : frames)
        EXPECT_EQ(line, f.expect) << f.name;
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

// tshark prints checksum status 1 for a good checksum; ToS 0xb8 is DSCP 46.
INSTANTIATE_TEST_SUITE_P(
    Families, CovradWan,
    ::testing::Values(
        Family{"ipv4", "192.0.2.2:6727", "192.0.2.2", "ip.src == 192.0.2.1",
               {"ip.ttl", "ip.dsfield", "ip.checksum.status", "udp.checksum.status"}, "64 0xb8 1 1"},
        Family{"ipv6", "[2001:db8::2]:6727", "2001:db8::2", "ipv6.src == 2001:db8::1",
               {"ipv6.hlim", "ipv6.tclass", "udp.checksum.status"}, "64 0x000000b8 1"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CovradWanPin, WrongPinGivesFailureAndNoDeviceRegister)
{
    REQUIRE_ROOT();
    REQUIRE_PYTHON("cryptography");
    covradrig::WanRig net;
    ASSERT_TRUE(net.ok()) << net.error();
    auto &ctl = net.controller();
    ASSERT_TRUE(ctl.start()) << ctl.text();
    covradrig::Rig rig;
    ASSERT_TRUE(net.start_covrad(rig)) << rig.log();
    std::vector<uint8_t> wrong = ctl.key_fingerprint();
    wrong[0] ^= 0x80;
    ASSERT_EQ(net.request(rig, msg(COVRAD_MSG_ADD_CONTROL,
                              covradrig::control_record("192.0.2.2", wrong)))
                  .status,
              0);
    // The handshake fails; the entry shows it and the controller sees no
    // message of the protocol.
    EXPECT_TRUE(testsupport::wait_for(
        [&] {
            // Failed, or failed and tried again already.
            std::string log = testsupport::read_file(rig.log_path());
            size_t first = log.find("Connecting to controller");
            return get_control(net, rig, "192.0.2.2").covraControlStatus == COVRA_STATUS_FAILURE ||
                   (first != std::string::npos &&
                    log.find("Connecting to controller", first + 1) != std::string::npos);
        },
        20000))
        << rig.log() << ctl.text();
    EXPECT_EQ(ctl.count("pdu "), 0u) << ctl.text();
    EXPECT_EQ(ctl.count("connect "), 0u) << ctl.text();
    EXPECT_NE(get_control(net, rig, "192.0.2.2").covraControlStatus, COVRA_STATUS_RUNNING);
}

} // namespace

namespace
{

std::string v4(const struct covraPort &p)
{
    char t[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &p.covraPortInet, t, sizeof(t));
}

std::string v6(const struct covraPort &p)
{
    char t[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &p.covraPortInet6, t, sizeof(t));
}

struct covraPort get_port(const covradrig::WanRig &net, const covradrig::Rig &rig)
{
    auto r = net.request(rig, msg(COVRAD_MSG_GET_PORT));
    struct covraPort p = {};
    if (r.status == 0 && r.type() == COVRAD_MSG_NEW_PORT)
        p = r.msg()->u.port;
    return p;
}

// The WAN port follows the interface's addresses: each step changes them
// with ip and says which addresses the port then uses and which
// notification (if any) subscribers get last.
TEST(CovradWanPort, FollowsTheAddressesOfTheInterface)
{
    REQUIRE_ROOT();
    covradrig::WanRig net;
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string dev = " dev " + net.ap_if();
    // Only the addresses the steps give: no automatic link-local one.
    ASSERT_EQ(net.ap_sh("ip -6 addr flush scope link" + dev).status, 0);
    covradrig::Rig rig;
    ASSERT_TRUE(net.start_covrad(rig)) << rig.log();
    auto events = net.subscribe(rig, {COVRAD_MSG_NEW_PORT, COVRAD_MSG_DELETE_PORT});
    ASSERT_TRUE(events->ok());
    // A controller entry opens the port; nobody answers there.
    ASSERT_EQ(net.request(rig, msg(COVRAD_MSG_ADD_CONTROL, covradrig::control_record("192.0.2.9")))
                  .status,
              0);
    ASSERT_TRUE(testsupport::wait_for([&] { return v4(get_port(net, rig)) == "192.0.2.1"; }))
        << rig.log();
    ASSERT_EQ(v6(get_port(net, rig)), "2001:db8::1");
    while (!events->receive(500).empty()) {
    }

    enum Note { NONE, NEW, DELETE };
    struct Step {
        const char *what;
        std::string cmd;
        const char *inet, *inet6;
        Note note;
    };
    const Step steps[] = {
        {"losing IPv4 keeps the port announced", "ip addr del 192.0.2.1/24" + dev, "0.0.0.0",
         "2001:db8::1", NEW},
        {"a private address when there is none", "ip addr add 10.0.0.2/8" + dev, "10.0.0.2",
         "2001:db8::1", NEW},
        {"another private address changes nothing", "ip addr add 192.168.1.5/16" + dev,
         "10.0.0.2", "2001:db8::1", NONE},
        {"a link-local address changes nothing", "ip addr add 169.254.1.1/16" + dev, "10.0.0.2",
         "2001:db8::1", NONE},
        {"a global address is better", "ip addr add 203.0.113.7/24" + dev, "203.0.113.7",
         "2001:db8::1", NEW},
        {"removing an address not in use", "ip addr del 10.0.0.2/8" + dev, "203.0.113.7",
         "2001:db8::1", NONE},
        {"losing IPv6 keeps IPv4 announced", "ip addr del 2001:db8::1/64" + dev, "203.0.113.7",
         "::", NEW},
        {"a link-local IPv6 address when there is none", "ip addr add fe80::1/64 nodad" + dev,
         "203.0.113.7", "fe80::1", NEW},
        {"a unique local address is better", "ip addr add fd00::1/64 nodad" + dev, "203.0.113.7",
         "fd00::1", NEW},
        {"a link-local one is not", "ip addr add fe80::2/64 nodad" + dev, "203.0.113.7",
         "fd00::1", NONE},
        {"every address gone", "ip addr flush" + dev, "0.0.0.0", "::", DELETE},
        {"an address back", "ip addr add 192.0.2.1/24" + dev, "192.0.2.1", "::", NEW},
    };
    for (const Step &s : steps) {
        auto r = net.ap_sh(s.cmd);
        ASSERT_EQ(r.status, 0) << s.what << ": " << r.err;
        bool settled = testsupport::wait_for(
            [&] {
                auto p = get_port(net, rig);
                return v4(p) == s.inet && v6(p) == s.inet6;
            },
            10000);
        auto p = get_port(net, rig);
        EXPECT_TRUE(settled) << s.what << ": " << v4(p) << " " << v6(p) << "\n" << rig.log();
        // The notifications of the step, the last one deciding.
        std::vector<covradrig::Bytes> got;
        for (;;) {
            auto n = events->receive(s.note == NONE || !got.empty() ? 700 : 5000);
            if (n.empty())
                break;
            got.push_back(n);
        }
        if (s.note == NONE) {
            EXPECT_TRUE(got.empty()) << s.what << ": " << got.size() << " notifications";
            continue;
        }
        ASSERT_FALSE(got.empty()) << s.what;
        auto last = reinterpret_cast<const struct covrad_msg *>(got.back().data());
        EXPECT_EQ(last->type, s.note == NEW ? COVRAD_MSG_NEW_PORT : COVRAD_MSG_DELETE_PORT)
            << s.what;
        if (s.note == NEW) {
            for (const auto &n : got) {
                EXPECT_EQ(reinterpret_cast<const struct covrad_msg *>(n.data())->type,
                          COVRAD_MSG_NEW_PORT)
                    << s.what << ": no Delete-Port while a socket is left";
            }
        }
        if (s.note == NEW) { // Delete-Port shows the port as it was
            EXPECT_EQ(v4(last->u.port), s.inet) << s.what;
            EXPECT_EQ(v6(last->u.port), s.inet6) << s.what;
        }
    }
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

} // namespace

namespace
{

// A tentative IPv6 address reads as "try again" for as long as duplicate
// detection runs (here minutes): covrad gives up on it after a few tries,
// counts it as no address and keeps answering.
TEST(CovradWanPort, GivesUpOnATentativeAddress)
{
    REQUIRE_ROOT();
    covradrig::WanRig net;
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string dev = " dev " + net.ap_if();
    ASSERT_EQ(net.ap_sh("ip -6 addr flush scope link" + dev).status, 0);
    covradrig::Rig rig;
    ASSERT_TRUE(net.start_covrad(rig)) << rig.log();
    ASSERT_EQ(net.request(rig, msg(COVRAD_MSG_ADD_CONTROL, covradrig::control_record("192.0.2.9")))
                  .status,
              0);
    ASSERT_TRUE(testsupport::wait_for([&] { return v6(get_port(net, rig)) == "2001:db8::1"; }))
        << rig.log();
    ASSERT_EQ(net.ap_sh("ip addr del 2001:db8::1/64" + dev).status, 0);
    ASSERT_TRUE(testsupport::wait_for([&] { return v6(get_port(net, rig)) == "::"; }))
        << rig.log();
    std::string sys = "net.ipv6.conf." + net.ap_if();
    ASSERT_EQ(net.ap_sh("sysctl -qw " + sys + ".accept_dad=1 " + sys + ".dad_transmits=200 " +
                        "net.ipv6.neigh." + net.ap_if() + ".retrans_time_ms=2000")
                  .status,
              0);
    ASSERT_EQ(net.ap_sh("ip addr add 2001:db8::100/64" + dev).status, 0);
    EXPECT_TRUE(testsupport::wait_for(
        [&] { return net.request(rig, msg(COVRAD_MSG_GET_DEVICE)).status == 0; }, 30000))
        << "covrad stalls on a tentative address";
    EXPECT_EQ(v6(get_port(net, rig)), "::");
    EXPECT_EQ(v4(get_port(net, rig)), "192.0.2.1");
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

// Datagrams to covrad's port from the controller's address with another
// source port, or from another address with the controller's port, must
// not reach DTLS: each is dropped with the drop line (the sizes tell them
// apart) and the session stays up.
TEST(CovradWanLink, DatagramsFromAnotherSourceAreDropped)
{
    REQUIRE_ROOT();
    REQUIRE_PYTHON("cryptography");
    covradrig::WanRig net;
    ASSERT_TRUE(net.ok()) << net.error();
    auto &ctl = net.controller();
    covradrig::Rig rig;
    ASSERT_TRUE(start_with_controller(net, rig));
    ASSERT_TRUE(ctl.wait_for("pdu 2 DeviceRegister")) << ctl.text() << rig.log();
    unsigned port = 0;
    for (const auto &line : ctl.lines())
        if (sscanf(line.c_str(), "connect 192.0.2.1:%u", &port) == 1)
            break;
    ASSERT_NE(port, 0u) << ctl.text();
    ASSERT_EQ(net.ctl_sh("ip addr add 192.0.2.3/24 dev " + net.ctl_if()).status, 0);

    struct Case {
        const char *from;
        unsigned from_port;
        unsigned size; // payload; the drop line counts the IP and UDP headers too
    };
    const Case cases[] = {
        {"192.0.2.2", 6728, 301}, // another source port
        {"192.0.2.3", 6727, 302}, // another address
    };
    for (const Case &c : cases) {
        char script[512];
        snprintf(script, sizeof(script),
                 "import socket\n"
                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                 "s.bind(('%s', %u))\n"
                 "s.sendto(b'\\x17\\xfe\\xfd' + bytes(%u - 3), ('192.0.2.1', %u))\n",
                 c.from, c.from_port, c.size, port);
        auto r = testsupport::run(
            {"ip", "netns", "exec", net.ctl(), "/usr/bin/python3", "-c", script});
        ASSERT_EQ(r.status, 0) << r.err;
        char line[64];
        snprintf(line, sizeof(line), "Dropping packet %u bytes from dev", c.size + 28);
        EXPECT_TRUE(testsupport::wait_for([&] {
            return testsupport::read_file(rig.log_path()).find(line) != std::string::npos;
        })) << c.from << ":" << c.from_port << "\n"
            << rig.log();
    }
    EXPECT_EQ(ctl.count("close "), 0u) << ctl.text();
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

// Address events that the kernel drops while covrad cannot read them (here
// it is stopped) include the removal of the address in use: covrad reads
// the addresses again after the overrun.
TEST(CovradWanPort, ReadsTheAddressesAgainAfterLostEvents)
{
    REQUIRE_ROOT();
    covradrig::WanRig net;
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string dev = " dev " + net.ap_if();
    covradrig::Rig rig;
    ASSERT_TRUE(net.start_covrad(rig)) << rig.log();
    ASSERT_EQ(net.request(rig, msg(COVRAD_MSG_ADD_CONTROL, covradrig::control_record("192.0.2.9")))
                  .status,
              0);
    ASSERT_TRUE(testsupport::wait_for([&] { return v4(get_port(net, rig)) == "192.0.2.1"; }))
        << rig.log();
    std::string batch;
    for (int i = 0; i < 3000; i++)
        batch += "addr add 10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
                 "/8" + dev + "\n";
    batch += "addr del 192.0.2.1/24" + dev + "\n";
    ASSERT_EQ(kill(rig.pid(), SIGSTOP), 0);
    auto r = testsupport::run({"ip", "-n", net.ap(), "-batch", "-"}, batch);
    kill(rig.pid(), SIGCONT);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testsupport::wait_for(
        [&] { return v4(get_port(net, rig)).rfind("10.1.", 0) == 0; }, 30000))
        << v4(get_port(net, rig));
    EXPECT_EQ(v6(get_port(net, rig)), "2001:db8::1");
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

} // namespace

namespace
{

// Controller entries as the selection walks them: a name that does not
// resolve is passed over for the next entry; an unpinned key is taken and
// its fingerprint logged for the operator to pin; removing every entry
// ends the connection.
TEST(CovradWanControl, SelectionUnpinnedKeyAndRemoval)
{
    REQUIRE_ROOT();
    REQUIRE_PYTHON("cryptography");
    covradrig::WanRig net;
    ASSERT_TRUE(net.ok()) << net.error();
    auto &ctl = net.controller();
    ASSERT_TRUE(ctl.start()) << ctl.text();
    covradrig::Rig rig;
    ASSERT_TRUE(net.start_covrad(rig)) << rig.log();
    ASSERT_EQ(net.request(rig, msg(COVRAD_MSG_ADD_CONTROL,
                                   covradrig::control_record("nowhere.invalid")))
                  .status,
              0);
    ASSERT_EQ(net.request(rig, msg(COVRAD_MSG_ADD_CONTROL, covradrig::control_record("192.0.2.2")))
                  .status,
              0);
    ASSERT_TRUE(ctl.wait_for("pdu 2 DeviceRegister")) << ctl.text() << rig.log();
    std::string log = testsupport::read_file(rig.log_path());
    EXPECT_NE(log.find("Could not resolve nowhere.invalid"), std::string::npos) << log;
    EXPECT_NE(log.find("fingerprint " + ctl.key_fingerprint_hex()), std::string::npos) << log;

    struct covrad_msg_control_name name = {};
    snprintf(name.name, sizeof(name.name), "nowhere.invalid");
    ASSERT_EQ(net.request(rig, msg(COVRAD_MSG_REMOVE_CONTROL, name)).status, 0);
    snprintf(name.name, sizeof(name.name), "192.0.2.2");
    ASSERT_EQ(net.request(rig, msg(COVRAD_MSG_REMOVE_CONTROL, name)).status, 0);
    EXPECT_TRUE(ctl.wait_for("close 192.0.2.1")) << ctl.text() << rig.log();
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

} // namespace

namespace
{

using covradrig::NetnsProcess;
using covradrig::NetnsResolvConf;

// A name server that takes queries and never answers.
const char *const SILENT_DNS = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.2", 53))
print("ready", flush=True)
while True:
    s.recvfrom(2048)
    print("query", flush=True)
)";

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A lookup stuck inside the C library's resolver does not hold covrad up:
// stopping waits for it a bounded time, then leaves it to end on its own,
// and the daemon exits cleanly (the sanitizers see no leak and no use of
// freed memory).
TEST(CovradWanControl, StopsWhileALookupHangs)
{
    REQUIRE_ROOT();
    covradrig::WanRig net;
    ASSERT_TRUE(net.ok()) << net.error();
    NetnsResolvConf conf(net.ap(), "nameserver 192.0.2.2\noptions timeout:30 attempts:3\n");
    ASSERT_TRUE(conf.ok()) << strerror(errno);
    NetnsProcess dns(net.ctl(), {"/usr/bin/python3", "-c", SILENT_DNS}, net.dir() + "/dns.log");
    ASSERT_TRUE(dns.wait_output("ready")) << dns.output();
    covradrig::Rig rig;
    ASSERT_TRUE(net.start_covrad(rig)) << rig.log();
    ASSERT_EQ(net.request(rig, msg(COVRAD_MSG_ADD_CONTROL,
                                   covradrig::control_record("controller.example")))
                  .status,
              0);
    ASSERT_TRUE(dns.wait_output("query")) << dns.output() << rig.log();

    // Edits still go through while the lookup runs.
    struct covrad_msg_control_name name = {};
    snprintf(name.name, sizeof(name.name), "controller.example");
    ASSERT_EQ(net.request(rig, msg(COVRAD_MSG_REMOVE_CONTROL, name)).status, 0);

    int64_t t0 = monotonic_ms();
    EXPECT_EQ(rig.stop(SIGTERM, 30000), 0) << rig.log();
    EXPECT_LT(monotonic_ms() - t0, 10000) << rig.log();
}

// dnsmasq in the ctl namespace answering for `name` with `records`
// ("--host-record=..." values); ready once it logs its start.
std::vector<std::string> dnsmasq_argv(const std::string &record)
{
    return {"dnsmasq",        "--no-daemon",      "--conf-file=/dev/null", "--no-resolv",
            "--no-hosts",     "--bind-interfaces", "--listen-address=192.0.2.2",
            "--pid-file=",    "--log-facility=-", "--user=root",          "--log-queries",
            "--host-record=" + record};
}

// The times (ms) at which covrad's log showed its first `n` connection
// attempts, each seen by a bounded wait.
std::vector<int64_t> attempt_times(const covradrig::Rig &rig, size_t n, int timeout_ms)
{
    std::vector<int64_t> times;
    auto count = [&] {
        std::string log = testsupport::read_file(rig.log_path());
        size_t k = 0;
        for (size_t at = log.find("Connecting to controller"); at != std::string::npos;
             at = log.find("Connecting to controller", at + 1))
            k++;
        return k;
    };
    while (times.size() < n) {
        size_t want = times.size() + 1;
        if (!testsupport::wait_for([&] { return count() >= want; }, timeout_ms))
            break;
        int64_t t = monotonic_ms();
        while (times.size() < std::min(count(), n))
            times.push_back(t);
    }
    return times;
}

// A controller name with two addresses (from dnsmasq): the first refuses
// the handshake (it offers pre-shared keys only), the second is tried at
// once; when the second refuses too, the walk starts again only after the
// hold-off of 4 s since the last close (the clock counts whole seconds, so
// at least 3 s show).
TEST(CovradWanControl, TwoAddressesFromDnsThenTheHoldOff)
{
    REQUIRE_ROOT();
    REQUIRE_PYTHON("cryptography");
    REQUIRE_PROGRAM("dnsmasq");
    struct Case {
        const char *what;
        bool second_accepts;
    };
    for (const Case &c : {Case{"second accepts", true}, Case{"second refuses", false}}) {
        SCOPED_TRACE(c.what);
        covradrig::WanRig net;
        ASSERT_TRUE(net.ok()) << net.error();
        NetnsResolvConf conf(net.ap(), "nameserver 192.0.2.2\n");
        ASSERT_TRUE(conf.ok()) << strerror(errno);
        NetnsProcess dns(net.ctl(), dnsmasq_argv("controller.example,192.0.2.2,2001:db8::2"),
                         net.dir() + "/dnsmasq.log");
        ASSERT_TRUE(dns.wait_output("started")) << dns.output();

        const std::string psk = "ap:00112233445566778899aabbccddeeff";
        ASSERT_EQ(mkdir((net.dir() + "/first").c_str(), 0755), 0);
        covradrig::TestController first(net.ctl(), net.dir() + "/first");
        ASSERT_TRUE(first.start({.listen = "[2001:db8::2]:6727", .rsa = false, .psk = psk, .answers = {}}))
            << first.text();
        auto &second = net.controller();
        if (c.second_accepts)
            ASSERT_TRUE(second.start()) << second.text();
        else
            ASSERT_TRUE(second.start({.rsa = false, .psk = psk, .answers = {}})) << second.text();

        covradrig::Rig rig;
        ASSERT_TRUE(net.start_covrad(rig)) << rig.log();
        ASSERT_EQ(net.request(rig, msg(COVRAD_MSG_ADD_CONTROL,
                                       covradrig::control_record("controller.example")))
                      .status,
                  0);
        if (c.second_accepts) {
            std::vector<int64_t> t = attempt_times(rig, 2, 20000);
            ASSERT_EQ(t.size(), 2u) << rig.log();
            EXPECT_TRUE(second.wait_for("pdu 2 DeviceRegister")) << second.text() << rig.log();
            EXPECT_LT(t[1] - t[0], 3000) << rig.log();
        } else {
            std::vector<int64_t> t = attempt_times(rig, 3, 20000);
            ASSERT_EQ(t.size(), 3u) << rig.log();
            EXPECT_LT(t[1] - t[0], 3000) << rig.log();
            EXPECT_GE(t[2] - t[1], 3000) << rig.log();
        }
        std::string log = testsupport::read_file(rig.log_path());
        size_t a = log.find("Connecting to controller controller.example (2001:db8::2)");
        size_t b = log.find("Connecting to controller controller.example (192.0.2.2)");
        EXPECT_NE(a, std::string::npos) << log;
        EXPECT_NE(b, std::string::npos) << log;
        EXPECT_LT(a, b) << log;
        EXPECT_EQ(first.count("connect "), 0u) << first.text();
        EXPECT_NE(dns.output().find("query[A] controller.example"), std::string::npos)
            << dns.output();
        EXPECT_EQ(rig.stop(), 0) << rig.log();
    }
}

} // namespace

namespace
{

// Requests of the controller's own through the kernel: each is answered as
// the daemon's state says, and the answer reaches the controller's record.
TEST(CovradWanLink, ControllerRequestsAreAnswered)
{
    REQUIRE_ROOT();
    REQUIRE_PYTHON("cryptography");
    covradrig::WanRig net;
    ASSERT_TRUE(net.ok()) << net.error();
    auto &ctl = net.controller();
    covradrig::Rig rig;
    ASSERT_TRUE(start_with_controller(net, rig));
    ASSERT_TRUE(ctl.wait_for("answer DeviceRegister DeviceAccept")) << ctl.text() << rig.log();
    ASSERT_TRUE(testsupport::wait_for([&] {
        auto r = net.request(rig, msg(COVRAD_MSG_GET_DEVICE));
        return r.type() == COVRAD_MSG_NEW_DEVICE &&
               r.msg()->u.device.covraDeviceStatus == COVRA_STATUS_RUNNING;
    })) << rig.log();

    struct Case {
        const char *request;
        long code;
    };
    const Case cases[] = {
        {"DeviceConfigure epoch=3 keepalive=7", 0},
        {"DeviceConfigure epoch=2", 0}, // older: swallowed
        {"DeviceConfigure device=02:00:00:00:00:99 epoch=4", 4},
        {"BindingRemove radio=02:00:00:00:00:99", 4},
        {"BindingInstall radio=02:00:00:00:00:99 ssid=lab", 4},
        {"FlowRemove bss=02:00:00:00:00:99 client=02:00:00:00:00:98 session=1", 4},
    };
    for (const Case &c : cases) {
        auto r = ctl.send(c.request);
        ASSERT_TRUE(r.sent) << c.request << ": " << r.error << "\n" << ctl.text();
        EXPECT_TRUE(r.answered) << c.request << "\n" << ctl.text();
        EXPECT_EQ(r.reply, "Status") << c.request;
        EXPECT_EQ(r.code, c.code) << c.request;
    }
    auto r = net.request(rig, msg(COVRAD_MSG_GET_DEVICE));
    ASSERT_EQ(r.type(), COVRAD_MSG_NEW_DEVICE);
    EXPECT_EQ(r.msg()->u.device.covraNATKeepalive, 7u) << "the newest configuration holds";
    EXPECT_FALSE(ctl.send("FlowInstall").sent) << "a client is needed";
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

} // namespace

namespace
{

// A controller name in ".local" goes to multicast DNS (the runtime's
// scripted responder in the controller's namespace) and not to the name
// servers; the session forms on the address it answered, and the daemon
// frees the answer with the multicast resolver (the sanitizers would see a
// mismatch or a leak).
TEST(CovradWanControl, LocalNameByMulticastDns)
{
    REQUIRE_ROOT();
    REQUIRE_PYTHON("cryptography");
    covradrig::WanRig net;
    ASSERT_TRUE(net.ok()) << net.error();
    // No name server answers: a lookup through one would fail.
    NetnsResolvConf conf(net.ap(), "nameserver 192.0.2.77\noptions timeout:1 attempts:1\n");
    ASSERT_TRUE(conf.ok()) << strerror(errno);
    NetnsProcess mdns(net.ctl(),
                      {"/usr/bin/python3", TEST_SOURCE_DIR "/../../libcommon/tests/mdns_responder.py",
                       net.ctl_if(), "controller.local=192.0.2.2"},
                      net.dir() + "/mdns.log");
    ASSERT_TRUE(mdns.wait_output("ready")) << mdns.output();
    auto &ctl = net.controller();
    covradrig::Rig rig;
    ASSERT_TRUE(start_with_controller(net, rig, "controller.local"));
    ASSERT_TRUE(ctl.wait_for("pdu 2 DeviceRegister")) << ctl.text() << rig.log();
    std::string log = testsupport::read_file(rig.log_path());
    EXPECT_NE(log.find("Connecting to controller controller.local (192.0.2.2)"), std::string::npos)
        << log;
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

} // namespace

namespace
{

// The address of the WAN port from a DHCP lease: dnsmasq in the controller's
// namespace leases 192.0.2.50 to udhcpc in the access point's, whose script
// adds and removes the address; the daemon follows the kernel's events.  The
// session forms once the lease gives an IPv4 address; releasing the lease
// takes the address away, a new lease brings it back and the controller's
// requests are answered again.
TEST(CovradWanPort, FollowsADhcpLease)
{
    REQUIRE_ROOT();
    REQUIRE_PYTHON("cryptography");
    REQUIRE_PROGRAM("dnsmasq");
    REQUIRE_PROGRAM("udhcpc");
    covradrig::WanRig net;
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string dev = " dev " + net.ap_if();
    ASSERT_EQ(net.ap_sh("ip addr del 192.0.2.1/24" + dev).status, 0);
    NetnsProcess dhcp(net.ctl(),
                      {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0",
                       "--interface=" + net.ctl_if(), "--bind-interfaces", "--pid-file=",
                       "--log-facility=-", "--user=root", "--leasefile-ro", "--log-dhcp",
                       "--dhcp-authoritative", "--dhcp-range=192.0.2.50,192.0.2.50,255.255.255.0,2m"},
                      net.dir() + "/dnsmasq.log");
    ASSERT_TRUE(dhcp.wait_output("DHCP, IP range")) << dhcp.output();
    auto &ctl = net.controller();
    covradrig::Rig rig;
    ASSERT_TRUE(start_with_controller(net, rig));
    ASSERT_TRUE(testsupport::wait_for([&] { return v6(get_port(net, rig)) == "2001:db8::1"; }))
        << rig.log();
    EXPECT_EQ(v4(get_port(net, rig)), "0.0.0.0");

    // Only the address: the stock script would rewrite the resolver file.
    const std::string script = net.dir() + "/udhcpc.script";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n"
               "case $1 in\n"
               "bound|renew) ip addr replace $ip/$mask dev $interface ;;\n"
               "deconfig) ip -4 addr flush dev $interface ;;\n"
               "esac\n"
               "echo \"$1 $ip\"\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    NetnsProcess client(net.ap(), {"udhcpc", "-f", "-i", net.ap_if(), "-s", script, "-t", "20", "-T", "1"},
                        net.dir() + "/udhcpc.log");
    ASSERT_TRUE(client.wait_output("bound 192.0.2.50")) << client.output() << dhcp.output();
    EXPECT_TRUE(testsupport::wait_for([&] { return v4(get_port(net, rig)) == "192.0.2.50"; }))
        << rig.log();
    EXPECT_TRUE(ctl.wait_for("connect 192.0.2.50:")) << ctl.text() << rig.log();
    EXPECT_TRUE(ctl.wait_for("pdu 2 DeviceRegister")) << ctl.text();

    // Released: the address goes, the port keeps only IPv6.
    ASSERT_EQ(kill(client.pid(), SIGUSR2), 0);
    ASSERT_TRUE(client.wait_output("deconfig")) << client.output();
    EXPECT_TRUE(testsupport::wait_for([&] { return v4(get_port(net, rig)) == "0.0.0.0"; }))
        << rig.log();
    EXPECT_EQ(v6(get_port(net, rig)), "2001:db8::1");

    // Leased again: the port takes the address back and the channel works.
    ASSERT_EQ(kill(client.pid(), SIGUSR1), 0);
    EXPECT_TRUE(testsupport::wait_for([&] { return v4(get_port(net, rig)) == "192.0.2.50"; }, 30000))
        << client.output() << rig.log();
    EXPECT_TRUE(testsupport::wait_for(
        [&] { return ctl.send("DeviceConfigure epoch=5", 5000).code == 0; }, 60000))
        << ctl.text() << rig.log();
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

} // namespace
