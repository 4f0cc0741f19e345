// Header rewriting against packets that scapy builds with the new addresses
// from scratch (so every checksum must come out identical), MSS clamping and
// NPTv6 checksum neutrality.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/csum.h"
#include "libcommon/packet.h"
#include "libipfw/ipfw_hdr.h"
#include "libipfw/ipfw_rewrite.h"
#include "testsupport/testsupport.h"

namespace
{

// The script's one argument picks the table it prints, pairs or mss, with one case on each line
// and blanks between the fields.
const std::string script = std::string(TEST_SOURCE_DIR) + "/ipfw_rewrite.py";

// Turns two digits at a time into a byte, so "450a" gives 0x45, 0x0a. Testing i + 1 < size() skips
// an odd last digit and also copes with an empty string, where size() - 1 would wrap round.
std::vector<uint8_t> unhex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

class Rewrite : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(pool_ = packet_pool_create(nullptr), nullptr); }
    void TearDown() override { mempool_put(pool_); }
    // The caller owns the returned packet and has to hand it to packet_release before TearDown
    // puts the pool.
    struct packet *make(const std::vector<uint8_t> &bytes)
    {
        struct packet *p = packet_from_buffer(pool_, bytes.data(), bytes.size());
        EXPECT_NE(p, nullptr);
        // Cleared so that a test's result cannot depend on whatever the control area held before.
        memset(p->control, 0, sizeof p->control);
        return p;
    }
    // Returns a copy, which stays usable after the packet has been released.
    std::vector<uint8_t> bytes(struct packet *p) { return {p->data, p->data + p->length}; }
    struct mempool *pool_ = nullptr;
};

TEST_F(Rewrite, EveryChecksumMatchesAFreshBuild)
{
    REQUIRE_PYTHON("scapy.all");
    auto r = testsupport::run({"/usr/bin/python3", script, "pairs"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int cases = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        int fam;
        std::string side, addr, kind, before, after;
        unsigned port;
        f >> fam >> side >> addr >> port >> kind >> before >> after;
        // Sized for IPv6; for IPv4 inet_pton fills only the first four bytes.
        uint8_t a[16];
        ASSERT_EQ(inet_pton(fam == 4 ? AF_INET : AF_INET6, addr.c_str(), a), 1);
        struct packet *p = make(unhex(before));
        // The family picks the table entry and the side picks the table. The address goes in as
        // network-order bytes from inet_pton, while the port is the plain number from the text,
        // without htons.
        int idx = fam == 4 ? IPFW_IP4 : IPFW_IP6;
        (side == "s" ? ipfw_rewrite_src_ops : ipfw_rewrite_dst_ops)[idx](p, a, uint16_t(port));
        // The whole packet is compared, so a stray change outside the address, port and checksums
        // fails too.
        EXPECT_EQ(bytes(p), unhex(after)) << fam << " " << side << " " << kind;
        packet_release(p);
        cases++;
    }
    // Without the count, a script that printed nothing would pass, since the loop body would never
    // run.
    EXPECT_EQ(cases, 28);
}

// The same rewrites once more, dissected by tshark with every checksum
// check on: none may be bad, and the deliberately broken control packet must
// be caught, so that the oracle is known to look.
TEST_F(Rewrite, TsharkFindsEveryChecksumGood)
{
    REQUIRE_PYTHON("scapy.all");
    REQUIRE_PROGRAM("tshark");
    auto r = testsupport::run({"/usr/bin/python3", script, "pairs"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<uint8_t>> frames;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        int fam;
        std::string side, addr, kind, before, after;
        unsigned port;
        f >> fam >> side >> addr >> port >> kind >> before >> after;
        uint8_t a[16];
        ASSERT_EQ(inet_pton(fam == 4 ? AF_INET : AF_INET6, addr.c_str(), a), 1);
        struct packet *p = make(unhex(before));
        (side == "s" ? ipfw_rewrite_src_ops : ipfw_rewrite_dst_ops)[fam == 4 ? IPFW_IP4 : IPFW_IP6](
            p, a, uint16_t(port));
        frames.push_back(bytes(p));
        packet_release(p);
    }
    // Fatal on mismatch, because frames[0] is read next.
    ASSERT_EQ(frames.size(), 28u);
    std::vector<uint8_t> broken = frames[0];
    // Flipping one bit shifts a ones' complement sum by a power of two, which can never cancel
    // out, so the checksum covering that byte must fail.
    broken.back() ^= 1;
    // Appended last, so its frame number equals frames.size(), here 29.
    frames.push_back(broken);

    testsupport::TempDir dir;
    std::string pcap;
    // Writes in host byte order; a pcap reader works out the order from the magic number.
    auto put32 = [&](uint32_t v) { pcap.append(reinterpret_cast<const char *>(&v), 4); };
    // The second word packs two 16-bit version fields: on a little-endian host 0x00040002 puts
    // major 2 before minor 4.
    put32(0xa1b2c3d4), put32(0x00040002), put32(0), put32(0), put32(65535), put32(101); // raw IP
    for (const auto &fr : frames) {
        // Record header: a zero timestamp, then captured and original length, equal because no
        // frame is cut short.
        put32(0), put32(0), put32(uint32_t(fr.size())), put32(uint32_t(fr.size()));
        pcap.append(reinterpret_cast<const char *>(fr.data()), fr.size());
    }
    FILE *out = fopen(dir.file("rw.pcap").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(pcap.data(), 1, pcap.size(), out);
    // Closing flushes the buffered data, which has to be on disk before tshark opens the file.
    fclose(out);
    // The filter keeps frames where some checksum has status 0, meaning bad, and prints just their
    // numbers. The expected output is therefore the single line "29".
    auto t = testsupport::run({"tshark", "-n", "-r", dir.file("rw.pcap"), "-o", "ip.check_checksum:TRUE",
                               "-o", "tcp.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-T",
                               "fields", "-e", "frame.number", "-Y",
                               "ip.checksum.status == 0 || tcp.checksum.status == 0 || "
                               "udp.checksum.status == 0 || icmp.checksum.status == 0 || "
                               "icmpv6.checksum.status == 0"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, std::to_string(frames.size()) + "\n") << "only the broken control packet is bad";
}

// IPv4/TCP SYN with options, checksum valid.
std::vector<uint8_t> syn4(const std::vector<uint8_t> &options)
{
    // Length and checksum start as zero. The length must be filled in before the header is summed,
    // and the checksum field must be zero while it is.
    std::vector<uint8_t> pkt = {0x45, 0, 0, 0, 0, 1, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 192, 0, 2, 9};
    std::vector<uint8_t> tcp = {0x04, 0xd2, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x02, 0xff, 0xff, 0, 0, 0, 0};
    // The header length in 32-bit words sits in the upper four bits: 8 option bytes give 28 / 4 =
    // 7, stored as 0x70. Options must therefore come in multiples of four, 40 bytes at most.
    tcp[12] = uint8_t((20 + options.size()) / 4 << 4);
    tcp.insert(tcp.end(), options.begin(), options.end());
    uint16_t total = uint16_t(20 + tcp.size());
    pkt[2] = uint8_t(total >> 8);
    pkt[3] = uint8_t(total);
    uint16_t c = uint16_t(~csum_generic(0, pkt.data(), 20));
    memcpy(&pkt[10], &c, 2);
    // The addresses repeat those in pkt and must change with them. One byte is enough for the
    // length, as a TCP header is at most 60 bytes.
    uint8_t pseudo[12] = {10, 0, 0, 1, 192, 0, 2, 9, 0, 6, 0, uint8_t(tcp.size())};
    // The pseudo header's sum seeds the sum over the segment. Its 12 bytes are an even count, so
    // the 16-bit words stay aligned.
    uint16_t s = csum_generic(csum_generic(0, pseudo, 12), tcp.data(), tcp.size());
    c = uint16_t(~s);
    memcpy(&tcp[16], &c, 2);
    pkt.insert(pkt.end(), tcp.begin(), tcp.end());
    return pkt;
}

// Sums the segment with its stored checksum included, which gives 0xffff when the checksum is
// right. Expects a 20-byte IP header and a segment shorter than 256 bytes.
bool tcp4_valid(const std::vector<uint8_t> &pkt)
{
    uint8_t pseudo[12] = {};
    memcpy(pseudo, &pkt[12], 8);
    pseudo[9] = 6;
    pseudo[11] = uint8_t(pkt.size() - 20);
    return csum_generic(csum_generic(0, pseudo, 12), &pkt[20], pkt.size() - 20) == 0xffff;
}

TEST_F(Rewrite, MssClamp)
{
    const struct {
        std::vector<uint8_t> options;
        uint16_t max;
        // The new MSS if it was lowered, 0 if it was left alone, otherwise an IPFW_MSS_ code.
        int result;
        uint16_t mss_after; // 0: no MSS option to read
    } rows[] = {
        {{2, 4, 0x05, 0xb4, 1, 1, 4, 2}, 1452, 1452, 1452},   // 1460 lowered
        {{2, 4, 0x05, 0x78, 0, 0, 0, 0}, 1452, 0, 1400},      // 1400 kept
        {{1, 1, 2, 4, 0x05, 0xb4, 0, 0}, 1460, 0, 1460},      // equal kept
        {{3, 3, 7, 0}, 1452, IPFW_MSS_NO_OPTION, 0},          // no MSS
        {{2, 5, 0x05, 0xb4, 0, 0, 0, 0}, 1452, IPFW_MSS_MALFORMED, 0},
        {{1, 1, 1, 2}, 1452, IPFW_MSS_NO_OPTION, 0}, // option running past the area
    };
    for (const auto &row : rows) {
        struct packet *p = make(syn4(row.options));
        EXPECT_EQ(ipfw_clamp_mss(p, row.max), row.result);
        auto out = bytes(p);
        // Checked for every row, so a clamp that changes nothing or gives up must also leave a
        // valid checksum.
        EXPECT_TRUE(tcp4_valid(out));
        if (row.mss_after) {
            // Skips the IP and TCP headers, two leading no-op bytes if present, then the option's
            // kind and length. The third row reads at 20 + 20 + 2 + 2 = 44.
            size_t at = 20 + 20 + (row.options[0] == 1 ? 2 : 0) + 2;
            EXPECT_EQ(out[at] << 8 | out[at + 1], row.mss_after);
        }
        packet_release(p);
    }
    // A bare IP header with protocol 17 and nothing after it.
    struct packet *p = make({0x45, 0, 0, 20, 0, 1, 0, 0, 64, 17, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2});
    EXPECT_EQ(ipfw_clamp_mss(p, 1000), IPFW_MSS_NOT_TCP);
    packet_release(p);
}

// The clamp against scapy's own build of the clamped SYN, with the option at
// every offset: an odd one splits the value across two checksum words.
TEST_F(Rewrite, MssClampAtEveryOptionOffsetMatchesAFreshBuild)
{
    REQUIRE_PYTHON("scapy.all");
    auto r = testsupport::run({"/usr/bin/python3", script, "mss"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int cases = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        int fam;
        unsigned max;
        std::string before, after;
        f >> fam >> max >> before >> after;
        struct packet *p = make(unhex(before));
        // Expecting max back means every case in this table carries an MSS above the limit.
        EXPECT_EQ(ipfw_mss_ops[fam == 4 ? IPFW_IP4 : IPFW_IP6](p, uint16_t(max)), int(max));
        EXPECT_EQ(bytes(p), unhex(after)) << fam << " " << before;
        packet_release(p);
        cases++;
    }
    EXPECT_EQ(cases, 2 * (37 + 34));
}

uint16_t sum16(const uint8_t *a)
{
    return csum_generic(0, a, 16);
}

// Translation keeps the address's ones' complement sum, and back again.
TEST(Nptv6, ChecksumNeutralAndReversible)
{
    uint8_t in[16], ex[16];
    inet_pton(AF_INET6, "fd01:203:405::", in);
    inet_pton(AF_INET6, "2001:db8:1:ff00::", ex);
    for (unsigned prefix : {48u, 56u, 64u}) {
        // One adjustment for each direction, computed once per prefix length and reused for all
        // 1000 addresses.
        uint16_t adj, back;
        ipfw_nptv6_adjust(in, ex, prefix, &adj);
        ipfw_nptv6_adjust(ex, in, prefix, &back);
        for (uint32_t i = 0; i < 1000; i++) {
            uint8_t a[16], orig[16];
            memcpy(a, in, 16);
            // Fills everything after the first 48 bits with a varying pattern: i = 8, b = 6 gives
            // 1048 + 42 + 1 = 1091, cut to 67.
            for (unsigned b = 6; b < 16; b++)
                a[b] = uint8_t(i * 131 + b * 7 + (i >> 3));
            // The pattern has overwritten prefix bits beyond 48, so they are copied back from the
            // inside prefix. For 56 that is byte 6, for 64 bytes 6 and 7.
            if (prefix > 48) {
                for (unsigned bit = 48; bit < prefix; bit++)
                    a[bit / 8] = uint8_t((a[bit / 8] & ~(0x80 >> (bit % 8))) | (in[bit / 8] & (0x80 >> (bit % 8))));
            }
            // Translation works in place, so the original is saved for both comparisons.
            memcpy(orig, a, 16);
            ipfw_nptv6_translate(a, ex, prefix, adj);
            // In ones' complement 0xffff and 0 both stand for zero, so they are folded together
            // before comparing.
            ASSERT_EQ(sum16(a) == 0xffff ? 0 : sum16(a), sum16(orig) == 0xffff ? 0 : sum16(orig));
            // Going back must restore the exact bytes, which is stricter than an equal sum.
            ipfw_nptv6_translate(a, in, prefix, back);
            ASSERT_EQ(memcmp(a, orig, 16), 0) << prefix << " " << i;
        }
    }
}

} // namespace
