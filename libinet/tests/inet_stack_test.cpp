// The IP layer on its own: input checks, reassembly and its limits,
// fragmentation, ICMP errors; tshark dissects what it rebuilds.
#include "libinet/inet_stack.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "inet_test_util.h"
#include "libcommon/clock.h"
#include "libcommon/mempool.h"
#include "testsupport/testsupport.h"

using namespace inet_test;

namespace
{

// What became of one packet given to the receive path. An rc of -1 covers both a fragment kept for
// later and a packet dropped, and held tells the two apart. The data is filled in just for an rc
// of 0, when a whole datagram came out.
struct Outcome {
    int rc = 0;
    bool held = false;
    bytes data; // the delivered datagram
};

// Each test gets its own pool and stack, and the packets of the helpers come from that pool. The
// leak check at the end therefore covers packets handed to the stack as well as those handed back.
class InetTest : public testsupport::TempDirTest
{
  protected:
    struct mempool *pool = nullptr;
    struct inet_stack *stack = nullptr;

    void SetUp() override
    {
        csum_init();
        // Reassembly deadlines are measured against the cached clock, so it is set before any
        // fragment arrives.
        time_update();
        struct packet_config cfg = packet_config_default;
        cfg.headroom = 96;
        pool = packet_pool_create(&cfg);
        stack = inet_stack_create(7, 1500, pool, nullptr);
        ASSERT_NE(stack, nullptr);
    }
    void TearDown() override
    {
        // The stack goes first because it may still hold fragments from the pool; after that, a
        // nonzero count is a real leak.
        inet_stack_destroy(stack);
        EXPECT_EQ(pool->info.memUsedObjects, 0u) << "packets leaked";
        mempool_put(pool);
    }
    // Runs one raw packet through the receive function of its IP version. By default the IP header
    // stays on, so tests can compare the complete rebuilt datagram.
    Outcome feed(const bytes &b, bool keep = true)
    {
        struct packet *p = packet_from_buffer(pool, b.data(), b.size());
        Outcome o;
        if (b[0] >> 4 == 6)
            o.rc = inet_receive6(stack, &p, nullptr, nullptr, nullptr, keep);
        else
            o.rc = inet_receive(stack, &p, nullptr, nullptr, nullptr, keep);
        // The receive call clears the pointer when it keeps the fragment. Ownership has then
        // passed to the stack, and this side must not release it.
        o.held = p == nullptr;
        if (p) {
            if (o.rc == 0)
                o.data = read_all(p);
            packet_release(p);
        }
        return o;
    }
    // Feeds all; the last outcome.
    Outcome feed_all(const std::vector<bytes> &frags)
    {
        Outcome o;
        for (const auto &f : frags)
            o = feed(f);
        return o;
    }
    // Splits a packet at the given MTU and returns the pieces as plain bytes. The stack's MTU is
    // changed for the call and put back to 1500, so the same stack can take the pieces in
    // afterwards.
    std::vector<bytes> fragment(const bytes &packet, unsigned mtu)
    {
        stack->mtu = uint16_t(mtu);
        struct packet *p = packet_from_buffer(pool, packet.data(), packet.size());
        struct packet_queue out;
        int rc = packet.at(0) >> 4 == 6
                     ? inet_txh6_fragment(stack, &out, p, nullptr, nullptr, 0, true)
                     : inet_txh_fragment(stack, &out, p, nullptr, nullptr, 0, true);
        std::vector<bytes> frags;
        EXPECT_EQ(rc, 0);
        // The queue owns the fragments until they are popped, and from then on the caller has to
        // release them.
        while (struct packet *f = packet_queue_pop(&out)) {
            frags.push_back(read_all(f));
            packet_release(f);
        }
        // Fragmenting leaves the input packet with its caller, so it is released here apart from
        // the pieces.
        packet_release(p);
        stack->mtu = 1500;
        return frags;
    }
};

// IPv4 fragments of `data` cut at the given payload boundaries (multiples of 8).
std::vector<bytes> cut4(const bytes &data, std::vector<size_t> at, unsigned id)
{
    std::vector<bytes> out;
    // The end of the data becomes the last boundary, so one loop makes every piece, the final one
    // included.
    at.push_back(data.size());
    size_t from = 0;
    for (size_t i = 0; i < at.size(); i++) {
        bool last = i + 1 == at.size();
        // The offset field counts 8-byte units and 0x2000 is the more-fragments flag. Cutting 3000
        // bytes at 1000 and 2000 gives offsets 0, 125 and 250, with the flag on the first two.
        out.push_back(ip4(slice(data, from, at[i] - from), id,
                          unsigned(from / 8) | (last ? 0 : 0x2000)));
        from = at[i];
    }
    return out;
}

TEST_F(InetTest, HeaderChecksCountOnePlaceEach)
{
    bytes good = ip4(payload(100));
    bytes badsum = good;
    badsum[10] ^= 1;
    bytes short_total = good; // total length below the header's own length
    // A total length of 16 is less than the 20-byte header. The checksum is made valid again so
    // that the length check, not the checksum, has to refuse it.
    put16(&short_total[2], 16);
    ip4_checksum(short_total.data());
    // The header still announces 120 bytes while 110 are there.
    bytes truncated = slice(good, 0, 110);
    bytes padded = good;
    padded.resize(good.size() + 30, 0xaa);
    bytes v5 = good;
    v5[0] = 0x55;

    EXPECT_EQ(feed(good).data, good);
    EXPECT_EQ(feed(badsum).rc, -1);
    EXPECT_EQ(feed(short_total).rc, -1);
    EXPECT_EQ(feed(v5).rc, -1);
    EXPECT_EQ(feed(truncated).rc, -1);
    EXPECT_EQ(feed(padded).data, good); // trimmed to its total length
    // The six packets split without overlap: three header errors, one truncated and two delivered.
    // A packet counted in two places would break one of these sums.
    EXPECT_EQ(stack->stats4.in_receives, 6u);
    EXPECT_EQ(stack->stats4.in_hdr_errors, 3u);
    EXPECT_EQ(stack->stats4.in_truncated, 1u);
    EXPECT_EQ(stack->stats4.in_delivers, 2u);

    // Without the keep flag the header goes and its fields come out.
    struct packet *p = packet_from_buffer(pool, good.data(), good.size());
    uint8_t src[4], dst[4], proto = 0;
    ASSERT_EQ(inet_receive(stack, &p, src, dst, &proto, false), 0);
    EXPECT_EQ(read_all(p), payload(100));
    EXPECT_EQ(proto, 17);
    EXPECT_EQ(src[0], 192);
    EXPECT_EQ(dst[0], 198);
    packet_release(p);
}

struct ReasmCase {
    // The order lists fragments as they are fed, and fails is the number of fragments counted as
    // failed, not of datagrams.
    const char *name;
    std::vector<int> order; // indexes into the fragments; -1 for extras
    bool delivered;
    unsigned fails;
};

TEST_F(InetTest, ReassemblyOrdersAndRefusals)
{
    bytes data = payload(3000, 3);
    bytes whole = ip4(data, 9);
    // Three pieces covering bytes 0 to 1000, 1000 to 2000 and 2000 to 3000, all with
    // identification 9 like the extras, so that they meet in one datagram.
    auto frags = cut4(data, {1000, 2000}, 9);
    // Extras: an overlapping middle, a conflicting last, an unaligned middle.
    bytes overlap = ip4(slice(data, 992, 16), 9, (992 / 8) | 0x2000);
    // Ends the datagram at 2500, where the regular last fragment says 3000.
    bytes last_short = ip4(slice(data, 2000, 500), 9, 2000 / 8);
    // With more fragments to come a length has to be a multiple of 8, or no later offset could
    // continue it; 999 is not.
    bytes unaligned = ip4(slice(data, 1000, 999), 9, (1000 / 8) | 0x2000);
    const ReasmCase cases[] = {
        {"in order", {0, 1, 2}, true, 0},
        {"reversed", {2, 1, 0}, true, 0},
        {"middle last", {0, 2, 1}, true, 0},
        {"duplicate", {0, 1, 1, 2}, true, 1},
        {"duplicate last", {2, 0, 2, 1}, true, 1},
        {"overlap", {0, 10, 1, 2}, false, 2},          // 0 and the overlap go; 1 and 2 wait
        {"conflicting last", {2, 11, 0, 1}, false, 2}, // both lasts
        {"unaligned middle", {0, 12, 2}, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases leave fragments waiting under the same identification, which would mix
        // with the next case if the stack were kept.
        inet_stack_destroy(stack);
        stack = inet_stack_create(7, 1500, pool, nullptr);
        Outcome o;
        for (int i : c.order) {
            // In an order, 10, 11 and 12 pick the extras, and smaller numbers index the regular
            // fragments.
            const bytes &f = i == 10 ? overlap : i == 11 ? last_short : i == 12 ? unaligned
                                                                               : frags[size_t(i)];
            o = feed(f);
        }
        // The outcome of the last fragment decides, because the orders that succeed are complete
        // exactly at their last entry. A repeated fragment costs one failure but does not spoil
        // the datagram.
        EXPECT_EQ(o.rc == 0, c.delivered);
        if (c.delivered) {
            EXPECT_EQ(o.data, whole);
        }
        EXPECT_EQ(stack->stats4.in_reasm_oks, c.delivered ? 1u : 0u);
        // Fragment 0 ends at 1000 and the overlap starts at 992, so both are dropped and counted.
        // Fragments 1 and 2 then lack a beginning and stay held.
        if (std::string(c.name) == "overlap") {
            // What came after the drop waits as a new datagram.
            EXPECT_EQ(stack->held, 2u);
        }
        EXPECT_EQ(stack->stats4.in_reasm_fails, c.fails);
    }
}

TEST_F(InetTest, ReassembledHeaderIsRewritten)
{
    bytes data = payload(2000, 5);
    // Options in the first fragment; the rebuilt header has none.
    bytes f0 = ip4(slice(data, 0, 1200), 77, 0x2000, 17, 4);
    bytes f1 = ip4(slice(data, 1200, 800), 77, 1200 / 8);
    // The second half goes in first, so the fragment with the options is the one that completes
    // the datagram.
    feed(f1);
    Outcome o = feed(f0);
    ASSERT_EQ(o.rc, 0);
    // Total length, flags and checksum must all be those of an unfragmented packet of 2000 bytes,
    // since the comparison covers the entire header.
    EXPECT_EQ(o.data, ip4(data, 77));
    // Version 4 and a header length of five 32-bit words, which is 20 bytes without options.
    EXPECT_EQ(o.data[0], 0x45);
}

TEST_F(InetTest, OversizedDatagramIsDroppedWhole)
{
    bytes piece = payload(1480);
    // The -1 here means that the fragment is waiting, not that it was refused.
    EXPECT_EQ(feed(ip4(piece, 5, 0x2000)).rc, -1);
    // Its end would pass 65,535 bytes of datagram.
    Outcome o = feed(ip4(payload(200), 5, 65520 / 8));
    EXPECT_EQ(o.rc, -1);
    EXPECT_FALSE(o.held);
    EXPECT_EQ(stack->held, 0u);
    // Offset 65520 plus 200 bytes would end at 65720. Both the offending fragment and the one
    // already waiting are counted, and nothing stays held.
    EXPECT_EQ(stack->stats4.in_reasm_fails, 2u);
}

TEST_F(InetTest, At256FragmentsADatagramTakesNoMore)
{
    // Enough data for 258 pieces of 8 bytes, so the datagram is still incomplete when the limit of
    // 256 is reached.
    bytes data = payload(257 * 8 + 8);
    for (unsigned i = 0; i < 256; i++)
        ASSERT_TRUE(feed(ip4(slice(data, i * 8, 8), 3, i | 0x2000)).held);
    Outcome o = feed(ip4(slice(data, 256 * 8, 8), 3, 256 | 0x2000));
    EXPECT_FALSE(o.held);
    // A single failure: the fragment over the limit is refused, while the 256 already held are not
    // counted as lost.
    EXPECT_EQ(stack->stats4.in_reasm_fails, 1u);
}

// A flood of datagrams that never complete stays within the limits; the
// oldest go first.
TEST_F(InetTest, TenThousandFragmentsStayWithinTheCap)
{
    bytes piece = payload(512);
    for (unsigned id = 0; id < 10000; id++) {
        // Each identification opens a new datagram that never gets its second half, so room can
        // only come from evicting older ones.
        feed(ip4(piece, id, 0x2000));
        ASSERT_LE(stack->held, unsigned(INET_FRAGS_HELD));
        ASSERT_LE(stack->held_bytes, INET_FRAG_BYTES_HELD);
    }
    EXPECT_LE(pool->info.memUsedObjects, unsigned(INET_FRAGS_HELD));
    // One fragment per datagram makes the sum exact: whatever is no longer held must have been
    // counted as a failure once.
    EXPECT_EQ(stack->stats4.in_reasm_fails, 10000u - stack->held);
    // The newest still completes.
    Outcome o = feed(ip4(payload(8), 9999, 512 / 8));
    EXPECT_EQ(o.rc, 0);
    // The 512 bytes held and the 8 new ones make 520 of payload behind a 20-byte header. This
    // works only if eviction spared the most recent datagram.
    EXPECT_EQ(o.data.size(), 20u + 520u);
}

TEST_F(InetTest, FragmentsExpireByTheClock)
{
    auto frags = cut4(payload(2000), {1000}, 4);
    EXPECT_TRUE(feed(frags[0]).held);
    // The result is in milliseconds until the oldest deadline: 1000 for a fresh fragment, 0 once
    // it is due and -1 when nothing waits.
    EXPECT_EQ(inet_stack_next_expiry(stack), 1000);
    // Moving the cached clock by hand takes the place of a real wait; calling time_update here
    // would undo it.
    time_now.tv_sec += 1; // one reassembly time-out later
    EXPECT_EQ(inet_stack_next_expiry(stack), 0);
    inet_stack_expire(stack);
    EXPECT_EQ(stack->held, 0u);
    EXPECT_EQ(inet_stack_next_expiry(stack), -1);
    EXPECT_EQ(stack->stats4.in_reasm_fails, 1u);
    // The late half starts a datagram of its own.
    EXPECT_TRUE(feed(frags[1]).held);
}

TEST_F(InetTest, Ipv6ExtensionHeadersAndFragments)
{
    bytes data = payload(2400, 8);
    bytes hbh = {17, 0, 1, 4, 0, 0, 0, 0}; // hop-by-hop padding, next UDP
    // Atomic fragment: delivered without its fragment header.
    Outcome o = feed(ip6(data, 44, frag6(17, 0, false, 1)));
    ASSERT_EQ(o.rc, 0);
    // The next-header field has to name UDP directly and the payload length must shrink by the 8
    // bytes of the removed header.
    EXPECT_EQ(o.data, ip6(data, 17));
    // Hop-by-hop before a fragment header goes; the walk stops at the
    // fragment header, whatever follows it.
    bytes hbh_frag = {44, 0, 1, 4, 0, 0, 0, 0};
    // The chain is IPv6, hop-by-hop options (0), fragment header (44), then UDP data. The other
    // fragment has no options, so the two halves differ in their headers but share the
    // identification.
    bytes f0 = ip6(slice(data, 0, 1200), 0, [&] {
        bytes e = hbh_frag;
        bytes f = frag6(17, 0, true, 2);
        e.insert(e.end(), f.begin(), f.end());
        return e;
    }());
    bytes f1 = ip6(slice(data, 1200, 1200), 44, frag6(17, 1200, false, 2));
    EXPECT_TRUE(feed(f1).held);
    o = feed(f0);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.data, ip6(data, 17));
    // An extension header running past the packet.
    bytes overrun = ip6({}, 0, {17, 200, 0, 0, 0, 0, 0, 0});
    // A length byte of 200 means (200 + 1) * 8 = 1608 bytes, while 8 are there. The walk has to
    // compare this with the packet's end before it steps on.
    EXPECT_EQ(feed(overrun).rc, -1);
    EXPECT_EQ(stack->stats6.in_hdr_errors, 1u);
    // The atomic fragment was delivered earlier without being counted as a reassembly, so the pair
    // alone makes up this 1.
    EXPECT_EQ(stack->stats6.in_reasm_oks, 1u);
    (void)hbh;
}

struct FragCase {
    const char *name;
    bytes packet;
    unsigned mtu;
    // Sizes are those of whole fragments, headers included.
    std::vector<size_t> sizes;
    std::vector<unsigned> offsets; // IPv4: in 8-byte units; IPv6: bytes
};

TEST_F(InetTest, FragmentSizesAndRoundTrip)
{
    // Payload per fragment is the room after the headers, rounded down to 8. For MTU 1400, 1380
    // becomes 1376, giving 1396 bytes and offset 172; the remaining 104 make 124. With options the
    // header is 24 bytes, so 1376 fits exactly, and the second fragment drops the options: 100 +
    // 20. For IPv6, 1280 - 40 - 8 = 1232.
    const FragCase cases[] = {
        {"IPv4", ip4(payload(1480), 1), 1400, {1396, 124}, {0, 172}},
        {"IPv4 options", ip4(payload(1476), 1, 0, 17, 4), 1400, {1400, 120}, {0, 172}},
        {"IPv4 minimum MTU", ip4(payload(100), 1), 68, {68, 68, 20 + 4}, {0, 6, 12}},
        {"IPv6", ip6(payload(1960), 17), 1280, {1280, 776}, {0, 1232}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool v6 = c.packet[0] >> 4 == 6;
        auto frags = fragment(c.packet, c.mtu);
        ASSERT_EQ(frags.size(), c.sizes.size());
        for (size_t i = 0; i < frags.size(); i++) {
            EXPECT_EQ(frags[i].size(), c.sizes[i]);
            // In IPv6 the offset sits two bytes into the fragment header at byte 40, and clearing
            // the low three bits leaves it in bytes. In IPv4 the mask removes the flags and leaves
            // 8-byte units.
            unsigned off = v6 ? (unsigned(frags[i][42]) << 8 | frags[i][43]) & 0xfff8
                              : (unsigned(frags[i][6]) << 8 | frags[i][7]) & 0x1fff;
            EXPECT_EQ(off, c.offsets[i]);
        }
        // Another stack puts them back together.
        Outcome o = feed_all(frags);
        ASSERT_EQ(o.rc, 0);
        bytes want = c.packet;
        // An IPv4 datagram does not come back byte for byte: options are gone and the
        // identification was set while fragmenting. The expected packet is built from the payload
        // alone and given the identification seen on the wire.
        if (!v6) {
            want = ip4(slice(c.packet, size_t(c.packet[0] & 15) * 4, c.packet.size() -
                                                                         size_t(c.packet[0] & 15) * 4),
                       0);
            // Identification as the sender wrote it.
            want[4] = frags[0][4];
            want[5] = frags[0][5];
            ip4_checksum(want.data());
        }
        EXPECT_EQ(o.data, want);
    }
    // IPv4 counters alone: seven fragments from three datagrams. The IPv6 case counts in its own
    // statistics.
    EXPECT_EQ(stack->stats4.out_frag_creates, 2u + 2u + 3u);
    EXPECT_EQ(stack->stats4.out_frag_oks, 3u);
}

TEST_F(InetTest, FittingPacketsLeaveAsTheyAreAndTinyMtusAreRefused)
{
    bytes small = ip4(payload(100));
    struct packet *p = packet_from_buffer(pool, small.data(), small.size());
    struct packet_queue out;
    // A packet that fits returns 0 with an empty queue, so a caller has to look at the queue to
    // know whether to send the original or the pieces.
    ASSERT_EQ(inet_txh_fragment(stack, &out, p, nullptr, nullptr, 0, true), 0);
    EXPECT_TRUE(packet_queue_empty(&out));
    EXPECT_EQ(p->length, small.size()); // the caller's packet, still whole
    packet_release(p);

    bytes big6 = ip6(payload(3000), 17);
    p = packet_from_buffer(pool, big6.data(), big6.size());
    // Below 1280, the smallest MTU IPv6 allows, the stack refuses to fragment.
    stack->mtu = 1000;
    errno = 0;
    EXPECT_EQ(inet_txh6_fragment(stack, &out, p, nullptr, nullptr, 0, true), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_TRUE(packet_queue_empty(&out));
    // After a failure the packet is unchanged and still the caller's to release.
    EXPECT_EQ(read_all(p), big6);
    packet_release(p);
    EXPECT_EQ(stack->stats6.out_frag_fails, 1u);

    errno = 0;
    // IPv4 needs an MTU of at least 68, so 67 is the first value refused.
    EXPECT_EQ(inet_stack_create(1, 67, pool, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(InetTest, IcmpErrorsAnswerOnlyWhatTheyMay)
{
    bytes big = ip4(payload(1480));
    struct packet *p = packet_from_buffer(pool, big.data(), big.size());
    ASSERT_EQ(inet_encap_icmp(p, 1400), 0);
    bytes e = read_all(p);
    packet_release(p);
    // The IPv4 error is capped at 576 bytes: 20 of IP header, 8 of ICMP and 548 quoted from the
    // packet.
    ASSERT_EQ(e.size(), 576u);
    EXPECT_EQ(e[9], 1);
    // Type 3 with code 4 is destination unreachable, fragmentation needed; the MTU to use follows
    // in bytes 26 and 27.
    EXPECT_EQ(e[20], 3);
    EXPECT_EQ(e[21], 4);
    EXPECT_EQ(unsigned(e[26]) << 8 | e[27], 1400u);
    EXPECT_EQ(slice(e, 28, 548), slice(big, 0, 548));
    // The error's source is the destination address of the packet it answers.
    EXPECT_EQ(slice(e, 12, 4), slice(big, 16, 4)); // back to the sender
    // Summing data together with its own valid checksum gives 0xffff, so no expected checksum has
    // to be computed.
    EXPECT_EQ(csum_fn(0, e.data(), 20), 0xffff);
    EXPECT_EQ(csum_fn(0, e.data() + 20, e.size() - 20), 0xffff);

    bytes big6 = ip6(payload(1460), 17);
    p = packet_from_buffer(pool, big6.data(), big6.size());
    ASSERT_EQ(inet_encap_icmp6(p, 1280), 0);
    e = read_all(p);
    packet_release(p);
    // The IPv6 error fills the minimum MTU: 40 + 8 + 1232 quoted bytes. Type 2 is packet too big.
    ASSERT_EQ(e.size(), 1280u);
    EXPECT_EQ(e[40], 2);
    EXPECT_EQ(slice(e, 48, 1232), slice(big6, 0, 1232));

    bytes icmp_err = ip4({3, 1, 0, 0, 0, 0, 0, 0}, 1, 0, 1);
    bytes echo = ip4({8, 0, 0, 0, 0, 0, 0, 0}, 1, 0, 1);
    bytes later = ip4(payload(100), 1, 100);
    bytes mcast = ip4(payload(100));
    // The first byte of the destination becomes a multicast one, and the checksum is redone so
    // that the address stays the sole reason to refuse.
    mcast[16] = 239;
    ip4_checksum(mcast.data());
    bytes icmp6_err = ip6({1, 0, 0, 0, 0, 0, 0, 0}, 58);
    bytes mcast6 = ip6(payload(10), 17);
    mcast6[24] = 0xff;
    // The same behind extension headers: the upper-layer header decides.
    auto behind = [](std::vector<unsigned> chain, const bytes &last, const bytes &data) {
        bytes ext;
        for (size_t i = 0; i < chain.size(); i++) {
            // Every option header names its successor and the last one names ICMPv6 (58). A chain
            // of {0, 60} gives IPv6 -> 0, hop-by-hop -> 60, destination options -> 58.
            bytes e = {uint8_t(i + 1 < chain.size() ? chain[i + 1] : 58), 0, 1, 4, 0, 0, 0, 0};
            ext.insert(ext.end(), e.begin(), e.end());
        }
        ext.insert(ext.end(), last.begin(), last.end());
        return ip6(data, chain.empty() ? 58 : chain[0], ext);
    };
    bytes icmp6_err_hbh = behind({0}, {}, {1, 0, 0, 0, 0, 0, 0, 0});
    bytes icmp6_err_dst = behind({0, 60}, {}, {3, 0, 0, 0, 0, 0, 0, 0});
    bytes echo6_dst = behind({60}, {}, {128, 0, 0, 0, 0, 0, 0, 0});
    bytes later6_hbh = ip6(payload(100), 0, [] {
        bytes e = {44, 0, 1, 4, 0, 0, 0, 0};
        // Offset 1200 marks a later fragment, which becomes visible only once the walk has passed
        // the options in front of it.
        bytes f = frag6(17, 1200, true, 9);
        e.insert(e.end(), f.begin(), f.end());
        return e;
    }());
    bytes first6_err = ip6({}, 44, [] {
        // At offset 0 the ICMPv6 type is still readable behind the fragment header, and type 1 is
        // an error, so no answer is allowed.
        bytes f = frag6(58, 0, true, 9);
        bytes icmp = {1, 0, 0, 0, 0, 0, 0, 0};
        f.insert(f.end(), icmp.begin(), icmp.end());
        return f;
    }());
    // The options announce another header, but the packet ends there. What cannot be read to its
    // upper layer gets no answer.
    bytes ext_overrun = ip6({}, 0, {60, 0, 1, 4, 0, 0, 0, 0});
    struct {
        const char *name;
        bytes packet;
        int rc;
    } cases[] = {
        {"echo request", echo, 0},       {"ICMP error", icmp_err, -1},
        {"later fragment", later, -1},   {"multicast", mcast, -1},
        {"ICMPv6 error", icmp6_err, -1}, {"IPv6 multicast", mcast6, -1},
        {"ICMPv6 error behind hop-by-hop options", icmp6_err_hbh, -1},
        {"ICMPv6 error behind two option headers", icmp6_err_dst, -1},
        {"ICMPv6 echo behind destination options", echo6_dst, 0},
        {"later fragment behind hop-by-hop options", later6_hbh, -1},
        {"ICMPv6 error in a first fragment", first6_err, -1},
        {"extension headers past the first buffer", ext_overrun, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        p = packet_from_buffer(pool, c.packet.data(), c.packet.size());
        int rc = c.packet[0] >> 4 == 6 ? inet_encap_icmp6(p, 1280) : inet_encap_icmp(p, 576);
        EXPECT_EQ(rc, c.rc);
        if (rc < 0) {
            // A refusal must come before any byte is rewritten, since the caller still owns the
            // packet and may use it.
            EXPECT_EQ(read_all(p), c.packet); // untouched
        }
        packet_release(p);
    }
}

// Small pool buffers hold less than the quote: the error is still one
// buffer whose checksums cover exactly what it carries.
TEST_F(InetTest, IcmpErrorsFromSmallBuffers)
{
    struct packet_config cfg = packet_config_default;
    cfg.buffer_size = 512;
    cfg.headroom = 96;
    cfg.tailroom = 16;
    struct mempool *small = packet_pool_create(&cfg);
    ASSERT_NE(small, nullptr);
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        bytes big = v6 ? ip6(payload(1460), 17) : ip4(payload(1480));
        struct packet *p = packet_from_buffer(small, big.data(), big.size());
        ASSERT_NE(p, nullptr);
        // Confirms that the packet really spans several buffers; otherwise the test would not
        // reach the case it is for.
        ASSERT_TRUE(packet_is_chain(p));
        ASSERT_EQ(v6 ? inet_encap_icmp6(p, 1280) : inet_encap_icmp(p, 1400), 0);
        EXPECT_FALSE(packet_is_chain(p));
        bytes e = read_all(p);
        packet_release(p);
        size_t hl = v6 ? 48 : 28;
        ASSERT_GT(e.size(), hl);
        // How much is quoted depends on the buffer, so the test asks for a prefix of the original
        // of whatever length and not for a fixed size.
        EXPECT_EQ(slice(e, hl, e.size() - hl), slice(big, 0, e.size() - hl));
        if (v6) {
            // The IPv6 length field leaves out the 40-byte header, while the IPv4 total length
            // includes it. Both have to match the shortened quote, not the size of the original.
            EXPECT_EQ(unsigned(e[4]) << 8 | e[5], e.size() - 40);
            // ICMPv6 checksums also cover a pseudo header of addresses, length and protocol, so
            // its sum starts the calculation. ICMP for IPv4 starts from 0.
            uint16_t pseudo = csum_pseudo_inet6(reinterpret_cast<const struct ip6_hdr *>(e.data()),
                                                58, uint32_t(e.size() - 40));
            EXPECT_EQ(csum_fn(pseudo, e.data() + 40, e.size() - 40), 0xffff);
        } else {
            EXPECT_EQ(unsigned(e[2]) << 8 | e[3], e.size());
            EXPECT_EQ(csum_fn(0, e.data(), 20), 0xffff);
            EXPECT_EQ(csum_fn(0, e.data() + 20, e.size() - 20), 0xffff);
        }
    }
    EXPECT_EQ(small->info.memUsedObjects, 0u);
    mempool_put(small);
}

// A packet still behind its 14-byte link header in the buffer, as a node
// that took the Ethernet header off hands it over: the IPv6 header is not
// 4-byte aligned there.
TEST_F(InetTest, IcmpErrorBehindALinkHeader)
{
    bytes frame(14, 0);
    bytes big6 = ip6(payload(1300), 17);
    frame.insert(frame.end(), big6.begin(), big6.end());
    struct packet *p = packet_from_buffer(pool, frame.data(), frame.size());
    ASSERT_NE(p, nullptr);
    // Moves the start of the packet past the link header without copying, which leaves the IPv6
    // header at its odd position in the buffer.
    packet_pull(p, 14);
    ASSERT_EQ(inet_encap_icmp6(p, 1280), 0);
    ASSERT_NE(reinterpret_cast<uintptr_t>(p->data) % 4, 0u) << "the case this test is about";
    bytes e = read_all(p);
    packet_release(p);
    // The check needs an aligned header of its own, because the byte vector promises no alignment
    // for the struct it is read through.
    alignas(8) uint8_t hdr[40];
    memcpy(hdr, e.data(), 40);
    uint16_t pseudo = csum_pseudo_inet6(reinterpret_cast<const struct ip6_hdr *>(hdr), 58,
                                        uint32_t(e.size() - 40));
    EXPECT_EQ(csum_fn(pseudo, e.data() + 40, e.size() - 40), 0xffff);
}

// Every header this layer writes, as a dissector sees it.
TEST_F(InetTest, TsharkAcceptsEveryRebuiltHeader)
{
    REQUIRE_PROGRAM("tshark");
    std::vector<bytes> out;
    bytes udp = {0x30, 0x39, 0x30, 0x3a, 0, 0, 0, 0};
    bytes data = payload(3000);
    // The UDP length covers its own 8-byte header, 3008 here.
    put16(&udp[4], unsigned(8 + data.size()));
    udp.insert(udp.end(), data.begin(), data.end());
    auto frags4 = fragment(ip4(udp, 0x1234, 0, 17, 8), 1400);
    out.insert(out.end(), frags4.begin(), frags4.end());
    // The fragments go back through the same stack, so the capture holds both the split and the
    // rebuilt headers.
    out.push_back(feed_all(frags4).data);
    auto frags6 = fragment(ip6(udp, 17), 1280);
    out.insert(out.end(), frags6.begin(), frags6.end());
    out.push_back(feed_all(frags6).data);
    for (bool v6 : {false, true}) {
        bytes b = v6 ? ip6(udp, 17) : ip4(udp);
        struct packet *p = packet_from_buffer(pool, b.data(), b.size());
        ASSERT_EQ(v6 ? inet_encap_icmp6(p, 1280) : inet_encap_icmp(p, 1400), 0);
        out.push_back(read_all(p));
        packet_release(p);
    }
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before tshark opens it.
    std::ofstream(tmp.file("x.pcap"), std::ios::binary) << pcap_of(out);
    // Checksum checking is switched on and defragmentation off, so that tshark judges the frames
    // one by one and does not merge the fragments itself.
    auto r = testsupport::run(
        {"tshark", "-n", "-r", tmp.file("x.pcap"), "-o", "ip.check_checksum:TRUE", "-o",
         "ip.defragment:FALSE", "-o", "ipv6.defragment:FALSE", "-T", "fields", "-e", "frame.number",
         "-e", "ip.checksum.status", "-e", "icmp.checksum.status", "-e", "icmpv6.checksum.status",
         "-e", "_ws.malformed", "-e", "_ws.expert.severity"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t lines = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line); lines++) {
        SCOPED_TRACE(line);
        std::istringstream f(line);
        std::string num, ipsum, icmpsum, icmp6sum, malformed, severity;
        // Splitting at tabs keeps empty columns in place; an IPv6 frame, for example, has nothing
        // under the IPv4 checksum.
        std::getline(f, num, '\t');
        std::getline(f, ipsum, '\t');
        std::getline(f, icmpsum, '\t');
        std::getline(f, icmp6sum, '\t');
        std::getline(f, malformed, '\t');
        std::getline(f, severity, '\t');
        EXPECT_TRUE(malformed.empty());
        // An ICMP error also quotes an IP header, so this column can hold several values; the
        // first belongs to the outer header, the one written here.
        EXPECT_NE(ipsum.substr(0, 1), "0"); // 0 = bad
        EXPECT_NE(icmpsum, "0");
        EXPECT_NE(icmp6sum, "0");
    }
    // One line per packet shows that tshark read the whole capture and that no frame escaped the
    // checks.
    EXPECT_EQ(lines, out.size());
}

} // namespace
