// Connection tracking with a fake clock: keys of both directions, timeouts
// to the second, fragment entries, the export and the connection text.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libcommon/clock.h"
#include "libcommon/packet.h"
#include "libipfw/ipfw.h"
#include "libipfw/ipmap.h"

namespace
{

// IPv4 header + transport bytes (checksums do not matter here).
std::vector<uint8_t> ip4(uint8_t proto, const char *src, const char *dst, std::vector<uint8_t> l4,
                         uint16_t frag = 0, uint16_t id = 7)
{
    std::vector<uint8_t> p(20);
    // Version 4 and a header of five 32-bit words, which is the 20 bytes allocated above.
    p[0] = 0x45;
    uint16_t total = uint16_t(20 + l4.size());
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    p[4] = uint8_t(id >> 8);
    p[5] = uint8_t(id);
    // The fragment field holds flags and offset together: 0x2000 is "more fragments", and the low
    // 13 bits count units of 8 bytes.
    p[6] = uint8_t(frag >> 8);
    p[7] = uint8_t(frag);
    p[8] = 64;
    p[9] = proto;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    p.insert(p.end(), l4.begin(), l4.end());
    return p;
}
std::vector<uint8_t> tcp(uint16_t sport, uint16_t dport, uint8_t flags)
{
    std::vector<uint8_t> t(20);
    t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport), t[2] = uint8_t(dport >> 8), t[3] = uint8_t(dport);
    // The header length sits in the upper four bits, in 32-bit words: 5 means 20 bytes without
    // options.
    t[12] = 5 << 4;
    t[13] = flags;
    return t;
}
std::vector<uint8_t> udp(uint16_t sport, uint16_t dport)
{
    return {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0, 8, 0, 0};
}

// Runs each test on a fresh firewall with the clock set by hand, starting at second 1000. Packets
// built with make() live until TearDown, so tests need not release them.
class Conntrack : public ::testing::Test {
  protected:
    void SetUp() override
    {
        time_now = {1000, 0};
        ASSERT_NE(pool_ = packet_pool_create(nullptr), nullptr);
        ASSERT_NE(fw_ = ipfw_create(nullptr), nullptr);
    }
    void TearDown() override
    {
        // The packets come from pool_, so they are released before it is.
        for (auto *p : packets_)
            packet_release(p);
        ipfw_delete(fw_);
        mempool_put(pool_);
        time_update();
    }
    struct packet *make(const std::vector<uint8_t> &bytes)
    {
        struct packet *p = packet_from_buffer(pool_, bytes.data(), bytes.size());
        // Cleared before parsing, so nothing left in the buffer's control area can pass for a
        // parse result.
        memset(p->control, 0, sizeof p->control);
        EXPECT_NE(ipfw_parse4(p), nullptr);
        packets_.push_back(p);
        return p;
    }
    void at(int64_t sec) { time_now = {sec, 0}; }
    uint32_t count()
    {
        // With room for no records the dump still returns the number of connections.
        return ipfw_dump_tracking(fw_, nullptr, 0);
    }
    struct mempool *pool_ = nullptr;
    struct ipfw *fw_ = nullptr;
    std::vector<struct packet *> packets_;
};

TEST_F(Conntrack, ReplyFindsTheConnectionAndStatesFollowFlags)
{
    struct packet *syn = make(ip4(6, "10.0.0.1", "192.0.2.9", tcp(1111, 80, 0x02)));
    struct ipfw_conn *c = ipfw_conn_create(fw_, 3, syn, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ipfw_conn_create(fw_, 3, syn, 0), nullptr) << "the key is taken";
    ipfw_conn_update(fw_, c, syn, 0);
    EXPECT_EQ(c->state, 1u);
    // The SYN-ACK is used for lookups only and not passed to ipfw_conn_update; the ACK from the
    // first side alone moves the state from 1 to 2.
    struct packet *synack = make(ip4(6, "192.0.2.9", "10.0.0.1", tcp(80, 1111, 0x12)));
    EXPECT_EQ(ipfw_conn_lookup(fw_, 3, synack, 1, IPFW_IP4), c);
    EXPECT_EQ(ipfw_conn_lookup(fw_, 4, synack, 1, IPFW_IP4), nullptr) << "another tag";
    EXPECT_EQ(ipfw_conn_lookup(fw_, 3, synack, 0, IPFW_IP4), nullptr) << "wrong direction";
    struct packet *ack = make(ip4(6, "10.0.0.1", "192.0.2.9", tcp(1111, 80, 0x10)));
    ipfw_conn_update(fw_, c, ack, 0);
    EXPECT_EQ(c->state, 2u);
    char text[256];
    EXPECT_STREQ(ipfw_conn_text(c, text), "tcp 192.0.2.9:80 <-> 10.0.0.1:1111 established");
    struct packet *fin = make(ip4(6, "10.0.0.1", "192.0.2.9", tcp(1111, 80, 0x11)));
    ipfw_conn_update(fw_, c, fin, 0);
    EXPECT_EQ(c->state, 3u);
    ipfw_conn_update(fw_, c, ack, 0);
    EXPECT_EQ(c->state, 3u) << "no return to established after our FIN";

    struct ipfw_tracking rec[2];
    ASSERT_EQ(ipfw_dump_tracking(fw_, rec, 2), 1u);
    EXPECT_EQ(rec[0].port0, 80);
    EXPECT_EQ(rec[0].port1, 1111);
    EXPECT_EQ(rec[0].proto, 6);
    EXPECT_EQ(rec[0].state, 3u);
    // The four updates with direction 0: SYN, ACK, FIN and ACK again.
    EXPECT_EQ(rec[0].packets[0], 4u);

    // A protocol without a name or ports here: the text shows its number and bare addresses, and a
    // mark is added once it is set.
    struct packet *other = make(ip4(253, "10.0.0.1", "192.0.2.9", {1, 2, 3, 4}));
    struct ipfw_conn *o = ipfw_conn_create(fw_, 3, other, 0);
    ASSERT_NE(o, nullptr);
    o->mark = 5;
    EXPECT_STREQ(ipfw_conn_text(o, text), "253 192.0.2.9 <-> 10.0.0.1 mark 0x5");
    EXPECT_EQ(ipfw_dump_tracking(fw_, rec, 0), 2u);
}

TEST_F(Conntrack, DeletedAtExactlyTheTimeout)
{
    // One update per row sets both the state and the time from which the timeout runs. A lone ACK
    // counts as established at once, a lone SYN as setup.
    const struct {
        std::vector<uint8_t> l4;
        uint8_t proto;
        uint32_t timeout;
    } rows[] = {
        {tcp(1, 2, 0x10), 6, 68400}, // established
        {tcp(1, 2, 0x02), 6, 60},    // setup
        {udp(1, 2), 17, 300},
        {{8, 0, 0, 0, 0, 0, 0, 0}, 1, 300},
        {{0, 0, 0, 0}, 47, 60},
    };
    for (const auto &row : rows) {
        at(5000);
        struct packet *p = make(ip4(row.proto, "10.0.0.1", "10.0.0.2", row.l4));
        struct ipfw_conn *c = ipfw_conn_create(fw_, 0, p, 0);
        ASSERT_NE(c, nullptr);
        ipfw_conn_update(fw_, c, p, 0);
        // For the 60-second rows this is 5059, where the sweep must keep the entry; at 5060 it
        // must remove it. Each row has to end with an empty table, as the next one expects a count
        // of 1.
        at(5000 + row.timeout - 1);
        ipfw_expire(fw_);
        EXPECT_EQ(count(), 1u) << int(row.proto) << " one second early";
        at(5000 + row.timeout);
        ipfw_expire(fw_);
        EXPECT_EQ(count(), 0u) << int(row.proto);
    }
}

TEST_F(Conntrack, FragmentEntriesLiveThreeSeconds)
{
    uint8_t sub[20];
    struct packet *first = make(ip4(17, "10.0.0.1", "10.0.0.2", udp(5353, 53), 0x2000, 99));
    ASSERT_EQ(ipfw_frag_handle(fw_, 0, first, IPFW_IP4, sub), 0);
    EXPECT_EQ(ipfw_hdr_of(first)->transport, first->data + 20) << "the first keeps its own header";
    EXPECT_EQ(ipfw_frag_count(fw_, IPFW_IP4), 1u);
    // Offset 1 means 8 bytes, right behind the UDP header of the first fragment. This one has no
    // ports of its own, so they must come from the entry the first one left.
    struct packet *middle = make(ip4(17, "10.0.0.1", "10.0.0.2", {1, 2, 3, 4, 5, 6, 7, 8}, 0x2001, 99));
    EXPECT_EQ(ipfw_hdr_of(middle)->transport, nullptr);
    ASSERT_EQ(ipfw_frag_handle(fw_, 0, middle, IPFW_IP4, sub), 0);
    EXPECT_EQ(ipfw_hdr_of(middle)->transport, sub);
    EXPECT_EQ(sub[0] << 8 | sub[1], 5353);
    EXPECT_EQ(sub[2] << 8 | sub[3], 53);
    // The entry was made at second 1000: an age of 3 still keeps it, an age of 4 does not.
    at(1003);
    ipfw_expire(fw_);
    EXPECT_EQ(ipfw_frag_count(fw_, IPFW_IP4), 1u);
    at(1004);
    ipfw_expire(fw_);
    EXPECT_EQ(ipfw_frag_count(fw_, IPFW_IP4), 0u);

    // The last fragment sends its entry to the next sweep.
    ASSERT_EQ(ipfw_frag_handle(fw_, 0, first, IPFW_IP4, sub), 0);
    // Offset 2 with "more fragments" clear marks the end of the datagram. The sweep that follows
    // runs without moving the clock.
    struct packet *last = make(ip4(17, "10.0.0.1", "10.0.0.2", {1, 2, 3, 4}, 0x0002, 99));
    ASSERT_EQ(ipfw_frag_handle(fw_, 0, last, IPFW_IP4, sub), 0);
    ipfw_expire(fw_);
    EXPECT_EQ(ipfw_frag_count(fw_, IPFW_IP4), 0u);

    // A first TCP fragment too short for its header is refused.
    struct packet *shorty = make(ip4(6, "10.0.0.1", "10.0.0.2", {0, 1, 0, 2, 0, 0, 0, 0}, 0x2000, 5));
    EXPECT_EQ(ipfw_frag_handle(fw_, 0, shorty, IPFW_IP4, sub), -1);
}

TEST_F(Conntrack, ManyCreateExpireCyclesLeaveNothing)
{
    for (int i = 0; i < 100000; i++) {
        at(2000 + i);
        // The source port tells the connections of a batch apart. It wraps after 65535, but a
        // batch has only 1000 entries, so no key repeats within one.
        auto bytes = ip4(17, "10.0.0.1", "10.0.0.2", udp(uint16_t(i), 53));
        struct packet *q = packet_from_buffer(pool_, bytes.data(), bytes.size());
        memset(q->control, 0, sizeof q->control);
        ipfw_parse4(q);
        struct ipfw_conn *c = ipfw_conn_create(fw_, 0, q, 0);
        ASSERT_NE(c, nullptr);
        ipfw_conn_update(fw_, c, q, 0);
        // The packet goes before its connection expires, so the entry must not depend on it. Using
        // make() would keep all 100000 packets until TearDown.
        packet_release(q);
        if (i % 1000 == 999) {
            // Exactly the UDP timeout after the newest entry of the batch, so the older ones are
            // due as well.
            at(2000 + i + 300);
            ipfw_expire(fw_);
            ASSERT_EQ(count(), 0u);
        }
    }
    EXPECT_FALSE(mempool_used(fw_->connpools[IPFW_IP4]));
    EXPECT_EQ(hashtable_count(fw_->conntables[IPFW_IP4]), 0u);
}

} // namespace
