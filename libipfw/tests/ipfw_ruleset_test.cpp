// Rule sets end to end: verdicts, keep-state and check-state with marks,
// source and destination NAT with their replies, NAT-key collisions,
// fragments, shared packets and fuzzed records.  Checksums are verified by
// a plain RFC 1071 sum written here, not the library's.
#include <arpa/inet.h>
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

namespace
{

using Bytes = std::vector<uint8_t>;

// Returns the folded sum without complementing it, so data that includes its correct checksum
// gives 0xffff. An odd last byte counts as the high half of a word. A previous sum can be carried
// on through s, but only if the part before had an even length, as the address blocks and the tail
// in pseudo() do.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t s = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        s += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += uint32_t(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return s;
}

bool v6(const Bytes &p)
{
    return (p[0] >> 4) == 6;
}
// IPv4 gives its header length in units of four bytes, so a first byte of 0x45 means 20. For IPv6
// the fixed 40 is right only without extension headers, which the packets built here do not have.
size_t l4off(const Bytes &p)
{
    return v6(p) ? 40 : size_t(p[0] & 15) * 4;
}

// Pseudo-header sum for a transport payload of `len` bytes.
uint32_t pseudo(const Bytes &p, uint8_t proto, size_t len)
{
    // One layout serves both families. The IPv6 pseudo-header has a 32-bit length and the IPv4 one
    // 16 bits, but for short packets the upper half is zero and adds nothing to the sum.
    uint8_t tail[8] = {0, 0, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0,
                       proto};
    uint32_t s = v6(p) ? sum16(&p[8], 32) : sum16(&p[12], 8);
    return sum16(tail, 8, s);
}

// The offset of the checksum inside the transport header: 16 for TCP, 6 for UDP, and 2 for
// everything else, which fits ICMP.
uint16_t csum_at(const Bytes &p)
{
    uint8_t proto = v6(p) ? p[6] : p[9];
    return proto == 6 ? 16 : proto == 17 ? 6 : 2;
}

// Fills the IPv4 header checksum and the transport checksum.
Bytes finish(Bytes p)
{
    size_t o = l4off(p);
    uint8_t proto = v6(p) ? p[6] : p[9];
    if (!v6(p)) {
        // The field must be zero while its own checksum is computed. The same is done for the
        // transport checksum below.
        p[10] = p[11] = 0;
        uint16_t c = uint16_t(~sum16(p.data(), o));
        p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
    }
    size_t at = o + csum_at(p);
    p[at] = p[at + 1] = 0;
    // ICMP for IPv4 is summed without a pseudo-header; TCP and UDP include the addresses, which is
    // why an address translation has to correct their checksums too.
    uint32_t s = proto == 1 ? 0 : pseudo(p, proto, p.size() - o);
    uint16_t c = uint16_t(~sum16(&p[o], p.size() - o, s));
    // In UDP a checksum field of 0 means that none was sent, so a computed 0 is transmitted as
    // 0xffff, which is equal in one's complement arithmetic.
    if (proto == 17 && c == 0)
        c = 0xffff;
    p[at] = uint8_t(c >> 8), p[at + 1] = uint8_t(c);
    return p;
}

// Every checksum of an unfragmented packet is right.
bool valid(const Bytes &p)
{
    size_t o = l4off(p);
    uint8_t proto = v6(p) ? p[6] : p[9];
    if (!v6(p) && sum16(p.data(), o) != 0xffff)
        return false;
    uint32_t s = proto == 1 ? 0 : pseudo(p, proto, p.size() - o);
    return sum16(&p[o], p.size() - o, s) == 0xffff;
}

Bytes addr(const char *text)
{
    Bytes a(strchr(text, ':') ? 16 : 4);
    inet_pton(a.size() == 16 ? AF_INET6 : AF_INET, text, a.data());
    return a;
}

// Builds a complete packet with correct checksums. Both addresses must be of the same family,
// because the source alone decides the header format and how many bytes of each are copied. The
// IPv4 length field counts the header, the IPv6 one only the payload.
Bytes ip(uint8_t proto, const char *src, const char *dst, const Bytes &l4)
{
    Bytes s = addr(src), d = addr(dst), p;
    if (s.size() == 4) {
        p.assign(20, 0);
        p[0] = 0x45;
        p[2] = uint8_t((20 + l4.size()) >> 8), p[3] = uint8_t(20 + l4.size());
        p[8] = 64, p[9] = proto;
        memcpy(&p[12], s.data(), 4);
        memcpy(&p[16], d.data(), 4);
    } else {
        p.assign(40, 0);
        p[0] = 0x60;
        p[4] = uint8_t(l4.size() >> 8), p[5] = uint8_t(l4.size());
        p[6] = proto, p[7] = 64;
        memcpy(&p[8], s.data(), 16);
        memcpy(&p[24], d.data(), 16);
    }
    p.insert(p.end(), l4.begin(), l4.end());
    return finish(p);
}

// TCP gets a bare 20-byte header, by default with SYN set. Other protocols get an 8-byte UDP
// header with four bytes of data, hence the length 12, and ignore flags. The checksum stays zero
// until finish() fills it in.
Bytes l4(uint8_t proto, uint16_t sport, uint16_t dport, uint8_t flags = 0x02)
{
    Bytes t;
    if (proto == 6) {
        t.assign(20, 0);
        t[12] = 5 << 4, t[13] = flags;
    } else {
        t.assign(12, 0);
        t[4] = 0, t[5] = 12;
        memcpy(&t[8], "data", 4);
    }
    t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport), t[2] = uint8_t(dport >> 8), t[3] = uint8_t(dport);
    return t;
}

Bytes src_of(const Bytes &p)
{
    return v6(p) ? Bytes(&p[8], &p[24]) : Bytes(&p[12], &p[16]);
}
Bytes dst_of(const Bytes &p)
{
    return v6(p) ? Bytes(&p[24], &p[40]) : Bytes(&p[16], &p[20]);
}
// Index 0 is the source port and 1 the destination port, which lie side by side at the start of
// both TCP and UDP.
uint16_t port_at(const Bytes &p, int i)
{
    size_t o = l4off(p) + 2 * size_t(i);
    return uint16_t(p[o] << 8 | p[o + 1]);
}

class Ruleset : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The tests set the clock themselves, so connections age only when a test moves time_now
        // forward. TearDown() brings back the real time.
        time_now = {1000, 0};
        ASSERT_NE(pool_ = packet_pool_create(nullptr), nullptr);
        ASSERT_NE(fw_ = ipfw_create(nullptr), nullptr);
        reset(IPFW_NONE);
    }
    void TearDown() override
    {
        // The rule set goes first because its rules and host set references live in the firewall
        // instance, and the pool of packets goes after both.
        ipfw_ruleset_free(rs_);
        ipfw_delete(fw_);
        mempool_put(pool_);
        time_update();
    }
    // A new instance without connections.
    void fresh()
    {
        ipfw_ruleset_free(rs_);
        // Cleared so that the reset() that follows does not free the same set a second time.
        rs_ = nullptr;
        ipfw_delete(fw_);
        ASSERT_NE(fw_ = ipfw_create(nullptr), nullptr);
    }
    // Replaces the rules but keeps the firewall instance, so connections made under the old set
    // live on. Several tests depend on this; those that need empty tables call fresh() first.
    void reset(uint32_t verdict, uint32_t tag = 7)
    {
        ipfw_ruleset_free(rs_);
        ASSERT_NE(rs_ = ipfw_ruleset_create(fw_, verdict, tag), nullptr);
    }
    // Returns what the firewall returns: the rule's number, counted from 0 within the set, or -1.
    int add(const char *text)
    {
        struct ipfw_rule_spec spec;
        EXPECT_EQ(ipfw_parse_rule(&spec, text, 1), 0) << text;
        return ipfw_ruleset_add_rule(rs_, &spec);
    }
    // Runs the packet through the set; `bytes` becomes what left it.
    uint32_t run(Bytes &bytes, int direction, int extra_refs = 0)
    {
        struct packet *p = packet_from_buffer(pool_, bytes.data(), bytes.size());
        EXPECT_NE(p, nullptr);
        memset(p->control, 0, sizeof p->control);
        // Extra references imitate another holder of the packet, such as a capture. Each is
        // released again at the end together with the packet's own.
        for (int i = 0; i < extra_refs; i++)
            packet_hold(p);
        uint32_t v = direction ? ipfw_filter_out(rs_, p, nullptr, 0, nullptr, 0)
                               : ipfw_filter_in(rs_, p, nullptr, 0, nullptr, 0);
        EXPECT_EQ(ipfw_hdr_of(p)->transport == nullptr || ipfw_hdr_of(p)->transport >= p->data, true)
            << "no pointer into the evaluation's stack is left behind";
        // Copies back as many bytes as went in, which relies on no translation changing the length
        // of a packet.
        memcpy(bytes.data(), p->data, bytes.size());
        for (int i = 0; i <= extra_refs; i++)
            packet_release(p);
        return v;
    }
    // Without an array the dump only counts, so this gives the number of connections of both
    // families.
    uint32_t conns() { return ipfw_dump_tracking(fw_, nullptr, 0); }
    struct ipfw_tracking first_conn()
    {
        struct ipfw_tracking r {};
        ipfw_dump_tracking(fw_, &r, 1);
        return r;
    }
    struct mempool *pool_ = nullptr;
    struct ipfw *fw_ = nullptr;
    struct ipfw_ruleset *rs_ = nullptr;
};

TEST_F(Ruleset, VerdictsOfSmallSets)
{
    struct Case {
        std::vector<const char *> rules;
        uint32_t dflt;
        // As the cases show, 0 is no decision, 1 deny, 2 permit, and 3 a permit for a packet that
        // a rule has translated. A translation with a default of 0 still yields 0, and a later
        // deny still yields 1.
        uint32_t verdict;
        uint32_t conns; // afterwards
    } cases[] = {
        {{}, 2, 2, 0},
        {{}, 0, 0, 0},
        {{"pass in ip from any to any"}, 0, 0, 0},
        {{"pass in ip from any to any keep-state"}, 0, 0, 1},
        {{"permit in ip from any to any", "deny in ip from any to any"}, 0, 2, 0},
        {{"deny in 17 from any to any", "permit in ip from any to any"}, 0, 1, 0},
        {{"permit in 6 from any to any", "deny in ip from any to any"}, 0, 1, 0},
        {{"permit out ip from any to any"}, 1, 1, 0},
        {{"dnat in 17 from any to any dst 192.0.2.9 53", "permit in ip from any to any"}, 0, 3, 1},
        {{"dnat in 17 from any to any dst 192.0.2.9 53"}, 2, 3, 1},
        {{"dnat in 17 from any to any dst 192.0.2.9 53"}, 0, 0, 1},
        {{"dnat in 17 from any to any dst 192.0.2.9 53", "deny in ip from any to any"}, 2, 1, 1},
        {{"rewrite in ip from any to any dst 192.0.2.1"}, 2, 3, 0},
        {{"nptv6 in ip from any to 2001:db8::/48 dst 2001:db8:1::/48"}, 2, 2, 0},
        {{"permit in ip from any to 2001:db8::/32"}, 1, 1, 0},
    };
    for (const Case &c : cases) {
        // A new instance for each case, because the expected connection count is absolute and an
        // earlier case's connection would be added to it.
        fresh();
        reset(c.dflt);
        std::string what;
        for (const char *r : c.rules) {
            ASSERT_GE(add(r), 0) << r;
            what += std::string(r) + "; ";
        }
        // An inbound IPv4 UDP packet to port 53. The cases use it for rules that match as well as
        // for those for another protocol, direction or family, which leave the decision to a later
        // rule or to the default.
        Bytes p = ip(17, "10.0.0.1", "198.51.100.1", l4(17, 1000, 53));
        EXPECT_EQ(run(p, 0), c.verdict) << what;
        // Holds for translated and untouched packets alike, denied ones included, so no case may
        // leave a half-corrected checksum behind.
        EXPECT_TRUE(valid(p)) << what;
        EXPECT_EQ(conns(), c.conns) << what;
    }
}

TEST_F(Ruleset, UnparsableAndEmptyPackets)
{
    reset(2);
    ASSERT_GE(add("permit in ip from any to any"), 0);
    Bytes bad = ip(17, "10.0.0.1", "198.51.100.1", l4(17, 1000, 53));
    // 0x44 stands for a header of 16 bytes. The firewall denies such a packet itself, although
    // both the only rule and the default would permit it.
    bad[0] = 0x44; // header length below 20
    EXPECT_EQ(run(bad, 0), IPFW_VERDICT_DENY);
    Bytes other = bad;
    other[0] = 0x55;
    EXPECT_EQ(run(other, 0), 2u) << "other IP versions take the default";
    struct packet *empty = packet_alloc(pool_, 0);
    memset(empty->control, 0, sizeof empty->control);
    EXPECT_EQ(ipfw_filter_in(rs_, empty, nullptr, 0, nullptr, 0), 2u);
    packet_release(empty);
}

TEST_F(Ruleset, EmptyListStillUpdatesTheConnection)
{
    ASSERT_GE(add("pass in ip from any to any keep-state"), 0);
    Bytes q = ip(17, "10.0.0.1", "198.51.100.1", l4(17, 1000, 53));
    EXPECT_EQ(run(q, 0), 0u);
    Bytes a = ip(17, "198.51.100.1", "10.0.0.1", l4(17, 53, 1000));
    // The reply leaves through a list without rules. The verdict is the default, but the packet
    // must still be counted on the connection, or a flow that is active in one direction only
    // would look idle.
    EXPECT_EQ(run(a, 1), 0u) << "nothing in the outbound list";
    ASSERT_EQ(conns(), 1u);
    struct ipfw_tracking t = first_conn();
    // The two counters are kept by direction: index 0 counts inbound packets and 1 outbound ones.
    EXPECT_EQ(t.packets[0], 1u);
    EXPECT_EQ(t.packets[1], 1u);
}

TEST_F(Ruleset, MarksAndCheckState)
{
    ASSERT_EQ(add("pass in 17 from any to any 53 keep-state 5/255"), 0);
    ASSERT_EQ(add("permit in ip from any to any check-state 5/255"), 1);
    Bytes q = ip(17, "10.0.0.1", "198.51.100.1", l4(17, 1000, 53));
    // The pass rule creates the connection with mark 5 and evaluation goes on, so the check in the
    // next rule already sees the mark on the very same packet.
    EXPECT_EQ(run(q, 0), 2u) << "the first packet of the flow already has its mark";
    Bytes other = ip(17, "10.0.0.1", "198.51.100.1", l4(17, 1000, 54));
    EXPECT_EQ(run(other, 0), 0u) << "no connection";

    // Only the rules change here. The connection of q made above is still there and keeps its
    // mark.
    reset(1);
    ASSERT_EQ(add("pass in 17 from any to any 53 keep-state 5/255"), 0);
    ASSERT_EQ(add("permit in ip from any to any !check-state 5/255"), 1);
    EXPECT_EQ(run(q, 0), 1u) << "a marked flow fails the negated test";
    EXPECT_EQ(run(other, 0), 2u) << "a flow without a connection passes it";
    bool found = false;
    struct ipfw_tracking t[4];
    for (uint32_t i = 0, n = ipfw_dump_tracking(fw_, t, 4); i < n; i++)
        found |= t[i].mark == 5 && t[i].port0 == 53;
    // The unmarked flow to port 54 passed without creating a connection, so the search looks for
    // mark 5 on the flow to port 53.
    EXPECT_TRUE(found);
}

// Source NAT out and the reply back in, TCP and UDP, both families; the
// reply meets the generated reverse rule at the head of the inbound list.
TEST_F(Ruleset, SourceNatAndItsReplies)
{
    struct Case {
        uint8_t proto;
        const char *rule, *client, *server, *target;
    } cases[] = {
        {17, "snat out 17 from 10.0.0.0/8 to any src 192.0.2.1 1024-2047", "10.0.0.5", "198.51.100.7",
         "192.0.2.1"},
        {6, "snat out 6 from 10.0.0.0/8 to any src 192.0.2.1", "10.0.0.5", "198.51.100.7", "192.0.2.1"},
        {17, "snat out 17 from fd00::/64 to any src 2001:db8::1", "fd00::5", "2001:db8:9::7",
         "2001:db8::1"},
        {6, "snat out 6 from fd00::/64 to any src 2001:db8::1 5000-5001", "fd00::5", "2001:db8:9::7",
         "2001:db8::1"},
    };
    for (const Case &c : cases) {
        reset(0);
        // The rule set is renewed for each case but the connections stay, so the check below is
        // relative. After the loop all four must still be there.
        uint32_t before = conns();
        ASSERT_EQ(add(c.rule), 0);
        ASSERT_EQ(add("permit in ip from any to any"), 1);
        ASSERT_EQ(add("permit out ip from any to any"), 2);
        Bytes q = ip(c.proto, c.client, c.server, l4(c.proto, 1234, 53, 0x02));
        ASSERT_EQ(run(q, 1), 3u) << c.rule;
        EXPECT_TRUE(valid(q)) << c.rule;
        EXPECT_EQ(src_of(q), addr(c.target)) << c.rule;
        EXPECT_EQ(dst_of(q), addr(c.server)) << c.rule;
        uint16_t tport = port_at(q, 0);
        EXPECT_NE(tport, 0);
        // The only dashes in these rules are in port ranges. The bounds cover both ranges at once,
        // from 1024 in the first to 5001 in the last; a rule without a range may pick any port but
        // 0.
        if (strchr(c.rule, '-')) {
            EXPECT_TRUE(tport >= 1024 && tport <= 5001) << c.rule;
        }

        // The reply is addressed to the translated address and port, since that is all the server
        // ever saw. The reverse rule must put back the client's address and its port 1234.
        Bytes a = ip(c.proto, c.server, c.target, l4(c.proto, 53, tport, 0x12));
        ASSERT_EQ(run(a, 0), 3u) << c.rule;
        EXPECT_TRUE(valid(a)) << c.rule;
        EXPECT_EQ(src_of(a), addr(c.server));
        EXPECT_EQ(dst_of(a), addr(c.client)) << c.rule;
        EXPECT_EQ(port_at(a, 1), 1234) << c.rule;

        // The same flow again takes the same translation.
        Bytes q2 = ip(c.proto, c.client, c.server, l4(c.proto, 1234, 53, 0x10));
        ASSERT_EQ(run(q2, 1), 3u);
        EXPECT_EQ(port_at(q2, 0), tport);
        // The second packet of the flow must find the existing entry. A new translation here would
        // change the port in the middle of a connection.
        EXPECT_EQ(conns(), before + 1);

        // A packet to the translated side without a connection.
        Bytes stray = ip(c.proto, c.server, c.target, l4(c.proto, 54, tport, 0x12));
        EXPECT_EQ(run(stray, 0), 1u) << "reverse rule without a connection";
    }
    ASSERT_EQ(conns(), 4u);
    time_now.tv_sec += 100000;
    ipfw_expire(fw_);
    EXPECT_EQ(conns(), 0u);
    // Expiry must also hand back the translated ports, in both families; a port left over here
    // would be lost to the address for good.
    EXPECT_EQ(ipmap_count_ports(fw_->ipmap) + ipmap_count_ports6(fw_->ipmap), 0u);
}

TEST_F(Ruleset, DestinationNatAndItsReplies)
{
    reset(2);
    ASSERT_EQ(add("dnat in 6 from any to 198.51.100.1 80 dst 192.0.2.9 8080"), 0);
    ASSERT_EQ(add("permit in ip from any to any"), 1);
    Bytes q = ip(6, "203.0.113.5", "198.51.100.1", l4(6, 40000, 80));
    ASSERT_EQ(run(q, 0), 3u);
    EXPECT_TRUE(valid(q));
    EXPECT_EQ(dst_of(q), addr("192.0.2.9"));
    EXPECT_EQ(port_at(q, 1), 8080);
    EXPECT_EQ(port_at(q, 0), 40000);
    // No outbound rule was added, so list 1 holds only the reverse rule that came with the dnat
    // rule.
    Bytes a = ip(6, "192.0.2.9", "203.0.113.5", l4(6, 8080, 40000, 0x12));
    ASSERT_EQ(run(a, 1), 3u) << "the reverse rule alone, with the default";
    // Comparing with a freshly built packet checks addresses, ports and both checksums at once:
    // correcting a checksum in place has to end at the same value as computing it anew.
    EXPECT_EQ(a, ip(6, "198.51.100.1", "203.0.113.5", l4(6, 80, 40000, 0x12)));
    struct ipfw_tracking t = first_conn();
    EXPECT_EQ(t.dnat_port, 8080);
    EXPECT_EQ(t.packets[0], 1u);
    EXPECT_EQ(t.packets[1], 1u);
    EXPECT_EQ(t.state, 1u);
}

// Destination NAT on an outbound packet and source NAT on its reply rewrite
// the same endpoint: the port must be released with the key it was taken
// with.
TEST_F(Ruleset, BothMappingsOnOneEndpointReleaseCleanly)
{
    ASSERT_EQ(add("dnat out 17 from any to any dst 192.0.2.50 9000"), 0);
    ASSERT_EQ(add("snat in 17 from any to any src 192.0.2.60 2000-2010"), 1);
    Bytes q = ip(17, "10.0.0.5", "198.51.100.7", l4(17, 999, 53));
    // No rule decides and the default is none, so the verdict is 0, yet the packet has been
    // translated.
    ASSERT_EQ(run(q, 1), 0u);
    EXPECT_EQ(dst_of(q), addr("192.0.2.50"));
    Bytes a = ip(17, "192.0.2.50", "10.0.0.5", l4(17, 9000, 999));
    ASSERT_EQ(run(a, 0), 0u);
    EXPECT_TRUE(valid(a));
    // The reply would normally get the original server address back. The source NAT rule acts on
    // the same endpoint, and its address is the one that stays.
    EXPECT_EQ(src_of(a), addr("192.0.2.60"));
    EXPECT_EQ(ipmap_count_ports(fw_->ipmap), 1u);
    time_now.tv_sec += 1000;
    ipfw_expire(fw_);
    EXPECT_EQ(conns(), 0u);
    EXPECT_EQ(ipmap_count_ports(fw_->ipmap), 0u) << "released with the key it was taken with";

    // Both on the outbound packet: two endpoints, and the reply passes both
    // reverse rules.
    reset(2);
    ASSERT_EQ(add("dnat out 17 from any to any dst 192.0.2.50 9000"), 0);
    ASSERT_EQ(add("snat out 17 from any to any src 192.0.2.60 2000-2010"), 1);
    for (int i = 0; i < 3; i++) {
        Bytes q = ip(17, "10.0.0.5", "198.51.100.7", l4(17, uint16_t(1000 + i), 53));
        ASSERT_EQ(run(q, 1), 3u);
        EXPECT_TRUE(valid(q));
        EXPECT_EQ(dst_of(q), addr("192.0.2.50"));
        EXPECT_EQ(src_of(q), addr("192.0.2.60"));
        EXPECT_EQ(port_at(q, 1), 9000);
        // The reply passes both reverse rules.
        Bytes a = ip(17, "192.0.2.50", "192.0.2.60", l4(17, 9000, port_at(q, 0)));
        ASSERT_EQ(run(a, 0), 3u);
        EXPECT_EQ(a, ip(17, "198.51.100.7", "10.0.0.5", l4(17, 53, uint16_t(1000 + i))));
    }
    EXPECT_GT(ipmap_count_ports(fw_->ipmap), 0u);
    time_now.tv_sec += 1000;
    ipfw_expire(fw_);
    EXPECT_EQ(conns(), 0u);
    EXPECT_EQ(ipmap_count_ports(fw_->ipmap), 0u);
    EXPECT_EQ(ipmap_count_ips(fw_->ipmap), 0u);
}

// A translated tuple that is already another connection's key: deny and
// leave every table as it was.
TEST_F(Ruleset, NatKeyCollisionDenies)
{
    struct Case {
        const char *nat, *holder_src, *holder_dst;
        int holder_dir;
        uint16_t holder_sport, holder_dport;
    } cases[] = {
        {"dnat in 17 from any to 198.51.100.1 53 dst 192.0.2.9 53", "10.0.0.5", "192.0.2.9", 0, 1000, 53},
        {"snat in 17 from any to 198.51.100.1 53 src 192.0.2.1 5000", "192.0.2.1", "198.51.100.1", 0, 5000,
         53},
    };
    for (const Case &c : cases) {
        reset(2);
        ASSERT_EQ(add("pass in 17 from any to any 53 keep-state"), 0);
        Bytes holder = ip(17, c.holder_src, c.holder_dst, l4(17, c.holder_sport, c.holder_dport));
        ASSERT_EQ(run(holder, c.holder_dir), 2u);
        ASSERT_EQ(conns(), 1u);
        Bytes q = ip(17, "10.0.0.5", "198.51.100.1", l4(17, 1000, 53));
        // The set is swapped while the holder's connection lives on. With the keep-state rule
        // still in place, q would have been handled by that rule first.
        reset(2);
        ASSERT_EQ(add(c.nat), 0);
        Bytes before = q;
        EXPECT_EQ(run(q, 0), 1u) << c.nat;
        EXPECT_EQ(q, before) << c.nat;
        EXPECT_EQ(conns(), 1u) << c.nat;
        // A failed translation has to undo its steps: no NAT key may stay allocated, and the port
        // taken for the attempt must be free again.
        EXPECT_FALSE(mempool_used(fw_->keypools[IPFW_IP4])) << c.nat;
        EXPECT_EQ(ipmap_count_ports(fw_->ipmap), 0u) << c.nat;
        time_now.tv_sec += 1000;
        ipfw_expire(fw_);
    }
}

// A translation that leaves the tuple as it was (the target is where the
// packet goes anyway, or the client itself) meets the connection's own key,
// not another connection's: the packet and its reply pass.
TEST_F(Ruleset, NatThatChangesNothingPasses)
{
    struct Case {
        const char *nat, *src, *dst;
    } cases[] = {
        {"dnat in 17 from any to any dst 192.0.2.9", "10.0.0.5", "192.0.2.9"},
        {"snat in 17 from any to any src 10.0.0.5", "10.0.0.5", "198.51.100.1"},
        {"dnat in 6 from any to any dst 2001:db8::9", "2001:db8:1::5", "2001:db8::9"},
    };
    for (const Case &c : cases) {
        reset(2);
        ASSERT_EQ(add(c.nat), 0);
        uint8_t proto = strstr(c.nat, " 6 ") ? 6 : 17;
        Bytes q = ip(proto, c.src, c.dst, l4(proto, 1000, 53));
        const Bytes sent = q;
        // The verdict is 3 although not one byte changes, so it says that a translation rule
        // applied and not that the contents differ.
        EXPECT_EQ(run(q, 0), 3u) << c.nat;
        EXPECT_EQ(q, sent) << c.nat;
        Bytes a = ip(proto, c.dst, c.src, l4(proto, 53, 1000, 0x12));
        const Bytes reply = a;
        // The reverse rule denies packets without a connection, so this verdict shows that the
        // reply was matched through the connection's own key.
        EXPECT_EQ(run(a, 1), 3u) << c.nat << ": the reverse rule finds the connection";
        EXPECT_EQ(a, reply) << c.nat;
        EXPECT_EQ(conns(), 1u) << c.nat;
        struct ipfw_tracking t = first_conn();
        EXPECT_EQ(t.packets[0] + t.packets[1], 2u) << c.nat;
        time_now.tv_sec += 100000;
        ipfw_expire(fw_);
        // The connection must be released once only, even though its original and its translated
        // tuple are the same.
        EXPECT_EQ(conns(), 0u) << c.nat;
        EXPECT_FALSE(mempool_used(fw_->keypools[IPFW_IP4])) << c.nat;
        EXPECT_FALSE(mempool_used(fw_->keypools[IPFW_IP6])) << c.nat;
        EXPECT_EQ(ipmap_count_ports(fw_->ipmap), 0u) << c.nat;
    }
}

// A set says whether it may change packets, so that its caller can copy a
// packet someone else still holds; it never refuses one for being held.
TEST_F(Ruleset, SetsThatRewriteSaySoAndTranslateHeldPackets)
{
    struct {
        std::vector<const char *> rules;
        bool rewrites;
    } cases[] = {
        {{}, false},
        {{"permit in ip from any to any", "deny out 6 from any to any keep-state"}, false},
        {{"pass in ip from any to any keep-state"}, false},
        {{"rewrite in 6 from any to any tcpmss 1400"}, true},
        {{"dnat in 17 from any to any dst 192.0.2.9 53"}, true},
        {{"permit in ip from any to any", "snat out 17 from any to any src 192.0.2.1"}, true},
        {{"nptv6 in ip from any to 2001:db8::/48 dst 2001:db8:1::/48"}, true},
    };
    for (auto &c : cases) {
        reset(IPFW_NONE);
        for (const char *r : c.rules)
            add(r);
        EXPECT_EQ(ipfw_ruleset_rewrites(rs_), c.rewrites) << (c.rules.empty() ? "" : c.rules[0]);
    }
    // A caller without a rule set may ask as well and is told that nothing will be rewritten.
    EXPECT_FALSE(ipfw_ruleset_rewrites(nullptr));
    // A rule for neither family adds nothing, so no rewriting either.
    reset(IPFW_NONE);
    struct ipfw_rule_spec mixed;
    ASSERT_EQ(ipfw_parse_rule(&mixed, "snat in ip from 10.0.0.1 to any src 192.0.2.1", 1), 0);
    // The parser refuses mixed families, so the mix is made in the record afterwards. The call
    // succeeds with number 0 but creates no rule for either family.
    mixed.dst.family = IPFW_FAMILY_INET6;
    EXPECT_EQ(ipfw_ruleset_add_rule(rs_, &mixed), 0);
    EXPECT_FALSE(ipfw_ruleset_rewrites(rs_));

    reset(IPFW_NONE);
    ASSERT_EQ(add("dnat in 17 from any to any dst 192.0.2.9 53"), 0);
    ASSERT_EQ(add("permit in ip from any to any"), 1);
    Bytes q = ip(17, "10.0.0.5", "198.51.100.1", l4(17, 1000, 53)), before = q;
    // A second reference is held during the call. The packet is translated all the same, in the
    // buffer both holders share; keeping them apart is the caller's task.
    EXPECT_EQ(run(q, 0, 1), 3u);
    EXPECT_NE(q, before);
    EXPECT_EQ(conns(), 1u);
}

// A UDP datagram in two IPv4 fragments through source NAT: the translated
// port and the checksum land in the first fragment, the address in both,
// and the reassembled datagram checks.
TEST_F(Ruleset, FragmentsThroughSourceNat)
{
    // A range of a single port makes the translated port predictable, so it can be compared below.
    ASSERT_EQ(add("snat out 17 from any to any src 192.0.2.1 3000-3000"), 0);
    ASSERT_EQ(add("permit out ip from any to any"), 1);
    Bytes payload(40);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = uint8_t(i * 7);
    // Only the UDP header is kept from l4(); the 40 payload bytes follow it and the length is set
    // to the full 48.
    Bytes u = l4(17, 1234, 53);
    u.resize(8);
    u.insert(u.end(), payload.begin(), payload.end());
    u[4] = uint8_t(u.size() >> 8), u[5] = uint8_t(u.size());
    Bytes whole = ip(17, "10.0.0.5", "198.51.100.7", u);
    ASSERT_TRUE(valid(whole));
    // Split after 24 transport bytes.
    auto frag = [&](size_t from, size_t len, bool more) {
        Bytes f(20 + len);
        memcpy(f.data(), whole.data(), 20);
        memcpy(f.data() + 20, whole.data() + 20 + from, len);
        f[2] = uint8_t(f.size() >> 8), f[3] = uint8_t(f.size());
        // The offset counts in units of eight bytes, so 24 becomes 3, and a fragment can start
        // only at a multiple of 8. The flag 0x2000 tells that more fragments follow.
        uint16_t field = uint16_t((more ? 0x2000 : 0) | from / 8);
        // Both fragments carry the same identification, which is what ties the second one, having
        // no ports of its own, to the first.
        f[4] = 0x12, f[5] = 0x34, f[6] = uint8_t(field >> 8), f[7] = uint8_t(field);
        f[10] = f[11] = 0;
        uint16_t c = uint16_t(~sum16(f.data(), 20));
        f[10] = uint8_t(c >> 8), f[11] = uint8_t(c);
        return f;
    };
    ASSERT_EQ(u.size(), 48u);
    Bytes f1 = frag(0, 24, true), f2 = frag(24, 24, false);
    // The order matters: the first fragment has the UDP header and sets up the translation that
    // the second one then looks up.
    ASSERT_EQ(run(f1, 1), 3u);
    ASSERT_EQ(run(f2, 1), 3u);
    for (const Bytes *f : {&f1, &f2}) {
        // Only the IP header can be checked here. The UDP checksum covers all 48 bytes and each
        // fragment holds 24, so the firewall too must have corrected it from the changed fields
        // alone.
        EXPECT_EQ(sum16(f->data(), 20), 0xffffu);
        EXPECT_EQ(src_of(*f), addr("192.0.2.1"));
    }
    EXPECT_EQ(port_at(f1, 0), 3000);
    Bytes joined(f1.begin(), f1.begin() + 20);
    joined.insert(joined.end(), f1.begin() + 20, f1.end());
    joined.insert(joined.end(), f2.begin() + 20, f2.end());
    joined[2] = uint8_t(joined.size() >> 8), joined[3] = uint8_t(joined.size());
    // Flags and offset are cleared so that the joined packet is a whole datagram again, which
    // valid() requires.
    joined[6] = joined[7] = 0;
    joined[10] = joined[11] = 0;
    uint16_t c = uint16_t(~sum16(joined.data(), 20));
    joined[10] = uint8_t(c >> 8), joined[11] = uint8_t(c);
    EXPECT_TRUE(valid(joined)) << "the reassembled datagram's transport checksum";
    EXPECT_EQ(conns(), 1u);
    EXPECT_EQ(first_conn().packets[1], 2u) << "the later fragment found the connection";
}

// A SYN flood against keep-state, and a flood of first fragments: the
// tables stop at their caps; SYNs beyond it are still judged by the rules,
// first fragments beyond it are denied.
TEST_F(Ruleset, FloodsStopAtThePoolCaps)
{
    reset(1);
    ASSERT_EQ(add("permit in 6 from any to any keep-state"), 0);
    ASSERT_EQ(add("permit in 17 from any to any"), 1);
    for (uint32_t i = 0; i < IPFW_MAX_CONNS + 10; i++) {
        char src[32];
        snprintf(src, sizeof src, "10.%u.%u.1", i >> 16 & 255, i >> 8 & 255);
        Bytes q = ip(6, src, "198.51.100.1", l4(6, uint16_t(1024 + (i & 255)), 80));
        // Beyond the cap no connection is made, but the rule still permits the packet, so a full
        // table does not shut out new clients.
        ASSERT_EQ(run(q, 0), 2u) << i;
    }
    EXPECT_EQ(conns(), IPFW_MAX_CONNS);

    Bytes u = l4(17, 5353, 53);
    u.resize(8);
    u.insert(u.end(), 16, 0);
    Bytes f = ip(17, "10.0.0.5", "198.51.100.1", u);
    f[6] = 0x20; // more fragments, offset 0
    for (uint32_t i = 0; i < IPFW_MAX_FRAGS + 10; i++) {
        // A new identification each time makes every packet the start of another datagram, so none
        // can share an entry. Past the cap the packet is denied, since its later fragments could
        // not be recognised.
        f[4] = uint8_t(i >> 8), f[5] = uint8_t(i);
        Bytes g = f;
        ASSERT_EQ(run(g, 0), i < IPFW_MAX_FRAGS ? 2u : 1u) << i;
    }
    EXPECT_EQ(ipfw_frag_count(fw_, IPFW_IP4), IPFW_MAX_FRAGS);
}

TEST_F(Ruleset, NumbersListingAndHostSetReferences)
{
    EXPECT_EQ(add("permit in ip from any to any httphosts 3"), 0);
    EXPECT_EQ(add("snat out 6 from any to any src 192.0.2.1"), 1);
    struct ipfw_rule_spec mixed;
    ASSERT_EQ(ipfw_parse_rule(&mixed, "permit in ip from 10.0.0.1 to any", 1), 0);
    mixed.dst.family = IPFW_FAMILY_INET6;
    EXPECT_EQ(ipfw_ruleset_add_rule(rs_, &mixed), 2) << "nothing added, a number used";
    // Number 2 was used up by the rule that added nothing, so numbers keep in step with the rules
    // handed in and not with those stored.
    EXPECT_EQ(add("deny out ip from 2001:db8::/32 to any"), 3);
    struct ipfw_rule_spec rev = mixed;
    rev.dst.family = IPFW_FAMILY_ANY;
    rev.action = IPFW_SNAT_REV;
    EXPECT_EQ(ipfw_ruleset_add_rule(rs_, &rev), -1) << "the reverse actions are the firewall's own";
    EXPECT_EQ(errno, EINVAL);
    struct ipfw_rule_spec npt;
    ASSERT_EQ(ipfw_parse_rule(&npt, "nptv6 out ip from fd00::/48 to any src 2001:db8:1::/48", 1), 0);
    // One length below and one above what NPTv6 accepts. The record is changed directly because
    // the parser would already refuse such a text.
    for (uint8_t bad : {20, 72}) {
        npt.target.prefix = bad;
        EXPECT_EQ(ipfw_ruleset_add_rule(rs_, &npt), -1) << "NPTv6 prefix /" << int(bad);
    }

    const struct ipfw_rule_spec *s;
    ASSERT_NE(s = ipfw_ruleset_find_rule(rs_, 0), nullptr);
    EXPECT_EQ(ipfw_rule_action(s), IPFW_PERMIT);
    ASSERT_NE(s = ipfw_ruleset_find_rule(rs_, 1), nullptr);
    EXPECT_EQ(ipfw_rule_action(s), IPFW_SNAT) << "the reverse rule in list 0 is skipped";
    EXPECT_EQ(s->target.nports, 1);
    // The rule named no ports, so the firewall has filled in the range 1 to 65535. Port 0 is left
    // out, as it is no usable source port.
    EXPECT_EQ(s->target.ports[0].low, 1);
    EXPECT_EQ(s->target.ports[0].high, 65535);
    EXPECT_EQ(ipfw_ruleset_find_rule(rs_, 2), nullptr);
    ASSERT_NE(s = ipfw_ruleset_find_rule(rs_, 3), nullptr);
    EXPECT_EQ(s->src.family, IPFW_FAMILY_INET6);
    EXPECT_EQ(ipfw_ruleset_find_rule(rs_, 4), nullptr);

    // Each of the two rules of "httphosts 3" holds the set; the reverse
    // rules hold nothing.
    auto *slot = array_at<struct ipfw_hostset_slot>(&fw_->hostsets, 3);
    // With "any" on both sides the text becomes one rule for IPv4 and one for IPv6, and each takes
    // a reference. Dropping one of them too early would free a set the other still uses.
    EXPECT_EQ(slot->refs, 2u);
    ipfw_ruleset_free(rs_);
    rs_ = nullptr;
    // Fetched again because freeing the rules may have changed the slot; the last reference gone,
    // the set must be gone too.
    slot = array_at<struct ipfw_hostset_slot>(&fw_->hostsets, 3);
    EXPECT_EQ(slot->set, nullptr);
    EXPECT_FALSE(mempool_used(fw_->rulepool));
}

// 1000 clients behind one source NAT address: every translated tuple is
// unique, a client keeps its port for a second server, and every reply
// finds its way back.
TEST_F(Ruleset, ThousandSourceNatClients)
{
    reset(2);
    ASSERT_EQ(add("snat out 17 from 10.0.0.0/8 to any src 192.0.2.1 20000-29999"), 0);
    std::mt19937 rng(36);
    std::set<uint16_t> seen;
    std::map<uint16_t, std::tuple<std::string, uint16_t>> by_port;
    for (int i = 0; i < 1000; i++) {
        // Gives 1000 different addresses: the third number runs from 0 to 4 and the last from 1 to
        // 200, so client 205 is 10.0.1.6.
        std::string client = "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        // Only four source ports are in use, so a firewall that simply kept the client's port
        // would soon hand out the same translated tuple twice.
        uint16_t cport = uint16_t(1024 + rng() % 4); // many share their source port
        Bytes q = ip(17, client.c_str(), "198.51.100.7", l4(17, cport, 53));
        ASSERT_EQ(run(q, 1), 3u);
        ASSERT_TRUE(valid(q));
        uint16_t t = port_at(q, 0);
        ASSERT_TRUE(t >= 20000 && t <= 29999);
        EXPECT_TRUE(seen.insert(t).second) << "translated port " << t << " given twice";
        by_port[t] = {client, cport};
        Bytes again = ip(17, client.c_str(), "198.51.100.8", l4(17, cport, 53));
        ASSERT_EQ(run(again, 1), 3u);
        // The second server makes a second connection but no second mapping, hence 2000
        // connections and only 1000 ports in the counts below.
        EXPECT_EQ(port_at(again, 0), t) << "one translation per client endpoint";
    }
    for (const auto &[t, c] : by_port) {
        Bytes a = ip(17, "198.51.100.7", "192.0.2.1", l4(17, 53, t));
        ASSERT_EQ(run(a, 0), 3u);
        // Many clients share a source port, so only the translated port can tell them apart. A
        // wrong entry would show up as another client's address.
        EXPECT_EQ(a, ip(17, "198.51.100.7", std::get<0>(c).c_str(), l4(17, 53, std::get<1>(c))));
    }
    EXPECT_EQ(conns(), 2000u);
    EXPECT_EQ(ipmap_count_ports(fw_->ipmap), 1000u);
    time_now.tv_sec += 300;
    ipfw_expire(fw_);
    EXPECT_EQ(conns(), 0u);
    EXPECT_EQ(ipmap_count_ports(fw_->ipmap), 0u);
}

// Mutated records and mutated packets: whatever is accepted must evaluate
// without a memory error (the suite runs under ASan) and free cleanly.
TEST_F(Ruleset, FuzzedRecordsAndPackets)
{
    const char *seeds[] = {
        "permit in ip from any to any keep-state 5/255",
        "dnat in 6 from any to any 80 dst 192.0.2.9 8080",
        "snat out 17 from 10.0.0.0/8 to any src 192.0.2.0/30 1024-2047",
        "rewrite in 6 from any to any tcpmss 1400 dst 192.0.2.1 80",
        "nptv6 out ip from fd00::/48 to any src 2001:db8:1::/48",
        "nptv6 in ip from any to 2001:db8:1::/48 dst fd00::/48",
        "permit in ip from any to any !check-state 1/1",
        "deny in 1 from any to any icmptypes destination unreachable",
        "permit in 17 from any to any dnsqnames 2",
    };
    std::vector<struct ipfw_rule_spec> specs;
    for (const char *t : seeds) {
        struct ipfw_rule_spec s;
        ASSERT_EQ(ipfw_parse_rule(&s, t, 1), 0) << t;
        specs.push_back(s);
    }
    std::vector<Bytes> packets = {
        ip(6, "10.0.0.5", "198.51.100.1", l4(6, 1000, 80)),
        ip(17, "10.0.0.5", "198.51.100.1", l4(17, 1000, 53)),
        ip(6, "fd00::5", "2001:db8:9::1", l4(6, 1000, 80)),
        ip(17, "2001:db8:9::1", "2001:db8:1::5", l4(17, 53, 1000)),
        ip(1, "10.0.0.5", "198.51.100.1", {3, 3, 0, 0, 0, 0, 0, 0, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0,
                                           198, 51, 100, 1, 10, 0, 0, 5, 0, 53, 3, 232, 0, 8, 0, 0}),
    };
    std::mt19937 rng(1036);
    int accepted = 0;
    for (int round = 0; round < 40; round++) {
        // Defaults from 0 to 3 are tried with tags from 0 to 2. Connections of earlier rounds
        // stay, so packets also meet state that was made by rules no longer present.
        reset(rng() % 4, rng() % 3);
        for (int i = 0; i < 30; i++) {
            struct ipfw_rule_spec s = specs[rng() % specs.size()];
            auto *b = reinterpret_cast<uint8_t *>(&s);
            // Flips up to three bits. With none flipped the record stays valid, so part of the
            // rules work as intended and the packets get deep into the evaluation.
            for (unsigned k = rng() % 4; k; k--)
                b[rng() % sizeof s] ^= uint8_t(1u << (rng() % 8));
            // Refusal is as good a result as acceptance. The count only guards against a run in
            // which almost all of the 1200 records were turned away and nothing was tested.
            accepted += ipfw_ruleset_add_rule(rs_, &s) >= 0;
        }
        for (int i = 0; i < 300; i++) {
            Bytes p = packets[rng() % packets.size()];
            for (unsigned k = rng() % 3; k; k--)
                p[rng() % p.size()] ^= uint8_t(1u << (rng() % 8));
            // One packet in four is cut to between one byte and its full size, so headers may end
            // at any point. The checksums are not repaired after the changes.
            if (rng() % 4 == 0)
                p.resize(rng() % p.size() + 1);
            run(p, int(rng() % 2));
        }
        time_now.tv_sec += 20;
        ipfw_expire(fw_);
    }
    EXPECT_GT(accepted, 100) << "the mutations must leave many records usable";
    // The rules are freed while connections still exist, and those are expired afterwards, so a
    // connection must not need the rule that created it.
    ipfw_ruleset_free(rs_);
    rs_ = nullptr;
    time_now.tv_sec += 100000;
    ipfw_expire(fw_);
    EXPECT_EQ(conns(), 0u);
}

} // namespace
