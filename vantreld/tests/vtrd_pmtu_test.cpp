/*
 * Exercises the PMTU node by feeding hand-built Ethernet frames into one flow and checking what
 * leaves on two fake devices. The builders nest from the inside out: a TCP segment is wrapped by
 * an IP builder, which fills in the checksums, and then by the Ethernet builder. The fixture makes
 * the devices, node and flow, replaces the devices' transmit hook with a capture function, and
 * sends each frame through the flow's input step. Captured frames pile up in one vector shared by
 * the whole program, so it has to be emptied before a frame whose output is to be counted. MTUs
 * here count the 14-byte Ethernet header, while the MTU quoted in an ICMP error does not.
 */
#include "vantreld/vtrd_pmtu.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>

#include "libcommon/csum.h"
#include "libipfw/ipfw_rule.h"
#include "vtrd_limit_fixture.h"

using namespace limittest;
using vtrd_test::inet4;
using vtrd_test::inet6;

namespace
{

using bytes = std::vector<uint8_t>;

// Both addresses are locally administered unicast: the lowest bit of the first octet is clear. The
// group-address cases below depend on that and overwrite the first octet to turn a valid frame
// into a group one.
const uint8_t mac_c[6] = {0x02, 0, 0, 0, 0, 0x0c}; // the client, behind port 0
const uint8_t mac_s[6] = {0x02, 0, 0, 0, 0, 0x05}; // the far side

// What the devices sent (vtrd_test::capture).
std::vector<vtrd_test::sent_packet> &frames()
{
    return vtrd_test::sent;
}

// Writes in network byte order, so put16(b, 12, 0x0800) stores 08 then 00. The vector must already
// reach at + 2 bytes, as nothing is grown or checked here.
void put16(bytes &b, size_t at, unsigned v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
unsigned get16(const bytes &b, size_t at)
{
    return unsigned(b[at]) << 8 | b[at + 1];
}
unsigned get32(const bytes &b, size_t at)
{
    return get16(b, at) << 16 | get16(b, at + 2);
}

// A TCP segment with the given flags, an MSS option when `mss` is not 0, and
// `pad` payload bytes; its checksum is filled in by the IP builders.
bytes tcp(uint8_t flags, unsigned mss, size_t pad = 0)
{
    // The MSS option adds one 32-bit word: 24 / 4 = 6 is stored as 0x60 in the data offset byte,
    // against 0x50 without it.
    size_t hl = mss ? 24 : 20;
    bytes t(hl + pad, 0xab);
    // Only the header is zeroed. The checksum field at offset 16 must be zero when the IP builders
    // sum the segment, and the payload keeps its 0xab pattern.
    std::fill(t.begin(), t.begin() + long(hl), 0);
    put16(t, 0, 40000);
    put16(t, 2, 80);
    t[12] = uint8_t((hl / 4) << 4);
    t[13] = flags;
    put16(t, 14, 65535);
    if (mss) {
        // Option kind 2 with length 4, the value following at offset 22. With no padding these are
        // the last bytes of the segment, which the SYN test uses to find the option from the end
        // of the frame.
        t[20] = 2;
        t[21] = 4;
        put16(t, 22, mss);
    }
    return t;
}

bytes ether(const uint8_t *dst, const uint8_t *src, unsigned type, const bytes &payload)
{
    bytes f(14 + payload.size());
    std::copy(dst, dst + 6, f.begin());
    std::copy(src, src + 6, f.begin() + 6);
    put16(f, 12, type);
    std::copy(payload.begin(), payload.end(), f.begin() + 14);
    return f;
}

struct ip4_opts {
    const char *src = "10.0.0.2";
    const char *dst = "192.0.2.99";
    bool df = true;
    unsigned frag = 0; // offset in 8-byte units
    unsigned proto = IPPROTO_TCP;
    unsigned options = 0; // bytes of NOP options, a multiple of 4
};

bytes ip4(const bytes &l4, const ip4_opts &o = {})
{
    size_t hl = 20 + o.options;
    // The fill value 1 is the IPv4 NOP option. The 20 fixed bytes are all overwritten below, so
    // the ones survive just in the option area.
    bytes h(hl + l4.size(), 1);
    // Version 4 and the header length in words: 0x45 for a plain header, 0x47 with 8 bytes of
    // options.
    h[0] = uint8_t(0x40 | hl / 4);
    h[1] = 0;
    put16(h, 2, unsigned(hl + l4.size()));
    put16(h, 4, 0);
    put16(h, 6, (o.df ? 0x4000 : 0) | o.frag);
    h[8] = 64;
    h[9] = uint8_t(o.proto);
    // The checksum field has to be zero while the header is summed, otherwise the fill bytes would
    // be counted in.
    put16(h, 10, 0);
    inet_pton(AF_INET, o.src, &h[12]);
    inet_pton(AF_INET, o.dst, &h[16]);
    // csum_generic gives the sum without complementing it, hence the ~ here. The result is copied
    // with memcpy and not put16, because it is already in memory byte order.
    uint16_t sum = uint16_t(~csum_generic(0, h.data(), hl));
    memcpy(&h[10], &sum, 2);
    std::copy(l4.begin(), l4.end(), h.begin() + long(hl));
    // A later fragment has no TCP header of its own, and other protocols keep their bytes as
    // given, so the checksum field stays zero for both. The UDP case of the SYN test therefore
    // skips its checksum check.
    if (o.proto == IPPROTO_TCP && o.frag == 0) {
        // The pseudo-header sum is taken from the finished header, so addresses and protocol must
        // be in place by now. It then seeds the sum over the segment.
        uint16_t ps =
            csum_pseudo_inet(reinterpret_cast<const struct iphdr *>(h.data()), uint16_t(l4.size()));
        uint16_t s = uint16_t(~csum_generic(ps, &h[hl], l4.size()));
        memcpy(&h[hl + 16], &s, 2);
    }
    return h;
}

// With `hop_by_hop` an empty hop-by-hop options header comes first.
bytes ip6(const bytes &l4, const char *src = "2001:db8::2", const char *dst = "2001:db8:1::99",
          unsigned nh = IPPROTO_TCP, bool hop_by_hop = false)
{
    size_t hl = hop_by_hop ? 48 : 40;
    bytes h(hl + l4.size(), 0);
    h[0] = 0x60;
    // The IPv6 payload length includes extension headers: a 24-byte segment behind a hop-by-hop
    // header gives 48 - 40 + 24 = 32.
    put16(h, 4, unsigned(hl - 40 + l4.size()));
    h[6] = uint8_t(hop_by_hop ? 0 : nh);
    h[7] = 64;
    inet_pton(AF_INET6, src, &h[8]);
    inet_pton(AF_INET6, dst, &h[24]);
    if (hop_by_hop) {
        // The real transport moves into the extension header, while the fixed header names 0,
        // hop-by-hop. Byte 41 stays 0, which means an extension of 8 bytes: 2 for this header, 2
        // for the option's type and length, 4 of padding.
        h[40] = uint8_t(nh);
        h[42] = 1; // PadN of 4
        h[43] = 4;
    }
    std::copy(l4.begin(), l4.end(), h.begin() + long(hl));
    if (nh == IPPROTO_TCP) {
        uint16_t ps = csum_pseudo_inet6(reinterpret_cast<const struct ip6_hdr *>(h.data()),
                                        IPPROTO_TCP, uint32_t(l4.size()));
        uint16_t s = uint16_t(~csum_generic(ps, &h[hl], l4.size()));
        memcpy(&h[hl + 16], &s, 2);
    }
    return h;
}

// A TCP segment padded to a frame of exactly `frame` bytes.
bytes tcp_frame4(size_t frame, const ip4_opts &o = {})
{
    // A plain ACK without an MSS option; a 1500-byte frame gets 1500 - 54 = 1446 payload bytes.
    // The frame must be at least 54 bytes or the subtraction wraps, and the size is exact only
    // while o.options is 0.
    return ether(mac_s, mac_c, 0x0800, ip4(tcp(0x10, 0, frame - 14 - 20 - 20), o));
}
bytes tcp_frame6(size_t frame, const char *src = "2001:db8::2")
{
    return ether(mac_s, mac_c, 0x86dd, ip6(tcp(0x10, 0, frame - 14 - 40 - 20), src));
}

// Works on its own copy and leaves the length fields inside the frame alone, so the headers go on
// claiming the full size. The callers use 33 and 53, one byte short of a whole IPv4 or IPv6 header
// behind Ethernet.
bytes cut(bytes b, size_t n)
{
    b.resize(n);
    return b;
}

// Checksums of what left: the IPv4 header, then the transport's over its
// pseudo-header (ICMP over the message alone).
bool sums_ok(const bytes &frame)
{
    // The IP header 8-byte aligned, for the pseudo-header helpers.
    alignas(8) uint8_t buf[2 + 2048] = {};
    // Two spare bytes plus the 14-byte Ethernet header put the IP header at offset 16. Frames
    // longer than 2048 bytes are cut by the copy and could not be verified here.
    memcpy(buf + 2, frame.data(), std::min(frame.size(), sizeof(buf) - 2));
    const uint8_t *ip = buf + 16;
    auto get16 = [&](const uint8_t *p) { return unsigned(p[0]) << 8 | p[1]; };
    if (get16(buf + 14) == 0x0800) {
        size_t total = get16(ip + 2), hl = size_t(ip[0] & 15) * 4;
        // A sum that covers its own correct checksum folds to 0xffff, so no field has to be
        // cleared before checking.
        if (csum_generic(0, ip, hl) != 0xffff)
            return false;
        if (ip[9] == IPPROTO_ICMP)
            return csum_generic(0, ip + hl, total - hl) == 0xffff;
        uint16_t ps =
            csum_pseudo_inet(reinterpret_cast<const struct iphdr *>(ip), uint16_t(total - hl));
        return csum_generic(ps, ip + hl, total - hl) == 0xffff;
    }
    // A next header of 0 means the 8-byte hop-by-hop header that ip6() builds. It counts in the
    // payload length but not in the transport's checksum, so it is taken off both the length and
    // the start.
    size_t plen = get16(ip + 4), ext = ip[6] == 0 ? 8 : 0;
    uint16_t ps = csum_pseudo_inet6(reinterpret_cast<const struct ip6_hdr *>(ip),
                                    ip[6] == 0 ? ip[40] : 0, uint32_t(plen - ext));
    return csum_generic(ps, ip + 40 + ext, plen - ext) == 0xffff;
}

// Every test calls build() first, except those that only create nodes or parse a rule; until then
// node is null. The flow, its ID and the node ID live in the base fixture.
class Pmtu : public LimitNode
{
  protected:
    struct vtrd_node *node = nullptr;

    // A node toward 192.0.2.7 on devices 10 (port 0, MTU mtu0) and 11
    // (port 1, MTU mtu1), with one flow for `client`.
    void build(unsigned mtu0, unsigned mtu1, const uint8_t (&client)[6] = client1)
    {
        frames().clear();
        // The device MTUs are set before the node and flow exist, because the tests read the
        // flow's port MTUs and MSS limits straight after build() with nothing else to trigger an
        // update.
        for (uint32_t id : {10u, 11u}) {
            ASSERT_EQ(add_device(id), 160);
            struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, id);
            // From here on whatever the device would send is appended to frames() along with the
            // device ID and flags.
            dev->ops.transmit = vtrd_test::capture;
            dev->mib.vtrDevPort.vtrPortMTU = uint16_t(id == 10 ? mtu0 : mtu1);
        }
        int id = add_pmtu(inet4("192.0.2.7", 4789), 10, 11);
        ASSERT_GT(id, 0);
        node_id = uint32_t(id);
        node = vtrd_table_find_node(ctl->table, node_id);
        ASSERT_EQ(add_flow(node_id, client, &flow_id), 416);
        flow = vtrd_table_find_flow(ctl->table, &flow_id);
        ASSERT_NE(flow, nullptr);
    }

    int add_pmtu(const struct vtrd_sockaddr &peer, uint32_t dev0 = 0, uint32_t dev1 = 0)
    {
        return add_node(VTRD_NODE_PMTU, 0, dev0, dev1, 0, peer);
    }

    unsigned port_mtu(unsigned port) const { return flow->mib.vtrFlowPort[port].vtrPortMTU; }
    // Steps from the embedded generic flow to the PMTU flow around it, so it is valid only for a
    // flow created by a PMTU node.
    struct vtrd_pmtu_flow *pf() const { return container_of(flow, struct vtrd_pmtu_flow, flow); }

    // The UDP/IP device's report, through the node's control table.
    int report(unsigned deficit, unsigned lifetime)
    {
        return node->ops.ctl_ops->pmtu_deficit(node, deficit, lifetime);
    }

    // The frame through the flow's input step on `port`; its result.
    int inject(unsigned port, const bytes &f, int32_t scope = -1)
    {
        struct packet *p = packet_from_buffer(pool, f.data(), f.size());
        // EXPECT and not ASSERT, since GoogleTest's fatal assertions need a function returning
        // void.
        EXPECT_NE(p, nullptr);
        VTRD_TAG(p)->scope = scope;
        int r = vtrd_flow_input(flow, port, p);
        // The input step leaves the caller's reference alone, as the shared-frame test confirms by
        // finding the count unchanged, so it is dropped here whatever the result.
        packet_release(p);
        return r;
    }
};

TEST_F(Pmtu, CreationKeepsFamilyAndAddressAndIndexesThePeer)
{
    struct {
        const char *name;
        struct vtrd_sockaddr peer;
        // For a success only the sign counts, as node IDs are not fixed; a failure must match the
        // error code exactly.
        int result; // > 0: a node
    } cases[] = {
        {"IPv4", inet4("192.0.2.7", 4789), 1},
        {"IPv6", inet6("2001:db8::7", 6081), 1},
        {"no family", {}, -EINVAL},
        {"UNIX",
         [] {
             struct vtrd_sockaddr sa = {};
             sa.family = AF_UNIX;
             return sa;
         }(),
         -EINVAL},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so that the failure message found below belongs to this attempt and not
        // to an earlier one.
        log_lines().clear();
        int id = add_pmtu(c.peer);
        if (c.result < 0) {
            EXPECT_EQ(id, c.result);
            EXPECT_TRUE(logged("Failed to create PMTU node: Invalid argument"));
            continue;
        }
        ASSERT_GT(id, 0);
        struct vtrd_node *n = vtrd_table_find_node(ctl->table, uint32_t(id));
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->mib.vtrNodeType, VTRD_NODE_PMTU);
        for (unsigned p : {0u, 1u})
            EXPECT_EQ(vtrd_port_encap(n->mib.vtrNodePort[p].vtrPortFlags), VTRD_ENCAP_ETHER);
        // The port is not kept; any port of the peer's address finds the node.
        EXPECT_EQ(n->mib.vtrNodePeer.family, c.peer.family);
        EXPECT_EQ(memcmp(n->mib.vtrNodePeer.bytes + 2, "\0\0", 2), 0);
        struct vtrd_sockaddr other = c.peer;
        // Changes a byte of the port and none of the address, so the lookup succeeds only if it
        // ignores the port.
        other.bytes[2] ^= 0x5a;
        EXPECT_EQ(vtrd_table_find_node_by_peer(ctl->table, &other), n);
        EXPECT_GT(remove_node(uint32_t(id)), 0);
    }
}

TEST_F(Pmtu, SynRuleReadsAsItsText)
{
    struct ipfw_rule_spec parsed;
    ASSERT_EQ(ipfw_parse_rule(&parsed, "permit in 6 from any to any tcpflags syn", 0), 0);
    // The comparison covers the whole structure, padding included, so the constant must match the
    // parser's output even in the fields the text does not mention.
    EXPECT_EQ(memcmp(&parsed, &vtrd_pmtu_syn_rule, sizeof(parsed)), 0);
}

// Devices of 1500 and 1300: without a deficit both ports meet 1300.
TEST_F(Pmtu, DeficitNarrowsOneWayWidensTheOtherAndExpires)
{
    build(1500, 1300);
    EXPECT_EQ(port_mtu(0), 1300u);
    EXPECT_EQ(port_mtu(1), 1300u);
    ASSERT_EQ(report(100, 600), 0);
    EXPECT_TRUE(logged("Discover PMTU deficit 100 byte(s) for peer 192.0.2.7"));
    // Port 0 may now receive frames 100 bytes larger than device 11 takes: 1300 + 100 = 1400,
    // still within the 1500 of its own device. Port 1 gets the smaller of 1300 and 1500 - 100, so
    // it stays at 1300.
    EXPECT_EQ(port_mtu(0), 1400u);
    EXPECT_EQ(port_mtu(1), 1300u);

    // A second report of the same deficit changes nothing but its lifetime.
    advance(400ull * 1000000);
    log_lines().clear();
    ASSERT_EQ(report(100, 600), 0);
    EXPECT_TRUE(log_lines().empty());
    // The clock stands at 999 s. The first report would have run out at 600 s, so a surviving
    // deficit shows that the second one restarted the lifetime, which ends at 1000 s.
    advance(599ull * 1000000);
    EXPECT_EQ(port_mtu(0), 1400u);
    advance(2ull * 1000000);
    EXPECT_TRUE(logged("Forget PMTU deficit for peer 192.0.2.7"));
    EXPECT_EQ(port_mtu(0), 1300u);
    EXPECT_EQ(port_mtu(1), 1300u);

    // Lifetime 0: kept until the next report.
    ASSERT_EQ(report(200, 0), 0);
    advance(100000ull * 1000000);
    EXPECT_EQ(port_mtu(1), 1300u);
    // 1300 + 200 reaches exactly the 1500 of device 10, while port 1 sees 1500 - 200 = 1300, equal
    // to its own device.
    EXPECT_EQ(port_mtu(0), 1500u);
    // A deficit of 0 takes effect at once and brings back the plain minimum of the two devices.
    ASSERT_EQ(report(0, 0), 0);
    EXPECT_EQ(port_mtu(0), 1300u);
}

TEST_F(Pmtu, DeficitNarrowsPortOneFromPortZero)
{
    build(1400, 1500);
    EXPECT_EQ(port_mtu(1), 1400u);
    report(100, 600);
    EXPECT_EQ(port_mtu(1), 1300u);
    // 54 is Ethernet 14, IPv4 20 and TCP 20; IPv6 needs 20 more. The limits follow the smaller
    // port MTU: 1300 - 54 = 1246 and 1300 - 74 = 1226.
    EXPECT_EQ(pf()->mss, 1300u - 54);
    EXPECT_EQ(pf()->mss6, 1300u - 74);
    EXPECT_TRUE(logged("TCP MSS for flow " + [&] {
        char id[32];
        snprintf(id, sizeof(id), VANTRELD_FLOW_ID_FMT, VANTRELD_FLOW_ID_ARG(&flow_id));
        return std::string(id);
    }() + " clamped to 1246 for IP and 1226 for IPv6"));
}

// A forged report of the largest deficit: the MTU passed on, the quotes and
// the MSS limits stop at their floors, and no IPv6 packet of 1280 bytes or
// less is refused.
TEST_F(Pmtu, LargestDeficitStopsAtTheFloors)
{
    build(1514, 1514);
    ASSERT_EQ(report(1u << 20, 600), 0);
    // The reported 1048576 is held at the 16-bit maximum. The cast relies on the generic node
    // being the first member of the PMTU node.
    EXPECT_EQ(reinterpret_cast<struct vtrd_pmtu *>(node)->deficit, 65535u);
    // 590 is 576 bytes of IPv4 plus the Ethernet header. The IPv4 MSS follows as 590 - 54 = 536,
    // whereas the IPv6 one comes from the 1280-byte minimum: 1280 - 40 - 20 = 1220.
    EXPECT_EQ(port_mtu(1), 590u);
    EXPECT_EQ(port_mtu(0), 1514u);
    EXPECT_EQ(pf()->mss, 536u);
    EXPECT_EQ(pf()->mss6, 1220u);

    // Frames enter on port 1, so one that passes leaves on device 10 and an error returns on 11.
    // The IPv6 limit is 1280 + 14 = 1294 bytes of frame, and 1295 is the first size refused.
    struct {
        const char *name;
        bytes frame;
        uint32_t dev;   // where it left
        unsigned quote; // 0: not an error
    } cases[] = {
        {"IPv4 at the floor passes", tcp_frame4(590), 10, 0},
        {"IPv4 above it is answered with 576", tcp_frame4(1000), 11, 576},
        {"IPv6 of 1280 bytes passes", tcp_frame6(1294), 10, 0},
        {"IPv6 above 1280 is answered with 1280", tcp_frame6(1295), 11, 1280},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        frames().clear();
        EXPECT_EQ(inject(1, c.frame), 0);
        ASSERT_EQ(frames().size(), 1u);
        const bytes &f = frames()[0].data;
        EXPECT_EQ(frames()[0].dev, c.dev);
        if (c.quote == 0)
            continue;
        bool v6 = get16(f, 12) == 0x86dd;
        // ICMPv6 carries the MTU as 32 bits at offset 4 of the message, ICMPv4 as 16 bits at
        // offset 6, behind headers of 40 and 20 bytes.
        EXPECT_EQ(v6 ? get32(f, 14 + 44) : get16(f, 14 + 26), c.quote);
        EXPECT_TRUE(sums_ok(f));
    }
}

TEST_F(Pmtu, OversizeFramesAndWhatMayBeAnswered)
{
    build(1500, 1400); // both ports meet 1400
    // Type 3, code 4 with oversized contents: too big and with DF set, yet dropped silently,
    // because an ICMP error must not be answered by another.
    bytes icmp_error(8 + 28 + 1500, 0);
    icmp_error[0] = 3;
    icmp_error[1] = 4;
    // Frames enter on port 0, so device 11 means forwarded and device 10 means answered. The
    // quoted 1386 is 1400 less the Ethernet header. A result of 0 covers both outcomes; -1 goes
    // with nothing sent.
    struct {
        const char *name;
        bytes frame;
        int result;
        uint32_t dev;   // 0: nothing left
        unsigned quote; // 0: left unchanged
    } cases[] = {
        {"IPv4 DF too big", tcp_frame4(1500), 0, 10, 1386},
        {"IPv4 DF at the MTU", tcp_frame4(1400), 0, 11, 0},
        {"IPv4 without DF", tcp_frame4(1500, {.df = false}), 0, 11, 0},
        {"IPv6 too big", tcp_frame6(1500), 0, 10, 1386},
        {"IPv6 small", tcp_frame6(100), 0, 11, 0},
        {"ICMP error", ether(mac_s, mac_c, 0x0800, ip4(icmp_error, {.proto = IPPROTO_ICMP})), -1, 0,
         0},
        {"later fragment", tcp_frame4(1500, {.frag = 100}), -1, 0, 0},
        {"multicast source", tcp_frame4(1500, {.src = "224.0.0.5"}), -1, 0, 0},
        {"broadcast source", tcp_frame4(1500, {.src = "255.255.255.255"}), -1, 0, 0},
        {"unspecified source", tcp_frame4(1500, {.src = "0.0.0.0"}), -1, 0, 0},
        {"loopback source", tcp_frame4(1500, {.src = "127.0.0.1"}), -1, 0, 0},
        {"IPv6 loopback source", tcp_frame6(1500, "::1"), -1, 0, 0},
        {"IPv6 multicast source", tcp_frame6(1500, "ff02::1"), -1, 0, 0},
        {"group Ethernet source",
         [] {
             bytes f = tcp_frame4(1500);
             // Sets the group bit of the source address. An error would have to be sent to that
             // address, so the frame is dropped without an answer.
             f[6] = 0x01;
             return f;
         }(),
         -1, 0, 0},
        // An error would carry the group address as its Ethernet source.
        {"sent to the Ethernet broadcast",
         [] {
             bytes f = tcp_frame4(1500);
             std::fill(f.begin(), f.begin() + 6, 0xff);
             return f;
         }(),
         -1, 0, 0},
        {"IPv6 sent to an Ethernet multicast group",
         [] {
             bytes f = tcp_frame6(1500);
             f[0] = 0x33;
             return f;
         }(),
         -1, 0, 0},
        {"ARP", ether(mac_s, mac_c, 0x0806, bytes(28, 0)), 0, 11, 0},
        {"no Ethernet header", bytes(13, 0), -1, 0, 0},
        {"IPv4 header cut", cut(tcp_frame4(100), 33), -1, 0, 0},
        {"IPv4 IHL 4",
         [] {
             bytes f = tcp_frame4(100);
             // A header length of 4 words is 16 bytes, less than the 20-byte IPv4 minimum.
             f[14] = 0x44;
             return f;
         }(),
         -1, 0, 0},
        {"IPv6 header cut", cut(tcp_frame6(100), 53), -1, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        frames().clear();
        EXPECT_EQ(inject(0, c.frame), c.result);
        // Leaving here for dropped frames also keeps the checks below away from the truncated
        // ones: the 13-byte frame has no complete type field to read.
        if (c.dev == 0) {
            EXPECT_TRUE(frames().empty());
            continue;
        }
        ASSERT_EQ(frames().size(), 1u);
        const vtrd_test::sent_packet &o = frames()[0];
        EXPECT_EQ(o.dev, c.dev);
        unsigned type = get16(c.frame, 12);
        // IPv6 counts as "don't fragment" by nature; for IPv4 the DF bit is 0x40 in byte 20, which
        // is 14 + 6. The flag on the outgoing packet must agree with the received frame, for
        // answers as well.
        bool df = type == 0x86dd || (type == 0x0800 && (c.frame[20] & 0x40));
        EXPECT_EQ((o.flags & 2) != 0, df);
        if (c.quote == 0) {
            EXPECT_EQ(o.data, c.frame);
            continue;
        }
        // The error goes back to the sender: addresses exchanged at both layers.
        const bytes &f = o.data;
        EXPECT_EQ(memcmp(&f[0], mac_c, 6), 0);
        EXPECT_EQ(memcmp(&f[6], mac_s, 6), 0);
        EXPECT_EQ(get16(f, 12), type);
        EXPECT_TRUE(sums_ok(f));
        if (type == 0x0800) {
            // Byte 26 holds the IPv4 source and byte 30 the destination, so the error claims to
            // come from the host the client was writing to.
            EXPECT_EQ(memcmp(&f[26], &c.frame[30], 4), 0);
            EXPECT_EQ(memcmp(&f[30], &c.frame[26], 4), 0);
            EXPECT_EQ(f[14 + 20], 3);
            EXPECT_EQ(f[14 + 21], 4);
            EXPECT_EQ(get16(f, 14 + 26), c.quote);
            // The quoted part of the packet is limited so that the error itself stays within 576
            // bytes, or 1280 for IPv6, the sizes each protocol expects to get through.
            EXPECT_LE(f.size(), 14u + 576);
        } else {
            EXPECT_EQ(memcmp(&f[22], &c.frame[38], 16), 0);
            EXPECT_EQ(f[14 + 40], 2);
            EXPECT_EQ(get32(f, 14 + 44), c.quote);
            EXPECT_LE(f.size(), 14u + 1280);
        }
    }
}

TEST_F(Pmtu, SynSegmentsGetTheirMssLowered)
{
    build(1500, 1400);
    EXPECT_EQ(pf()->mss, 1346u);
    EXPECT_EQ(pf()->mss6, 1326u);
    // The expected option is the smaller of the one sent and the limit for the IP version, 1400 -
    // 54 = 1346 or 1400 - 74 = 1326. It applies to SYN and SYN-ACK in both directions and never
    // raises a value, so 1200 stays.
    struct {
        const char *name;
        bytes frame;
        unsigned port;
        unsigned mss; // expected MSS option
    } cases[] = {
        {"IPv4 SYN", ether(mac_s, mac_c, 0x0800, ip4(tcp(0x02, 1460))), 0, 1346},
        {"IPv4 SYN-ACK back", ether(mac_c, mac_s, 0x0800, ip4(tcp(0x12, 1460))), 1, 1346},
        {"IPv4 SYN already below", ether(mac_s, mac_c, 0x0800, ip4(tcp(0x02, 1200))), 0, 1200},
        {"IPv4 SYN without DF", ether(mac_s, mac_c, 0x0800, ip4(tcp(0x02, 1460), {.df = false})), 0,
         1346},
        {"IPv4 ACK keeps its option", ether(mac_s, mac_c, 0x0800, ip4(tcp(0x10, 1460))), 0, 1460},
        {"IPv4 SYN behind IP options",
         ether(mac_s, mac_c, 0x0800, ip4(tcp(0x02, 1460), {.options = 8})), 0, 1346},
        {"IPv4 UDP", ether(mac_s, mac_c, 0x0800, ip4(tcp(0x02, 1460), {.proto = IPPROTO_UDP})), 0,
         1460},
        {"IPv6 SYN", ether(mac_s, mac_c, 0x86dd, ip6(tcp(0x02, 1440))), 0, 1326},
        {"IPv6 SYN behind a hop-by-hop header",
         ether(mac_s, mac_c, 0x86dd,
               ip6(tcp(0x02, 1440), "2001:db8::2", "2001:db8:1::99", IPPROTO_TCP, true)),
         0, 1326},
        {"IPv6 SYN-ACK back", ether(mac_c, mac_s, 0x86dd, ip6(tcp(0x12, 1440))), 1, 1326},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        frames().clear();
        // A scope of -2 differs from inject()'s default, so finding it on the sent packet proves
        // that it was carried along and not set afresh.
        ASSERT_EQ(inject(c.port, c.frame, -2), 0);
        ASSERT_EQ(frames().size(), 1u);
        const vtrd_test::sent_packet &o = frames()[0];
        EXPECT_EQ(o.dev, c.port == 0 ? 11u : 10u);
        EXPECT_EQ(o.scope, -2) << "the tag survives the firewall's parse";
        size_t opt = c.frame.size() - 2; // the option ends the segment
        EXPECT_EQ(get16(o.data, opt), c.mss);
        // Byte 23 is the protocol field in IPv4. In the IPv6 frames it falls inside the source
        // address and is 0x01 there, so their checksums are verified too.
        if (c.frame[23] != IPPROTO_UDP) {
            EXPECT_TRUE(sums_ok(o.data));
        }
        bytes rest = o.data, want = c.frame;
        // Removes 8 bytes, TCP offsets 16 to 23: the checksum, the urgent pointer and the whole
        // MSS option. Everything else must be identical.
        rest.erase(rest.begin() + long(opt) - 6, rest.begin() + long(opt) + 2);
        want.erase(want.begin() + long(opt) - 6, want.begin() + long(opt) + 2);
        EXPECT_EQ(rest, want) << "only the option and the checksum change";
    }
}

// Receive paths hold a reference of their own across the chain: the clamp
// and the error are made in a copy, and the holder finds its bytes as they came.
TEST_F(Pmtu, SharedFramesAreChangedInACopy)
{
    build(1500, 1400);
    struct {
        const char *name;
        bytes frame;
        uint32_t dev;
    } cases[] = {
        {"SYN clamped", ether(mac_s, mac_c, 0x0800, ip4(tcp(0x02, 1460))), 11},
        {"too big, answered", tcp_frame4(1500), 10},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        frames().clear();
        struct packet *p = packet_from_buffer(pool, c.frame.data(), c.frame.size());
        ASSERT_NE(p, nullptr);
        // A second reference marks the packet as shared, which is what obliges the node to change
        // a copy.
        packet_hold(p);
        EXPECT_EQ(vtrd_flow_input(flow, 0, p), 0);
        ASSERT_EQ(frames().size(), 1u);
        EXPECT_EQ(frames()[0].dev, c.dev);
        EXPECT_NE(frames()[0].data, c.frame);
        EXPECT_TRUE(sums_ok(frames()[0].data));
        // Read back from the original packet after the flow is done with it, to show that neither
        // the clamp nor the error was written into the holder's bytes.
        bytes kept(p->length);
        packet_read(p, 0, kept.size(), kept.data());
        EXPECT_EQ(kept, c.frame);
        EXPECT_EQ(p->_refcount, 2);
        // One release for the hold and one for the packet's creation.
        packet_release(p);
        packet_release(p);
    }
}

// Devices without an MTU: nothing is known, so nothing is clamped (the
// ports still answer at the IPv4 floor).
TEST_F(Pmtu, NoMtuKnownKeepsTheMss)
{
    build(0, 0);
    EXPECT_EQ(pf()->mss, 0u);
    ASSERT_EQ(inject(0, ether(mac_s, mac_c, 0x0800, ip4(tcp(0x02, 1460)))), 0);
    ASSERT_EQ(frames().size(), 1u);
    // Offset 56 is the MSS value: Ethernet 14, IPv4 20, then 22 into the TCP header.
    EXPECT_EQ(get16(frames()[0].data, 14 + 20 + 22), 1460u);
}

TEST_F(Pmtu, GroupClientFlowPassesEverythingUntouched)
{
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
    build(1500, 1400, group);
    EXPECT_EQ(pf()->mss, 0u);
    bytes syn = ether(mac_s, mac_c, 0x0800, ip4(tcp(0x02, 1460), {.df = true}));
    // Two frames above the 1400-byte MTU, a SYN that would otherwise be clamped, and 20 zero
    // bytes. Each must go out as it came, and without the DF flag even where the IPv4 header has
    // DF set.
    for (const bytes &f : {tcp_frame4(1500), tcp_frame6(1500), syn, bytes(20, 0)}) {
        frames().clear();
        ASSERT_EQ(inject(0, f), 0);
        ASSERT_EQ(frames().size(), 1u);
        EXPECT_EQ(frames()[0].dev, 11u);
        EXPECT_EQ(frames()[0].data, f);
        EXPECT_EQ(frames()[0].flags & 2, 0);
    }
}

// Destroying the node with its expiry pending must leave no timer behind.
TEST_F(Pmtu, RemovalCancelsTheExpiry)
{
    build(1500, 1500);
    report(100, 600);
    // Other timers may be in the same timetable, so the test compares counts before and after and
    // not against a fixed total.
    uint32_t pending = timetable_count(ctl->sched->_timetable);
    EXPECT_GE(pending, 1u);
    ASSERT_GT(remove_flow(flow_id), 0);
    ASSERT_GT(remove_node(node_id), 0);
    // The flow is gone, so the fixture's pointer must not be used any more.
    flow = nullptr;
    EXPECT_EQ(timetable_count(ctl->sched->_timetable), pending - 1);
    // Runs past the 600 s lifetime: a timer left behind would fire here on a node that no longer
    // exists.
    advance(601ull * 1000000);
}

} // namespace
