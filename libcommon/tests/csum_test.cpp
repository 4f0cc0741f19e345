/*
 * Verifies the Internet checksum routines against a slow reference, known bytes and scapy. Sums
 * are ones' complement sums over 16-bit words in memory order, and they stay uncomplemented until
 * a caller inverts them. csum_generic and csum_fn take a whole buffer, while csum_add collects
 * pieces in a struct csum that csum_fold reduces to 16 bits. The pseudo-header functions supply
 * the starting sum for a transport checksum, which the last test assembles as a sender would.
 */
#include "libcommon/csum.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace
{

// RFC 1071 word by word, as a yardstick for the faster routine.
uint16_t reference_sum(uint32_t sum, const uint8_t *p, size_t len)
{
    // The 64-bit accumulator collects the carries of all the words, so folding can wait until the
    // end.
    uint64_t acc = sum;
    for (size_t i = 0; i + 1 < len; i += 2) {
        // memcpy reads the word at any alignment and in host byte order, as the sums under test
        // are expected to.
        uint16_t w;
        memcpy(&w, p + i, 2);
        acc += w;
    }
    // A last odd byte counts as the first byte of a word whose second byte is zero.
    if (len & 1) {
        uint8_t b[2] = {p[len - 1], 0};
        uint16_t w;
        memcpy(&w, b, 2);
        acc += w;
    }
    // Carries are added back at the low end until none is left: 0x12345 becomes 0x2345 + 1 =
    // 0x2346.
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return uint16_t(acc);
}

std::vector<uint8_t> random_bytes(std::mt19937 &rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

TEST(Csum, Ipv4HeaderExample)
{
    // Bytes 10 and 11 hold the checksum and must be zero while it is computed.
    uint8_t hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                       0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    uint16_t check = uint16_t(~csum_generic(0, hdr, sizeof(hdr)));
    // The sum was taken in host order, so copying it back in host order puts the right bytes into
    // the packet on either kind of machine.
    memcpy(hdr + 10, &check, 2);
    EXPECT_EQ(hdr[10], 0xb8);
    EXPECT_EQ(hdr[11], 0x61);
    // A header with its checksum in place sums to all ones.
    EXPECT_EQ(csum_fn(0, hdr, sizeof(hdr)), 0xffff);
}

TEST(Csum, SmallCases)
{
    const uint8_t bytes[] = {0x01, 0x02, 0x03};
    // The second field holds a byte still waiting for its partner, and -1 means there is none. In
    // pieces, 0x01 waits after the first call, pairs with 0x02 in the second, and leaves 0x03
    // waiting for the fold.
    struct csum whole = {0, -1}, pieces = {0, -1};
    csum_add(&whole, bytes, 3);
    csum_add(&pieces, bytes, 1);
    csum_add(&pieces, bytes + 1, 2);
    EXPECT_EQ(csum_fold(&whole), csum_fold(&pieces));
    EXPECT_EQ(csum_fold(&whole), reference_sum(0, bytes, 3));

    // The waiting byte is padded with zero and gives the word 0x0001 on a little-endian host.
    // Added to 0xffff it makes 0x10000, whose carry folds back to 1.
    struct csum carry = {0xffff, 0x01};
    EXPECT_EQ(csum_fold(&carry), 0x0001);

    // An empty buffer still has its starting sum folded to 16 bits.
    EXPECT_EQ(csum_generic(0x12345, bytes, 0), 0x2346);
    EXPECT_EQ(csum_generic(0, bytes, 0), 0);
    struct csum same = {0x1234, -1};
    csum_add(&same, bytes, 0);
    EXPECT_EQ(csum_fold(&same), 0x1234);

    EXPECT_STREQ(csum_init(), "Generic");
    EXPECT_STREQ(csum_name, "Generic");
}

TEST(Csum, GenericMatchesWordByWordAtAnyAlignment)
{
    std::mt19937 rng(5);
    auto data = random_bytes(rng, 2100);
    // Lengths from 0 to 299 at four offsets cover odd tails and starts on odd addresses, where a
    // routine that reads wider units than a word could go wrong.
    for (size_t len = 0; len < 300; len++) {
        for (size_t off = 0; off < 4; off++) {
            uint32_t init = rng() & 0xffff;
            ASSERT_EQ(csum_generic(init, data.data() + off, len),
                      reference_sum(init, data.data() + off, len))
                << "length " << len << " offset " << off;
        }
    }
    // All ones and all zeros fold to 0xffff and 0, not each other.
    std::vector<uint8_t> ones(2048, 0xff), zeros(2048, 0);
    // 1024 words of 0xffff add up to 0x3fffc00, and 0xfc00 + 0x3ff gives 0xffff. Both results
    // stand for zero in ones' complement, so only an exact comparison tells them apart.
    EXPECT_EQ(csum_generic(0, ones.data(), ones.size()), 0xffff);
    EXPECT_EQ(csum_generic(0, zeros.data(), zeros.size()), 0);
    EXPECT_EQ(csum_generic(0, data.data(), 2100), reference_sum(0, data.data(), 2100));
}

TEST(Csum, RandomSplitsGiveTheOnePassSum)
{
    std::mt19937 rng(9);
    for (int round = 0; round < 500; round++) {
        size_t n = rng() % 1600;
        auto data = random_bytes(rng, n);
        uint16_t init = uint16_t(rng());
        struct csum c = {init, -1};
        // The second condition matters only when n is 0, where it makes half of such rounds add
        // one empty piece.
        for (size_t pos = 0; pos < n || (pos == n && rng() % 2);) {
            // Three in four pieces are under 8 bytes, so odd boundaries are frequent. A piece may
            // be empty, which must leave the sum and a waiting byte alone; the loop then simply
            // draws again.
            size_t piece = std::min<size_t>(n - pos, rng() % 4 ? rng() % 8 : rng() % 200);
            csum_add(&c, data.data() + pos, piece);
            pos += piece;
            if (pos == n)
                break;
        }
        ASSERT_EQ(csum_fold(&c), reference_sum(init, data.data(), n)) << "round " << round;
    }
}

TEST(Csum, Ipv6PseudoHeaderNextHeader)
{
    struct ip6_hdr ip6 = {};
    // A protocol argument of 0 takes the next header from this field, while a nonzero one replaces
    // it. A caller can thus name the transport protocol when extension headers stand in between.
    ip6.ip6_nxt = 6;
    for (int i = 0; i < 16; i++) {
        ip6.ip6_src.s6_addr[i] = uint8_t(i * 17);
        ip6.ip6_dst.s6_addr[i] = uint8_t(255 - i);
    }
    // The reference block lays out the pseudo-header: two addresses, a 32-bit length at offset 32,
    // three zero bytes and the protocol at 39.
    uint8_t block[40] = {};
    memcpy(block, &ip6.ip6_src, 16);
    memcpy(block + 16, &ip6.ip6_dst, 16);
    // The length is in network order: 1300 is 0x0514.
    block[34] = 0x05; // length 1300
    block[35] = 0x14;
    block[39] = 6;
    EXPECT_EQ(csum_pseudo_inet6(&ip6, 0, 1300), reference_sum(0, block, 40));
    block[39] = 17;
    EXPECT_EQ(csum_pseudo_inet6(&ip6, 17, 1300), reference_sum(0, block, 40));
}

// Behind an 802.11 frame an IP header is only 2-byte aligned; the sums read
// it there (the sanitizer build catches member reads).
TEST(Csum, PseudoHeadersAtTwoByteAlignment)
{
    // The buffer is aligned to 8 bytes, so buf + 2 is certain to be aligned to 2 and no more.
    alignas(8) uint8_t buf[2 + 40] = {};
    uint8_t *ip = buf + 2;
    const uint8_t v4[20] = {0x45, 0, 0,   88, 0, 0, 0x40, 0, 64, 17,
                            0,    0, 192, 0,  2, 2, 192,  0, 2,  1};
    memcpy(ip, v4, sizeof v4);
    // Both addresses, a zero byte, protocol 17 and the length 68, which is the header's total of
    // 88 less its 20 bytes.
    const uint8_t block4[12] = {192, 0, 2, 2, 192, 0, 2, 1, 0, 17, 0, 68};
    EXPECT_EQ(csum_pseudo_inet(reinterpret_cast<const struct iphdr *>(ip), 68),
              reference_sum(0, block4, sizeof block4));
    // Clears the IPv4 bytes, since the IPv6 sum relies on the rest of the header being zero.
    memset(buf, 0, sizeof buf);
    ip[0] = 0x60;
    ip[6] = 17;
    uint8_t block6[40] = {};
    // One loop fills source and destination, which lie next to each other from offset 8 of the
    // header.
    for (int i = 0; i < 32; i++)
        ip[8 + i] = block6[i] = uint8_t(i * 7 + 1);
    block6[35] = 68;
    block6[39] = 17;
    EXPECT_EQ(csum_pseudo_inet6(reinterpret_cast<const struct ip6_hdr *>(ip), 0, 68),
              reference_sum(0, block6, sizeof block6));
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    // Two digits and the terminating null.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// Our UDP checksum over a packet fed as header plus payload pieces, in the
// way the tunnel and the IP layer do: pseudo-header, header, fragments.
uint16_t udp_checksum(uint16_t pseudo, const uint8_t *udp, size_t len, std::mt19937 &rng)
{
    // The checksum field inside the header must already be zero, because the header is summed as
    // it stands.
    struct csum c = {pseudo, -1};
    csum_add(&c, udp, sizeof(struct udphdr));
    for (size_t pos = sizeof(struct udphdr); pos < len;) {
        // A piece has at least one byte, so the loop always advances, and odd lengths make
        // csum_add carry a byte into the next piece.
        size_t piece = std::min<size_t>(len - pos, 1 + rng() % 300);
        csum_add(&c, udp + pos, piece);
        pos += piece;
    }
    uint16_t sum = uint16_t(~csum_fold(&c));
    return sum ? sum : 0xffff; // UDP sends a computed zero as all ones
}

// Random IPv4 and IPv6 UDP packets, checksummed by us and by scapy.
TEST(Csum, UdpChecksumsAgreeWithScapy)
{
    REQUIRE_PYTHON("scapy.all");
    std::mt19937 rng(21);
    std::string input;
    std::vector<std::pair<uint16_t, uint16_t>> ours; // UDP, IPv4 header (0 for IPv6)
    for (int i = 0; i < 60; i++) {
        bool v6 = i % 2;
        // A third of the packets get a payload of 0 to 7 bytes, to test empty and odd tails more
        // often.
        size_t payload = rng() % 3 == 0 ? rng() % 8 : rng() % 1400;
        size_t iplen = v6 ? sizeof(struct ip6_hdr) : sizeof(struct iphdr);
        size_t udplen = sizeof(struct udphdr) + payload;
        // Header fields not set below, such as the addresses, keep their random bytes.
        auto pkt = random_bytes(rng, iplen + udplen);
        uint8_t *udp = pkt.data() + iplen;
        struct udphdr uh = {};
        uh.source = uint16_t(rng());
        uh.dest = uint16_t(rng());
        uh.len = htons(uint16_t(udplen));
        memcpy(udp, &uh, sizeof(uh));
        uint16_t pseudo, ipcheck = 0;
        if (v6) {
            struct ip6_hdr ip6;
            memcpy(&ip6, pkt.data(), sizeof(ip6));
            // Version 6 goes in the top four bits and a random flow label in the low twenty.
            ip6.ip6_flow = htonl(0x60000000 | (rng() & 0xfffff));
            ip6.ip6_plen = htons(uint16_t(udplen));
            ip6.ip6_nxt = IPPROTO_UDP;
            ip6.ip6_hlim = 64;
            memcpy(pkt.data(), &ip6, sizeof(ip6));
            pseudo = csum_pseudo_inet6(&ip6, 0, uint32_t(udplen));
        } else {
            struct iphdr ip;
            memcpy(&ip, pkt.data(), sizeof(ip));
            ip.version = 4;
            ip.ihl = 5;
            ip.tot_len = htons(uint16_t(iplen + udplen));
            // Setting the whole field also clears the random fragment offset; scapy parses a UDP
            // header only at offset 0.
            ip.frag_off = htons(IP_DF);
            ip.protocol = IPPROTO_UDP;
            ip.check = 0;
            memcpy(pkt.data(), &ip, sizeof(ip));
            // The sum runs over the packet buffer, so the header must have been copied back with
            // its zero checksum before this.
            uint16_t c = uint16_t(~csum_fn(0, pkt.data(), iplen));
            ipcheck = ntohs(c);
            pseudo = csum_pseudo_inet(&ip, uint16_t(udplen));
        }
        // scapy prints checksums as plain numbers, hence the conversion to host order.
        ours.emplace_back(ntohs(udp_checksum(pseudo, udp, udplen, rng)), ipcheck);
        input += std::string(v6 ? "6 " : "4 ") + hex(pkt.data(), pkt.size()) + "\n";
    }
    // The script drops the checksums so that scapy computes them when it builds the packet, then
    // parses the result to print them. Each input line yields one output line, in the same order.
    auto r = testsupport::run({"/usr/bin/python3", "-c",
                               "import sys\n"
                               "from scapy.all import IP, IPv6, UDP\n"
                               "for line in sys.stdin:\n"
                               "    v, data = line.split()\n"
                               "    p = (IPv6 if v == '6' else IP)(bytes.fromhex(data))\n"
                               "    del p[UDP].chksum\n"
                               "    if v == '4':\n"
                               "        del p[IP].chksum\n"
                               "    q = p.__class__(bytes(p))\n"
                               "    print(q[UDP].chksum, 0 if v == '6' else q[IP].chksum)\n"},
                              input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    for (size_t i = 0; i < ours.size(); i++) {
        unsigned udp = 0, ip = 0;
        // Stops at the first missing number, so short output cannot pass as agreement.
        ASSERT_TRUE(out >> udp >> ip) << "line " << i;
        EXPECT_EQ(ours[i].first, udp) << "packet " << i << (i % 2 ? " IPv6" : " IPv4");
        EXPECT_EQ(ours[i].second, ip) << "packet " << i;
    }
}

} // namespace
