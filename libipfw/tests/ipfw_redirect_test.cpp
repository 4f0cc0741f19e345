// HTTP redirect: validation counters, rate limit, sequence numbers, flags
// and the reply built in the request's buffer.
#include "libipfw/ipfw_redirect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libcommon/bytes.h"
#include "libcommon/clock.h"
#include "libcommon/csum.h"
#include "libcommon/packet.h"
#include "libipfw/ipfw_hdr.h"
#include "testsupport/testsupport.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// The bits as they stand in byte 13 of the TCP header.
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;
const char *const kTarget = "http://portal.example/login";

// The defaults describe a valid IPv4 SYN that the redirect answers, so a test sets only the fields
// it is about. Changing a default shifts the endpoints and with them the sequence numbers the
// tests compare.
struct Seg {
    std::string src = "192.0.2.10";
    std::string dst = "198.51.100.7";
    uint16_t sport = 40000, dport = 80;
    uint32_t seq = 1000, ack = 0;
    uint8_t flags = SYN;
    std::string payload;
};

bool v6(const std::string &a)
{
    return a.find(':') != std::string::npos;
}

// The result has 4 or 16 bytes in network order. Its size is what pseudo() and build() use to tell
// the IP versions apart.
Bytes addr(const std::string &a)
{
    Bytes b(v6(a) ? 16 : 4);
    inet_pton(v6(a) ? AF_INET6 : AF_INET, a.c_str(), b.data());
    return b;
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

uint16_t get16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// Gives the starting sum for csum_fn() over a TCP segment; len counts the TCP header and the
// payload, not the IP header. Both addresses must be of one IP version, because only src is looked
// at.
uint16_t pseudo(const Bytes &src, const Bytes &dst, size_t len)
{
    if (src.size() == 16)
        return redirect_pseudo_sum6(reinterpret_cast<const in6_addr *>(src.data()),
                                    reinterpret_cast<const in6_addr *>(dst.data()), uint32_t(len));
    return redirect_pseudo_sum4(reinterpret_cast<const in_addr *>(src.data()),
                                reinterpret_cast<const in_addr *>(dst.data()), uint16_t(len));
}

// A TCP segment in IPv4 or IPv6 (by the addresses), checksums filled.
Bytes build(const Seg &s)
{
    // The source address alone decides the IP version, so a test that changes one address to IPv6
    // has to change the other too.
    Bytes src = addr(s.src), dst = addr(s.dst);
    Bytes tcp(20 + s.payload.size());
    put16(&tcp[0], s.sport);
    put16(&tcp[2], s.dport);
    store_be32(&tcp[4], s.seq);
    store_be32(&tcp[8], s.ack);
    // The header length is counted in 4-byte words in the upper half of the byte: 5 words are 20
    // bytes, without options.
    tcp[12] = 5 << 4;
    tcp[13] = s.flags;
    put16(&tcp[14], 65535);
    memcpy(&tcp[20], s.payload.data(), s.payload.size());
    // The checksum field is still zero at this point, as the sum requires. The result is copied
    // without swapping bytes, because csum_fn() adds the data as it lies in memory. A receiver
    // that sums the finished segment then gets 0xffff, which parse() checks.
    uint16_t sum = uint16_t(~csum_fn(pseudo(src, dst, tcp.size()), tcp.data(), tcp.size()));
    memcpy(&tcp[16], &sum, 2);
    Bytes ip;
    if (src.size() == 16) {
        ip.assign(40, 0);
        ip[0] = 0x60;
        // The IPv6 length leaves out the 40-byte header, while the IPv4 total further down
        // includes its 20 bytes.
        put16(&ip[4], uint16_t(tcp.size()));
        ip[6] = 6;
        ip[7] = 64;
        memcpy(&ip[8], src.data(), 16);
        memcpy(&ip[24], dst.data(), 16);
    } else {
        ip.assign(20, 0);
        ip[0] = 0x45;
        put16(&ip[2], uint16_t(20 + tcp.size()));
        ip[8] = 64;
        ip[9] = 6;
        memcpy(&ip[12], src.data(), 4);
        memcpy(&ip[16], dst.data(), 4);
        // Computed last, once all other header fields are in place.
        uint16_t hs = uint16_t(~csum_fn(0, ip.data(), 20));
        memcpy(&ip[10], &hs, 2);
    }
    ip.insert(ip.end(), tcp.begin(), tcp.end());
    return ip;
}

// For tests that change header bytes after build(). The old checksum must be zeroed first or it
// would be added into the new one. It assumes a header of 20 bytes, without options.
void fix_ip4_sum(Bytes &p)
{
    memset(&p[10], 0, 2);
    uint16_t hs = uint16_t(~csum_fn(0, p.data(), 20));
    memcpy(&p[10], &hs, 2);
}

// A reply, checked and taken apart.
struct Reply {
    Bytes src, dst;
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    // Holds the hop limit for IPv6.
    uint8_t ttl = 0;
    // Stays 0 for IPv6, whose fixed header has no such field.
    uint16_t ident = 0;
    std::string payload;
};

// Checks the form of every reply on the way: lengths that agree with the packet, correct
// checksums, no IP or TCP options and no fragmentation. It uses EXPECT, so a bad field is reported
// and the rest still read. The result holds copies and stays valid after the packet is released.
Reply parse(const packet *p)
{
    Reply r;
    const uint8_t *ip = p->data;
    size_t hl;
    if ((ip[0] >> 4) == 6) {
        // The TCP header must follow the fixed header directly, so a reply that kept the request's
        // extension header would fail here.
        hl = 40;
        EXPECT_EQ(get16(ip + 4) + 40u, p->length);
        EXPECT_EQ(ip[6], 6);
        r.ttl = ip[7];
        r.src.assign(ip + 8, ip + 24);
        r.dst.assign(ip + 24, ip + 40);
    } else {
        hl = 20;
        EXPECT_EQ(ip[0], 0x45);
        EXPECT_EQ(get16(ip + 2), p->length);
        EXPECT_EQ(csum_fn(0, ip, 20), 0xffff) << "IPv4 header checksum";
        // Flags and fragment offset share this field, so the don't-fragment bit must be clear as
        // well.
        EXPECT_EQ(get16(ip + 6), 0);
        r.ttl = ip[8];
        r.ident = get16(ip + 4);
        r.src.assign(ip + 12, ip + 16);
        r.dst.assign(ip + 16, ip + 20);
    }
    const uint8_t *th = ip + hl;
    size_t seglen = p->length - hl;
    EXPECT_EQ(csum_fn(pseudo(r.src, r.dst, seglen), th, seglen), 0xffff) << "TCP checksum";
    EXPECT_EQ(th[12], 5 << 4);
    r.sport = get16(th);
    r.dport = get16(th + 2);
    r.seq = load_be32(th + 4);
    r.ack = load_be32(th + 8);
    r.flags = th[13];
    r.window = get16(th + 14);
    r.payload.assign(reinterpret_cast<const char *>(th + 20), seglen - 20);
    return r;
}

// Holds one redirect with one rule, a pool and a clock that stands still unless a test moves it.
// make() swaps redirect and rule, which also starts the counters and the rate limit afresh. run()
// sends one packet and checks what must hold for every answer or refusal.
class RedirectTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The clock is a global of the library, so its value is saved here and put back in
        // TearDown() for later tests.
        saved = time_now;
        time_now = {5000, 0};
        pool = packet_pool_create(nullptr);
        ASSERT_NE(pool, nullptr);
        make(nullptr, kTarget);
    }
    // Goes from user to owner: the rule before the redirect it was made from, and the pool last.
    void TearDown() override
    {
        redirect_rule_release(rule);
        redirect_delete(rd);
        mempool_put(pool);
        time_now = saved;
    }
    // On the first call both pointers are still null. Later calls release the old rule before
    // deleting its redirect. A null config selects the defaults, which the rate test shows to be a
    // burst of 100 and 30 per second.
    void make(const redirect_config *config, const char *url)
    {
        redirect_rule_release(rule);
        redirect_delete(rd);
        rd = redirect_create(config);
        ASSERT_NE(rd, nullptr);
        rule = redirect_rule_create(rd, url);
        ASSERT_NE(rule, nullptr);
    }
    // The caller gets the packet and has to release it.
    packet *pkt(const Bytes &b)
    {
        packet *p = packet_alloc(pool, b.size());
        memcpy(p->data, b.data(), b.size());
        return p;
    }
    // Runs one packet: 0 with the reply, or -1 (and the packet must be
    // handed back as it came).
    int run(const Bytes &b, Reply *out = nullptr)
    {
        packet *p = pkt(b);
        int rc = redirect_input(rule, p);
        // The reply lies in the request's buffer, so it must be read before the release below.
        if (rc == 0 && out)
            *out = parse(p);
        if (rc < 0) {
            // After a refusal the caller may still want to use the packet, so data, length and
            // content must all be as they were.
            EXPECT_EQ(Bytes(p->data, p->data + p->length), b) << "refused packet changed";
        }
        packet_release(p);
        return rc;
    }
    // Sends a plain SYN with the segment's endpoints and returns the sequence number of the
    // answer. It is a real packet: it counts in the statistics and uses up one unit of the rate
    // limit.
    uint32_t isn_for(const Seg &s)
    {
        Seg syn = s;
        syn.flags = SYN;
        syn.payload.clear();
        Reply r;
        EXPECT_EQ(run(build(syn), &r), 0);
        return r.seq;
    }
    const redirect_ipstats &st(unsigned fam) { return redirect_rule_stats(rule)->ip[fam]; }

    time_val saved{};
    mempool *pool = nullptr;
    redirect *rd = nullptr;
    rule_impl *rule = nullptr;
};

TEST_F(RedirectTest, UrlsAreCheckedAtCreation)
{
    const std::string longest = "http://a/" + std::string(REDIRECT_URL_MAX - 9, 'x');
    const struct {
        std::string url;
        bool ok;
    } cases[] = {
        {"http://portal/x?a=1", true},
        {longest, true},
        {longest + "y", false},
        {"", false},
        {"http://a/\r\nSet-Cookie: s=1", false},
        {"http://a/\nX: y", false},
        {"http://a b/", false},
        {"http://a/\t", false},
        {"http://a/\x7f", false},
        {"http://a/\x01", false},
    };
    for (const auto &c : cases) {
        // Cleared so that EINVAL can only come from the call below.
        errno = 0;
        rule_impl *r = redirect_rule_create(rd, c.url.c_str());
        EXPECT_EQ(r != nullptr, c.ok) << c.url;
        if (!c.ok) {
            EXPECT_EQ(errno, EINVAL);
        }
        redirect_rule_release(r);
    }
    // Rules with one text share its record.
    rule_impl *a = redirect_rule_create(rd, kTarget);
    ASSERT_NE(a, nullptr);
    // Compares the pointers and not the text: equal addresses show that both rules use one record.
    EXPECT_EQ(redirect_rule_url(a), redirect_rule_url(rule));
    EXPECT_STREQ(redirect_rule_url(a), kTarget);
    redirect_rule_release(a);
}

TEST_F(RedirectTest, HandshakeAndRequest)
{
    Seg s;
    // Close to the top of the 32-bit range, so the numbers wrap during the request. The request
    // starts at 0xfffffff1 and has 54 bytes, which makes the acknowledgement 0x27.
    s.seq = 0xfffffff0;
    Reply synack;
    ASSERT_EQ(run(build(s), &synack), 0);
    EXPECT_EQ(synack.flags, SYN | ACK);
    // A SYN takes up one sequence number although it carries no data.
    EXPECT_EQ(synack.ack, 0xfffffff1u);
    EXPECT_EQ(synack.src, addr(s.dst));
    EXPECT_EQ(synack.dst, addr(s.src));
    EXPECT_EQ(synack.sport, 80);
    EXPECT_EQ(synack.dport, 40000);
    EXPECT_EQ(synack.window, 2144);
    EXPECT_EQ(synack.ttl, 64);
    EXPECT_TRUE(synack.payload.empty());
    // The same endpoints give the same number; others a different one.
    EXPECT_EQ(isn_for(s), synack.seq);
    Seg other = s;
    other.sport = 40001;
    EXPECT_NE(isn_for(other), synack.seq);

    s.flags = ACK | PSH;
    s.seq = 0xfffffff1;
    // The redirect accepts data only with this acknowledgement. The number depends on the
    // endpoints and not on the segment's own seq, so it still fits the request that follows the
    // SYN.
    s.ack = synack.seq + 1;
    s.payload = "GET / HTTP/1.1\r\nHost: www.example.com\r\nAccept: */*\r\n\r\n";
    Reply reply;
    ASSERT_EQ(run(build(s), &reply), 0);
    EXPECT_EQ(reply.flags, FIN | ACK);
    EXPECT_EQ(reply.seq, synack.seq + 1);
    // The cast keeps the sum in 32 bits. Without it, size_t arithmetic would give a value past the
    // wrap that no 32-bit field can equal.
    EXPECT_EQ(reply.ack, uint32_t(0xfffffff1 + s.payload.size()));
    EXPECT_EQ(reply.payload, "HTTP/1.1 302 Found\r\nLocation: http://portal.example/login"
                             "?url=http%3A%2F%2Fwww.example.com%2F\r\nConnection: close\r\n\r\n");
    EXPECT_NE(reply.ident, synack.ident);

    // The client's FIN acknowledging our FIN gets its ACK.
    Seg fin = s;
    fin.flags = FIN | ACK;
    fin.payload.clear();
    fin.seq = reply.ack;
    // The reply's payload, plus one number for the FIN that came with it.
    fin.ack = reply.seq + uint32_t(reply.payload.size()) + 1;
    Reply last;
    ASSERT_EQ(run(build(fin), &last), 0);
    EXPECT_EQ(last.flags, ACK);
    EXPECT_EQ(last.ack, fin.seq + 1);
    EXPECT_EQ(last.seq, fin.ack);

    const redirect_tcpip *t = redirect_rule_stats(rule);
    // The three SYNs are the first one and the two sent by isn_for(). With the request and the FIN
    // that makes five segments in, each of them answered.
    EXPECT_EQ(t->tcp_passive_opens, 3u);
    EXPECT_EQ(t->tcp_in_segs, 5u);
    EXPECT_EQ(t->tcp_out_segs, 5u);
    EXPECT_EQ(st(IPFW_IP4).in_delivers, 5u);
    EXPECT_EQ(st(IPFW_IP4).out_delivers, 5u);
    EXPECT_EQ(st(IPFW_IP4).version, 4u);
    EXPECT_EQ(st(IPFW_IP6).version, 6u);
    // All traffic went through one rule, so the totals of the redirect must equal that rule's
    // counters.
    EXPECT_EQ(memcmp(&rd->stats, t, sizeof *t), 0);
}

// Each case is a single segment with no handshake before it, so the result depends on its flags,
// acknowledgement and payload alone. Data without ACK is served straight away; data with ACK is
// served only if it acknowledges isn + 1.
TEST_F(RedirectTest, SegmentsByFlags)
{
    Seg base;
    const uint32_t isn = isn_for(base);
    const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    struct Case {
        const char *name;
        uint8_t flags;
        uint32_t ack;
        std::string payload;
        int rc;
        uint8_t reply;
        // A SYN or FIN adds one to the payload length when the cases expect it to be acknowledged,
        // so a SYN with data expects size + 1. A SYN ACK and a FIN alone expect 0 here.
        uint32_t ack_out; // added to seq
    };
    // The limit for a FIN ACK follows from the longest reply: 1 for the SYN, 536 bytes of data and
    // 1 for the FIN make isn + 538. An acknowledgement of isn + 539 covers more than was ever sent
    // and is refused.
    const Case cases[] = {
        {"pure ACK", ACK, isn + 1, "", -1, 0, 0},
        {"ACK with data, wrong ack", ACK, isn + 2, get, -1, 0, 0},
        {"ACK with data", ACK, isn + 1, get, 0, FIN | ACK, uint32_t(get.size())},
        {"RST", RST, 0, "", -1, 0, 0},
        {"RST ACK", RST | ACK, isn + 1, "", -1, 0, 0},
        {"SYN with data", SYN, 0, get, 0, FIN | ACK, uint32_t(get.size() + 1)},
        {"FIN ACK after the longest reply", FIN | ACK, isn + 538, "", 0, ACK, 1},
        {"FIN ACK beyond any reply", FIN | ACK, isn + 539, "", -1, 0, 0},
        {"FIN ACK with data", FIN | ACK, isn + 1, get, 0, FIN | ACK, uint32_t(get.size() + 1)},
        {"FIN alone", FIN, 0, "", 0, ACK, 0},
        {"SYN ACK", SYN | ACK, 7, "", 0, SYN | ACK, 0},
        {"no flags with data", 0, 0, get, 0, FIN | ACK, uint32_t(get.size())},
        {"not a GET", ACK, isn + 1, "POST / HTTP/1.1\r\nHost: h\r\n\r\n", -1, 0, 0},
        {"no version", ACK, isn + 1, "GET http://h/\r\n\r\n", -1, 0, 0},
    };
    for (const Case &c : cases) {
        Seg s = base;
        s.flags = c.flags;
        s.ack = c.ack;
        s.payload = c.payload;
        Reply r;
        ASSERT_EQ(run(build(s), &r), c.rc) << c.name;
        if (c.rc < 0)
            continue;
        EXPECT_EQ(r.flags, c.reply) << c.name;
        EXPECT_EQ(r.ack, s.seq + c.ack_out) << c.name;
        // For a plain SYN the redirect picks the number itself. Any other reply continues from
        // what the client acknowledged, even if that is 0.
        EXPECT_EQ(r.seq, c.flags == SYN ? isn : c.ack) << c.name;
    }
}

// Shows how the url parameter comes about. The host is taken from the Host header, or from the
// destination address for an HTTP/1.0 request without one. Port 80 is left out and 8080 is written
// as %3A8080. A request for the target itself gets the bare target, which keeps the browser from
// collecting parameters in a loop.
TEST_F(RedirectTest, LocationParameter)
{
    struct Case {
        const char *target;
        std::string dst;
        uint16_t dport;
        std::string request;
        std::string location;
        // The last digit of the version in the reply's status line. It follows the request, except
        // that a request for 1.7 is answered as 1.2.
        char version;
    };
    const Case cases[] = {
        {kTarget, "198.51.100.7", 80, "GET /login HTTP/1.1\r\nHost: portal.example\r\n\r\n", kTarget, '1'},
        {"http://p/?x=1", "198.51.100.7", 80, "GET /a?b=c HTTP/1.1\r\nHost: h\r\n\r\n",
         "http://p/?x=1&url=http%3A%2F%2Fh%2Fa%3Fb%3Dc", '1'},
        {kTarget, "198.51.100.7", 80, "GET / HTTP/1.0\r\n\r\n",
         std::string(kTarget) + "?url=http%3A%2F%2F198.51.100.7%2F", '0'},
        {kTarget, "198.51.100.7", 8080, "GET /p HTTP/1.0\r\nAccept: */*\r\n\r\n",
         std::string(kTarget) + "?url=http%3A%2F%2F198.51.100.7%3A8080%2Fp", '0'},
        {kTarget, "2001:db8::7", 8080, "GET / HTTP/1.0\r\n\r\n",
         std::string(kTarget) + "?url=http%3A%2F%2F%5B2001%3Adb8%3A%3A7%5D%3A8080%2F", '0'},
        {kTarget, "198.51.100.7", 80, "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n",
         std::string(kTarget) + "?url=http%3A%2F%2Fh%2Fx", '1'},
        {kTarget, "198.51.100.7", 80, "GET /x HTTP/1.7\r\nHost: h\r\n\r\n",
         std::string(kTarget) + "?url=http%3A%2F%2Fh%2Fx", '2'},
        // An HTTP/1.1 request without Host names no URL: no parameter, and
        // none of its text leaves in one.
        {kTarget, "198.51.100.7", 80, "GET /x HTTP/1.1\r\nCookie: secret\r\n\r\n", kTarget, '1'},
    };
    for (const Case &c : cases) {
        // The target belongs to the rule, so each case needs a new one.
        make(nullptr, c.target);
        Seg s;
        s.dst = c.dst;
        // Source and destination must be of the same IP version for build().
        if (v6(c.dst))
            s.src = "2001:db8::10";
        s.dport = c.dport;
        // Data on a SYN is served without a handshake, so one packet per case is enough.
        s.flags = SYN;
        s.payload = c.request;
        Reply r;
        ASSERT_EQ(run(build(s), &r), 0) << c.request;
        EXPECT_EQ(r.payload, std::string("HTTP/1.") + c.version + " 302 Found\r\nLocation: " +
                                 c.location + "\r\nConnection: close\r\n\r\n")
            << c.request;
    }
}

using IpCounter = uint32_t redirect_ipstats::*;

// An IPv6 fragment header (offset and M in `frag`) in front of the TCP header.
Bytes with_frag6(Bytes b, uint16_t frag)
{
    // The first byte names TCP as the next header and the last four are the identification. With
    // frag 0 the packet is a fragment that is complete in itself.
    const uint8_t fh[8] = {6, 0, uint8_t(frag >> 8), uint8_t(frag), 0, 0, 0, 1};
    b.insert(b.begin() + 40, fh, fh + 8);
    b[6] = 44;
    // The payload grows by the 8 bytes of the new header. The TCP checksum stays correct, because
    // it covers the TCP segment and not the extension header.
    put16(&b[4], uint16_t(get16(&b[4]) + 8));
    return b;
}

// Each bad packet must raise exactly the counter named in its case and go back to the caller. The
// packets start out valid and are broken in one place, so the check under test is the one that
// refuses them.
TEST_F(RedirectTest, ValidationCounters)
{
    auto seg = [](const char *src, const char *dst) {
        Seg s;
        s.src = src;
        s.dst = dst;
        return build(s);
    };
    // Changes an IPv4 header and then corrects its checksum. Otherwise the checksum error would
    // hide the error the case is about.
    auto ip4 = [](auto f) {
        Bytes b = build(Seg{});
        f(b);
        fix_ip4_sum(b);
        return b;
    };
    const Bytes six = seg("2001:db8::10", "2001:db8::7");
    Bytes tcp_sum = build(Seg{});
    // Byte 30 lies in the TCP acknowledgement field, so the IP header stays correct and only the
    // TCP checksum fails.
    tcp_sum[30] ^= 1;
    Bytes doff = build(Seg{});
    // Byte 32 is the TCP header length. It now claims 15 words, 60 bytes, in a segment of 20.
    doff[32] = 15 << 4;
    Bytes ip_sum = build(Seg{});
    ip_sum[10] ^= 1;
    Bytes short6 = six;
    // The header promises one byte more than the packet has.
    put16(&short6[4], uint16_t(get16(&short6[4]) + 1));
    Bytes udp6 = six;
    // IPv6 has no header checksum, so the changed protocol needs no repair.
    udp6[6] = 17;
    Bytes long4 = build(Seg{});
    // Five bytes beyond the IP length, as link padding may leave them. They must be cut off and
    // the SYN answered.
    long4.resize(long4.size() + 5, 0xee);
    Bytes long6 = six;
    long6.resize(long6.size() + 5, 0xee);

    struct Case {
        const char *name;
        Bytes packet;
        unsigned fam;
        IpCounter counter; // null: answered
        bool tcp_error = false;
    };
    const Case cases[] = {
        {"loopback source", seg("127.0.0.1", "198.51.100.7"), IPFW_IP4, &redirect_ipstats::in_hdr_errors},
        {"unspecified source", seg("0.0.0.0", "198.51.100.7"), IPFW_IP4, &redirect_ipstats::in_hdr_errors},
        {"multicast destination", seg("192.0.2.10", "224.0.0.1"), IPFW_IP4, &redirect_ipstats::in_hdr_errors},
        {"broadcast source", seg("255.255.255.255", "198.51.100.7"), IPFW_IP4, &redirect_ipstats::in_hdr_errors},
        {"class E source", seg("240.0.0.1", "198.51.100.7"), IPFW_IP4, &redirect_ipstats::in_hdr_errors},
        {"more fragments", ip4([](Bytes &b) { b[6] = 0x20; }), IPFW_IP4, &redirect_ipstats::reasm_fails},
        {"fragment offset", ip4([](Bytes &b) { b[7] = 1; }), IPFW_IP4, &redirect_ipstats::reasm_fails},
        {"UDP", ip4([](Bytes &b) { b[9] = 17; }), IPFW_IP4, &redirect_ipstats::in_unknown_protos},
        {"header checksum", ip_sum, IPFW_IP4, &redirect_ipstats::in_hdr_errors},
        {"total beyond packet", ip4([](Bytes &b) { put16(&b[2], uint16_t(b.size() + 1)); }), IPFW_IP4, &redirect_ipstats::in_truncated},
        {"version 5", ip4([](Bytes &b) { b[0] = 0x55; }), IPFW_IP4, &redirect_ipstats::in_hdr_errors},
        {"TCP checksum", tcp_sum, IPFW_IP4, nullptr, true},
        {"TCP data offset", doff, IPFW_IP4, nullptr, true},
        {"trailing bytes cut", long4, IPFW_IP4, nullptr},
        {"IPv6", six, IPFW_IP6, nullptr},
        {"IPv6 trailing bytes cut", long6, IPFW_IP6, nullptr},
        {"IPv6 atomic fragment", with_frag6(six, 0), IPFW_IP6, nullptr},
        {"IPv6 fragment offset", with_frag6(six, 8), IPFW_IP6, &redirect_ipstats::reasm_fails},
        {"IPv6 more fragments", with_frag6(six, 1), IPFW_IP6, &redirect_ipstats::reasm_fails},
        {"IPv6 short", short6, IPFW_IP6, &redirect_ipstats::in_truncated},
        {"IPv6 UDP", udp6, IPFW_IP6, &redirect_ipstats::in_unknown_protos},
        {"IPv6 loopback", seg("::1", "2001:db8::7"), IPFW_IP6, &redirect_ipstats::in_hdr_errors},
        {"IPv6 unspecified", seg("::", "2001:db8::7"), IPFW_IP6, &redirect_ipstats::in_hdr_errors},
        {"IPv6 multicast", seg("2001:db8::10", "ff02::1"), IPFW_IP6, &redirect_ipstats::in_hdr_errors},
        {"IPv4-mapped", seg("::ffff:192.0.2.10", "2001:db8::7"), IPFW_IP6, &redirect_ipstats::in_hdr_errors},
    };
    for (const Case &c : cases) {
        // A copy, because the library goes on counting in the structure behind the pointer; after,
        // further down, is a reference to the live values.
        const redirect_tcpip before = *redirect_rule_stats(rule);
        Reply r;
        int rc = run(c.packet, &r);
        const redirect_tcpip &after = *redirect_rule_stats(rule);
        EXPECT_EQ(after.ip[c.fam].in_receives, before.ip[c.fam].in_receives + 1) << c.name;
        // Counts the packet as it arrived, including trailing bytes that are cut off later.
        EXPECT_EQ(after.ip[c.fam].in_octets, before.ip[c.fam].in_octets + c.packet.size()) << c.name;
        if (c.counter) {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(after.ip[c.fam].*c.counter, before.ip[c.fam].*c.counter + 1) << c.name;
            EXPECT_EQ(after.ip[c.fam].in_delivers, before.ip[c.fam].in_delivers) << c.name;
        } else if (c.tcp_error) {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(after.tcp_in_errs, before.tcp_in_errs + 1) << c.name;
            // The IP layer had accepted the packet, so it counts as delivered even though TCP
            // refuses it.
            EXPECT_EQ(after.ip[c.fam].in_delivers, before.ip[c.fam].in_delivers + 1) << c.name;
        } else {
            ASSERT_EQ(rc, 0) << c.name;
            EXPECT_EQ(r.flags, SYN | ACK) << c.name;
            EXPECT_EQ(r.ttl, 64) << c.name;
            // A SYN ACK is an IP header of 40 or 20 bytes and 20 bytes of TCP. Trailing bytes or a
            // fragment header of the request must not show up in the sum.
            EXPECT_EQ(after.ip[c.fam].out_octets, before.ip[c.fam].out_octets + (c.fam ? 60 : 40)) << c.name;
        }
    }
    EXPECT_EQ(memcmp(&rd->stats, redirect_rule_stats(rule), sizeof rd->stats), 0);

    // A chained packet and one of version 0.
    const redirect_tcpip before = *redirect_rule_stats(rule);
    Bytes b = build(Seg{});
    // The cut after 30 bytes falls inside the TCP header, so neither part holds a whole request.
    // After packet_concat() the second part hangs on the head, and only the head is released here.
    packet *head = pkt(Bytes(b.begin(), b.begin() + 30));
    ASSERT_EQ(packet_concat(head, pkt(Bytes(b.begin() + 30, b.end()))), 0);
    EXPECT_EQ(redirect_input(rule, head), -1);
    packet_release(head);
    EXPECT_EQ(redirect_rule_stats(rule)->ip[IPFW_IP4].in_discards, before.ip[IPFW_IP4].in_discards + 1);
    b[0] = 0x05;
    EXPECT_EQ(run(b), -1);
    // The copy in before was taken ahead of both packets, and the count rises by one. So the
    // chained packet was counted and the one with version 0 was not.
    EXPECT_EQ(redirect_rule_stats(rule)->ip[IPFW_IP4].in_receives, before.ip[IPFW_IP4].in_receives + 1);
}

// Requests whose headers are longer than the reply's (TCP options, IPv4
// options, IPv6 extension headers): the reply's parse cache describes the
// reply, for whatever the firewall does with it next.
TEST_F(RedirectTest, ReplyCarriesItsOwnParse)
{
    // Inserts 20 bytes of options behind the fixed TCP header and raises the header length to 10
    // words. Lengths and checksums are wrong until refill() has run.
    auto tcp_options = [](Bytes b, size_t iphl) {
        const uint8_t opts[20] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
        b.insert(b.begin() + ptrdiff_t(iphl + 20), opts, opts + sizeof opts);
        b[iphl + 12] = 10 << 4;
        return b;
    };
    // Checksums are refilled over the changed headers.
    auto refill = [](Bytes b, size_t iphl) {
        bool six = (b[0] >> 4) == 6;
        if (six)
            put16(&b[4], uint16_t(b.size() - 40));
        else {
            put16(&b[2], uint16_t(b.size()));
            memset(&b[10], 0, 2);
            // The header length comes from the packet, so IPv4 options are summed as well.
            uint16_t hs = uint16_t(~csum_fn(0, b.data(), size_t(b[0] & 15) * 4));
            memcpy(&b[10], &hs, 2);
        }
        Bytes src(b.begin() + (six ? 8 : 12), b.begin() + (six ? 24 : 16));
        Bytes dst(b.begin() + (six ? 24 : 16), b.begin() + (six ? 40 : 20));
        uint8_t *th = &b[iphl];
        // iphl is where TCP starts, which for IPv4 options is byte 24, so the length covers the
        // segment without any IP header bytes.
        size_t len = b.size() - iphl;
        memset(th + 16, 0, 2);
        uint16_t sum = uint16_t(~csum_fn(pseudo(src, dst, len), th, len));
        memcpy(th + 16, &sum, 2);
        return b;
    };
    Seg six;
    six.src = "2001:db8::10";
    six.dst = "2001:db8::7";
    Bytes ip4opt = build(Seg{});
    const uint8_t nops[4] = {1, 1, 1, 0};
    ip4opt.insert(ip4opt.begin() + 20, nops, nops + 4);
    // Version 4 with 6 words: the 20-byte header and the 4 option bytes just inserted.
    ip4opt[0] = 0x46;
    Seg get;
    get.flags = SYN | PSH;
    get.payload = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    const struct {
        const char *name;
        Bytes packet;
    } cases[] = {
        {"SYN with options", refill(tcp_options(build(Seg{}), 20), 20)},
        {"IPv4 options", refill(ip4opt, 24)},
        {"IPv6 SYN with options", refill(tcp_options(build(six), 40), 40)},
        {"IPv6 extension header", with_frag6(build(six), 0)},
        {"served request", refill(tcp_options(build(get), 20), 20)},
    };
    for (const auto &c : cases) {
        packet *p = pkt(c.packet);
        ASSERT_EQ(redirect_input(rule, p), 0) << c.name;
        // Called for its checks; the returned parts are not needed.
        parse(p);
        size_t hl = (p->data[0] >> 4) == 6 ? 40 : 20;
        const ipfw_hdr *h = ipfw_hdr_of(p);
        EXPECT_EQ(h->ip, p->data) << c.name;
        // A request with IPv4 options had its TCP header at byte 24, while the reply has it at
        // byte 20. A cache left over from the request would still point at the old place.
        EXPECT_EQ(h->transport, p->data + hl) << c.name;
        EXPECT_EQ(h->translen, p->length - hl) << c.name;
        EXPECT_EQ(h->proto, IPPROTO_TCP) << c.name;
        EXPECT_EQ(h->frag, 0) << c.name;
        packet_release(p);
    }
}

// Sends `n` SYNs in the current millisecond; returns how many were answered.
int syns(RedirectTest *, rule_impl *rule, mempool *pool, int n)
{
    int answered = 0;
    const Bytes b = build(Seg{});
    for (int i = 0; i < n; i++) {
        packet *p = packet_alloc(pool, b.size());
        memcpy(p->data, b.data(), b.size());
        // A refusal adds 0. The clock does not move inside the loop, so no capacity comes back
        // between the packets.
        answered += redirect_input(rule, p) == 0;
        packet_release(p);
    }
    return answered;
}

TEST_F(RedirectTest, RateLimitAcrossTheClockWrap)
{
    // 2^32 ms lie 4294967.296 s into the clock.
    time_now = {4294967, 200000};
    // Made after the clock was set, so the limiter starts full at this time.
    make(nullptr, kTarget);
    EXPECT_EQ(syns(this, rule, pool, 100), 100);
    // The burst of 100 is used up. The refused packet is counted as discarded, not as an error in
    // its header.
    EXPECT_EQ(syns(this, rule, pool, 1), 0);
    EXPECT_EQ(st(IPFW_IP4).in_discards, 1u);
    time_now = {4294968, 200000}; // one second on, past the wrap
    // One second gives back 30. Milliseconds go from 4294967200 to 4294968200, which in 32 bits is
    // a step down to 904, so the elapsed time must be taken modulo 2^32.
    EXPECT_EQ(syns(this, rule, pool, 31), 30);
    time_now = {4294968, 300000};
    // 100 ms at 30 per second give back 3.
    EXPECT_EQ(syns(this, rule, pool, 5), 3);
    // A long pause empties the bucket without overflowing elapsed × rate.
    time_now = {4294968 + 40 * 86400, 300000};
    // 40 days are 3456000000 ms, which still fits 32 bits, but 30 times that does not. The bucket
    // must come out full and no more than full, so the 101st packet is refused.
    EXPECT_EQ(syns(this, rule, pool, 101), 100);

    // Rate 0 is rate 1; the burst is capped.
    redirect_config c{0, 2};
    make(&c, kTarget);
    EXPECT_EQ(rd->rate, 1u);
    EXPECT_EQ(syns(this, rule, pool, 3), 2);
    time_now.tv_sec += 1;
    // One second at the raised rate of 1 gives back a single packet.
    EXPECT_EQ(syns(this, rule, pool, 3), 1);
    c = {1000000, 0xffffffff};
    make(&c, kTarget);
    EXPECT_EQ(rd->burst, REDIRECT_BURST_MAX);
    EXPECT_EQ(syns(this, rule, pool, 10), 10);
}

// Requests of every size from 1 to 1500 bytes: replies stay within 536 bytes
// and within the buffer (the sanitizers watch the rest).
TEST_F(RedirectTest, RequestsOfEverySize)
{
    // The clock stands still in this test, so how many requests are answered depends on the burst
    // and not on the rate.
    redirect_config c{1000000, REDIRECT_BURST_MAX};
    make(&c, kTarget);
    // A pool of its own with small buffers: 1600 bytes of which 64 are kept in front, so a reply
    // that grows too long leaves the buffer early.
    mempool *tight = packet_pool_create(std::array<packet_config, 1>{packet_config{1600, 64, 0, 4, 0, 0}}.data());
    ASSERT_NE(tight, nullptr);
    const std::string path_chars = "aZ%/?&=.\x80\x01~-_:[]\"<>";
    const std::string any_chars = path_chars + " \r\n\t";
    // Filler that is varied but the same in every run. Stepping by 7 mixes the characters, and the
    // seed, which is the request's size, shifts the start.
    auto text = [](const std::string &chars, size_t n, size_t seed) {
        std::string t;
        for (size_t i = 0; i < n; i++)
            t += chars[(i * 7 + seed) % chars.size()];
        return t;
    };
    unsigned served = 0, parameters = 0;
    for (size_t n = 1; n <= 1500; n++) {
        for (int kind = 0; kind < 3; kind++) {
            // Three kinds of request: a path with a Host header, an absolute URL in HTTP/1.0, and
            // plain bytes that are not built as a request at all.
            const std::string head[] = {"GET /", "GET http://h/", ""};
            const std::string tail[] = {" HTTP/1.1\r\nHost: h\r\n\r\n", " HTTP/1.0\r\n\r\n", ""};
            size_t fixed = head[kind].size() + tail[kind].size();
            std::string req = head[kind] + text(kind == 2 ? any_chars : path_chars,
                                                n > fixed ? n - fixed : 0, n) + tail[kind];
            // Matters when n is smaller than head and tail together. Kind 0 has 27 fixed bytes, so
            // n = 30 gives 3 bytes of filler, while n = 3 leaves just "GET".
            req.resize(n, 'x');
            Seg s;
            s.payload = req;
            Bytes b = build(s);
            // The limit is 1536 bytes. With 40 bytes of headers, requests above 1496 bytes do not
            // fit and are passed over.
            if (b.size() > 1600 - 64)
                continue;
            packet *p = packet_alloc(tight, b.size());
            memcpy(p->data, b.data(), b.size());
            // Both outcomes are allowed, since many of these texts are no valid request. Only
            // answers are checked for size and form.
            if (redirect_input(rule, p) == 0) {
                Reply r = parse(p);
                EXPECT_LE(r.payload.size(), REDIRECT_REPLY_MAX) << n;
                served++;
                parameters += r.payload.find("?url=") != std::string::npos;
            }
            packet_release(p);
        }
    }
    mempool_put(tight);
    // Without these counts the loop would also pass if every request were refused or no reply ever
    // carried the parameter.
    EXPECT_GT(served, 1000u);
    EXPECT_GT(parameters, 100u);

    // The longest target still fits.
    const std::string longest = "http://a/" + std::string(REDIRECT_URL_MAX - 9, 'x');
    make(&c, longest.c_str());
    Seg s;
    s.payload = "GET /q HTTP/1.1\r\nHost: h\r\n\r\n";
    Reply r;
    ASSERT_EQ(run(build(s), &r), 0);
    // The target alone fills the reply to the last byte, so the url parameter has no room and is
    // left out instead of being cut short.
    EXPECT_EQ(r.payload.size(), REDIRECT_REPLY_MAX);
    EXPECT_EQ(r.payload.find("url="), std::string::npos);
}

TEST_F(RedirectTest, EncodingMatchesPython)
{
    REQUIRE_PYTHON("urllib.parse");
    const std::vector<std::string> paths = {"/", "/a%20b\"<>{}|^`", "/%41?x=1&y=[2]", "/~user/-_.!*'()",
                                            "/\xc3\xa9t\xc3\xa9", "/a+b;c,d@e$f:g"};
    // Each URL travels as a line of hex, so quotes and bytes above 0x7f reach Python unchanged.
    // The [:-1] drops the empty piece after the final newline.
    std::string script = "import sys, urllib.parse\nfor line in sys.stdin.read().split('\\n')[:-1]:\n"
                         "    print(urllib.parse.quote(bytes.fromhex(line), safe='-_.~'))\n";
    std::string input;
    std::vector<std::string> ours;
    for (const std::string &path : paths) {
        std::string url = "http://h" + path;
        // With a signed char, 0xc3 would be extended to ffffffc3 and printed as "ff".
        for (unsigned char ch : url) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", ch);
            input += hex;
        }
        input += '\n';
        Seg s;
        s.payload = "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
        Reply r;
        ASSERT_EQ(run(build(s), &r), 0) << path;
        size_t at = r.payload.find("?url=");
        size_t end = r.payload.find("\r\n", at);
        ASSERT_NE(at, std::string::npos) << path;
        // The 5 skips "?url=", and the value ends at the line break of the Location header.
        ours.push_back(r.payload.substr(at + 5, end - at - 5));
    }
    testsupport::RunResult py = testsupport::run({"/usr/bin/python3", "-c", script}, input);
    ASSERT_EQ(py.status, 0) << py.err;
    std::string want;
    for (const std::string &o : ours)
        want += o + "\n";
    EXPECT_EQ(want, py.out);
}

} // namespace
