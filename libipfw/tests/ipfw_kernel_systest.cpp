// The kernel as a reference, in a private namespace: packets enter one veth
// pair, are forwarded through ip6tables SNPT/DNPT or nftables snat, and are
// caught at a second pair.  The same packets go through our rule sets, and
// the outcomes are compared.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "libcommon/clock.h"
#include "libcommon/packet.h"
#include "libipfw/ipfw.h"
#include "libipfw/ipmap.h"
#include "testsupport/testsupport.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// wire() gives these addresses to the two forwarding interfaces. Frames must be sent to them, or
// the kernel would treat the packets as meant for another host and not forward them.
const uint8_t in_mac[6] = {0x02, 0, 0, 0, 0x36, 0x01}, out_mac[6] = {0x02, 0, 0, 0, 0x36, 0x03};

// Ones' complement sum of big-endian 16-bit words, not inverted, so that a result can be passed on
// as `s` for the next part. Parts before the last must have an even length, because an odd last
// byte is padded with zero.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t s = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        s += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += uint32_t(p[n - 1] << 8);
    // One fold may carry again: 0x1ffff becomes 0x10000 and only then 1.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return s;
}

// An IP packet around `l4` (whose ports are set here), with the IPv4 header
// checksum and the transport checksum at `csum` filled.
Bytes ip_packet(const uint8_t *src, const uint8_t *dst, bool v6, uint8_t proto, uint16_t sport,
                uint16_t dport, Bytes l4, size_t csum)
{
    // Address, IP header and transport lengths; there are no IPv4 options or IPv6 extension
    // headers.
    size_t a = v6 ? 16 : 4, h = v6 ? 40 : 20, n = l4.size();
    Bytes p(h, 0);
    if (v6) {
        // The IPv6 length field counts only what follows the header, while the IPv4 total length
        // below includes its 20 bytes.
        p[0] = 0x60, p[4] = uint8_t(n >> 8), p[5] = uint8_t(n), p[6] = proto, p[7] = 64;
        memcpy(&p[8], src, 16);
        memcpy(&p[24], dst, 16);
    } else {
        p[0] = 0x45, p[2] = uint8_t((h + n) >> 8), p[3] = uint8_t(h + n), p[8] = 64, p[9] = proto;
        memcpy(&p[12], src, 4);
        memcpy(&p[16], dst, 4);
        // Bytes 10 and 11 are still zero here, as the header checksum requires.
        uint16_t c = uint16_t(~sum16(p.data(), 20));
        p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
    }
    l4[0] = uint8_t(sport >> 8), l4[1] = uint8_t(sport), l4[2] = uint8_t(dport >> 8), l4[3] = uint8_t(dport);
    // The rest of the pseudo-header. IPv6 lays it out with wider fields, but the extra bytes are
    // zero and don't change the sum, so one form serves both. The addresses start at byte 8 or 12
    // and are 2 * a bytes long. The caller must leave the checksum field in `l4` zero.
    uint8_t tail[4] = {0, proto, uint8_t(n >> 8), uint8_t(n)};
    uint32_t s = sum16(tail, 4, sum16(&p[v6 ? 8 : 12], 2 * a));
    uint16_t c = uint16_t(~sum16(l4.data(), n, s));
    // A UDP checksum of 0 means that none was computed; 0xffff is the same value in ones'
    // complement.
    if (proto == 17 && c == 0)
        c = 0xffff;
    l4[csum] = uint8_t(c >> 8), l4[csum + 1] = uint8_t(c);
    p.insert(p.end(), l4.begin(), l4.end());
    return p;
}

Bytes udp_packet(const uint8_t *src, const uint8_t *dst, bool v6, uint16_t sport, uint16_t dport)
{
    // The 12 is the UDP length, 8 bytes of header and 4 of data; the checksum sits at offset 6.
    return ip_packet(src, dst, v6, 17, sport, dport, {0, 0, 0, 0, 0, 12, 0, 0, 'r', 'e', 'f', '!'}, 6);
}

Bytes tcp_packet(const uint8_t *src, const uint8_t *dst, uint16_t sport, uint16_t dport, uint32_t seq,
                 uint32_t ack, uint8_t flags, size_t data = 0)
{
    Bytes t(20 + data, 'x');
    // The fill character is meant for the data only. Clearing the header also leaves the checksum
    // field at offset 16 zero for ip_packet().
    memset(t.data(), 0, 20);
    for (int i = 0; i < 4; i++)
        t[4 + i] = uint8_t(seq >> (24 - 8 * i)), t[8 + i] = uint8_t(ack >> (24 - 8 * i));
    // The data offset is 5 words of 4 bytes, so the header has no options; the window is 0xffff.
    t[12] = 5 << 4, t[13] = flags, t[14] = 0xff, t[15] = 0xff;
    return ip_packet(src, dst, false, 6, sport, dport, t, 16);
}

// Sends IP packets into one interface and catches them at another.
class Wire {
  public:
    // Only the pointer `mac` is kept, so the address must outlive the Wire. Errors don't throw:
    // the caller has to test ok() before use.
    Wire(const std::string &out_if, const std::string &catch_if, bool v6, const uint8_t *mac = in_mac)
        : proto_(htons(v6 ? ETH_P_IPV6 : ETH_P_IP)), mac_(mac)
    {
        // SOCK_DGRAM packet sockets leave the link header to the kernel, so buffers begin at the
        // IP header both ways. Protocol 0 keeps this socket from receiving anything.
        tx_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        rx_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, proto_);
        out_ = int(if_nametoindex(out_if.c_str()));
        struct sockaddr_ll sll {};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = proto_;
        sll.sll_ifindex = int(if_nametoindex(catch_if.c_str()));
        // Binding limits reception to the catching interface and the one IP version.
        ok_ = tx_ >= 0 && rx_ >= 0 && out_ > 0 &&
              bind(rx_, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) == 0;
    }
    ~Wire()
    {
        close(tx_);
        close(rx_);
    }
    bool ok() const { return ok_; }
    bool send(const Bytes &p)
    {
        struct sockaddr_ll sll {};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = proto_;
        sll.sll_ifindex = out_;
        // With no link header in the buffer, the destination MAC has to come from the socket
        // address.
        sll.sll_halen = 6;
        memcpy(sll.sll_addr, mac_, 6);
        return sendto(tx_, p.data(), p.size(), 0, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) ==
               ssize_t(p.size());
    }
    // The next UDP (or `proto`) packet to `dport`, or an empty one after a
    // second of quiet.
    Bytes catch_udp(uint16_t dport, uint8_t proto = 17)
    {
        for (;;) {
            struct pollfd pfd = {rx_, POLLIN, 0};
            // The wait starts afresh after a packet that doesn't match, so the second measures
            // silence, not the total time spent here.
            if (poll(&pfd, 1, 1000) <= 0)
                return {};
            uint8_t buf[2048];
            ssize_t n = recv(rx_, buf, sizeof buf, 0);
            if (n <= 0)
                return {};
            Bytes p(buf, buf + n);
            bool v6 = (p[0] >> 4) == 6;
            // The low four bits of the first IPv4 byte count 4-byte words, so 0x45 gives 20.
            size_t h = v6 ? 40 : size_t(p[0] & 15) * 4;
            // Other traffic on the link, such as IPv6 neighbour discovery, is passed over. The
            // size test comes first so that the port bytes at h + 2 are inside the packet.
            if (p.size() >= h + 8 && p[v6 ? 6 : 9] == proto && (p[h + 2] << 8 | p[h + 3]) == dport)
                return p;
        }
    }

  private:
    uint16_t proto_;
    const uint8_t *mac_;
    int tx_ = -1, rx_ = -1, out_ = 0;
    bool ok_ = false;
};

// Holds an empty rule set that permits by default, for the test to fill with add(). out() runs a
// packet through it, and wire() builds the kernel path that the same packet takes.
class Kernel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The clock stands still during a test, so flows age only when the test moves time_now
        // itself.
        time_now = {1000, 0};
        ASSERT_NE(pool_ = packet_pool_create(nullptr), nullptr);
        ASSERT_NE(fw_ = ipfw_create(nullptr), nullptr);
        ASSERT_NE(rs_ = ipfw_ruleset_create(fw_, IPFW_VERDICT_PERMIT, 0), nullptr);
    }
    void TearDown() override
    {
        // The rule set was made from fw_, so it goes first, and the packet pool outlives both.
        // time_update() comes last because SetUp() overwrote the global clock.
        ipfw_ruleset_free(rs_);
        ipfw_delete(fw_);
        mempool_put(pool_);
        time_update();
    }
    void add(const char *text)
    {
        struct ipfw_rule_spec spec;
        ASSERT_EQ(ipfw_parse_rule(&spec, text, 1), 0) << text;
        ASSERT_GE(ipfw_ruleset_add_rule(rs_, &spec), 0) << text;
    }
    // Runs `bytes` through our outbound filter and writes the result back in place, so callers
    // that need the original pass a copy. The length stays as it was: exactly bytes.size() bytes
    // are copied back.
    uint32_t out(Bytes &bytes)
    {
        struct packet *p = packet_from_buffer(pool_, bytes.data(), bytes.size());
        memset(p->control, 0, sizeof p->control);
        uint32_t v = ipfw_filter_out(rs_, p, nullptr, 0, nullptr, 0);
        memcpy(bytes.data(), p->data, bytes.size());
        packet_release(p);
        return v;
    }
    // Two veth pairs: "in" (we send on its peer) and "out" (we catch on its
    // peer); the namespace forwards from one to the other.
    void wire(testsupport::NetNs &ns, const std::string &extra)
    {
        in_ = ns.unique("i"), in_peer_ = ns.unique("ip");
        out_ = ns.unique("o"), out_peer_ = ns.unique("op");
        auto text = [](const uint8_t *m) {
            char t[32];
            snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
            return std::string(t);
        };
        // With `set -e` the first failing command ends the script, so the status covers the whole
        // setup. Duplicate address detection is off so that IPv6 addresses are usable at once.
        // Reverse-path filtering is off because the tests send from sources that may have no route
        // back through the incoming interface.
        std::string cmd = "set -e; ip link add " + in_ + " type veth peer name " + in_peer_ +
                          "; ip link add " + out_ + " type veth peer name " + out_peer_ +
                          "; sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0" +
                          "; ip link set " + in_ + " address " + text(in_mac) + "; ip link set " + out_ +
                          " address " + text(out_mac) + "; for i in " + in_ + " " +
                          in_peer_ + " " + out_ + " " + out_peer_ +
                          "; do ip link set $i up; done; sysctl -qw net.ipv4.ip_forward=1 "
                          "net.ipv6.conf.all.forwarding=1 net.ipv4.conf.all.rp_filter=0 "
                          "net.ipv4.conf.default.rp_filter=0; " +
                          extra;
        auto r = ns.sh(cmd);
        ASSERT_EQ(r.status, 0) << cmd << "\n" << r.err;
    }
    struct mempool *pool_ = nullptr;
    struct ipfw *fw_ = nullptr;
    struct ipfw_ruleset *rs_ = nullptr;
    std::string in_, in_peer_, out_, out_peer_;
};

// Source /48 and destination /56 prefix translation of 1000 random
// addresses: the same bytes as the kernel's SNPT and DNPT, transport
// checksum untouched.
TEST_F(Kernel, Nptv6AgreesWithSnptAndDnpt)
{
    REQUIRE_PROGRAM("ip6tables");
    WITH_NETNS(ns);
    // An ASSERT inside wire() returns only from wire(); this wrapper makes its failure end the
    // test too.
    ASSERT_NO_FATAL_FAILURE(wire(ns, ""));
    // DNPT runs before routing, so the route must cover the translated prefix fd00:2::/56; SNPT
    // runs after it. Nobody answers neighbour discovery for the gateway, hence the permanent
    // entry. Its MAC isn't that of the catching interface, but a packet socket sees such frames
    // anyway.
    auto r = ns.sh("set -e; ip -6 route add fd00:2::/56 via fe80::1 dev " + out_ +
                   "; ip -6 neigh add fe80::1 lladdr 02:00:00:00:36:02 dev " + out_ +
                   " nud permanent; ip6tables -t mangle -A PREROUTING -i " + in_ +
                   " -d 2001:db8:6::/56 -j DNPT --src-pfx 2001:db8:6::/56 --dst-pfx fd00:2::/56"
                   "; ip6tables -t mangle -A POSTROUTING -o " +
                   out_ + " -s fd00:1::/48 -j SNPT --src-pfx fd00:1::/48 --dst-pfx 2001:db8:5::/48");
    ASSERT_EQ(r.status, 0) << r.err;
    // A test packet matches both rules, and both must apply: the first rewrites its source, the
    // second its destination.
    add("nptv6 out ip from fd00:1::/48 to any src 2001:db8:5::/48");
    add("nptv6 out ip from any to 2001:db8:6::/56 dst fd00:2::/56");

    Wire w(in_peer_, out_peer_, true);
    ASSERT_TRUE(w.ok()) << strerror(errno);
    std::mt19937 rng(6296);
    for (int i = 0; i < 1000; i++) {
        uint8_t src[16], dst[16];
        for (auto &b : src)
            b = uint8_t(rng());
        for (auto &b : dst)
            b = uint8_t(rng());
        uint8_t prefix[16];
        inet_pton(AF_INET6, "fd00:1::", prefix);
        // 6 bytes are the /48 and, below, 7 bytes are the /56. The remaining 10 and 9 bytes stay
        // random, so subnet and host parts are varied too.
        memcpy(src, prefix, 6);
        inet_pton(AF_INET6, "2001:db8:6::", prefix);
        memcpy(dst, prefix, 7);
        Bytes p = udp_packet(src, dst, true, 4000, 9999);
        ASSERT_TRUE(w.send(p));
        Bytes k = w.catch_udp(9999);
        ASSERT_FALSE(k.empty()) << "packet " << i << " did not come through the kernel";
        Bytes ours = p;
        ASSERT_EQ(out(ours), IPFW_VERDICT_REWRITTEN);
        // Bytes 8 to 39 hold source and destination, so one comparison covers both rules.
        EXPECT_EQ(Bytes(&ours[8], &ours[40]), Bytes(&k[8], &k[40])) << "addresses of packet " << i;
        EXPECT_EQ(Bytes(ours.begin() + 40, ours.end()), Bytes(p.begin() + 40, p.end()))
            << "the transport part is untouched";
        // Prefix translation offsets the changed prefix by adjusting another 16-bit word of the
        // address. The pseudo-header sum stays the same, and the old transport checksum remains
        // valid.
        EXPECT_EQ(Bytes(k.begin() + 40, k.end()), Bytes(p.begin() + 40, p.end()));
        // EXPECT doesn't stop the loop; without this one fault could be reported for up to 1000
        // packets.
        if (HasFailure())
            break;
    }
}

// 1000 clients, each with flows to two servers, through nftables snat and
// through ours: no translated tuple is given twice by either, and once the
// tables are emptied the same flows are served again (the translated
// tuples are reusable).  Both keep a client's translated port for its
// second server.
TEST_F(Kernel, SourceNatTuplesAgreeWithNftSnat)
{
    REQUIRE_PROGRAM("nft");
    REQUIRE_PROGRAM("conntrack");
    WITH_NETNS(ns);
    ASSERT_NO_FATAL_FAILURE(wire(ns, ""));
    // The client ports used below lie outside 20000-29999, so the kernel can't keep them and has
    // to choose a port from the range.
    auto r = ns.sh("set -e; ip addr add 192.0.2.253/24 dev " + out_ +
                   "; ip route add 198.51.100.0/24 via 192.0.2.254 dev " + out_ +
                   "; ip neigh add 192.0.2.254 lladdr 02:00:00:00:36:02 dev " + out_ +
                   " nud permanent; nft add table ip h36; nft add chain ip h36 post "
                   "'{ type nat hook postrouting priority 100; }'; nft add rule ip h36 post oifname " +
                   out_ + " ip saddr 10.0.0.0/8 meta l4proto udp snat to 192.0.2.1:20000-29999");
    ASSERT_EQ(r.status, 0) << r.err;
    add("snat out 17 from 10.0.0.0/8 to any src 192.0.2.1 20000-29999");

    Wire w(in_peer_, out_peer_, false);
    ASSERT_TRUE(w.ok()) << strerror(errno);
    using Tuple = std::tuple<Bytes, uint16_t, Bytes, uint16_t>;
    // Source address, source port, destination address, destination port. The fixed offsets hold
    // because the test packets have 20-byte IPv4 headers.
    auto tuple_of = [](const Bytes &p) {
        return Tuple{Bytes(&p[12], &p[16]), uint16_t(p[20] << 8 | p[21]), Bytes(&p[16], &p[20]),
                     uint16_t(p[22] << 8 | p[23])};
    };
    const uint8_t servers[2][4] = {{198, 51, 100, 7}, {198, 51, 100, 8}};
    for (int round = 0; round < 2; round++) {
        // The sets start empty in each round: a tuple may return in the second round but not twice
        // within one.
        std::set<Tuple> kernel_seen, ours_seen;
        int kernel_kept = 0, ours_kept = 0;
        for (int i = 0; i < 1000; i++) {
            uint8_t client[4] = {10, 0, uint8_t(i / 200), uint8_t(i % 200 + 1)};
            uint16_t cport = uint16_t(1024 + i % 4); // many clients share their port
            uint16_t kport[2] = {}, oport[2] = {};
            for (int s = 0; s < 2; s++) {
                Bytes p = udp_packet(client, servers[s], false, cport, 53);
                ASSERT_TRUE(w.send(p));
                Bytes k = w.catch_udp(53);
                ASSERT_FALSE(k.empty()) << "flow " << i << "/" << s << " did not come through the kernel";
                EXPECT_TRUE(kernel_seen.insert(tuple_of(k)).second) << "kernel gave a tuple twice";
                // Ports are compared only between the two servers of one client. Kernel and ours
                // may choose different ports, so across the two only the address must be equal.
                kport[s] = std::get<1>(tuple_of(k));
                Bytes ours = p;
                ASSERT_EQ(out(ours), IPFW_VERDICT_REWRITTEN);
                EXPECT_TRUE(ours_seen.insert(tuple_of(ours)).second) << "we gave a tuple twice";
                oport[s] = std::get<1>(tuple_of(ours));
                EXPECT_EQ(std::get<0>(tuple_of(ours)), std::get<0>(tuple_of(k))) << "translated address";
                EXPECT_TRUE(oport[s] >= 20000 && oport[s] <= 29999);
                EXPECT_TRUE(kport[s] >= 20000 && kport[s] <= 29999);
            }
            kernel_kept += kport[0] == kport[1];
            ours_kept += oport[0] == oport[1];
            if (HasFailure())
                return;
        }
        EXPECT_EQ(ours_kept, 1000) << "one translated port per client endpoint";
        EXPECT_EQ(kernel_kept, ours_kept) << "the kernel keeps a client's port as often as we do";
        // Empty both tables; the next round must be served in full again.
        auto f = ns.sh("conntrack -F 2>/dev/null; conntrack -C");
        // The status is that of the second command, `conntrack -C`, which prints the number of
        // entries left; the flush itself is judged by that count.
        ASSERT_EQ(f.status, 0) << f.err;
        ASSERT_EQ(f.out, "0\n") << "the kernel's table is empty";
        // Moves the stopped clock on so that the idle flows run out. ipfw_expire() must then drop
        // them and give back their ports, which the last check reads from the ipmap.
        time_now.tv_sec += 301;
        ipfw_expire(fw_);
        ASSERT_EQ(ipfw_dump_tracking(fw_, nullptr, 0), 0u);
        ASSERT_EQ(ipmap_count_ports(fw_->ipmap), 0u);
    }
}

} // namespace

namespace
{

// One TCP flow's states after each packet, the kernel's conntrack beside
// ours.  The one place they part: when the side that has not closed
// acknowledges the other's FIN, the kernel says CLOSE_WAIT and we go back to
// established, since that side may still send for as long as it likes.
TEST_F(Kernel, TcpStatesFollowConntrack)
{
    REQUIRE_PROGRAM("nft");
    REQUIRE_PROGRAM("conntrack");
    WITH_NETNS(ns);
    ASSERT_NO_FATAL_FAILURE(wire(ns, ""));
    auto r = ns.sh("set -e; ip addr add 192.0.2.253/24 dev " + out_ + "; ip addr add 10.255.255.253/8 dev " +
                   in_ + "; ip route add 198.51.100.0/24 via 192.0.2.254 dev " + out_ +
                   "; ip neigh add 192.0.2.254 lladdr 02:00:00:00:36:02 dev " + out_ +
                   " nud permanent; ip neigh add 10.0.0.5 lladdr 02:00:00:00:36:04 dev " + in_ +
                   " nud permanent; nft add table ip h36; nft add chain ip h36 forward "
                   "'{ type filter hook forward priority 0; }'; nft add rule ip h36 forward ct state "
                   "new,established accept");
    ASSERT_EQ(r.status, 0) << r.err;
    add("permit in 6 from any to any keep-state");
    // The two directions use the same pairs with the roles swapped. Replies enter at the outer
    // pair and must therefore carry out_mac.
    Wire forth(in_peer_, out_peer_, false, in_mac), back(out_peer_, in_peer_, false, out_mac);
    ASSERT_TRUE(forth.ok() && back.ok()) << strerror(errno);

    const uint8_t a[4] = {10, 0, 0, 5}, b[4] = {198, 51, 100, 7};
    constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;
    struct Step {
        bool from_a;
        // SYN and FIN each take one sequence number, and data one per byte. So the SYN at 1000 is
        // answered with 1001, 4 bytes from 5001 lead to 5005, and the FIN at 5005 is acknowledged
        // with 5006.
        uint32_t seq, ack;
        uint8_t flags;
        size_t data;
        // The state expected after the packet, as conntrack's name and then as our number. 1
        // stands beside both SYN states and 2 beside ESTABLISHED, but also beside CLOSE_WAIT,
        // where the two differ.
        const char *kernel;
        uint32_t ours;
    } steps[] = {
        {true, 1000, 0, SYN, 0, "SYN_SENT", 1},
        {false, 5000, 1001, SYN | ACK, 0, "SYN_RECV", 1},
        {true, 1001, 5001, ACK, 0, "ESTABLISHED", 2},
        {false, 5001, 1001, PSH | ACK, 4, "ESTABLISHED", 2},
        {true, 1001, 5005, FIN | ACK, 0, "FIN_WAIT", 3},
        {false, 5005, 1002, ACK, 0, "CLOSE_WAIT", 2},
        {false, 5005, 1002, FIN | ACK, 0, "LAST_ACK", 3},
        {true, 1002, 5006, ACK, 0, "TIME_WAIT", 3},
        // A second flow refused with a reset.
        {true, 7000, 0, SYN, 0, "SYN_SENT", 1},
        {false, 0, 7001, RST | ACK, 0, "CLOSE", 3}, // or already gone
    };
    int n = 0;
    for (const Step &s : steps) {
        // The first eight steps are one flow and the rest another. Adding a step to the first flow
        // means changing this 8.
        uint16_t aport = n < 8 ? 40000 : 40001;
        Bytes p = s.from_a ? tcp_packet(a, b, aport, 80, s.seq, s.ack, s.flags, s.data)
                           : tcp_packet(b, a, 80, aport, s.seq, s.ack, s.flags, s.data);
        ASSERT_TRUE((s.from_a ? forth : back).send(p));
        ASSERT_FALSE((s.from_a ? forth : back).catch_udp(s.from_a ? 80 : aport, 6).empty())
            << "step " << n << " was not forwarded";
        // The filter is on the original direction, whose source port is aport whichever side sent
        // this packet.
        auto k = ns.sh("conntrack -L -p tcp --orig-port-src " + std::to_string(aport) + " 2>/dev/null");
        bool gone = k.out.empty() && !strcmp(s.kernel, "CLOSE");
        // The spaces keep CLOSE from matching CLOSE_WAIT. A missing entry is accepted only for
        // CLOSE.
        EXPECT_TRUE(gone || k.out.find(std::string(" ") + s.kernel + " ") != std::string::npos)
            << "step " << n << ": " << k.out;

        struct packet *q = packet_from_buffer(pool_, p.data(), p.size());
        memset(q->control, 0, sizeof q->control);
        // For our rule set `a` is the outside, so its packets go in and the answers go out. Both
        // sides are checked one step at a time, before the next packet can change the state.
        EXPECT_EQ(s.from_a ? ipfw_filter_in(rs_, q, nullptr, 0, nullptr, 0)
                           : ipfw_filter_out(rs_, q, nullptr, 0, nullptr, 0),
                  IPFW_VERDICT_PERMIT);
        packet_release(q);
        // Room for the two flows of the table; the loop is bounded by both the count and the
        // array.
        struct ipfw_tracking t[2];
        uint32_t count = ipfw_dump_tracking(fw_, t, 2);
        ASSERT_GE(count, 1u);
        bool seen = false;
        for (uint32_t i = 0; i < count && i < 2; i++)
            if (t[i].port1 == aport) {
                EXPECT_EQ(t[i].state, s.ours) << "step " << n;
                seen = true;
            }
        // Without this, a flow missing from the dump would skip the state check unnoticed.
        EXPECT_TRUE(seen) << "step " << n;
        n++;
    }
}

} // namespace
