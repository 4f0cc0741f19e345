// The path-MTU node in the daemon executable between two veth pairs whose
// far ends sit in namespaces of their own; the device toward b is narrower
// (MTU 1400) than the one toward a.  The kernel in a is the judge: its ping
// must see the fragmentation-needed (packet-too-big) error with the narrow
// MTU and take it into its route cache, and its TCP segments must cross
// with the MSS lowered in both directions (tshark on both far ends).
#include <arpa/inet.h>
#include <linux/limits.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "libcommon/strings.h"
#include "libvantreld/vtrd_mib.h"
#include "testsupport/testsupport.h"
#include "vantreld/vtrd_ether.h"
#include "vtrc/vantrelc.h"
#include "vtrd_veth_fixture.h"

namespace
{

using testsupport::RunResult;
using vethtest::daemon_path;

const char *const mac_a = "02:40:00:00:00:0a";
const char *const mac_b = "02:40:00:00:00:0b";
const char *const ip_a = "10.40.0.10";
const char *const ip_b = "10.40.0.11";
const char *const ip6_a = "fd40::a";
const char *const ip6_b = "fd40::b";

class PmtuSysTest : public vethtest::VtrcDaemonSysTest
{
  protected:
    std::optional<testsupport::NetNs> ns;
    std::string ns_a, ns_b, dut_a, dut_b;

    void SetUp() override
    {
        REQUIRE_ROOT();
        REQUIRE_PROGRAM("ping");
        REQUIRE_PROGRAM("ethtool");
        REQUIRE_PROGRAM("tshark");
        REQUIRE_PROGRAM("socat");
        REQUIRE_ENV(access(daemon_path().c_str(), X_OK) == 0, "the vantreld executable");
        ns.emplace();
        ASSERT_TRUE(ns->ok()) << ns->error();
        ns_a = ns->name() + "a";
        ns_b = ns->name() + "b";
        dut_a = ns->unique("pa");
        dut_b = ns->unique("pb");
        ASSERT_TRUE(testsupport::netns_add(ns_a) && testsupport::netns_add(ns_b));
        peer(ns_a, dut_a, 1500, mac_a, ip_a, ip6_a, mac_b, ip_b, ip6_b);
        peer(ns_b, dut_b, 1400, mac_b, ip_b, ip6_b, mac_a, ip_a, ip6_a);
        ASSERT_TRUE(start());
        build();
    }

    void TearDown() override
    {
        stop();
        // Captures and listeners of a failed test end with their namespaces.
        if (!ns_a.empty())
            sh("ip netns pids " + ns_a + " | xargs -r kill; ip netns pids " + ns_b +
               " | xargs -r kill; ip netns del " + ns_a + "; ip netns del " + ns_b);
    }

    // One veth pair: the near end (MTU `mtu`) for the daemon, the far end
    // (MTU 1500) in `netns` with both address families and static
    // neighbours for the other side.
    void peer(const std::string &netns, const std::string &dut, unsigned mtu, const char *mac,
              const char *ip, const char *ip6, const char *other_mac, const char *other_ip,
              const char *other_ip6)
    {
        std::string far = dut + "p";
        RunResult r =
            sh("ip link add " + dut + " mtu " + std::to_string(mtu) + " type veth peer name " +
               far + " mtu 1500 && ip link set " + far + " netns " + netns + " && ip link set " +
               dut + " up && ethtool -K " + dut + " gro off tx off >/dev/null");
        ASSERT_EQ(r.status, 0) << r.err;
        r = in(netns, "sh -c 'sysctl -qw net.ipv6.conf.default.accept_ra=0 "
                      "net.ipv6.conf.all.accept_ra=0 && ethtool -K " +
                          far + " tx off tso off gso off >/dev/null && ip link set " + far +
                          " address " + mac + " up && ip addr add " + ip + "/24 dev " + far +
                          " && ip addr add " + ip6 + "/64 dev " + far + " nodad && ip neigh add " +
                          other_ip + " lladdr " + other_mac + " dev " + far +
                          " nud permanent && ip neigh add " + other_ip6 + " lladdr " + other_mac +
                          " dev " + far + " nud permanent'");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The node toward a tunnel peer, port 0 on a's side, port 1 on b's, and
    // a flow for each client.
    void build()
    {
        uint32_t dev[2];
        const std::string *names[2] = {&dut_a, &dut_b};
        for (int i = 0; i < 2; i++) {
            struct vtrd_dev_mib mib = {};
            mib.vtrDevId = if_nametoindex(names[i]->c_str());
            mib.vtrDevPort.vtrPortFlags = VTRD_ENCAP_ETHER;
            ASSERT_EQ(vtrc_add_device(client, &mib), 0) << strerror(errno);
            dev[i] = mib.vtrDevId;
        }
        struct vtrd_node_mib node = {};
        node.vtrNodeType = VTRD_NODE_PMTU;
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, "192.0.2.40", &sin.sin_addr);
        memcpy(node.vtrNodePeer.bytes, &sin, sizeof(sin));
        node.vtrNodeDevice[0] = dev[0];
        node.vtrNodeDevice[1] = dev[1];
        ASSERT_EQ(vtrc_add_node(client, &node, nullptr, 0), 0) << strerror(errno);
        for (const char *mac : {mac_a, mac_b}) {
            struct vtrd_flow_mib flow = {};
            flow.vtrFlowNode = node.vtrNodeId;
            mac_parse(flow.vtrClientMAC, mac);
            flow.vtrFlowFlags = VTRD_ISOLATE_FLOW << VTRD_FLOW_ISOLATION_SHIFT;
            ASSERT_EQ(vtrc_add_flow(client, &flow), 0) << strerror(errno);
        }
    }

    // Starts tshark in `netns` printing the MSS option of the first SYN
    // segment the filter passes; its output file.
    std::string capture_syn(const std::string &netns, const std::string &iface,
                            const std::string &filter)
    {
        std::string out = tmp.file(netns + ".out");
        RunResult r =
            in(netns, "sh -c 'timeout 20 tshark -n -i " + iface +
                          " -c 1 -f \"tcp[13] & 2 != 0 and " + filter +
                          "\" -T fields -e tcp.options.mss_val >" + out + " 2>" + out + ".err &'");
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }

    static void wait_capturing(const std::string &out)
    {
        for (int i = 0; i < 1000; i++) {
            if (testsupport::read_file(out + ".err").find("Capturing on") != std::string::npos)
                return;
            usleep(10000);
        }
        ADD_FAILURE() << "tshark did not start: " << testsupport::read_file(out + ".err");
    }

    static std::string wait_for_line(const std::string &file)
    {
        std::string s;
        for (int i = 0; i < 1000; i++) {
            s = testsupport::read_file(file);
            if (s.find('\n') != std::string::npos)
                break;
            usleep(10000);
        }
        return s.substr(0, s.find('\n'));
    }
};

TEST_F(PmtuSysTest, PingWithDontFragmentLearnsTheNarrowMtu)
{
    struct {
        const char *name;
        std::string ping, route, answer;
    } cases[] = {
        {"IPv4", "ping -n -c 1 -W 5 -M do -s 1472 " + std::string(ip_b),
         "ip route get " + std::string(ip_b), "Frag needed and DF set (mtu = 1400)"},
        {"IPv6", "ping -6 -n -c 1 -W 5 -M do -s 1452 " + std::string(ip6_b),
         "ip -6 route get " + std::string(ip6_b), "Packet too big: mtu=1400"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult p = in(ns_a, c.ping);
        EXPECT_NE(p.out.find(c.answer), std::string::npos) << p.out << p.err;
        RunResult r = in(ns_a, c.route);
        EXPECT_NE(r.out.find("mtu 1400"), std::string::npos) << r.out << r.err;
        // What now fits goes through.
        std::string small = c.ping.substr(0, c.ping.find(" -s ")) + " -s 1000 " +
                            c.ping.substr(c.ping.rfind(' ') + 1);
        RunResult ok = in(ns_a, small);
        EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    }
}

// Both ends speak MSS 1460; the node lets 1414 - 54 through each way.
TEST_F(PmtuSysTest, TcpConnectionGetsTheClampedMss)
{
    std::string far_a = dut_a + "p", far_b = dut_b + "p";
    std::string syn = capture_syn(ns_b, far_b, "dst host " + std::string(ip_b));
    std::string synack = capture_syn(ns_a, far_a, "src host " + std::string(ip_b));
    wait_capturing(syn);
    wait_capturing(synack);
    ASSERT_EQ(in(ns_b, "sh -c 'timeout 10 socat -u TCP4-LISTEN:5240,reuseaddr OPEN:/dev/null "
                       ">/dev/null 2>&1 &'")
                  .status,
              0);
    for (int i = 0; i < 500 && in(ns_b, "ss -Hltn 'sport = :5240'").out.empty(); i++)
        usleep(10000);
    RunResult c =
        in(ns_a, "sh -c 'echo hello | timeout 10 socat -u - TCP4:" + std::string(ip_b) + ":5240'");
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_EQ(wait_for_line(syn), "1360");
    EXPECT_EQ(wait_for_line(synack), "1360");
}

} // namespace
