// The long-running modes against the daemon executable: listen prints each
// notification as it comes, tap and divert hand packets to a TAP or TUN
// interface byte for byte (checked with scapy on the interface), and a
// signal ends them with the daemon's subscriptions back where they were.
#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "libcommon/packet.h"
#include "vtr_daemon.h"

using namespace vtr_test;

namespace
{

// Prints "ready" once sniffing, then the bytes of each packet caught, in hex.
const char SNIFFER[] = R"(
import sys
from scapy.all import AsyncSniffer
iface, count, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
etype = int(sys.argv[4], 16) if len(sys.argv) > 4 else None
def keep(p):
    b = bytes(p)
    return etype is None or (len(b) >= 14 and int.from_bytes(b[12:14], 'big') == etype)
s = AsyncSniffer(iface=iface, count=count, timeout=timeout, lfilter=keep,
                 started_callback=lambda: print('ready', flush=True))
s.start()
s.join()
for p in s.results:
    print(bytes(p).hex(), flush=True)
)";

constexpr uint16_t TEST_ETHERTYPE = 0x88b5; // local experimental

using testsupport::hex;

std::vector<uint8_t> frame(size_t size, uint8_t seed)
{
    std::vector<uint8_t> f(size);
    for (size_t i = 0; i < size; i++)
        f[i] = uint8_t(seed + i * 13);
    memcpy(f.data(), "\xff\xff\xff\xff\xff\xff\x02\x00\x00\x00\x00\x01", 12);
    f[12] = TEST_ETHERTYPE >> 8;
    f[13] = TEST_ETHERTYPE & 0xff;
    return f;
}

bool await_interface(const std::string &name, int ms = 5000)
{
    for (int i = 0; i < ms / 10; i++) {
        if (if_nametoindex(name.c_str()) != 0)
            return true;
        usleep(10000);
    }
    return false;
}

class Modes : public DaemonTest
{
  protected:
    std::string sniffer;

    void SetUp() override
    {
        DaemonTest::SetUp();
        sniffer = tmp.file("sniff.py");
        std::ofstream(sniffer) << SNIFFER;
    }

    struct vtrd_flow_mib add_flow(uint32_t node, uint8_t last)
    {
        struct vtrd_flow_mib mib = {};
        mib.vtrFlowNode = node;
        const uint8_t client[6] = {0x02, 0, 0, 0, 0, last};
        memcpy(mib.vtrClientMAC, client, 6);
        EXPECT_EQ(vtrc_add_flow(client_handle(), &mib), 0) << strerror(errno);
        return mib;
    }

    struct vtrc *client_handle() { return client; }

    void inject(uint32_t node, const struct vtrd_flow_id *id, uint8_t port,
                const std::vector<uint8_t> &bytes)
    {
        struct packet *p = packet_from_buffer(pool, bytes.data(), bytes.size());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(vtrc_input(client, node, id, port, VTRD_ENCAP_ETHER, p), 0) << strerror(errno);
        packet_release(p);
    }

    // Waits until the daemon holds `n` descriptors more than `base`: the
    // tool's subscriptions are in.
    bool await_subscribed(int base, int n)
    {
        for (int i = 0; i < 500; i++) {
            // A reply socket not yet closed is no subscription.
            if (daemon_fds() >= base + n && idle_fds() >= base + n)
                return true;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(Modes, ListenPrintsEventsAsTheyCome)
{
    WITH_NETNS(ns);
    REQUIRE_ENV(start(), "no daemon executable at " VANTRELD_EXE);
    uint32_t a = add_null_node(1), b = add_null_node(2);
    ASSERT_NE(a, b);

    int base = idle_fds();
    // Deletions and private events: two subscriptions each.
    Process all(VTR_EXE, {"listen"}, env);
    ASSERT_TRUE(await_subscribed(base, 2));
    Process only_a(VTR_EXE, {"listen", "node" + std::to_string(a)}, env);
    ASSERT_TRUE(await_subscribed(base, 4));

    // Flows made, retained and tuned while the tools listen: none of them
    // is gone, so none is announced deleted.
    struct vtrd_flow_mib fa = add_flow(a, 1), fb = add_flow(b, 2);
    char ida[26], idb[26];
    vantreld_flow_id_format(&fa.vtrFlowId, ida, sizeof(ida));
    vantreld_flow_id_format(&fb.vtrFlowId, idb, sizeof(idb));
    add_flow(a, 1);
    fb.vtrFlowInet = htonl(0x0a000002);
    ASSERT_EQ(vtrc_tune_flow(client, &fb), 0) << strerror(errno);
    ASSERT_EQ(vtrc_remove_flow(client, &fa.vtrFlowId, nullptr), 0); // released, still there

    ASSERT_EQ(vtrc_remove_flow(client, &fb.vtrFlowId, nullptr), 0);
    EXPECT_TRUE(all.await_output(std::string("Flow ") + idb + " deleted\n"));
    ASSERT_EQ(vtrc_remove_flow(client, &fa.vtrFlowId, nullptr), 0);
    EXPECT_TRUE(all.await_output(std::string("Flow ") + ida + " deleted\n"));
    ASSERT_EQ(vtrc_remove_node(client, a, nullptr), 0);
    EXPECT_TRUE(all.await_output("Node node" + std::to_string(a) + " deleted\n"));
    EXPECT_TRUE(only_a.await_output("Node node" + std::to_string(a) + " deleted\n"));

    kill(all.pid(), SIGINT);
    kill(only_a.pid(), SIGTERM);
    const Result &r = all.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("Flow ") + idb + " deleted\nFlow " + ida + " deleted\nNode node" +
                         std::to_string(a) + " deleted\n");
    // The node's listener saw its own node's events only.
    const Result &ra = only_a.wait();
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(ra.out, std::string("Flow ") + ida + " deleted\nNode node" + std::to_string(a) +
                          " deleted\n");
    EXPECT_TRUE(await_fds(base)) << daemon_fds() << " descriptors, " << base << " before";
    EXPECT_EQ(vtrc_remove_node(client, b, nullptr), 0);
}

TEST_F(Modes, TapPassesFramesOfBothDirections)
{
    WITH_NETNS(ns);
    REQUIRE_PYTHON("scapy.all");
    REQUIRE_ENV(start(), "no daemon executable at " VANTRELD_EXE);
    ASSERT_EQ(ns.sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && "
                    "sysctl -qw net.ipv6.conf.default.disable_ipv6=1")
                  .status,
              0);
    uint32_t node = add_null_node();
    struct vtrd_flow_mib flow = add_flow(node, 1);

    int base = idle_fds();
    std::string name = "tp0";
    Process tap(VTR_EXE, {"tap", "node" + std::to_string(node) + ":0", "to", name}, env);
    ASSERT_TRUE(await_interface(name)) << tap.wait().err;
    // Input and output of the port.
    ASSERT_TRUE(await_subscribed(base, 2));
    EXPECT_NE(ns.sh("ip -o link show dev " + name).out.find("link/ether"), std::string::npos);

    Process sniff("/usr/bin/python3", {sniffer, name, "2", "10", "88b5"}, {}, "python3");
    ASSERT_TRUE(sniff.await_output("ready\n", 20000)) << sniff.wait().err;
    // Into port 0: an Input notification of the port.  Into port 1: the
    // null node sends it out of port 0, an Output notification.  The second
    // is larger than one packet buffer: the tool gets it as a chain.
    std::vector<uint8_t> in = frame(60, 1), out = frame(3000, 7);
    inject(node, &flow.vtrFlowId, 0, in);
    inject(node, &flow.vtrFlowId, 1, out);
    const Result &s = sniff.wait();
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, "ready\n" + hex(in) + "\n" + hex(out) + "\n");

    kill(tap.pid(), SIGINT);
    const Result &r = tap.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(if_nametoindex(name.c_str()), 0u);
    EXPECT_TRUE(await_fds(base)) << daemon_fds() << " descriptors, " << base << " before";
}

TEST_F(Modes, TapNamesAndRefusals)
{
    WITH_NETNS(ns);
    REQUIRE_ENV(start(), "no daemon executable at " VANTRELD_EXE);
    uint32_t node = add_null_node();
    int base = idle_fds();

    // Named after the node and port unless told otherwise.
    std::string port1 = "node" + std::to_string(node) + ":1";
    std::string made = "node" + std::to_string(node) + ".1";
    {
        Process tap(VTR_EXE, {"tap", port1}, env);
        ASSERT_TRUE(await_interface(made)) << tap.wait().err;
        kill(tap.pid(), SIGTERM);
        EXPECT_EQ(tap.wait().status, 0);
    }

    // A name with a terminal escape: the tool prints it escaped wherever
    // the daemon reports it.
    const std::string escaped = std::string("t\x1b[1mx");
    Process tap(VTR_EXE, {"tap", port1, "to", escaped}, env);
    ASSERT_TRUE(await_interface(escaped)) << tap.wait().err;
    unsigned ifindex = if_nametoindex(escaped.c_str());
    std::string dev = "dev" + std::to_string(ifindex);
    Result r = vtr({"add", "dev", escaped, "encap", "udpip"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dev + "\n");
    r = vtr({"show", dev});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_NE(r.out.find("Iface: t\\x1b[1mx\n"), std::string::npos) << r.out;
    r = vtr({"dump", "devices"});
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(vtr({"remove", dev}).status, 0);
    kill(tap.pid(), SIGINT);
    EXPECT_EQ(tap.wait().status, 0);

    // No such node: refused before anything is subscribed.
    r = vtr({"tap", "node999:0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No such file or directory\n");
    EXPECT_TRUE(await_fds(base)) << daemon_fds() << " descriptors, " << base << " before";
}

TEST_F(Modes, DivertHandsDatagramsToTun)
{
    WITH_NETNS(ns);
    REQUIRE_PYTHON("scapy.all");
    auto r0 = ns.sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && "
                    "sysctl -qw net.ipv6.conf.default.disable_ipv6=1 && ip link set lo up && "
                    "ip link add va type veth peer name vb && ip addr add 10.9.0.1/24 dev va && "
                    "ip addr add 10.9.0.2/24 dev vb && ip link set va up && ip link set vb up");
    ASSERT_EQ(r0.status, 0) << r0.err;
    REQUIRE_ENV(start(), "no daemon executable at " VANTRELD_EXE);
    unsigned ifindex = if_nametoindex("va");
    std::string dev = "dev" + std::to_string(ifindex);
    ASSERT_EQ(vtr({"add", "dev", "va", "encap", "udpip"}).status, 0);
    ASSERT_EQ(vtr({"add", "sock", "10.9.0.1:5000", "proto", "udp", dev}).status, 0);

    Process divert(VTR_EXE, {"divert", dev}, env);
    ASSERT_TRUE(await_interface(dev)) << divert.wait().err;
    // An IP device: a TUN interface, no link-layer header.
    EXPECT_NE(ns.sh("ip -o link show dev " + dev).out.find("link/none"), std::string::npos);

    Process sniff("/usr/bin/python3", {sniffer, dev, "1", "10"}, {}, "python3");
    ASSERT_TRUE(sniff.await_output("ready\n", 20000)) << sniff.wait().err;
    // A datagram of no flow is diverted whole, IP header first.
    testsupport::RunResult send = testsupport::run(
        {"/usr/bin/python3", "-c",
         "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
         "s.bind(('10.9.0.2', 4000)); s.sendto(bytes.fromhex('c0ffee00112233'), ('10.9.0.1', 5000))"});
    ASSERT_EQ(send.status, 0) << send.err;
    const Result &s = sniff.wait();
    EXPECT_EQ(s.status, 0) << s.err;
    // IPv4 from 10.9.0.2 to 10.9.0.1, UDP 4000 to 5000, the payload.
    ASSERT_EQ(s.out.substr(0, 8), "ready\n45") << s.out;
    EXPECT_NE(s.out.find("0a0900020a090001"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("0fa01388000f"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("c0ffee00112233\n"), std::string::npos) << s.out;

    kill(divert.pid(), SIGINT);
    EXPECT_EQ(divert.wait().status, 0);
    EXPECT_EQ(vtr({"remove", "sock", "10.9.0.1:5000"}).status, 0);
    EXPECT_EQ(vtr({"remove", dev}).status, 0);
}

} // namespace
