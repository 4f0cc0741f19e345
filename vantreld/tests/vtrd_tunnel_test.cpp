// Tunnel nodes in process: what encapsulation puts in front of a frame, what
// decapsulation accepts and refuses, the integrity code and the learned peer
// port of the 802.11-over-UDP tunnel, and the MTU arithmetic.  The wire
// formats are checked against independent dissectors in the system test.
#include "vantreld/vtrd_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <vector>

#include "lib80211/dot11_suite.h"
#include "libcommon/clock.h"
#include "libcommon/csum.h"
#include "testsupport/testsupport.h"
#include "vantreld/vtrd_commands.h"
#include "vtrd_testtypes.h"

using namespace vtrd_test;
using bytes = std::vector<uint8_t>;

namespace
{

// Reads two bytes in network order with no bounds check, so the caller must know that b holds at
// least off + 2 bytes. Tests check the packet size first where a short packet is possible.
uint16_t be16(const bytes &b, size_t off)
{
    return uint16_t(b[off] << 8 | b[off + 1]);
}

// An independent UDP checksum check: the plain RFC 1071 sum over the
// pseudo-header and the datagram.
bool udp_sum_ok(const bytes &b)
{
    // The header length comes from the packet itself: a fixed 40 bytes for IPv6, with no extension
    // headers considered, or the low nibble of byte 0 in 32-bit words for IPv4, so 0x45 gives 5 *
    // 4 = 20.
    bool v6 = (b[0] >> 4) == 6;
    size_t hl = v6 ? 40 : size_t(b[0] & 15) * 4;
    // The length is taken from the buffer and not from the UDP length field, so b must end exactly
    // where the datagram ends. A wrong length field still shows up, because the field itself is
    // part of the sum.
    size_t ulen = b.size() - hl;
    uint32_t acc = 0;
    // Adds big-endian 16-bit words. An odd last byte is padded with a zero on the right, which is
    // correct only at the very end of the sum; the address blocks added before the datagram have
    // even lengths, so the words stay aligned.
    auto add = [&](const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i += 2)
            acc += uint32_t(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
    };
    if (v6)
        add(b.data() + 8, 32);
    else
        add(b.data() + 12, 8);
    // These are the rest of the pseudo-header: protocol 17 and the UDP length. The carries can
    // wait until the end, since even 65535 bytes of 0xff stay below 2^32 in acc.
    acc += 17 + uint32_t(ulen);
    add(b.data() + hl, ulen);
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    // The checksum field is included in the sum, so a correct datagram folds to all ones. A
    // datagram sent with a zero checksum is not treated as a special case here; tests for that
    // read the field directly.
    return acc == 0xffff;
}

const uint8_t bssid[6] = {0x02, 0xbb, 0, 0, 0, 1};
const uint8_t client[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
// The address expected on the wire in place of client. flow() passes it as the second half of the
// flow id by default, so tests can compare frames without deriving a pseudonym.
const uint8_t alias[6] = {0x8e, 0xb4, 0x76, 0x60, 0x15, 0x73};
const uint8_t other_sta[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
const uint8_t key16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A three-address frame: management (probe response) or data, from the AP
// to the client (Address 1 the client) or the other way.
bytes dot11(bool mgmt, bool to_client, size_t body = 10, const uint8_t *sta = client)
{
    // 24 header bytes and the body, all preset to 0xab so that any byte the node changes by
    // mistake shows up in a comparison. The Duration field keeps this filler too.
    bytes f(24 + body, 0xab);
    // 0x50 is a management frame of subtype 5, probe response; 0x08 is a plain data frame. In byte
    // 1, 0x02 is From DS and 0x01 is To DS; management frames have neither bit set.
    f[0] = mgmt ? 0x50 : 0x08;
    f[1] = to_client ? 0x02 : 0x01;
    if (mgmt)
        f[1] = 0;
    // Only Addresses 1 and 2 trade places with the direction; Address 3 is the BSSID both ways.
    // The sta argument lets a test build a frame of a station that is not the flow's client.
    memcpy(&f[4], to_client ? sta : bssid, 6);
    memcpy(&f[10], to_client ? bssid : sta, 6);
    memcpy(&f[16], bssid, 6);
    f[22] = f[23] = 0;
    return f;
}

// The EtherType says IPv4 but the payload is filler, so this suits only tests that compare bytes.
// Where the inner packet must be dissected, the caller asks for a payload of 0 and appends a real
// one.
bytes ether_frame(size_t payload = 50)
{
    bytes f(14 + payload, 0x5a);
    const uint8_t dst[6] = {0x02, 0, 0, 0, 0, 0x99};
    memcpy(&f[0], dst, 6);
    memcpy(&f[6], client, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

// Outer IPv4 (or IPv6) and, for UDP, a UDP header with a correct checksum.
bytes outer(bool v6, const char *src, const char *dst, uint8_t proto, uint16_t sport,
            uint16_t dport, const bytes &payload, bool checksum = true)
{
    bytes b;
    size_t hl = v6 ? 40 : 20;
    // For UDP the 8 header bytes count towards ulen. For any other protocol the ports are ignored
    // and the payload follows the IP header directly, which is how GRE, ICMP and the IPv6 fragment
    // header case are built.
    size_t ulen = proto == IPPROTO_UDP ? payload.size() + 8 : payload.size();
    b.resize(hl + ulen);
    // Fields not written here stay zero from resize(), among them the IPv4 header checksum at
    // bytes 10 and 11. The tests expect the node to accept such packets.
    if (!v6) {
        b[0] = 0x45;
        b[2] = uint8_t((hl + ulen) >> 8);
        b[3] = uint8_t(hl + ulen);
        b[8] = 64;
        b[9] = proto;
        inet_pton(AF_INET, src, &b[12]);
        inet_pton(AF_INET, dst, &b[16]);
    } else {
        b[0] = 0x60;
        b[4] = uint8_t(ulen >> 8);
        b[5] = uint8_t(ulen);
        b[6] = proto;
        b[7] = 64;
        inet_pton(AF_INET6, src, &b[8]);
        inet_pton(AF_INET6, dst, &b[24]);
    }
    size_t off = hl;
    if (proto == IPPROTO_UDP) {
        b[off] = uint8_t(sport >> 8);
        b[off + 1] = uint8_t(sport);
        b[off + 2] = uint8_t(dport >> 8);
        b[off + 3] = uint8_t(dport);
        b[off + 4] = uint8_t(ulen >> 8);
        b[off + 5] = uint8_t(ulen);
        off += 8;
    }
    memcpy(&b[off], payload.data(), payload.size());
    if (proto == IPPROTO_UDP && checksum) {
        // Search the one checksum value that makes the sum verify.
        b[hl + 6] = b[hl + 7] = 0;
        // Sums the pseudo-header and the datagram with the checksum field at zero; the complement
        // of the folded sum is then the value that brings the total to 0xffff.
        uint32_t acc = 0;
        auto add = [&](const uint8_t *p, size_t n) {
            for (size_t i = 0; i < n; i += 2)
                acc += uint32_t(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
        };
        add(v6 ? &b[8] : &b[12], v6 ? 32 : 8);
        acc += 17 + uint32_t(ulen);
        add(&b[hl], ulen);
        while (acc >> 16)
            acc = (acc & 0xffff) + (acc >> 16);
        uint16_t sum = uint16_t(~acc);
        // Zero in the UDP checksum field means that no checksum was computed, so a computed zero
        // has to be sent as 0xffff, which is the same value in ones' complement arithmetic.
        if (sum == 0)
            sum = 0xffff;
        b[hl + 6] = uint8_t(sum >> 8);
        b[hl + 7] = uint8_t(sum);
    }
    return b;
}

// Fixture for one node with three devices around it. A test calls build() once, makes flows with
// flow(), pushes packets in with feed() and reads what left with take(). The devices' transmit
// hook is capture, so output lands in the shared list sent instead of on a network.
class TunnelNode : public ::testing::Test
{
  protected:
    test_ctl ctl;
    struct mempool *pool = nullptr;
    struct vtrd_dev *ipdev = nullptr, *inner = nullptr, *others = nullptr;
    struct vtrd_node *node = nullptr;
    std::vector<struct vtrd_flow *> flows;

    void SetUp() override
    {
        csum_init();
        time_update();
        sent.clear();
        struct packet_config cfg = packet_config_default;
        // Headroom is the space in front of the packet data where outer headers can go. The
        // longest prefix these tests expect is 56 bytes: IPv6 40, UDP 8 and Geneve 8.
        cfg.headroom = 96;
        pool = packet_pool_create(&cfg);
        ctl->pool = pool;
    }

    // Releases flows before their node and the node before the table, and counts packets only
    // after that, when nothing is left that could still hold one. It resets neither flows nor
    // node: a test that calls TearDown() and SetUp() itself must clear both, or the next
    // TearDown() would release them a second time.
    void TearDown() override
    {
        for (auto f : flows)
            drop_flow(f);
        if (node)
            vtrd_node_release(node);
        vtrd_table_destroy(ctl->table);
        ctl->table = nullptr;
        EXPECT_EQ(pool->info.memUsedObjects, 0u) << "packets leaked";
        mempool_put(pool);
        ctl->table = vtrd_table_create(&ctl.ctl); // for test_ctl's destructor
    }

    // A node of `type` bound to a UDP/IP device with a socket at `local`,
    // an inner device on port 1 and an IP device on port 2.
    void build(unsigned type, const struct vtrd_sockaddr &peer, const struct vtrd_sockaddr &local,
               uint32_t vni = 0)
    {
        // The socket's protocol has to match the node type, because attaching port 0 looks for a
        // socket of that kind on the device; AttachWithoutASocketFails shows the refusal.
        unsigned proto = type == VTRD_NODE_TUNNEL   ? VTRD_PROTO_DOT11_UDP
                         : type == VTRD_NODE_GENEVE ? VTRD_PROTO_GENEVE
                         : type == VTRD_NODE_VXLAN  ? VTRD_PROTO_VXLAN
                                                    : VTRD_PROTO_GRE;
        // Device numbers are one higher than the node's ports: port 0 is device 1, port 1 is
        // device 2 and port 2 is device 3. feed() takes a port while take() takes a device number.
        ipdev = make_dev(ctl, 1, VTRD_ENCAP_IP);
        inner = make_dev(ctl, 2, type == VTRD_NODE_TUNNEL ? VTRD_ENCAP_DOT11 : VTRD_ENCAP_ETHER);
        others = make_dev(ctl, 3, VTRD_ENCAP_IP);
        for (auto d : {ipdev, inner, others})
            d->ops.transmit = capture;
        // The socket must exist before the node is attached to ipdev, since attaching takes a
        // reference on it and copies its address into the node.
        struct vtrd_sock *s = ipdev->ops._newsock(ipdev, &local, proto);
        ASSERT_NE(s, nullptr);
        switch (type) {
        case VTRD_NODE_TUNNEL:
            node = vtrd_tunnel_create(ctl, &peer);
            break;
        case VTRD_NODE_GENEVE:
            node = vtrd_geneve_create(ctl, &peer, vni);
            break;
        case VTRD_NODE_VXLAN:
            node = vtrd_vxlan_create(ctl, &peer, vni);
            break;
        default:
            node = vtrd_gre_create(ctl, &peer);
        }
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(vtrd_node_attach(node, 0, ipdev, 0), 0);
        ASSERT_EQ(vtrd_node_attach(node, 1, inner, 0), 0);
        ASSERT_EQ(vtrd_node_attach(node, 2, others, 0), 0);
        // The socket's reference and the node's.
        EXPECT_EQ(s->_refcount, 2);
        // Attaching port 0 has copied the socket's bound address into the node; the outer source
        // address and port checked by the tests come from the local argument given here.
        EXPECT_EQ(memcmp(&node->mib.vtrNodeLocal, &s->mib.vtrSockAddress, 28), 0);
    }

    // The flow id and the client address are given separately, so a test can pick the pseudonym
    // freely. The reference count of 1 is the fixture's own reference, which TearDown() gives back
    // through the flows list.
    struct vtrd_flow *flow(const uint8_t *first = bssid, const uint8_t *second = alias,
                           const uint8_t *mac = client)
    {
        struct vtrd_flow_id id;
        vantreld_flow_id_make(&id, first, second);
        struct vtrd_flow *f = node->ops.new_flow(node, bssid, mac, &id);
        f->_refcount = 1;
        flows.push_back(f);
        return f;
    }

    // Runs `data` into `port` of `f` (hdrlen as the device would set it)
    // and returns the result; what left is in `sent`.
    int feed(struct vtrd_flow *f, unsigned port, const bytes &data, int hdrlen = -1)
    {
        struct packet *p = packet_from_buffer(pool, data.data(), data.size());
        EXPECT_NE(p, nullptr);
        // A negative hdrlen asks for the value that fits the port: 24 for an 802.11 frame or 14
        // for Ethernet on port 1, and otherwise the IP header length read from the first byte.
        // Tests pass their own value to make the tag disagree with the packet.
        if (hdrlen < 0)
            hdrlen = port == 1 ? (node->mib.vtrNodeType == VTRD_NODE_TUNNEL ? 24 : 14)
                               : ((data[0] >> 4) == 6 ? 40 : (data[0] & 15) * 4);
        VTRD_TAG(p)->hdrlen = uint16_t(hdrlen);
        // The caller's reference to the packet is not consumed by the input call, whether it
        // succeeds or fails, so it is released here in both cases. The leak check in TearDown()
        // depends on this.
        int rc = vtrd_flow_input(f, port, p);
        packet_release(p);
        return rc;
    }

    // The one packet sent since the last call, or an empty one.
    sent_packet take(uint32_t dev)
    {
        // If several packets left by dev, the last one is returned. The list is cleared for all
        // devices, so a test interested in two devices at once has to look at sent itself.
        sent_packet r{};
        for (auto &s : sent)
            if (s.dev == dev)
                r = s;
        sent.clear();
        return r;
    }
};

// ---- 802.11 over UDP ----

TEST_F(TunnelNode, DataFrameLeavesAsIpv4UdpWithThePseudonymAndAChecksum)
{
    // The peer comes first and the local address second. No packet has come in yet, so there is no
    // learned port and the destination must be the configured 5247.
    build(VTRD_NODE_TUNNEL, inet4("192.0.2.7", 5247), inet4("192.0.2.1", 5246));
    struct vtrd_flow *f = flow();
    bytes frame = dot11(false, true);
    ASSERT_EQ(feed(f, 1, frame), 0);
    sent_packet s = take(1);
    // 20 bytes of IPv4, 8 of UDP and the 34-byte frame make 62. The tag's hdrlen of 28 covers both
    // outer headers, not just the IP header.
    ASSERT_EQ(s.data.size(), 20 + 8 + frame.size());
    EXPECT_EQ(s.hdrlen, 28u);
    const bytes &b = s.data;
    EXPECT_EQ(b[0], 0x45);
    EXPECT_EQ(be16(b, 2), b.size());
    EXPECT_EQ(b[8], 64);
    EXPECT_EQ(b[9], IPPROTO_UDP);
    EXPECT_EQ(be16(b, 20), 5246);
    EXPECT_EQ(be16(b, 22), 5247);
    EXPECT_EQ(be16(b, 24), 8 + frame.size());
    EXPECT_NE(be16(b, 26), 0);
    EXPECT_TRUE(udp_sum_ok(b));
    // Address 1 (the client) carries the pseudonym; nothing else changed.
    bytes expect = frame;
    memcpy(&expect[4], alias, 6);
    EXPECT_EQ(bytes(b.begin() + 28, b.end()), expect);
}

// The node replaces an address only if it equals the flow's client on the way out, or the
// pseudonym on the way in. other_sta differs from client in the last byte alone, so a shorter
// comparison would fail here.
TEST_F(TunnelNode, OnlyTheClientsAddressIsMapped)
{
    build(VTRD_NODE_TUNNEL, inet4("192.0.2.7", 5247), inet4("192.0.2.1", 5246));
    struct vtrd_flow *f = flow();
    // A frame of another station crossing this flow keeps both addresses.
    bytes frame = dot11(false, false, 10, other_sta);
    ASSERT_EQ(feed(f, 1, frame), 0);
    sent_packet s = take(1);
    EXPECT_EQ(bytes(s.data.begin() + 28, s.data.end()), frame);
    // Coming back with neither address the pseudonym: left alone too.
    bytes dg = outer(false, "192.0.2.7", "192.0.2.1", IPPROTO_UDP, 5247, 5246, frame);
    ASSERT_EQ(feed(f, 0, dg), 0);
    s = take(2);
    EXPECT_EQ(s.data, frame);
    EXPECT_EQ(s.hdrlen, 24u);
}

TEST_F(TunnelNode, ShortFramesAndInconsistentHeadersAreDropped)
{
    build(VTRD_NODE_TUNNEL, inet4("192.0.2.7", 5247), inet4("192.0.2.1", 5246));
    struct vtrd_flow *f = flow();
    bytes good = outer(false, "192.0.2.7", "192.0.2.1", IPPROTO_UDP, 5247, 5246, dot11(false, false));
    bytes mf = good;
    mf[6] = 0x20; // More Fragments
    bytes df = good;
    df[6] = 0x40; // Don't Fragment: accepted
    // With a 20-byte IP header the UDP checksum is at bytes 26 and 27. One flipped bit there must
    // cause a drop, while both bytes at zero mean that there is no checksum to verify.
    bytes badsum = good;
    badsum[27] ^= 1;
    bytes nosum = good;
    nosum[26] = nosum[27] = 0;
    // 44 is the IPv6 Fragment header as next header, so the payload is not UDP even though the
    // addresses match. It is the counterpart of the More Fragments case for IPv4.
    bytes v6frag = outer(true, "2001:db8::7", "2001:db8::1", 44, 0, 0, bytes(40, 0));
    bytes v6 = outer(true, "2001:db8::7", "2001:db8::1", IPPROTO_UDP, 5247, 5246, dot11(false, false));
    bytes v5 = good;
    v5[0] = 0x55;
    // Each case differs from the good datagram in one respect. In the tag case the IP header says
    // 20 bytes but hdrlen says 28; in the 20-byte case the frame is shorter than the 24-byte
    // 802.11 header; in the last one a single byte announces a 20-byte header.
    struct {
        const char *what;
        bytes data;
        int hdrlen;
        uint32_t out; // device the packet left by, 0 none
    } cases[] = {
        {"good", good, 20, 2},
        {"IPv6 source at an IPv4 peer: another source", v6, 40, 3},
        {"more fragments", mf, 20, 0},
        {"DF set", df, 20, 2},
        {"wrong UDP checksum", badsum, 20, 0},
        {"zero UDP checksum", nosum, 20, 2},
        {"IPv6 fragment header", v6frag, 40, 0},
        {"version 5", v5, 20, 0},
        {"tag disagrees (injection: header + 8)", good, 28, 0},
        {"20-byte frame", outer(false, "192.0.2.7", "192.0.2.1", IPPROTO_UDP, 5247, 5246, bytes(20, 8)), 20, 0},
        {"not UDP", outer(false, "192.0.2.7", "192.0.2.1", IPPROTO_GRE, 0, 0, dot11(false, false)), 20, 0},
        {"empty", bytes{0x45}, 20, 0},
    };
    for (auto &c : cases) {
        int rc = feed(f, 0, c.data, c.hdrlen);
        // A dropped case looks at device 2, where an accepted frame would have appeared. Calling
        // take() in every round also empties sent for the next case.
        sent_packet s = take(c.out ? c.out : 2);
        EXPECT_EQ(rc, c.out ? 0 : -1) << c.what;
        EXPECT_EQ(!s.data.empty(), c.out != 0) << c.what;
    }
    // A 10-byte frame from the radio side: nothing is written past it.
    EXPECT_EQ(feed(f, 1, bytes(10, 0xd4)), -1);
    // build() attaches ports 0 to 2, so input on port 3 has to be refused.
    EXPECT_EQ(feed(f, 3, dot11(false, true)), -1);
    EXPECT_TRUE(sent.empty());
}

// Only the source address ends in .8 instead of .7; ports and payload are those of a good
// datagram. It must leave with its outer headers intact and must not teach the flow a peer port.
TEST_F(TunnelNode, OtherSourcesLeaveThroughPort2Unchanged)
{
    build(VTRD_NODE_TUNNEL, inet4("192.0.2.7", 5247), inet4("192.0.2.1", 5246));
    struct vtrd_flow *f = flow();
    bytes dg = outer(false, "192.0.2.8", "192.0.2.1", IPPROTO_UDP, 5247, 5246, dot11(false, false));
    ASSERT_EQ(feed(f, 0, dg), 0);
    sent_packet s = take(3);
    EXPECT_EQ(s.data, dg);
    EXPECT_EQ(f->mib.vtrFlowUDPPort, 0);
}

TEST_F(TunnelNode, PeerPortIsLearnedAlongTheChainOwners)
{
    build(VTRD_NODE_TUNNEL, inet4("192.0.2.7", 5247), inet4("192.0.2.1", 5246));
    struct vtrd_flow *f = flow();
    struct vtrd_flow *owner = flow(bssid, other_sta);
    // Links f to the flow that prev names as owner. Port 40000 differs from the configured 5247,
    // so finding it in both flows proves that it was learned from this datagram, and the frame
    // sent afterwards must go to it.
    f->prev = owner;
    bytes dg = outer(false, "192.0.2.7", "192.0.2.1", IPPROTO_UDP, 40000, 5246, dot11(false, false));
    ASSERT_EQ(feed(f, 0, dg), 0);
    EXPECT_EQ(ntohs(f->mib.vtrFlowUDPPort), 40000);
    EXPECT_EQ(ntohs(owner->mib.vtrFlowUDPPort), 40000);
    sent.clear();
    ASSERT_EQ(feed(f, 1, dot11(false, true)), 0);
    EXPECT_EQ(be16(take(1).data, 22), 40000);
    // Undoes the link made by hand, so that TearDown() releases two independent flows.
    f->prev = nullptr;
}

// The same setup with a node, one flow and an integrity key at index 4 already in place. With a
// key installed, management frames carry and need an integrity code, and only they can teach the
// peer port.
class TunnelKeyed : public TunnelNode
{
  protected:
    struct vtrd_flow *f = nullptr;
    void SetUp() override
    {
        TunnelNode::SetUp();
        build(VTRD_NODE_TUNNEL, inet4("192.0.2.7", 5247), inet4("192.0.2.1", 5246));
        f = flow();
        ASSERT_EQ(vtrd_tun_install_key(f, DOT11_CIPHER_BIP, 4, key16, 16), 0);
    }
    // The cast relies on the generic flow being the first member of struct vtrd_tun_flow, and on f
    // belonging to a tunnel node; another node type's flow must not be passed through it.
    struct dot11_cipher *cipher() { return &reinterpret_cast<struct vtrd_tun_flow *>(f)->cipher; }
    // A datagram from the peer as our own encapsulation would make it,
    // from UDP port `sport`: the frame is sent through the node and read back.
    bytes from_peer(const bytes &frame, uint16_t sport)
    {
        // Sending through the flow replaces the client address by the pseudonym and, for a
        // management frame, appends a code with the next packet number. The 28 outer bytes are
        // then cut off and rebuilt with the addresses reversed. Each call uses up one number, so
        // two calls with the same frame give different codes.
        EXPECT_EQ(feed(f, 1, frame), 0);
        bytes b = take(1).data;
        bytes payload(b.begin() + 28, b.end());
        // Our own receive window starts behind what we just sent.
        return outer(false, "192.0.2.7", "192.0.2.1", IPPROTO_UDP, sport, 5246, payload);
    }
};

TEST_F(TunnelKeyed, ManagementFramesCarryAVerifiedIntegrityCode)
{
    bytes probe = dot11(true, true);
    ASSERT_EQ(feed(f, 1, probe), 0);
    bytes b = take(1).data;
    // The element adds 18 bytes: ID and length (2), key index (2), packet number (6) and code (8).
    // Its length byte is therefore 16, and the packet number at offset 4 starts with its lowest
    // byte.
    ASSERT_EQ(b.size(), 28 + probe.size() + 18);
    const uint8_t *mme = &b[b.size() - 18];
    EXPECT_EQ(mme[0], 76);
    EXPECT_EQ(mme[1], 16);
    EXPECT_EQ(mme[2], 4); // key index
    EXPECT_EQ(mme[4], 1); // IPN 1
    // Data frames are not protected.
    ASSERT_EQ(feed(f, 1, dot11(false, true)), 0);
    EXPECT_EQ(take(1).data.size(), 28 + dot11(false, true).size());
    // With too little tailroom the frame is dropped, not truncated.
    struct packet *p = packet_from_buffer(pool, probe.data(), probe.size());
    // 10 bytes of tailroom cannot take the 18-byte element.
    packet_last(p)->_tailroom = 10;
    VTRD_TAG(p)->hdrlen = 24;
    EXPECT_EQ(vtrd_flow_input(f, 1, p), -1);
    packet_release(p);
}

TEST_F(TunnelKeyed, ReplayedTamperedAndCodelessFramesAreDropped)
{
    // The receive side shares this flow's key: verify what the flow signed.
    bytes probe = dot11(true, false);
    // good is signed first and gets packet number 1, tampered gets 2. Feeding tampered first then
    // also checks that a frame with a wrong code does not advance the receive window, since
    // otherwise good would be refused below as a replay.
    bytes good = from_peer(probe, 41000);
    bytes tampered = from_peer(probe, 41000);
    // Byte 28 + 24 is the first body byte after the outer headers and the 802.11 header. It is
    // covered by the code, while the addresses still match the flow.
    tampered[28 + 24] ^= 1;
    // Re-sum the UDP checksum so that only the integrity code is wrong.
    tampered = outer(false, "192.0.2.7", "192.0.2.1", IPPROTO_UDP, 41000, 5246,
                     bytes(tampered.begin() + 28, tampered.end()));
    bytes codeless = outer(false, "192.0.2.7", "192.0.2.1", IPPROTO_UDP, 41000, 5246,
                           [&] {
                               // The pseudonym is put in by hand because this frame does not pass
                               // through the node. That leaves the absent code as the reason for
                               // the drop.
                               bytes x = probe;
                               memcpy(&x[10], alias, 6);
                               return x;
                           }());
    EXPECT_EQ(feed(f, 0, tampered), -1);
    EXPECT_EQ(feed(f, 0, codeless), -1);
    // Both refused frames came from port 41000, so a port still at zero shows that learning
    // happens only after the code has been verified.
    EXPECT_EQ(f->mib.vtrFlowUDPPort, 0);
    ASSERT_EQ(feed(f, 0, good), 0);
    sent_packet s = take(2);
    EXPECT_EQ(s.data, probe); // code removed, client address restored
    EXPECT_EQ(ntohs(f->mib.vtrFlowUDPPort), 41000);
    EXPECT_EQ(feed(f, 0, good), -1) << "replay";
    EXPECT_GE(cipher()->stats.dot11RSNAStatsCMACReplays, 1u);
}

TEST_F(TunnelKeyed, ASpoofedDataFrameDoesNotMoveThePeerPort)
{
    // A management frame with a valid code sets the port to 41000 first, so the data frame from
    // port 666 has something to overwrite if learning were not tied to the code.
    ASSERT_EQ(feed(f, 0, from_peer(dot11(true, false), 41000)), 0);
    EXPECT_EQ(ntohs(f->mib.vtrFlowUDPPort), 41000);
    bytes data = dot11(false, false);
    memcpy(&data[10], alias, 6);
    // Data frames pass (the service half protects them), but teach no port.
    ASSERT_EQ(feed(f, 0, outer(false, "192.0.2.7", "192.0.2.1", IPPROTO_UDP, 666, 5246, data)), 0);
    EXPECT_EQ(ntohs(f->mib.vtrFlowUDPPort), 41000);
    sent.clear();
    ASSERT_EQ(feed(f, 1, dot11(false, true)), 0);
    EXPECT_EQ(be16(take(1).data, 22), 41000);
}

TEST_F(TunnelKeyed, KeyInstallationAndRemoval)
{
    ASSERT_EQ(feed(f, 0, from_peer(dot11(true, false), 41000)), 0);
    // The state is recorded after one frame was sent and received. It must be above zero, or the
    // comparison after the second installation would hold even if that call had reset the window.
    uint64_t window = cipher()->rx_pn[0];
    uint64_t next = cipher()->tx_pn;
    ASSERT_GT(window, 0u);
    // The same key again changes nothing (no reopened replay window).
    EXPECT_EQ(vtrd_tun_install_key(f, DOT11_CIPHER_BIP, 4, key16, 16), 0);
    EXPECT_EQ(cipher()->rx_pn[0], window);
    EXPECT_EQ(cipher()->tx_pn, next);
    // Refused: another suite or length; the installed key stays.
    errno = 0;
    EXPECT_EQ(vtrd_tun_install_key(f, DOT11_CIPHER_CCMP, 4, key16, 16), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(vtrd_tun_install_key(f, DOT11_CIPHER_BIP, 4, key16, 15), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_TRUE(cipher()->installed);
    // Another index: not there, and the installed key stays.
    errno = 0;
    EXPECT_EQ(vtrd_tun_remove_key(f, 5), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(cipher()->installed);
    EXPECT_EQ(vtrd_tun_remove_key(f, 4), 0);
    EXPECT_FALSE(cipher()->installed);
    errno = 0;
    EXPECT_EQ(vtrd_tun_remove_key(f, 4), -1) << "removed already";
    EXPECT_EQ(errno, ENOENT);
    bytes probe = dot11(true, true);
    ASSERT_EQ(feed(f, 1, probe), 0);
    // With the key gone, management frames leave without the 18-byte element again, so only the 28
    // outer bytes are added.
    EXPECT_EQ(take(1).data.size(), 28 + probe.size());
}

// ---- output MTU ----

TEST_F(TunnelNode, OutputMtuAddsAndRemovesTheOverhead)
{
    // The inner value is 1500 less the outer headers: 1500 - 20 - 8 = 1472 for the 802.11 tunnel
    // over IPv4, 8 less again for VXLAN (1464), 1500 - 40 - 8 - 8 = 1444 for Geneve over IPv6 and
    // 1500 - 20 - 4 = 1476 for GRE. Nothing is taken off for an inner Ethernet header.
    struct {
        unsigned type;
        bool v6;
        int inner; // for 1500 on port 0
    } cases[] = {
        {VTRD_NODE_TUNNEL, false, 1472}, {VTRD_NODE_TUNNEL, true, 1452},
        {VTRD_NODE_VXLAN, false, 1464},  {VTRD_NODE_GENEVE, true, 1444},
        {VTRD_NODE_GRE, false, 1476},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.type);
        struct vtrd_sockaddr peer = c.v6 ? inet6("2001:db8::7", 4789) : inet4("192.0.2.7", 4789);
        struct vtrd_node *n = c.type == VTRD_NODE_TUNNEL  ? vtrd_tunnel_create(ctl, &peer)
                              : c.type == VTRD_NODE_VXLAN ? vtrd_vxlan_create(ctl, &peer, 1)
                              : c.type == VTRD_NODE_GENEVE ? vtrd_geneve_create(ctl, &peer, 1)
                                                           : vtrd_gre_create(ctl, &peer);
        ASSERT_NE(n, nullptr);
        // The IP version of both outer ports follows the peer's address family from creation on;
        // no device is attached in this test.
        EXPECT_EQ(vtrd_port_ipver(n->mib.vtrNodePort[0].vtrPortFlags), c.v6 ? 6u : 4u);
        EXPECT_EQ(vtrd_port_ipver(n->mib.vtrNodePort[2].vtrPortFlags), c.v6 ? 6u : 4u);
        struct vtrd_flow_id id;
        vantreld_flow_id_make(&id, bssid, alias);
        struct vtrd_flow *f = n->ops.new_flow(n, bssid, client, &id);
        f->_refcount = 1;
        // 65535 is a value that no case expects, so what is read back below must have been written
        // by output_mtu.
        for (auto &p : f->mib.vtrFlowPort)
            p.vtrPortMTU = 65535;
        n->ops.output_mtu(f, 0, 1500);
        EXPECT_EQ(f->mib.vtrFlowPort[1].vtrPortMTU, c.inner);
        n->ops.output_mtu(f, 1, 1400);
        // The other direction adds the same overhead: for the 802.11 tunnel over IPv4 it is 1500 -
        // 1472 = 28, so 1400 on port 1 becomes 1428 on port 0.
        EXPECT_EQ(f->mib.vtrFlowPort[0].vtrPortMTU, 1400 + 1500 - c.inner);
        drop_flow(f);
        vtrd_node_release(n);
    }
}

// ---- Ethernet tunnels ----

TEST_F(TunnelNode, CreationRefusesBadPeersAndWideVnis)
{
    struct vtrd_sockaddr none = {};
    errno = 0;
    EXPECT_EQ(vtrd_gre_create(ctl, &none), nullptr);
    EXPECT_EQ(errno, EINVAL);
    struct vtrd_sockaddr peer = inet4("192.0.2.7", 4789);
    errno = 0;
    // A VNI has 24 bits: 0x1000000 is the first value that does not fit and 0xffffff, used at the
    // end, is the largest that does.
    EXPECT_EQ(vtrd_vxlan_create(ctl, &peer, 0x1000000), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Through Add-Node too.
    struct vantreld_msg m = {};
    vantreld_msg_init(&m, VANTRELD_MSG_ADD_NODE);
    m.u.add_node.mib.vtrNodeType = VTRD_NODE_GENEVE;
    m.u.add_node.mib.vtrNodePeer = peer;
    m.u.add_node.mib.vtrNodeTypeWord = 0x1000000;
    errno = 0;
    EXPECT_EQ(vtrd_ctl_cmd_add_node(ctl, &m, sizeof(m)), -1);
    EXPECT_EQ(errno, EINVAL);
    m.u.add_node.mib.vtrNodeTypeWord = 0xffffff;
    // The node made here is not stored in the fixture's node member; it is left to the table,
    // which TearDown() destroys.
    EXPECT_GT(vtrd_ctl_cmd_add_node(ctl, &m, sizeof(m)), 0);
}

TEST_F(TunnelNode, AddNodeTellsVnisToOnePeerApart)
{
    struct vtrd_sockaddr peer = inet4("192.0.2.7", 4789);
    // The third request repeats the first. Asking again for an existing combination of type, peer
    // and VNI must return the same node id, while a VNI that differs must give a new node.
    const uint32_t vnis[3] = {100, 200, 100};
    for (unsigned type : {VTRD_NODE_VXLAN, VTRD_NODE_GENEVE}) {
        SCOPED_TRACE(type);
        uint32_t ids[3];
        for (int i = 0; i < 3; i++) {
            struct vantreld_msg m = {};
            vantreld_msg_init(&m, VANTRELD_MSG_ADD_NODE);
            m.u.add_node.mib.vtrNodeType = uint8_t(type);
            m.u.add_node.mib.vtrNodePeer = peer;
            m.u.add_node.mib.vtrNodeTypeWord = vnis[i];
            ASSERT_GT(vtrd_ctl_cmd_add_node(ctl, &m, sizeof(m)), 0);
            // The reply overwrites the request in the same message, so the result is read from
            // u.node after the call, and the message is built afresh in each round.
            EXPECT_EQ(m.u.node.vtrNodeTypeWord, vnis[i]);
            ids[i] = m.u.node.vtrNodeId;
        }
        EXPECT_NE(ids[0], ids[1]) << "VNI 200 got the node of VNI 100";
        EXPECT_EQ(ids[0], ids[2]) << "the same VNI again is the same node";
    }
}

TEST_F(TunnelNode, AttachWithoutASocketFails)
{
    struct vtrd_sockaddr peer = inet4("192.0.2.7", 4789);
    node = vtrd_vxlan_create(ctl, &peer, 100);
    ipdev = make_dev(ctl, 1, VTRD_ENCAP_IP);
    struct vtrd_sockaddr gre_local = inet4("192.0.2.1", 0);
    // The device does have a socket, but one for GRE. The attach must fail because no VXLAN socket
    // is found, and the node's local address must stay unset.
    ASSERT_NE(ipdev->ops._newsock(ipdev, &gre_local, VTRD_PROTO_GRE), nullptr);
    EXPECT_EQ(vtrd_node_attach(node, 0, ipdev, 0), -1);
    EXPECT_EQ(node->mib.vtrNodeLocal.family, 0);
}

TEST_F(TunnelNode, VxlanHeaderPortsAndChecksums)
{
    build(VTRD_NODE_VXLAN, inet4("192.0.2.7", 4789), inet4("192.0.2.1", 4789), 100);
    // The two flows differ only in their ids. The UDP source port is derived from the flow id and
    // the VNI and lies in 32768 to 65535, which lets the network spread flows over several paths.
    struct vtrd_flow *f1 = flow(bssid, alias);
    struct vtrd_flow *f2 = flow(bssid, other_sta);
    uint16_t p1 = ntohs(f1->mib.vtrFlowUDPPort), p2 = ntohs(f2->mib.vtrFlowUDPPort);
    EXPECT_GE(p1, 32768);
    EXPECT_GE(p2, 32768);
    EXPECT_NE(p1, p2);
    EXPECT_EQ(f1->mib.vtrFlowUDPPort, vtrd_tun_flow_port(&f1->mib.vtrFlowId, 100));

    bytes frame = ether_frame();
    ASSERT_EQ(feed(f1, 1, frame), 0);
    sent_packet s = take(1);
    const bytes &b = s.data;
    ASSERT_EQ(b.size(), 20 + 8 + 8 + frame.size());
    EXPECT_EQ(s.hdrlen, 28u);
    EXPECT_EQ(be16(b, 20), p1);
    EXPECT_EQ(be16(b, 22), 4789);
    // The first byte, 8, is the flag for a valid VNI. The VNI takes bytes 4 to 6, so 100 is in
    // byte 6, and byte 7 is reserved. The tag's hdrlen of 28 does not include this header.
    EXPECT_EQ(bytes(b.begin() + 28, b.begin() + 36), (bytes{8, 0, 0, 0, 0, 0, 100, 0}));
    EXPECT_TRUE(udp_sum_ok(b));
    EXPECT_EQ(bytes(b.begin() + 36, b.end()), frame);

    // Without flag bit 0 an IPv4 packet leaves without a checksum.
    f1->mib.vtrFlowFlags &= uint16_t(~VTRD_FLOW_CREATED);
    ASSERT_EQ(feed(f1, 1, frame), 0);
    EXPECT_EQ(be16(take(1).data, 26), 0);
}

TEST_F(TunnelNode, VxlanOverIpv6AlwaysCarriesAChecksum)
{
    build(VTRD_NODE_VXLAN, inet6("2001:db8::7", 4789), inet6("2001:db8::1", 4789), 100);
    struct vtrd_flow *f = flow();
    // Clears the flag whose absence drops the checksum over IPv4. UDP over IPv6 requires one by
    // default, so the field at 40 + 6 must be filled all the same.
    f->mib.vtrFlowFlags &= uint16_t(~VTRD_FLOW_CREATED);
    ASSERT_EQ(feed(f, 1, ether_frame()), 0);
    sent_packet s = take(1);
    ASSERT_GT(s.data.size(), 48u);
    EXPECT_EQ(s.data[0] >> 4, 6);
    EXPECT_EQ(s.hdrlen, 48u);
    EXPECT_NE(be16(s.data, 46), 0);
    EXPECT_TRUE(udp_sum_ok(s.data));
}

TEST_F(TunnelNode, AnUnsetIpv4SourceGoesWithoutAChecksum)
{
    // On a socket bound to no address the kernel fills the source in after
    // the checksum was summed over 0.0.0.0: the peer would drop the datagram.
    for (unsigned type : {VTRD_NODE_TUNNEL, VTRD_NODE_VXLAN}) {
        SCOPED_TRACE(type);
        TearDown();
        SetUp();
        // The flows and the node were released by TearDown() just above; these stale pointers must
        // go before build() and flow() fill the members again.
        flows.clear();
        node = nullptr;
        build(type, inet4("192.0.2.7", 4789), inet4("0.0.0.0", 4789), 100);
        bool dot11_frame = type == VTRD_NODE_TUNNEL;
        ASSERT_EQ(feed(flow(), 1, dot11_frame ? dot11(false, true) : ether_frame()), 0);
        bytes b = take(1).data;
        ASSERT_GT(b.size(), 28u);
        // Checks the upper half of the outer source address; it stays zero because the socket is
        // bound to 0.0.0.0.
        EXPECT_EQ(be16(b, 12), 0);
        EXPECT_EQ(be16(b, 26), 0);
    }
}

TEST_F(TunnelNode, LengthsThatWouldPass16BitsAreDropped)
{
    // The subtracted numbers are the outer headers: 28 and 48 for IP with UDP, 36 and 56 with 8
    // more for VXLAN or Geneve, 24 for IPv4 with GRE. Each size is tried as it is and with one
    // byte more, which must be dropped.
    const struct {
        unsigned type;
        bool v6;
        size_t inner; // the largest inner packet whose outer one still fits
    } cases[] = {
        {VTRD_NODE_TUNNEL, false, 65535 - 28}, {VTRD_NODE_TUNNEL, true, 65535 - 48},
        {VTRD_NODE_VXLAN, false, 65535 - 36},  {VTRD_NODE_GENEVE, true, 65535 - 56},
        {VTRD_NODE_GRE, false, 65535 - 24},
    };
    for (auto &c : cases) {
        for (size_t inner : {c.inner, c.inner + 1}) {
            SCOPED_TRACE(std::to_string(c.type) + (c.v6 ? " IPv6 " : " IPv4 ") +
                         std::to_string(inner));
            TearDown();
            SetUp();
            flows.clear();
            node = nullptr;
            build(c.type, c.v6 ? inet6("2001:db8::7", 4789) : inet4("192.0.2.7", 4789),
                  c.v6 ? inet6("2001:db8::1", 4789) : inet4("192.0.2.1", 4789), 1);
            // The builders take the size of the body, so their own header of 24 or 14 bytes is
            // subtracted to make the whole frame inner bytes long.
            bytes frame = c.type == VTRD_NODE_TUNNEL ? dot11(false, true, inner - 24)
                                                     : ether_frame(inner - 14);
            bool fits = inner == c.inner;
            EXPECT_EQ(feed(flow(), 1, frame), fits ? 0 : -1);
            bytes b = take(1).data;
            if (!fits) {
                EXPECT_TRUE(b.empty());
                continue;
            }
            ASSERT_EQ(b.size(), 65535u);
            // The IPv4 length field counts the header but the IPv6 one does not. For IPv6 it must
            // read 65495, which gives 65535 with the 40 header bytes.
            EXPECT_EQ(c.v6 ? be16(b, 4) + 40u : be16(b, 2), 65535u);
        }
    }
}

TEST_F(TunnelNode, HeadersSplitAcrossFragmentsAreDropped)
{
    // `data` as a chain whose first fragment holds only `head` bytes.
    auto run = [&](struct vtrd_flow *f, unsigned port, const bytes &data, size_t head,
                   unsigned hdrlen) {
        struct packet *p = packet_from_buffer(pool, data.data(), head);
        struct packet *rest = packet_from_buffer(pool, data.data() + head, data.size() - head);
        // After the concatenation rest belongs to the chain that starts at p, so releasing p below
        // covers both fragments.
        EXPECT_EQ(packet_concat(p, rest), 0);
        VTRD_TAG(p)->hdrlen = uint16_t(hdrlen);
        int rc = vtrd_flow_input(f, port, p);
        packet_release(p);
        return rc;
    };
    build(VTRD_NODE_TUNNEL, inet4("192.0.2.7", 5247), inet4("192.0.2.1", 5246));
    struct vtrd_flow *f = flow();
    bytes up = dot11(false, false);
    memcpy(&up[10], alias, 6);
    bytes dg = outer(false, "192.0.2.7", "192.0.2.1", IPPROTO_UDP, 5247, 5246, up);
    // Whole, the same bytes pass: only the split drops them.
    ASSERT_EQ(run(f, 0, dg, dg.size() - 1, 20), 0);
    EXPECT_EQ(take(2).data.size(), up.size());
    // The first fragment holds the outer headers and 10 of the 24 bytes of the 802.11 header. The
    // next line does the same on the radio side, without outer headers.
    EXPECT_EQ(run(f, 0, dg, 28 + 10, 20), -1);
    EXPECT_EQ(run(f, 1, dot11(false, true), 10, 24), -1);
    EXPECT_TRUE(sent.empty());

    TearDown();
    SetUp();
    flows.clear();
    node = nullptr;
    build(VTRD_NODE_GENEVE, inet4("192.0.2.7", 6081), inet4("192.0.2.1", 6081), 100);
    f = flow();
    // The first byte gives the option length in 4-byte units, so 2 stands for the 8 option bytes 1
    // to 8 that follow the base header. 0x6558 announces an Ethernet frame.
    bytes gn = {2, 0, 0x65, 0x58, 0, 0, 100, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    bytes e = ether_frame();
    gn.insert(gn.end(), e.begin(), e.end());
    dg = outer(false, "192.0.2.7", "192.0.2.1", IPPROTO_UDP, 50000, 6081, gn);
    // The cuts fall inside the Geneve base header, inside its options and inside the inner
    // Ethernet header, which starts after 8 + 8 bytes.
    for (size_t head : {28u + 4, 28u + 12, 28u + 16 + 10})
        EXPECT_EQ(run(f, 0, dg, head, 20), -1) << head;
    EXPECT_TRUE(sent.empty());
}

// One datagram for TunnelDecap. vni is what the node is configured with, while the VNI in the
// packet is part of header, so the two can disagree on purpose. what also becomes the test's name.
struct decap_case {
    const char *what;
    unsigned type;
    uint32_t vni;
    uint8_t proto;
    bytes header; // between the UDP (or IP) header and the inner frame
    bool accepted;
    int udp_sum = 0; // 1 corrupted, 2 zero
};

// The GRE checksum covers the GRE header and everything after it, so it is computed over the same
// default ether_frame() that the Accepts test appends. If that frame changes in one place only,
// the correct case fails.
bytes gre_with_checksum(bool correct)
{
    bytes g = {0x80, 0, 0x65, 0x58, 0, 0, 0, 0};
    bytes all = g;
    bytes e = ether_frame();
    all.insert(all.end(), e.begin(), e.end());
    uint32_t acc = 0;
    for (size_t i = 0; i < all.size(); i += 2)
        acc += uint32_t(all[i] << 8 | (i + 1 < all.size() ? all[i + 1] : 0));
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    // Flipping the lowest bit of the right value gives a checksum that is certain to be wrong.
    uint16_t sum = uint16_t(~acc ^ (correct ? 0 : 1));
    g[4] = uint8_t(sum >> 8);
    g[5] = uint8_t(sum);
    return g;
}

class TunnelDecap : public TunnelNode, public ::testing::WithParamInterface<decap_case>
{
};

TEST_P(TunnelDecap, Accepts)
{
    const decap_case &c = GetParam();
    build(c.type, inet4("192.0.2.7", 4789), inet4("192.0.2.1", 4789), c.vni);
    struct vtrd_flow *f = flow();
    bytes payload = c.header;
    bytes e = ether_frame();
    payload.insert(payload.end(), e.begin(), e.end());
    // The source port, 50000, is not the peer's configured 4789. The accepted cases therefore also
    // show that these nodes match the peer by address and not by port.
    bytes dg = outer(false, "192.0.2.7", "192.0.2.1", c.proto, 50000, 4789, payload);
    if (c.udp_sum == 1)
        dg[27] ^= 0x40;
    else if (c.udp_sum == 2)
        dg[26] = dg[27] = 0;
    EXPECT_EQ(feed(f, 0, dg), c.accepted ? 0 : -1);
    sent_packet s = take(2);
    if (c.accepted) {
        EXPECT_EQ(s.data, e);
        EXPECT_EQ(s.hdrlen, 14u);
    } else {
        EXPECT_TRUE(s.data.empty());
    }
    // The input counter of port 0 goes up for refused packets as well, so it counts what arrived
    // and not what was accepted.
    EXPECT_EQ(f->mib.vtrFlowPort[0].vtrInputPackets, 1u);
}

const bytes vx100 = {8, 0, 0, 0, 0, 0, 100, 0};
const bytes gn100 = {0, 0, 0x65, 0x58, 0, 0, 100, 0};

// Most cases change one field of an accepted header. In Geneve, 0x3f asks for 63 * 4 = 252 option
// bytes where only the 64-byte frame follows, and 0x40 in byte 1 marks critical options. In GRE,
// 0x20 announces a key, the low three bits of byte 1 are the version, and 0x03 0xf8 sets only bits
// a receiver ignores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelDecap,
    ::testing::Values(
        decap_case{"vxlan", VTRD_NODE_VXLAN, 100, IPPROTO_UDP, vx100, true},
        decap_case{"vxlan zero udp sum", VTRD_NODE_VXLAN, 100, IPPROTO_UDP, vx100, true, 2},
        decap_case{"vxlan bad udp sum", VTRD_NODE_VXLAN, 100, IPPROTO_UDP, vx100, false, 1},
        decap_case{"vxlan vni 101", VTRD_NODE_VXLAN, 100, IPPROTO_UDP, {8, 0, 0, 0, 0, 0, 101, 0},
                   false},
        decap_case{"vxlan no I flag", VTRD_NODE_VXLAN, 100, IPPROTO_UDP, {0, 0, 0, 0, 0, 0, 100, 0},
                   false},
        decap_case{"vxlan vni 0, no I flag", VTRD_NODE_VXLAN, 0, IPPROTO_UDP,
                   {0, 0, 0, 0, 0, 0, 100, 0}, true},
        decap_case{"vxlan over GRE", VTRD_NODE_VXLAN, 100, IPPROTO_GRE, vx100, false},
        decap_case{"geneve", VTRD_NODE_GENEVE, 100, IPPROTO_UDP, gn100, true},
        decap_case{"geneve 8 option bytes", VTRD_NODE_GENEVE, 100, IPPROTO_UDP,
                   {2, 0, 0x65, 0x58, 0, 0, 100, 0, 1, 2, 3, 4, 5, 6, 7, 8}, true},
        decap_case{"geneve options with C", VTRD_NODE_GENEVE, 100, IPPROTO_UDP,
                   {2, 0x40, 0x65, 0x58, 0, 0, 100, 0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
        decap_case{"geneve C without options", VTRD_NODE_GENEVE, 100, IPPROTO_UDP,
                   {0, 0x40, 0x65, 0x58, 0, 0, 100, 0}, false},
        decap_case{"geneve O", VTRD_NODE_GENEVE, 100, IPPROTO_UDP,
                   {0, 0x80, 0x65, 0x58, 0, 0, 100, 0}, false},
        decap_case{"geneve version 1", VTRD_NODE_GENEVE, 100, IPPROTO_UDP,
                   {0x40, 0, 0x65, 0x58, 0, 0, 100, 0}, false},
        decap_case{"geneve IPv4 payload", VTRD_NODE_GENEVE, 100, IPPROTO_UDP,
                   {0, 0, 0x08, 0x00, 0, 0, 100, 0}, false},
        decap_case{"geneve options past the end", VTRD_NODE_GENEVE, 100, IPPROTO_UDP,
                   {0x3f, 0, 0x65, 0x58, 0, 0, 100, 0}, false},
        decap_case{"gre", VTRD_NODE_GRE, 0, IPPROTO_GRE, {0, 0, 0x65, 0x58}, true},
        decap_case{"gre checksum", VTRD_NODE_GRE, 0, IPPROTO_GRE, gre_with_checksum(true), true},
        decap_case{"gre wrong checksum", VTRD_NODE_GRE, 0, IPPROTO_GRE, gre_with_checksum(false),
                   false},
        decap_case{"gre key", VTRD_NODE_GRE, 0, IPPROTO_GRE, {0x20, 0, 0x65, 0x58, 0, 0, 0, 9},
                   false},
        decap_case{"gre ignored bits", VTRD_NODE_GRE, 0, IPPROTO_GRE, {0x03, 0xf8, 0x65, 0x58},
                   true},
        decap_case{"gre version 1", VTRD_NODE_GRE, 0, IPPROTO_GRE, {0, 1, 0x65, 0x58}, false},
        decap_case{"gre IPv4", VTRD_NODE_GRE, 0, IPPROTO_GRE, {0, 0, 0x08, 0x00}, false},
        decap_case{"gre over UDP", VTRD_NODE_GRE, 0, IPPROTO_UDP, {0, 0, 0x65, 0x58}, false}),
    [](const auto &info) {
        // GoogleTest accepts only letters, digits and underscores here, so other characters become
        // underscores. Two cases must still differ after that, because test names have to be
        // unique.
        std::string n = info.param.what;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

} // namespace

namespace
{

// The integrity code and the pseudonym recomputed with python3-cryptography
// and hashlib: argv the key, the BSSID, the client and the payload sent.
const char *bip_py = R"(
import sys, hashlib
from cryptography.hazmat.primitives.cmac import CMAC
from cryptography.hazmat.primitives.ciphers import algorithms
key, bssid, client, frame = (bytes.fromhex(a) for a in sys.argv[1:])
alias = bytearray(hashlib.sha256(bssid + client).digest()[:6])
alias[0] = (alias[0] & 0xfe) | 2
assert frame[4:10] == alias, (frame[4:10].hex(), alias.hex())
fc = int.from_bytes(frame[0:2], 'little') & 0xc7ff
aad = fc.to_bytes(2, 'little') + frame[4:22]
body = frame[24:-8] + bytes(8)
c = CMAC(algorithms.AES(key))
c.update(aad + body)
assert c.finalize()[:8] == frame[-8:], 'MIC'
)";

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST_F(TunnelNode, IntegrityCodeAndPseudonymMatchPython)
{
    REQUIRE_PYTHON("cryptography");
    build(VTRD_NODE_TUNNEL, inet4("192.0.2.7", 5247), inet4("192.0.2.1", 5246));
    // The pseudonym depends on the BSSID, so it has to be in the node before the flow id is
    // derived. This test uses the derived id instead of the fixed alias, since the script
    // recomputes the pseudonym and compares it with Address 1.
    memcpy(node->mib.vtrNodeBSSID, bssid, 6);
    struct vtrd_flow_id id;
    ASSERT_EQ(vantreld_flow_id_for_node(&id, &node->mib, client, 0), 0);
    struct vtrd_flow *f = flow(id.first, id.second);
    ASSERT_EQ(vtrd_tun_install_key(f, DOT11_CIPHER_BIP, 4, key16, 16), 0);
    bytes probe = dot11(true, true, 40);
    probe[1] = 0x18; // Retry and Power Management: masked out of the code
    ASSERT_EQ(feed(f, 1, probe), 0);
    bytes b = take(1).data;
    ASSERT_GT(b.size(), 28u);
    // The arguments follow the order the script unpacks: key, BSSID, client and the frame without
    // its 28 outer bytes. A failed assertion in the script ends it with a nonzero status and its
    // message in err.
    auto r = testsupport::run({"/usr/bin/python3", "-c", bip_py, hex(key16, 16), hex(bssid, 6),
                               hex(client, 6), hex(b.data() + 28, b.size() - 28)});
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace

namespace
{

// Packets as a pcap file of raw IP (link type 101).
void write_pcap(const std::string &path, const std::vector<bytes> &packets)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The words are written in host byte order, which a reader detects from the magic number. The
    // second word packs major version 2 in its low half and minor version 4 in its high half,
    // which puts them in the right order on a little-endian host.
    const uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
    fwrite(head, sizeof head, 1, f);
    for (const bytes &p : packets) {
        // A record header holds seconds, microseconds, captured length and original length. The
        // two lengths are equal because packets are written whole.
        const uint32_t rec[4] = {1, 0, uint32_t(p.size()), uint32_t(p.size())};
        fwrite(rec, sizeof rec, 1, f);
        fwrite(p.data(), p.size(), 1, f);
    }
    fclose(f);
}

TEST_F(TunnelNode, GeneveAndGreOutputRaisesNoTsharkWarning)
{
    REQUIRE_PROGRAM("tshark");
    std::vector<bytes> out;
    // The nesting fixes the order of the output rows: Geneve over IPv4 and IPv6, then GRE over
    // IPv4 and IPv6. VNI 77 reaches only the Geneve nodes, since build() does not pass it on for
    // GRE.
    for (unsigned type : {VTRD_NODE_GENEVE, VTRD_NODE_GRE}) {
        for (bool v6 : {false, true}) {
            TearDown();
            SetUp();
            flows.clear();
            node = nullptr;
            build(type, v6 ? inet6("2001:db8::7", 6081) : inet4("192.0.2.7", 6081),
                  v6 ? inet6("2001:db8::1", 6081) : inet4("192.0.2.1", 6081), 77);
            // An inner frame tshark can dissect down to ICMP.
            bytes e = ether_frame(0);
            // An ICMP echo request with nothing but its type set: the checksum 0xf7ff is the
            // complement of 0x0800. The IPv4 header made by outer() has no header checksum, so
            // tshark is told below not to check that one.
            bytes icmp = outer(false, "10.9.0.1", "10.9.0.2", IPPROTO_ICMP, 0, 0,
                               {8, 0, 0xf7, 0xff, 0, 0, 0, 0});
            e.insert(e.end(), icmp.begin(), icmp.end());
            ASSERT_EQ(feed(flow(), 1, e), 0);
            out.push_back(take(1).data);
            ASSERT_FALSE(out.back().empty());
        }
    }
    // The TempDir object lives only until the end of this statement. The file is placed beside the
    // directory and not in it, so its path stays usable, and it needs the unlink() below.
    std::string path = testsupport::TempDir().path() + ".pcap";
    write_pcap(path, out);
    auto r = testsupport::run({"tshark", "-r", path, "-o", "udp.check_checksum:TRUE", "-o",
                               "ip.check_checksum:FALSE", "-T", "fields", "-e", "_ws.expert",
                               "-e", "geneve.vni", "-e", "gre.proto", "-e", "icmp.type"});
    unlink(path.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    // Four tab-separated columns per packet: expert messages, VNI, GRE protocol and ICMP type. The
    // empty first column means no warning was raised, 0x00004d is 77, and type 8 shows that
    // dissection got down to the inner packet.
    EXPECT_EQ(r.out, "\t0x00004d\t\t8\n\t0x00004d\t\t8\n\t\t0x6558\t8\n\t\t0x6558\t8\n");
}

} // namespace
