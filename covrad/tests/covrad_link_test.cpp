// The controller transport's framing on its own: datagrams wrapped in UDP
// and IPv4 or IPv6 (checked by scapy, an independent reader of the headers
// and checksums) and diverted datagrams checked and stripped (a table of
// crafted packets, built by scapy too).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "covrad/covrad_link.h"
#include "libcommon/packet.h"
#include "testsupport/testsupport.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Owns one packet pool for the length of a test. Every packet taken from it is released before the
// test ends, because the destructor puts the pool back. The 96 bytes of headroom let the headers
// be written in front of the payload in place: UDP with IPv4 takes 28 bytes, with IPv6 48.
struct Pool {
    struct mempool *pool;
    Pool()
    {
        struct packet_config config = packet_config_default;
        config.buffer_size = 2048;
        config.headroom = 96;
        config.tailroom = 16;
        config.packet_count = 64;
        pool = packet_pool_create(&config);
    }
    ~Pool() { mempool_put(pool); }
};

// A packet of `data` in pieces of at most `piece` bytes (a chain when more
// than one).
struct packet *make_packet(struct mempool *pool, const Bytes &data, size_t piece = 4096)
{
    // The loop body runs before its condition is tested, so empty data still yields one packet of
    // length 0. 300 bytes with a piece of 77 become a chain of 77, 77, 77 and 69.
    struct packet *head = nullptr;
    size_t off = 0;
    do {
        size_t n = std::min(piece, data.size() - off);
        struct packet *p = packet_alloc(pool, n);
        // When the pool runs out, the caller gets what was built so far: null if the first
        // allocation failed, otherwise a chain shorter than the data.
        if (!p)
            return head;
        memcpy(p->data, data.data() + off, n);
        if (!head)
            head = p;
        else
            EXPECT_EQ(packet_concat(head, p), 0);
        off += n;
    } while (off < data.size());
    return head;
}

// Flattens a packet into contiguous bytes. The head's length counts the whole chain, so one read
// from offset 0 covers all pieces.
Bytes bytes_of(const struct packet *p)
{
    Bytes out(p->length);
    packet_read(p, 0, p->length, out.data());
    return out;
}

// Runs scapy over the lines of `input`; its output lines.
std::vector<std::string> scapy(const std::string &script, const std::string &input)
{
    // The script gets the whole input on stdin in one run, and its lines come back in input order.
    // A failing script is only recorded here, so callers assert the number of lines before they
    // index them.
    auto r = testsupport::run({"/usr/bin/python3", "-c", script}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos);
        // A last line without a newline is kept too.
        if (end == std::string::npos)
            end = r.out.size();
        lines.push_back(r.out.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// A colon in the text selects IPv6. The storage starts zeroed, so padding, flow label and scope
// stay 0 and results can be compared with memcmp.
struct sockaddr_storage addr(const char *ip, uint16_t port)
{
    struct sockaddr_storage ss = {};
    if (strchr(ip, ':')) {
        auto s6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &s6->sin6_addr);
    } else {
        auto s4 = reinterpret_cast<struct sockaddr_in *>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        inet_pton(AF_INET, ip, &s4->sin_addr);
    }
    return ss;
}

// Prints one line of 16 columns per frame, in the same order for both families. To judge a
// checksum, it deletes the field, lets scapy rebuild the packet and compares the two values. IPv6
// has no header checksum, so that column is a fixed 1, and its missing header length, flags and
// fragment offset are fixed zeros.
const char *FRAME_ORACLE = R"PY(
import sys
from scapy.all import IP, IPv6, UDP, raw
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    if b[0] >> 4 == 4:
        p = IP(b)
        q = IP(raw(p)); del q.chksum; del q[UDP].chksum; q = IP(raw(q))
        print(p.version, p.ihl, p.tos, p.len, p.id, int(p.flags), p.frag, p.ttl, p.proto,
              int(p.chksum == q.chksum), p[UDP].sport, p[UDP].dport, p[UDP].len,
              int(p[UDP].chksum == q[UDP].chksum), '%04x' % p[UDP].chksum, bytes(p[UDP].payload).hex())
    else:
        p = IPv6(b)
        q = IPv6(raw(p)); del q[UDP].chksum; q = IPv6(raw(q))
        print(p.version, 0, p.tc, p.plen, p.fl, 0, 0, p.hlim, p.nh, 1, p[UDP].sport, p[UDP].dport,
              p[UDP].len, int(p[UDP].chksum == q[UDP].chksum), '%04x' % p[UDP].chksum,
              bytes(p[UDP].payload).hex())
)PY";

TEST(CovradLink, FramesUdpOverIpv4AndIpv6WithValidChecksums)
{
    REQUIRE_PYTHON("scapy");
    Pool pool;
    Bytes payload(300);
    // Seven is odd, so any 256 consecutive bytes all differ, and a lost, repeated or swapped byte
    // shows up in the comparison.
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = uint8_t(i * 7 + 1);
    struct Case {
        const char *name;
        const char *local, *peer;
        uint8_t dscp, flags;
        size_t piece; // a chain when below the payload's size
        std::string expect_head; // version ihl tos len id flags frag ttl proto
    };
    // The expected numbers follow from the 300 byte payload: IPv4's total length is 20 + 8 + 300 =
    // 328, while IPv6's payload length leaves out its own header and is 308. DSCP sits above the
    // two ECN bits, so 46 becomes 184 and 10 becomes 40. Pieces of 77 and 101 bytes end at odd
    // offsets, which splits a 16-bit checksum word across two packets.
    const Case cases[] = {
        {"ipv4 ef df", "192.0.2.1", "192.0.2.2", 46, 0x02, 4096, "4 5 184 328 0 2 0 64 17"},
        {"ipv4 best effort", "192.0.2.1", "198.51.100.9", 0, 0, 4096, "4 5 0 328 0 0 0 64 17"},
        {"ipv4 chain of odd pieces", "10.1.2.3", "192.0.2.2", 46, 0, 77, "4 5 184 328 0 0 0 64 17"},
        {"ipv6 ef", "2001:db8::1", "2001:db8::2", 46, 0, 4096, "6 0 184 308 0 0 0 64 17"},
        {"ipv6 chain", "2001:db8::1", "2001:db8::2", 10, 0, 101, "6 0 40 308 0 0 0 64 17"},
    };
    std::string input;
    std::vector<Bytes> framed;
    for (const Case &c : cases) {
        struct packet *p = make_packet(pool.pool, payload, c.piece);
        ASSERT_NE(p, nullptr);
        p->dscp = c.dscp;
        p->flags = c.flags;
        auto l = addr(c.local, 40000);
        auto r = addr(c.peer, 6727);
        ASSERT_EQ(covrad_frame_udp(p, reinterpret_cast<struct sockaddr *>(&l),
                                   reinterpret_cast<struct sockaddr *>(&r)),
                  0)
            << c.name;
        framed.push_back(bytes_of(p));
        input += testsupport::hex(framed.back()) + "\n";
        // Framing works in place and leaves the packet with the caller, who still has to release
        // it.
        packet_release(p);
    }
    auto lines = scapy(FRAME_ORACLE, input);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        // The columns after the head: header checksum valid, both ports, UDP length 8 + 300, UDP
        // checksum valid.
        std::string want = c.expect_head + " 1 40000 6727 308 1 ";
        ASSERT_EQ(lines[i].substr(0, want.size()), want) << c.name << ": " << lines[i];
        // The payload is the last column, so it starts behind the last space.
        EXPECT_EQ(lines[i].substr(lines[i].rfind(' ') + 1), testsupport::hex(payload)) << c.name;
    }
}

// In UDP a checksum field of 0 means that none was computed, so a computed 0 has to go out as
// ffff, which is the same value in ones' complement. The test frames once to learn the checksum,
// then changes the payload so that the second sum comes out as 0.
TEST(CovradLink, UdpChecksumOfZeroIsSentAsAllOnes)
{
    REQUIRE_PYTHON("scapy");
    Pool pool;
    auto l = addr("192.0.2.1", 40000);
    auto r = addr("192.0.2.2", 6727);
    Bytes payload(64, 0x5a);
    auto frame = [&](const Bytes &data) {
        struct packet *p = make_packet(pool.pool, data);
        EXPECT_EQ(covrad_frame_udp(p, reinterpret_cast<struct sockaddr *>(&l),
                                   reinterpret_cast<struct sockaddr *>(&r)),
                  0);
        Bytes b = bytes_of(p);
        packet_release(p);
        return b;
    };
    // Adding the checksum into the payload brings the sum to all ones, whose
    // complement is 0.
    Bytes first = frame(payload);
    // Bytes 26 and 27 are the UDP checksum: 20 bytes of IPv4 header, then 6 into UDP. Length,
    // ports and addresses stay the same in the second frame, so only this payload word moves the
    // sum.
    uint32_t word = uint32_t(payload[0] << 8 | payload[1]) + uint32_t(first[26] << 8 | first[27]);
    // The carry is added back in, as ones' complement needs: 5a5a + c000 = 11a5a becomes 1a5b. One
    // fold is enough, since two 16-bit words add up to at most 1fffe.
    word = (word & 0xffff) + (word >> 16);
    payload[0] = uint8_t(word >> 8);
    payload[1] = uint8_t(word);
    Bytes second = frame(payload);
    EXPECT_EQ(second[26], 0xff);
    EXPECT_EQ(second[27], 0xff);
    auto lines = scapy(FRAME_ORACLE, testsupport::hex(second) + "\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" 1 ffff "), std::string::npos) << lines[0];
}

TEST(CovradLink, FramingNeedsTheRoomAndOneFamily)
{
    Pool pool;
    auto l4 = addr("192.0.2.1", 40000);
    auto r6 = addr("2001:db8::2", 6727);
    struct packet *p = make_packet(pool.pool, Bytes(10, 1));
    errno = 0;
    EXPECT_EQ(covrad_frame_udp(p, reinterpret_cast<struct sockaddr *>(&l4),
                               reinterpret_cast<struct sockaddr *>(&r6)),
              -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    auto r4 = addr("192.0.2.2", 6727);
    packet_pull(p, 0);
    // Twenty bytes in front of the data would hold the IPv4 header alone, but 28 are needed.
    p->data = p->buffer + 20; // too little headroom for UDP and IPv4
    EXPECT_EQ(covrad_frame_udp(p, reinterpret_cast<struct sockaddr *>(&l4),
                               reinterpret_cast<struct sockaddr *>(&r4)),
              -1);
    EXPECT_EQ(errno, ENOBUFS);
    // A refused packet keeps its length: no header was partly added.
    EXPECT_EQ(p->length, 10u);
    packet_release(p);
}

// Diverted datagrams, each built by scapy from the expression; `keep` is
// the UDP payload expected after stripping, or -1 for a dropped packet.
const char *BUILD = R"PY(
import sys
from scapy.all import IP, IPv6, IPv6ExtHdrFragment, IPv6ExtHdrHopByHop, UDP, TCP, Raw, raw
for line in sys.stdin:
    print(raw(eval(line)).hex())
)PY";

// Each case is built by scapy, padded, possibly cut into a chain, and given to the strip function
// with 40000 as the local port. Lengths and checksums that a case does not set are filled in by
// scapy, so each bad packet differs from a good one in the field it names.
TEST(CovradLink, DivertedDatagramsAreCheckedAndStripped)
{
    REQUIRE_PYTHON("scapy");
    struct Case {
        const char *name;
        std::string scapy; // the packet
        int keep;          // payload bytes kept; -1 dropped
        size_t pad = 0;    // bytes received behind the packet
        int piece = 0;     // received as a chain of pieces this long
    };
    const std::string v4 = "IP(src='192.0.2.2',dst='192.0.2.1'";
    const std::string v6 = "IPv6(src='2001:db8::2',dst='2001:db8::1'";
    const std::string udp = "UDP(sport=6727,dport=40000)";
    const std::string data = "Raw(b'D'*100)";
    // A plain IPv4 case is 20 + 8 + 100 = 128 bytes with a UDP length of 108, so a total of 200 or
    // a UDP length of 120 claims too much, and a total of 24 cannot hold both headers. A UDP
    // length of 58 is consistent and keeps 58 - 8 = 50 bytes. Pieces of 40 hold both headers in
    // the first packet; pieces of 24 split the UDP header and are refused.
    const Case cases[] = {
        {"ipv4", v4 + ")/" + udp + "/" + data, 100},
        {"ipv4 don't fragment", v4 + ",flags='DF')/" + udp + "/" + data, 100},
        {"ipv4 options", v4 + ",options=b'\\x01\\x01\\x01\\x00')/" + udp + "/" + data, 100},
        {"ipv4 padding trimmed", v4 + ")/" + udp + "/" + data, 100, 18},
        {"ipv4 chain with padding", v4 + ")/" + udp + "/" + data, 100, 7, 40},
        {"ipv4 more fragments", v4 + ",flags='MF')/" + udp + "/" + data, -1},
        {"ipv4 fragment offset", v4 + ",frag=8)/" + udp + "/" + data, -1},
        {"ipv4 total beyond the bytes", v4 + ",len=200)/" + udp + "/" + data, -1},
        {"ipv4 total below the headers", v4 + ",len=24)/" + udp + "/" + data, -1},
        {"ipv4 udp length below 8", v4 + ")/UDP(sport=6727,dport=40000,len=7)/" + data, -1},
        {"ipv4 udp length beyond ip", v4 + ")/UDP(sport=6727,dport=40000,len=120)/" + data, -1},
        {"ipv4 udp length shorter", v4 + ")/UDP(sport=6727,dport=40000,len=58)/" + data, 50},
        {"ipv4 header length 4", v4 + ",ihl=4)/" + udp + "/" + data, -1},
        {"ipv4 tcp", v4 + ")/TCP(sport=6727,dport=40000)/" + data, -1},
        {"ipv4 other port", v4 + ")/UDP(sport=6727,dport=40001)/" + data, -1},
        {"ipv4 source port 0", v4 + ")/UDP(sport=0,dport=40000)/" + data, -1},
        {"ipv4 headers cut", v4 + ")/" + udp + "/" + data + "", -1, 0, 24},
        {"ipv6", v6 + ")/" + udp + "/" + data, 100},
        {"ipv6 padding trimmed", v6 + ")/" + udp + "/" + data, 100, 9},
        {"ipv6 fragment header", v6 + ")/IPv6ExtHdrFragment()/" + udp + "/" + data, -1},
        {"ipv6 hop-by-hop header", v6 + ")/IPv6ExtHdrHopByHop()/" + udp + "/" + data, -1},
        {"ipv6 payload beyond the bytes", v6 + ",plen=300)/" + udp + "/" + data, -1},
        {"ipv6 other port", v6 + ")/UDP(sport=6727,dport=1)/" + data, -1},
    };
    std::string input;
    for (const Case &c : cases)
        input += c.scapy + "\n";
    auto lines = scapy(BUILD, input);
    ASSERT_EQ(lines.size(), std::size(cases));
    Pool pool;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        Bytes wire = testsupport::unhex(lines[i]);
        // The filler differs from the payload's 'D', so any padding left behind would be noticed.
        wire.resize(wire.size() + c.pad, 0xee);
        struct packet *p = make_packet(pool.pool, wire, c.piece ? size_t(c.piece) : 4096);
        ASSERT_NE(p, nullptr);
        // Large enough for either family; an IPv4 source is written into its front as a
        // sockaddr_in.
        struct sockaddr_in6 source;
        int rc = covrad_strip_udp(p, htons(40000), &source);
        if (c.keep < 0) {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(bytes_of(p), wire) << c.name << ": a refused packet is unchanged";
        } else {
            ASSERT_EQ(rc, 0) << c.name;
            EXPECT_EQ(bytes_of(p), Bytes(size_t(c.keep), 'D')) << c.name;
            // The port lies at the same offset in both address structures, so this read also holds
            // for IPv4.
            EXPECT_EQ(ntohs(source.sin6_port), 6727) << c.name;
            bool six = c.scapy.rfind("IPv6", 0) == 0;
            auto want = addr(six ? "2001:db8::2" : "192.0.2.2", 6727);
            // The comparison covers the whole structure of the family, so the fields besides
            // family, port and address must have been zeroed as well.
            EXPECT_EQ(memcmp(&source, &want, six ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)), 0)
                << c.name;
        }
        // Refused or stripped, the packet still belongs to the test.
        packet_release(p);
    }
}

} // namespace
