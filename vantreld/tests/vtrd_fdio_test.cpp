// The receive batch against real datagram sockets, the gathering send, and
// the two priority classifiers.
#include "vantreld/vtrd_fdio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "libcommon/mempool.h"

namespace
{

std::vector<uint8_t> pattern(size_t n, unsigned seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 7 + seed + (i >> 8));
    return v;
}

std::vector<uint8_t> bytes_of(const struct packet *p)
{
    std::vector<uint8_t> v(p->length);
    packet_read(p, 0, v.size(), v.data());
    return v;
}

// A pair of loopback UDP sockets: `tx` sends to `rx`.
struct UdpPair {
    int rx = -1, tx = -1;
    struct sockaddr_in addr = {};
    UdpPair()
    {
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int big = 1 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        bind(rx, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(rx, reinterpret_cast<struct sockaddr *>(&addr), &len);
    }
    ~UdpPair()
    {
        close(rx);
        close(tx);
    }
    void send(const std::vector<uint8_t> &d)
    {
        ASSERT_EQ(sendto(tx, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&addr),
                         sizeof(addr)),
                  ssize_t(d.size()));
    }
};

class FdioTest : public ::testing::Test
{
  protected:
    struct mempool *pool = nullptr;
    struct vtrd_fdio fdio = {};
    UdpPair udp;

    void make_pool(uint32_t bufsize, uint32_t buffers = 0)
    {
        struct packet_config cfg = packet_config_default;
        cfg.buffer_size = bufsize;
        cfg.headroom = 96;
        cfg.tailroom = 16;
        if (buffers) {
            cfg.packet_count = buffers;
            cfg.buffer_count = buffers;
            cfg.flags = PACKET_POOL_SEPARATE;
        }
        pool = packet_pool_create(&cfg);
        ASSERT_NE(pool, nullptr);
        vtrd_fdio_init(&fdio, pool);
    }
    void TearDown() override
    {
        vtrd_fdio_release(&fdio);
        mempool_put(pool);
    }
    size_t per_buffer() const { return packet_pool_bufsize(pool) - 96 - 16; }
    // The scatter list matches the queue, entry by entry.
    void expect_consistent()
    {
        unsigned k = 0;
        size_t sum = 0;
        list_for_each(l, &fdio.packets.head)
        {
            struct packet *p = container_of(l, struct packet, queue);
            ASSERT_LT(k, fdio.count);
            EXPECT_EQ(fdio.iov[k].iov_base, p->data);
            EXPECT_EQ(fdio.iov[k].iov_len, p->_tailroom - 16u);
            sum += fdio.iov[k].iov_len;
            k++;
        }
        EXPECT_EQ(k, fdio.count);
        EXPECT_EQ(sum, fdio.offered);
    }
};

TEST_F(FdioTest, DatagramsLandInPoolBuffersAsChains)
{
    make_pool(2048);
    EXPECT_EQ(fdio.count, 32u);
    expect_consistent();
    size_t one = per_buffer(); // 1936: the pool's trailer room is never offered
    EXPECT_EQ(one, 1936u);
    struct {
        size_t size;
        unsigned frags;
    } cases[] = {{1, 1}, {one, 1}, {one + 1, 2}, {10 * one + 5, 11}, {32 * one, 32}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        auto data = pattern(c.size, unsigned(c.size));
        udp.send(data);
        struct sockaddr_in from = {};
        socklen_t fromlen = sizeof(from);
        struct packet *p = vtrd_fdio_recv(udp.rx, &fdio, &from, &fromlen, nullptr);
        ASSERT_NE(p, nullptr) << strerror(errno);
        EXPECT_EQ(p->nfrags, c.frags);
        EXPECT_EQ(bytes_of(p), data);
        EXPECT_EQ(packet_tailsize(p), c.size - (c.frags - 1) * one);
        EXPECT_GE(packet_tailroom(p), 16u); // trailers still fit
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        packet_release(p);
        EXPECT_EQ(fdio.count, 32u);
        expect_consistent();
    }
    EXPECT_EQ(vtrd_fdio_recv(udp.rx, &fdio, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EAGAIN);
}

// A burst reads what is queued with one system call and hands the datagrams
// out in order, each as the chain one receive of the whole batch would have
// made (what goes beyond a message's buffers is copied into fresh ones); a
// datagram too long for the batch is dropped and counted alone, and a short
// read ends the burst without another call.
TEST_F(FdioTest, BurstHandsOutWhatOneReceiveEachWouldHave)
{
    make_pool(2048);
    size_t one = per_buffer();
    const size_t sizes[] = {1, one, one + 1, 3 * one + 7, 65507, 32 * one, 0, 100};
    for (size_t i = 0; i < std::size(sizes); i++)
        udp.send(pattern(sizes[i], unsigned(i)));
    vtrd_fdio_burst(&fdio, 16);
    for (size_t i = 0; i < std::size(sizes); i++) {
        SCOPED_TRACE(sizes[i]);
        struct sockaddr_in from = {};
        socklen_t fromlen = sizeof(from);
        errno = 0;
        struct packet *p = vtrd_fdio_recv(udp.rx, &fdio, &from, &fromlen, nullptr);
        EXPECT_EQ(fromlen, sizeof(from));
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        if (sizes[i] == 65507) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(errno, EMSGSIZE);
            EXPECT_EQ(fdio.truncated, 1u);
            continue;
        }
        if (sizes[i] == 0) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(errno, 0);
            continue;
        }
        ASSERT_NE(p, nullptr) << strerror(errno);
        EXPECT_EQ(p->nfrags, (sizes[i] + one - 1) / one);
        EXPECT_EQ(bytes_of(p), pattern(sizes[i], unsigned(i)));
        EXPECT_EQ(packet_tailsize(p), sizes[i] - (p->nfrags - 1) * one);
        packet_release(p);
        EXPECT_EQ(fdio.count, 32u);
        expect_consistent();
    }
    EXPECT_EQ(fdio.truncated, 1u);
    // The short read said the queue was empty: no further call this burst.
    udp.send(pattern(10));
    EXPECT_EQ(vtrd_fdio_recv(udp.rx, &fdio, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EAGAIN);
    vtrd_fdio_burst(&fdio, 16);
    struct packet *p = vtrd_fdio_recv(udp.rx, &fdio, nullptr, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bytes_of(p), pattern(10));
    packet_release(p);
}

// A burst bounded below what is queued leaves the rest in the socket.
TEST_F(FdioTest, BurstTakesNoMoreThanItsBudget)
{
    make_pool(2048);
    for (unsigned i = 0; i < 5; i++)
        udp.send(pattern(40, i));
    vtrd_fdio_burst(&fdio, 3);
    for (unsigned i = 0; i < 3; i++) {
        struct packet *p = vtrd_fdio_recv(udp.rx, &fdio, nullptr, nullptr, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(bytes_of(p), pattern(40, i));
        packet_release(p);
    }
    vtrd_fdio_burst(&fdio, 16);
    for (unsigned i = 3; i < 5; i++) {
        struct packet *p = vtrd_fdio_recv(udp.rx, &fdio, nullptr, nullptr, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(bytes_of(p), pattern(40, i));
        packet_release(p);
    }
    EXPECT_EQ(vtrd_fdio_recv(udp.rx, &fdio, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EAGAIN);
}

// What does not fit the batch is dropped whole and counted, never cut.
TEST_F(FdioTest, OversizedDatagramIsDroppedNotCut)
{
    make_pool(2048);
    udp.send(pattern(65507));
    udp.send(pattern(100));
    EXPECT_EQ(vtrd_fdio_recv(udp.rx, &fdio, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(fdio.truncated, 1u);
    EXPECT_EQ(fdio.count, 32u);
    struct packet *p = vtrd_fdio_recv(udp.rx, &fdio, nullptr, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bytes_of(p), pattern(100));
    packet_release(p);
}

// Large buffers: the offer is capped at 65,535 bytes so that the 16-bit
// packet length cannot wrap.
TEST_F(FdioTest, LargeBuffersNeverOfferMoreThanAPacketHolds)
{
    make_pool(8192);
    EXPECT_GT(fdio.offered, 65535u);
    auto data = pattern(65507);
    udp.send(data);
    struct packet *p = vtrd_fdio_recv(udp.rx, &fdio, nullptr, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->length, 65507u);
    EXPECT_EQ(bytes_of(p), data);
    packet_release(p);
    expect_consistent(); // the capped entry got its full length back
}

TEST_F(FdioTest, DryPoolLeavesAWorkingShortBatch)
{
    make_pool(2048, 40);
    EXPECT_EQ(fdio.count, 32u);
    // Hold 8 buffers elsewhere: the pool is empty.
    std::vector<struct packet *> held;
    while (struct packet *p = packet_alloc(pool, 0))
        held.push_back(p);
    ASSERT_EQ(held.size(), 8u);
    size_t one = per_buffer();
    udp.send(pattern(3 * one));
    struct packet *p = vtrd_fdio_recv(udp.rx, &fdio, nullptr, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nfrags, 3u);
    EXPECT_EQ(fdio.count, 29u); // nothing to refill with
    expect_consistent();
    udp.send(pattern(50, 9));
    struct packet *q = vtrd_fdio_recv(udp.rx, &fdio, nullptr, nullptr, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(bytes_of(q), pattern(50, 9));
    expect_consistent();
    packet_release(p);
    packet_release(q);
    for (auto h : held)
        packet_release(h);
    vtrd_fdio_fill(&fdio);
    EXPECT_EQ(fdio.count, 32u);
    expect_consistent();
}

// 32 fragments leave as one datagram; 33 are refused before anything is sent.
TEST_F(FdioTest, GatheringSendOfChains)
{
    make_pool(2048);
    for (unsigned n : {1u, 32u, 33u}) {
        SCOPED_TRACE(n);
        struct packet *chain = nullptr;
        std::vector<uint8_t> all;
        for (unsigned i = 0; i < n; i++) {
            auto part = pattern(100 + i, i);
            struct packet *f = packet_from_buffer(pool, part.data(), part.size());
            ASSERT_NE(f, nullptr);
            all.insert(all.end(), part.begin(), part.end());
            if (!chain)
                chain = f;
            else
                ASSERT_EQ(packet_concat(chain, f), 0);
        }
        ssize_t r = vtrd_fdio_send(udp.tx, chain, &udp.addr, sizeof(udp.addr));
        int err = errno;
        packet_release(chain);
        std::vector<uint8_t> got(70000);
        ssize_t n_got = recv(udp.rx, got.data(), got.size(), MSG_DONTWAIT);
        if (n <= 32) {
            ASSERT_EQ(r, ssize_t(all.size()));
            ASSERT_EQ(n_got, ssize_t(all.size()));
            got.resize(size_t(n_got));
            EXPECT_EQ(got, all);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(err, ENOBUFS);
            EXPECT_EQ(n_got, -1); // nothing was sent
        }
    }
}

// Inside a wake-up sends wait in their queue and leave in order when it
// ends or the queue is full; a send refused in the middle of a batch counts
// on its own owner while the others leave.  Outside one they leave at once.
TEST_F(FdioTest, QueuedSendsLeaveInOrderAtTheEndOfTheWakeUp)
{
    make_pool(2048);
    struct Errors {
        std::vector<std::pair<void *, int>> seen;
    } errors;
    struct vtrd_txq q;
    vtrd_txq_init(
        &q,
        [](void *ctx, void *owner, const struct packet *, int err) {
            static_cast<Errors *>(ctx)->seen.push_back({owner, err});
        },
        &errors);
    int owner_a = 0, owner_b = 0;
    struct sockaddr_in6 wrong = {}; // an IPv6 address on an IPv4 socket
    wrong.sin6_family = AF_INET6;
    auto recv_all = [&] {
        std::vector<unsigned> got;
        uint8_t buf[64];
        ssize_t n;
        while ((n = recv(udp.rx, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            got.push_back(buf[0]);
        return got;
    };
    std::vector<struct packet *> sent;
    {
        vtrd_tx_scope scope;
        for (unsigned i = 0; i < 40; i++) {
            uint8_t b = uint8_t(i);
            struct packet *p = packet_from_buffer(pool, &b, 1);
            ASSERT_NE(p, nullptr);
            bool bad = i == 5;
            EXPECT_EQ(vtrd_txq_send(&q, udp.tx, p, bad ? static_cast<void *>(&wrong) : &udp.addr,
                                    bad ? sizeof(wrong) : sizeof(udp.addr),
                                    bad ? &owner_b : &owner_a),
                      1);
            packet_release(p); // the queue keeps its own reference
        }
        // The full queue left with the 33rd packet; the rest still waits.
        std::vector<unsigned> first;
        for (unsigned i = 0; i < 32; i++)
            if (i != 5)
                first.push_back(i);
        EXPECT_EQ(recv_all(), first);
        EXPECT_EQ(q.count, 8u);
    }
    std::vector<unsigned> rest = {32, 33, 34, 35, 36, 37, 38, 39};
    EXPECT_EQ(recv_all(), rest);
    ASSERT_EQ(errors.seen.size(), 1u);
    EXPECT_EQ(errors.seen[0].first, &owner_b);
    EXPECT_NE(errors.seen[0].second, 0);
    // Outside a wake-up: at once, and a refusal is the caller's answer too.
    uint8_t b = 77;
    struct packet *p = packet_from_buffer(pool, &b, 1);
    EXPECT_EQ(vtrd_txq_send(&q, udp.tx, p, &udp.addr, sizeof(udp.addr), &owner_a), 1);
    EXPECT_EQ(recv_all(), std::vector<unsigned>{77});
    EXPECT_EQ(vtrd_txq_send(&q, udp.tx, p, &wrong, sizeof(wrong), &owner_b), -1);
    EXPECT_EQ(errors.seen.size(), 2u);
    packet_release(p);
    vtrd_txq_purge(&q);
}

// What goes away while its packets wait in a queue: a removed owner's packets
// still leave, and a failure of theirs is counted without it; a queue purged
// inside the wake-up (its device is destroyed) sends what it holds at once
// and is no longer flushed when the wake-up ends.
TEST_F(FdioTest, QueuedPacketsOutliveTheirOwnerAndPurgeSendsThem)
{
    make_pool(2048);
    std::vector<std::pair<void *, int>> seen;
    auto record = [](void *ctx, void *owner, const struct packet *, int err) {
        static_cast<std::vector<std::pair<void *, int>> *>(ctx)->push_back({owner, err});
    };
    struct vtrd_txq *q = new vtrd_txq;
    vtrd_txq_init(q, record, &seen);
    int owner = 0;
    struct sockaddr_in6 wrong = {};
    wrong.sin6_family = AF_INET6;
    {
        vtrd_tx_scope scope;
        for (unsigned i = 0; i < 3; i++) {
            uint8_t b = uint8_t(i);
            struct packet *p = packet_from_buffer(pool, &b, 1);
            ASSERT_NE(p, nullptr);
            bool bad = i == 1;
            vtrd_txq_send(q, udp.tx, p, bad ? static_cast<void *>(&wrong) : &udp.addr,
                          bad ? sizeof(wrong) : sizeof(udp.addr), &owner);
            packet_release(p);
        }
        vtrd_txq_forget(&owner);
        EXPECT_EQ(q->count, 3u);
        vtrd_txq_purge(q);
        EXPECT_EQ(q->count, 0u);
        delete q; // the wake-up's end must not reach it
        uint8_t got[2] = {};
        EXPECT_EQ(recv(udp.rx, &got[0], 1, MSG_DONTWAIT), 1);
        EXPECT_EQ(recv(udp.rx, &got[1], 1, MSG_DONTWAIT), 1);
        EXPECT_EQ(got[0], 0);
        EXPECT_EQ(got[1], 2);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, nullptr);
    EXPECT_NE(seen[0].second, 0);
}

struct ClassCase {
    const char *name;
    std::vector<uint8_t> frame;
    unsigned prio, dscp;
};

std::vector<uint8_t> ether(uint16_t type, std::vector<uint8_t> body)
{
    std::vector<uint8_t> f(12, 0x22);
    f.push_back(uint8_t(type >> 8));
    f.push_back(uint8_t(type));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::vector<uint8_t> ipv4(unsigned dscp)
{
    std::vector<uint8_t> h(20, 0);
    h[0] = 0x45;
    h[1] = uint8_t(dscp << 2);
    return h;
}

std::vector<uint8_t> ipv6(unsigned dscp)
{
    std::vector<uint8_t> h(40, 0);
    uint32_t w = 6u << 28 | dscp << 22 | 1u << 20; // ECN bit set too
    h[0] = uint8_t(w >> 24);
    h[1] = uint8_t(w >> 16);
    h[2] = uint8_t(w >> 8);
    return h;
}

std::vector<uint8_t> dot11(uint8_t fc0, uint8_t fc1, size_t len, size_t tid_at, uint8_t tid)
{
    std::vector<uint8_t> f(len, 0);
    f[0] = fc0;
    f[1] = fc1;
    if (tid_at < len)
        f[tid_at] = uint8_t(0x60 | tid);
    return f;
}

TEST(Classify, EthernetFrames)
{
    struct mempool *pool = packet_pool_create(nullptr);
    const ClassCase cases[] = {
        {"IPv4 EF", ether(0x0800, ipv4(46)), 6, 46},
        {"IPv4 AF11", ether(0x0800, ipv4(10)), 0, 10},
        {"IPv4 CS1", ether(0x0800, ipv4(8)), 1, 8},
        {"IPv4 short", ether(0x0800, std::vector<uint8_t>(19, 0xb8)), 0, 0},
        {"IPv6 CS5", ether(0x86dd, ipv6(40)), 5, 40},
        {"IPv6 AF41", ether(0x86dd, ipv6(34)), 4, 34},
        {"EAPOL", ether(0x888e, {1, 3}), 7, 56},
        {"ARP", ether(0x0806, {}), 7, 56},
        {"VLAN", ether(0x8100, ipv4(46)), 0, 0},
        {"13 bytes", std::vector<uint8_t>(13, 0x08), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A leading 4-byte pad checks that the offset is honoured.
        std::vector<uint8_t> buf(4, 0xee);
        buf.insert(buf.end(), c.frame.begin(), c.frame.end());
        struct packet *p = packet_from_buffer(pool, buf.data(), buf.size());
        packet_set_vlan(p, 5, 3);
        p->dscp = 63;
        vtrd_classify_ether(p, 4);
        EXPECT_EQ(packet_priority(p), c.prio);
        EXPECT_EQ(p->dscp, c.dscp);
        EXPECT_EQ(packet_vlan_id(p), 5u);
        packet_release(p);
    }
    mempool_put(pool);
}

TEST(Classify, Dot11Frames)
{
    struct mempool *pool = packet_pool_create(nullptr);
    const ClassCase cases[] = {
        {"QoS data TID 5", dot11(0x88, 0x01, 26, 24, 5), 5, 40},
        {"QoS data, 4 addresses, TID 6", dot11(0x88, 0x03, 32, 30, 6), 6, 48},
        {"QoS data, 4 addresses, short", dot11(0x88, 0x03, 30, 24, 6), 0, 0},
        {"beacon", dot11(0x80, 0x00, 24, 99, 0), 7, 56},
        {"RTS", dot11(0xb4, 0x00, 16, 99, 0), 7, 56},
        {"data", dot11(0x08, 0x01, 24, 99, 0), 0, 0},
        {"QoS data, short", dot11(0x88, 0x01, 25, 24, 5), 0, 0},
        {"one byte", {0x80}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf(8, 0);
        buf.insert(buf.end(), c.frame.begin(), c.frame.end());
        struct packet *p = packet_from_buffer(pool, buf.data(), buf.size());
        vtrd_classify_dot11(p, 8);
        EXPECT_EQ(packet_priority(p), c.prio);
        EXPECT_EQ(p->dscp, c.dscp);
        packet_release(p);
    }
    mempool_put(pool);
}

TEST(Classify, DscpTable)
{
    std::vector<unsigned> nonzero;
    for (unsigned d = 0; d < 64; d++)
        if (vtrd_dscp_priority(d))
            nonzero.push_back(d * 10 + vtrd_dscp_priority(d));
    EXPECT_EQ(nonzero, (std::vector<unsigned>{81, 183, 203, 223, 244, 264, 284, 304, 324, 344, 364,
                                              384, 405, 446, 466, 487, 567}));
}

} // namespace
