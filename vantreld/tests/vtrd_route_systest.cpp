// A route node in the daemon executable chaining a policer, a shaper and a
// Null node between two veth pairs whose far ends sit in namespaces of their
// own: pings cross the chain, every hop counts them once, and what leaves
// each daemon-side veth is captured there and dissected by tshark.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libvantreld/vtrd_mib.h"
#include "testsupport/testsupport.h"
#include "vtrc/vantrelc.h"
#include "vtrd_veth_fixture.h"

namespace
{

using namespace vethtest;

// Frames the daemon sends out of one interface, written as a pcap file.
class Tap
{
  public:
    explicit Tap(const std::string &ifname)
    {
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
        struct sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = int(if_nametoindex(ifname.c_str()));
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Tap()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Outgoing frames only; the count written.
    int save(const std::string &path)
    {
        FILE *f = fopen(path.c_str(), "wb");
        if (!f)
            return -1;
        const uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
        fwrite(hdr, sizeof(hdr), 1, f);
        int n = 0;
        uint8_t buf[65536];
        for (;;) {
            struct sockaddr_ll from = {};
            socklen_t len = sizeof(from);
            ssize_t r = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from),
                                 &len);
            if (r < 0)
                break;
            if (from.sll_pkttype != PACKET_OUTGOING)
                continue;
            const uint32_t rec[4] = {0, 0, uint32_t(r), uint32_t(r)};
            fwrite(rec, sizeof(rec), 1, f);
            fwrite(buf, size_t(r), 1, f);
            n++;
        }
        fclose(f);
        return n;
    }

  private:
    int fd_ = -1;
};

class RouteSysTest : public VethNodeSysTest
{
  protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM("tshark");
        offloads = true;
        VethNodeSysTest::SetUp();
    }

    // A node on no device.
    uint32_t add_node(unsigned type)
    {
        struct vtrd_node_mib mib = {};
        mib.vtrNodeType = uint8_t(type);
        EXPECT_EQ(vtrc_add_node(client, &mib, nullptr, 0), 0) << strerror(errno);
        return mib.vtrNodeId;
    }

    struct vtrd_node_mib node(uint32_t id)
    {
        struct vtrd_node_mib mib = {};
        EXPECT_EQ(vtrc_get_node(client, id, &mib), 0) << strerror(errno);
        return mib;
    }

    // tshark's counts of echo requests from a and echo replies from b in a
    // capture, each with the Ethernet source of its sender.
    std::pair<int, int> echoes(const std::string &path)
    {
        RunResult r = testsupport::run({"tshark", "-r", path, "-Y", "icmp", "-T", "fields", "-e",
                                        "icmp.type", "-e", "ip.src", "-e", "eth.src"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string request = std::string("8\t") + ip_a + "\t" + mac_a + "\n";
        std::string reply = std::string("0\t") + ip_b + "\t" + mac_b + "\n";
        std::pair<int, int> n = {0, 0};
        for (size_t at = 0; at < r.out.size();) {
            size_t end = r.out.find('\n', at);
            std::string line = r.out.substr(at, end == std::string::npos ? end : end - at + 1);
            n.first += line == request;
            n.second += line == reply;
            at = end == std::string::npos ? r.out.size() : end + 1;
        }
        return n;
    }
};

TEST_F(RouteSysTest, PingsCrossPolicerShaperAndNullOnce)
{
    uint32_t pol = add_node(VTRD_NODE_POLICER), shp = add_node(VTRD_NODE_SHAPER),
             nul = add_node(VTRD_NODE_NULL);
    const struct vantreld_link links[] = {
        {0, pol, 0, 0, {}}, {pol, shp, 1, 0, {}}, {shp, nul, 1, 0, {}}, {nul, 0, 1, 1, {}}};
    ASSERT_NO_FATAL_FAILURE(build(VTRD_NODE_ROUTE, {}, links, 4));
    const uint32_t route = node_id;
    // The route attached each end device to the chained port it feeds.
    EXPECT_EQ(node(pol).vtrNodeDevice[0], if_nametoindex(dut_a.c_str()));
    EXPECT_EQ(node(nul).vtrNodeDevice[1], if_nametoindex(dut_b.c_str()));
    const struct vantreld_link *got = nullptr;
    ASSERT_EQ(vtrc_get_chain(client, route, &got), 4) << strerror(errno);

    Tap tap_a(dut_a), tap_b(dut_b);
    ASSERT_TRUE(tap_a.ok() && tap_b.ok());
    const int count = 4;
    ping_ok(count);

    std::string cap_a = tmp.file("a.pcap"), cap_b = tmp.file("b.pcap");
    ASSERT_GE(tap_a.save(cap_a), 0);
    ASSERT_GE(tap_b.save(cap_b), 0);
    // Requests leave towards b only, replies towards a only.
    EXPECT_EQ(echoes(cap_b), std::make_pair(count, 0));
    EXPECT_EQ(echoes(cap_a), std::make_pair(0, count));

    // Each hop counted each frame once, both ways.
    uint64_t both = 0;
    for (uint32_t id : {pol, shp, nul}) {
        struct vtrd_node_mib m = node(id);
        SCOPED_TRACE(id);
        EXPECT_EQ(m.vtrNodePort[0].vtrInputPackets, m.vtrNodePort[1].vtrOutputPackets);
        EXPECT_EQ(m.vtrNodePort[1].vtrInputPackets, m.vtrNodePort[0].vtrOutputPackets);
        uint64_t n = m.vtrNodePort[0].vtrInputPackets + m.vtrNodePort[1].vtrInputPackets;
        if (both == 0)
            both = n;
        EXPECT_EQ(n, both);
    }
    EXPECT_GE(both, 2u * count);
    // b's flow carries what goes to b: in at route port 0, out at port 1.
    struct vtrd_flow_mib fb = {};
    ASSERT_EQ(vtrc_get_flow(client, &to_b, &fb), 0);
    EXPECT_GE(fb.vtrFlowPort[0].vtrInputPackets, uint64_t(count));
    EXPECT_EQ(fb.vtrFlowPort[0].vtrInputPackets, fb.vtrFlowPort[1].vtrOutputPackets);

    // The route goes with its flows; the chained nodes stay.
    struct vtrd_flow_mib gone;
    for (auto *id : {&to_a, &to_b})
        ASSERT_EQ(vtrc_remove_flow(client, id, &gone), 0) << strerror(errno);
    struct vtrd_node_mib removed;
    ASSERT_EQ(vtrc_remove_node(client, route, &removed), 0) << strerror(errno);
    EXPECT_NE(vtrc_get_node(client, route, &removed), 0);
    EXPECT_EQ(node(pol).vtrNodeDevice[0], 0u);
}

} // namespace
