// The breakout node in the daemon executable between a client namespace and
// two namespaces that both hold the same server address (the two ways out).
// The client port is an Ethernet device, which finds flows by destination,
// so the way there runs through the flow of the servers' MAC and the way
// back through the flow of the client's MAC.  Scapy frames and real TCP
// connections go through; the flows' port counters and tshark on the far
// ends of both ways tell where they went.
#include <linux/limits.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "libcommon/strings.h"
#include "libipfw/ipfw_rule.h"
#include "libvantreld/vtrd_mib.h"
#include "testsupport/testsupport.h"
#include "vantreld/vtrd_ether.h"
#include "vtrc/vantrelc.h"
#include "vtrd_veth_fixture.h"

namespace
{

using testsupport::RunResult;
using vethtest::daemon_path;

const char *const mac_client = "02:40:0b:00:00:0c";
const char *const mac_server = "02:40:0b:00:00:05"; // both ways out
const char *const ip_client = "10.40.11.2";
const char *const ip_server = "10.40.11.1";

struct Ports {
    uint64_t out[3];
    uint64_t in[3];
};

class BreakoutSysTest : public vethtest::VtrcDaemonSysTest
{
  protected:
    std::optional<testsupport::NetNs> ns;
    std::string ns_c, ns_1, ns_2, dut_c, dut_1, dut_2;
    uint32_t node_id = 0;
    struct vtrd_flow_id there = {}, back = {};

    void SetUp() override
    {
        REQUIRE_ROOT();
        REQUIRE_PROGRAM("tshark");
        REQUIRE_PROGRAM("socat");
        REQUIRE_PROGRAM("ethtool");
        REQUIRE_PYTHON("scapy.all");
        REQUIRE_ENV(access(daemon_path().c_str(), X_OK) == 0, "the vantreld executable");
        ns.emplace();
        ASSERT_TRUE(ns->ok());
        ns_c = ns->name() + "c";
        ns_1 = ns->name() + "1";
        ns_2 = ns->name() + "2";
        dut_c = ns->unique("dc");
        dut_1 = ns->unique("d1");
        dut_2 = ns->unique("d2");
        ASSERT_TRUE(testsupport::netns_add(ns_c) && testsupport::netns_add(ns_1) &&
                    testsupport::netns_add(ns_2));
        peer(ns_c, dut_c, mac_client, ip_client, mac_server, ip_server);
        peer(ns_1, dut_1, mac_server, ip_server, mac_client, ip_client);
        peer(ns_2, dut_2, mac_server, ip_server, mac_client, ip_client);
        ASSERT_TRUE(start());
        build();
    }

    void TearDown() override
    {
        stop();
        if (!ns_c.empty())
            for (const std::string *n : {&ns_c, &ns_1, &ns_2})
                testsupport::netns_del(*n);
    }

    void build()
    {
        const std::string *names[3] = {&dut_c, &dut_1, &dut_2};
        struct vtrd_node_mib node = {};
        node.vtrNodeType = VTRD_NODE_BREAKOUT;
        for (int i = 0; i < 3; i++)
            ASSERT_NO_FATAL_FAILURE(add_ether(*names[i], &node.vtrNodeDevice[i]));
        ASSERT_EQ(vtrc_add_node(client, &node, nullptr, 0), 0) << strerror(errno);
        node_id = node.vtrNodeId;
        ASSERT_NO_FATAL_FAILURE(add_flow(node_id, mac_server, &there));
        ASSERT_NO_FATAL_FAILURE(add_flow(node_id, mac_client, &back));
    }

    Ports ports(const struct vtrd_flow_id &id)
    {
        struct vtrd_flow_mib mib = {};
        EXPECT_EQ(vtrc_get_flow(client, &id, &mib), 0) << strerror(errno);
        Ports p;
        for (int i = 0; i < 3; i++) {
            p.out[i] = mib.vtrFlowPort[i].vtrOutputPackets;
            p.in[i] = mib.vtrFlowPort[i].vtrInputPackets;
        }
        return p;
    }

    // Waits until the flow has taken `n` more frames in on `port` than in
    // `before`; the counters then.
    Ports await_input(const struct vtrd_flow_id &id, const Ports &before, int port, uint64_t n)
    {
        Ports p = ports(id);
        for (int i = 0; i < 500 && p.in[port] < before.in[port] + n; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            p = ports(id);
        }
        EXPECT_GE(p.in[port], before.in[port] + n) << "the frame never reached the node";
        return p;
    }

    void scapy(const std::string &netns, const std::string &dev, const std::string &frames)
    {
        RunResult r = in(netns, "/usr/bin/python3 -c \"from scapy.all import *; conf.verb=0; "
                                "sendp([" +
                                    frames + "], iface='" + dev + "p')\"");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string ether(const char *src, const char *dst)
    {
        return std::string("Ether(src='") + src + "',dst='" + dst + "')";
    }

    // A TCP exchange from the client's port `sport` to `port` on the server
    // address: true when the echo came back whole.
    bool exchange(int port, int sport)
    {
        std::string text = "breakout-" + std::to_string(port);
        RunResult r =
            in(ns_c, "sh -c 'echo " + text + " | socat -t 5 - TCP:" + std::string(ip_server) + ":" +
                         std::to_string(port) +
                         ",connect-timeout=5,sourceport=" + std::to_string(sport) + "'");
        return r.status == 0 && r.out.find(text) != std::string::npos;
    }

    // An echo server on `port` in `netns`, listening when this returns.
    void echo_server(const std::string &netns, int port)
    {
        in(netns, "sh -c 'socat TCP-LISTEN:" + std::to_string(port) +
                      ",reuseaddr,fork EXEC:cat >/dev/null 2>&1 &'");
        for (int i = 0; i < 300; i++) {
            if (!in(netns, "ss -Hltn 'sport = :" + std::to_string(port) + "'").out.empty())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "echo server did not start";
    }

    uint32_t packets_in_use()
    {
        struct mempool_info info = {};
        EXPECT_EQ(vtrc_get_mempool(client, "packet", &info, nullptr), 0);
        return info.memUsedObjects;
    }
};

// Scapy frames from the client: each goes the expected way, as the far ends
// of both ways see on the wire.
TEST_F(BreakoutSysTest, ScapyFramesTakeTheirWays)
{
    std::string cap1 = tmp.file("w1.pcap"), cap2 = tmp.file("w2.pcap");
    pid_t dumps[2];
    const std::string *caps[2] = {&cap1, &cap2};
    const std::string *nss[2] = {&ns_1, &ns_2};
    const std::string *duts[2] = {&dut_1, &dut_2};
    std::string ready[2];
    for (int i = 0; i < 2; i++) {
        ready[i] = tmp.file("ready" + std::to_string(i));
        fflush(nullptr);
        dumps[i] = fork();
        if (dumps[i] == 0) {
            std::string cmd = "exec ip netns exec " + *nss[i] + " tshark -q -i " + *duts[i] +
                              "p -w " + *caps[i] + " 2>" + ready[i];
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
    }
    for (int i = 0; i < 2; i++)
        for (int t = 0;
             t < 1000 && testsupport::read_file(ready[i]).find("Capturing") == std::string::npos;
             t++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::string e = ether(mac_client, mac_server);
    std::string ip = std::string("IP(src='") + ip_client + "',dst='" + ip_server + "')";
    // One frame of each kind in one go: SYN and UDP and ARP take way 1,
    // the ACK of a connection never seen starting takes both.
    std::string frames = e + "/" + ip + "/TCP(sport=41001,dport=7001,flags='S'), " + e + "/" + ip +
                         "/TCP(sport=41002,dport=7002,flags='A'), " + e + "/" + ip +
                         "/UDP(sport=41003,dport=7003), " + e + "/ARP(op=1,psrc='" + ip_client +
                         "',pdst='" + ip_server + "')";
    Ports before = ports(there);
    scapy(ns_c, dut_c, frames);
    Ports after = await_input(there, before, 0, 4);
    EXPECT_EQ(after.out[1] - before.out[1], 4u);
    EXPECT_EQ(after.out[2] - before.out[2], 1u);

    // ARP back from way 2 reaches the client.
    before = ports(back);
    scapy(ns_2, dut_2,
          ether(mac_server, mac_client) + "/ARP(op=2,psrc='" + ip_server + "',pdst='" + ip_client +
              "')");
    after = await_input(back, before, 2, 1);
    EXPECT_EQ(after.out[0] - before.out[0], 1u);

    // What tshark saw on the far end of each way: the counters above show
    // the frames sent, so they are on the far ends by now.
    for (int i = 0; i < 2; i++) {
        kill(dumps[i], SIGINT);
        waitpid(dumps[i], nullptr, 0);
    }
    struct seen {
        int syn7001 = 0, tcp7002 = 0, udp7003 = 0, arp_request = 0;
    };
    auto read_capture = [&](const std::string &cap) {
        RunResult r = sh("tshark -r " + cap +
                         " -T fields -e tcp.dstport -e udp.dstport -e arp.opcode -e icmp.type");
        seen s;
        size_t at = 0;
        while (at < r.out.size()) {
            size_t end = r.out.find('\n', at);
            std::string line = r.out.substr(at, end == std::string::npos ? end : end - at);
            at = end == std::string::npos ? r.out.size() : end + 1;
            std::string f[4];
            size_t k = 0, from = 0;
            for (; k < 4; k++) {
                size_t tab = line.find('\t', from);
                f[k] = line.substr(from, tab == std::string::npos ? tab : tab - from);
                if (tab == std::string::npos)
                    break;
                from = tab + 1;
            }
            bool icmp = !f[3].empty();
            s.syn7001 += f[0] == "7001";
            s.tcp7002 += f[0] == "7002";
            s.udp7003 += f[1] == "7003" && !icmp;
            s.arp_request += f[2] == "1";
        }
        return s;
    };
    seen w1 = read_capture(cap1), w2 = read_capture(cap2);
    EXPECT_EQ(w1.syn7001, 1);
    EXPECT_EQ(w2.syn7001, 0);
    EXPECT_EQ(w1.tcp7002, 1);
    EXPECT_EQ(w2.tcp7002, 1);
    EXPECT_EQ(w1.udp7003, 1);
    EXPECT_EQ(w2.udp7003, 0);
    EXPECT_EQ(w1.arp_request, 1);
    EXPECT_EQ(w2.arp_request, 0);
}

// A real TCP connection sticks to one way; one that the rules deny uses way
// 2 for every packet, and a reset from way 1 reaches the client only for the
// connection bound to way 1.
TEST_F(BreakoutSysTest, ConnectionsStickToTheirWay)
{
    echo_server(ns_1, 7101);
    echo_server(ns_2, 7102);
    uint32_t baseline = packets_in_use();

    Ports before = ports(there);
    EXPECT_TRUE(exchange(7101, 41101));
    Ports after = ports(there);
    EXPECT_GE(after.out[1] - before.out[1], 4u);
    EXPECT_EQ(after.out[2], before.out[2]) << "the connection leaked to way 2";

    struct ipfw_rule_spec deny;
    ASSERT_EQ(ipfw_parse_rule(&deny, "deny in 6 from any to any 7102", 1), 0);
    ASSERT_EQ(vtrc_install_rules(client, node_id, &there, &deny, 1), 0) << strerror(errno);
    before = ports(there);
    EXPECT_TRUE(exchange(7102, 41102));
    after = ports(there);
    EXPECT_GE(after.out[2] - before.out[2], 4u);
    EXPECT_EQ(after.out[1], before.out[1]) << "a packet of the denied connection took way 1";

    // Resets from way 1 for the two connections just made.
    struct {
        int sport, dport;
        uint64_t delivered;
    } resets[] = {{7101, 41101, 1}, {7102, 41102, 0}};
    for (auto &r : resets) {
        SCOPED_TRACE(std::to_string(r.sport) + " -> " + std::to_string(r.dport));
        Ports b = ports(back);
        scapy(ns_1, dut_1,
              ether(mac_server, mac_client) + "/IP(src='" + ip_server + "',dst='" + ip_client +
                  "')/TCP(sport=" + std::to_string(r.sport) + ",dport=" + std::to_string(r.dport) +
                  ",flags='R')");
        Ports a = await_input(back, b, 1, 1);
        EXPECT_EQ(a.out[0] - b.out[0], r.delivered);
    }

    EXPECT_EQ(packets_in_use(), baseline);
}

} // namespace
