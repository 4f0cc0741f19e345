// The path-MTU node in the daemon executable between two veth pairs whose
// far ends sit in namespaces of their own; the device toward b is narrower
// (MTU 1400) than the one toward a.  The kernel in a is the judge: its ping
// must see the fragmentation-needed (packet-too-big) error with the narrow
// MTU and take it into its route cache, and its TCP segments must cross
// with the MSS lowered in both directions (tshark on both far ends).
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vtrd_veth_fixture.h"

namespace
{

using namespace vethtest;

class PmtuSysTest : public VethNodeSysTest
{
  protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM("tshark");
        REQUIRE_PROGRAM("socat");
        mtu_b = 1400;
        ipv6 = true;
        VethNodeSysTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The node toward a tunnel peer.
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, "192.0.2.40", &sin.sin_addr);
        struct vtrd_sockaddr peer = {};
        memcpy(peer.bytes, &sin, sizeof(sin));
        build(VTRD_NODE_PMTU, peer);
    }

    // Starts tshark in `netns` printing the MSS option of the first SYN
    // segment the filter passes; its output file.
    std::string capture_syn(const std::string &netns, const std::string &iface,
                            const std::string &filter)
    {
        std::string out = tmp.file(netns + ".out");
        RunResult r =
            in(netns, "sh -c 'timeout 120 tshark -n -i " + iface +
                          " -c 1 -f \"tcp[13] & 2 != 0 and " + filter +
                          "\" -T fields -e tcp.options.mss_val >" + out + " 2>" + out + ".err &'");
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }

    static void wait_capturing(const std::string &out)
    {
        for (int i = 0; i < 6000; i++) {
            if (testsupport::read_file(out + ".err").find("Capturing on") != std::string::npos)
                return;
            usleep(10000);
        }
        ADD_FAILURE() << "tshark did not start: " << testsupport::read_file(out + ".err");
    }

    static std::string wait_for_line(const std::string &file, int ms = 60000)
    {
        std::string s;
        for (int i = 0; i < ms / 10; i++) {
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
    ASSERT_EQ(in(ns_b, "sh -c 'timeout 60 socat -u TCP4-LISTEN:5240,reuseaddr,fork "
                       "OPEN:/dev/null >/dev/null 2>&1 &'")
                  .status,
              0);
    for (int i = 0; i < 6000 && in(ns_b, "ss -Hltn 'sport = :5240'").out.empty(); i++)
        usleep(10000);
    // tshark can say it captures a moment before it does: on a loaded
    // machine the first SYN may pass unseen, so connect again until both
    // captures have theirs.
    for (int attempt = 0; attempt < 10; attempt++) {
        RunResult c = in(ns_a, "sh -c 'echo hello | timeout 60 socat -u - TCP4:" +
                                   std::string(ip_b) + ":5240'");
        EXPECT_EQ(c.status, 0) << c.out << c.err;
        if (!wait_for_line(syn, 3000).empty() && !wait_for_line(synack, 3000).empty())
            break;
    }
    EXPECT_EQ(wait_for_line(syn), "1360");
    EXPECT_EQ(wait_for_line(synack), "1360");
}

} // namespace
