/*
 * Exercises the packet library through GoogleTest: fixed cases pin down sizes, errno values,
 * reference counts and buffer ownership, and a randomized test then runs long mixes of operations.
 * The fixed cases build packets from known byte patterns, change them, and compare the bytes read
 * back, the fragment sizes and the pool's use counters with worked-out values. The randomized part
 * keeps a plain byte vector beside each packet, applies every change to both, and compares all of
 * them after each step. Pools are held by a guard whose destructor checks that nothing is still in
 * use, so a test must drop its references before the guard goes out of scope.
 */
#include "libcommon/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <numeric>
#include <random>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// The i >> 8 term keeps 256-byte blocks from repeating, since i * 7 alone has a period of 256.
// With seed 1, byte 0 is 13 and byte 256 is 14, so data copied from an offset wrong by 256 does
// not compare equal.
Bytes pattern(size_t n, unsigned seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 7 + seed * 13 + (i >> 8));
    return b;
}

// Flattens the whole chain into one vector, so tests can compare bytes without regard to where the
// fragment boundaries lie.
Bytes contents(const struct packet *p)
{
    Bytes b(p->length);
    EXPECT_EQ(packet_read(p, 0, b.size(), b.data()), b.size());
    return b;
}

// The walk passes the head as well as the current fragment, and packet_frag_next returns null
// after the last one.
std::vector<size_t> frag_sizes(const struct packet *p)
{
    std::vector<size_t> v;
    for (const struct packet *f = p; f; f = packet_frag_next(p, f))
        v.push_back(f->_fragsize);
    return v;
}

// Every fragment fills its buffer exactly; fragment sizes add up to the length.
void check_invariants(const struct packet *p)
{
    size_t bufsize = packet_pool_bufsize(p->pool);
    size_t sum = 0, n = 0;
    for (const struct packet *f = p; f; f = packet_frag_next(p, f)) {
        // For a 5000-byte packet in default buffers the first fragment gives 32 + 2000 + 16 = 2048
        // and the last 32 + 1000 + 1016 = 2048. A failing ASSERT leaves only this helper, so
        // callers go on unless they look for a fatal failure themselves.
        ASSERT_EQ(packet_headroom(f) + f->_fragsize + f->_tailroom, bufsize);
        sum += f->_fragsize;
        n++;
    }
    ASSERT_EQ(sum, p->length);
    ASSERT_EQ(n, p->nfrags);
}

// Owns one reference to a packet pool and converts to the raw pointer, so it can be passed
// straight to the packet functions. A null config selects the library's defaults. p stays null if
// creation fails, which is why tests check it first.
struct Pool {
    struct mempool *p;
    explicit Pool(const struct packet_config *c = nullptr) : p(packet_pool_create(c)) {}
    ~Pool()
    {
        // The counters have to be read before mempool_put, which gives up the reference that keeps
        // the pool usable here. A separate buffer pool is checked too, because a descriptor can go
        // back while its buffer does not.
        if (p) {
            EXPECT_FALSE(mempool_used(p)) << "descriptors left in use";
            if (mempool_linked(p)) {
                EXPECT_FALSE(mempool_used(mempool_linked(p))) << "buffers left in use";
            }
        }
        mempool_put(p);
    }
    operator struct mempool *() const { return p; }
};

// The values fill packet_config by position, so their order must match the order of that struct's
// fields.
struct packet_config config(uint32_t bufsize, uint32_t head, uint32_t tail, uint32_t packets,
                            uint32_t buffers, uint32_t flags)
{
    return {bufsize, head, tail, packets, buffers, flags};
}

TEST(PacketTest, AllocFitsHeadroomAndTailroom)
{
    Pool pool;
    ASSERT_TRUE(pool.p);
    EXPECT_EQ(packet_pool_bufsize(pool), 2048u);
    EXPECT_EQ(packet_pool_headroom(pool), 32u);
    EXPECT_EQ(packet_pool_tailroom(pool), 16u);
    EXPECT_STREQ(pool.p->info.memName, "packet");
    EXPECT_EQ(pool.p->info.memOptions & MEMPOOL_OPT_MMAP, 0u) << "descriptors come from the heap";

    // 2000 is the largest single-fragment payload with the defaults: 2048 - 32 - 16. One byte more
    // has to fail with ENOBUFS rather than eat into the reserved room.
    struct packet *p = packet_alloc(pool, 2000);
    ASSERT_TRUE(p);
    EXPECT_EQ(packet_headroom(p), 32u);
    EXPECT_EQ(packet_tailroom(p), 16u);
    EXPECT_EQ(p->length, 2000);
    EXPECT_EQ(p->nfrags, 1);
    EXPECT_EQ(p->_refcount, 1);
    for (uint8_t b : p->control)
        ASSERT_EQ(b, 0);
    errno = 0;
    EXPECT_EQ(packet_alloc(pool, 2001), nullptr);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(packet_alloc(pool, 100000), nullptr);
    // A size this close to SIZE_MAX wraps when the reserved room is added: SIZE_MAX - 8 + 48 comes
    // out as 39, which would look as if it fitted. The length check must hold without such a sum.
    EXPECT_EQ(packet_alloc(pool, SIZE_MAX - 8), nullptr);
    EXPECT_EQ(errno, ENOBUFS);
    packet_release(p);
    packet_release(nullptr);
}

TEST(PacketTest, PoolConfigurations)
{
    // Each row gives a config, the errno expected (0 for success) and the resulting buffer size.
    // Headroom and tailroom may fill the buffer completely, as 2000 + 48 = 2048 does, but not
    // exceed it, as 2000 + 49 does. A size of 1500 is rounded up to 1504, the next multiple of 8.
    struct {
        struct packet_config c;
        int err;
        size_t bufsize;
    } cases[] = {
        {config(2048, 2000, 49, 4, 0, 0), EINVAL, 0},
        {config(2048, 2000, 48, 4, 0, 0), 0, 2048},
        {config(65536, 0, 0, 4, 0, 0), EINVAL, 0},
        {config(1500, 32, 16, 4, 0, 0), 0, 1504}, // rounded to whole words
        {config(1500, 32, 16, 4, 0, PACKET_POOL_SEPARATE), 0, 1504},
    };
    for (const auto &c : cases) {
        errno = 0;
        struct mempool *pool = packet_pool_create(&c.c);
        if (c.err) {
            EXPECT_EQ(pool, nullptr);
            EXPECT_EQ(errno, c.err);
            continue;
        }
        ASSERT_TRUE(pool);
        EXPECT_EQ(packet_pool_bufsize(pool), c.bufsize);
        // Objects whose size is a multiple of 8 stay 8-byte aligned when laid out one after
        // another; the address of an allocated packet is checked below as well.
        EXPECT_EQ((uintptr_t)pool->info.memObjectSize % 8, 0u);
        // Length 0 is the one size that works for every accepted row, since the 2000 + 48 config
        // leaves no room for payload.
        struct packet *p = packet_alloc(pool, 0);
        ASSERT_TRUE(p);
        EXPECT_EQ((uintptr_t)p % 8, 0u);
        EXPECT_EQ(packet_headroom(p) + p->_tailroom, c.bufsize);
        packet_release(p);
        mempool_put(pool);
    }
}

TEST(PacketTest, SeparateBufferPoolIsStaticSharedAndBounded)
{
    // A buffer count of 0 means one buffer per packet.
    auto c = config(2048, 32, 16, 256, 0, PACKET_POOL_SEPARATE);
    Pool pool(&c);
    ASSERT_TRUE(pool.p);
    struct mempool *buffers = mempool_linked(pool);
    ASSERT_TRUE(buffers);
    EXPECT_STREQ(buffers->info.memName, "buffer");
    EXPECT_EQ(buffers->info.memOptions &
                  (MEMPOOL_OPT_MMAP | MEMPOOL_OPT_STATIC | MEMPOOL_OPT_SHARED),
              (uint32_t)(MEMPOOL_OPT_MMAP | MEMPOOL_OPT_STATIC | MEMPOOL_OPT_SHARED));
    EXPECT_EQ(buffers->info.memTotalObjects, 256u);
    // With separate buffers the descriptor object is the bare struct, and the data area lives in
    // the linked pool.
    EXPECT_EQ(pool.p->info.memObjectSize, sizeof(struct packet));

    std::vector<struct packet *> held;
    for (int i = 0; i < 256; i++) {
        struct packet *p = packet_alloc(pool, 100);
        ASSERT_TRUE(p) << i;
        held.push_back(p);
    }
    // All 256 buffers are held now, so the next packet fails for want of a buffer. The descriptor
    // count must still read 256 afterwards, both for a plain allocation and for one that copies
    // data in; otherwise each failure would leak a descriptor.
    errno = 0;
    EXPECT_EQ(packet_alloc(pool, 100), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(pool.p->info.memUsedObjects, 256u) << "the descriptor went back";
    EXPECT_EQ(packet_from_buffer(pool, pattern(10).data(), 10), nullptr);
    EXPECT_EQ(pool.p->info.memUsedObjects, 256u);
    for (auto *p : held)
        packet_release(p);
}

TEST(PacketTest, HoldKeepsThePacket)
{
    Pool pool;
    struct packet *p = packet_alloc(pool, 10);
    // The count goes from 1 to 2, so the first release only brings it back to 1 and the object
    // stays in use until the second.
    packet_hold(p);
    packet_release(p);
    EXPECT_EQ(pool.p->info.memUsedObjects, 1u);
    packet_release(p);
    EXPECT_EQ(pool.p->info.memUsedObjects, 0u);
}

TEST(PacketTest, ReleaseWithoutReferenceAborts)
{
    Pool pool;
    struct packet *p = packet_alloc(pool, 10);
    p->_refcount = 0;
    // EXPECT_DEATH runs the release in a child process, so the packet still exists in this one.
    // The pattern matches the text of the failed assertion. The count is then put back to 1 so
    // that the packet can be released normally.
    EXPECT_DEATH(packet_release(p), "!\\(\\(packet\\) && \\(packet\\)->_refcount == 0\\)");
    p->_refcount = 1;
    packet_release(p);
}

TEST(PacketTest, ChainOfFiveThousandBytes)
{
    Pool pool;
    Bytes data = pattern(5000);
    struct packet *p = packet_from_buffer(pool, data.data(), data.size());
    ASSERT_TRUE(p);
    // 5000 bytes split into 2000 + 2000 + 1000, because each fragment keeps the default headroom
    // and tailroom.
    EXPECT_EQ(frag_sizes(p), (std::vector<size_t>{2000, 2000, 1000}));
    for (struct packet *f = p; f; f = packet_frag_next(p, f))
        EXPECT_EQ(packet_headroom(f), 32u);
    EXPECT_EQ(contents(p), data);
    check_invariants(p);

    // Select across the first boundary: one fragment, the control area copied.
    p->control[0] = 0x5a;
    p->control[39] = 0xa5;
    // Bytes 1990 to 2009 lie half in the first fragment and half in the second; the 20 bytes fit
    // one buffer, so the result has to be a single fragment.
    struct packet *s = packet_select(p, 1990, 20);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->nfrags, 1);
    EXPECT_EQ(contents(s), Bytes(data.begin() + 1990, data.begin() + 2010));
    EXPECT_EQ(s->control[0], 0x5a);
    EXPECT_EQ(s->control[39], 0xa5);
    packet_release(s);
    errno = 0;
    // An offset equal to the length is already out of range, and a length of 0 selects nothing;
    // both give null.
    EXPECT_EQ(packet_select(p, 5000, 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(packet_select(p, 10, 0), nullptr);

    // The cut falls 500 bytes into the second fragment, which is shortened, while the third is
    // freed at once. The later cut to 3000 is beyond the end and must leave the length at 2500.
    packet_cut(p, 2500);
    EXPECT_EQ(frag_sizes(p), (std::vector<size_t>{2000, 500}));
    EXPECT_EQ(pool.p->info.memUsedObjects, 2u) << "the third fragment went back";
    EXPECT_EQ(contents(p), Bytes(data.begin(), data.begin() + 2500));
    check_invariants(p);
    packet_cut(p, 3000);
    EXPECT_EQ(p->length, 2500);
    packet_release(p);
}

TEST(PacketTest, CompareChecksLengthsFirst)
{
    Pool pool;
    Bytes data = pattern(3000);
    struct packet *whole = packet_from_buffer(pool, data.data(), 3000);
    struct packet *prefix = packet_from_buffer(pool, data.data(), 100);
    // Builds the same 3000 bytes with other boundaries, 1200 + 1800 against 2000 + 1000, so the
    // comparison has to walk both chains at different paces.
    struct packet *same = packet_alloc(pool, 3000 - 1800);
    struct packet *rest = packet_from_buffer(pool, data.data() + 1200, 1800);
    packet_write(same, 0, 1200, data.data());
    // A successful concat hands the fragments of rest over to same, which is why rest is absent
    // from the release loop at the end.
    ASSERT_EQ(packet_concat(same, rest), 0);
    EXPECT_EQ(frag_sizes(same), (std::vector<size_t>{1200, 1800}));
    EXPECT_EQ(packet_compare(whole, same), 0);
    // The first 100 bytes are equal, so only the length can decide the order here.
    EXPECT_LT(packet_compare(prefix, whole), 0);
    EXPECT_GT(packet_compare(whole, prefix), 0);
    same->data[5] ^= 1;
    EXPECT_NE(packet_compare(whole, same), 0);
    for (auto *p : {whole, prefix, same})
        packet_release(p);
}

TEST(PacketTest, SixteenBitLimits)
{
    // 65528 is the largest multiple of 8 that fits in 16 bits. With no reserved room, packets of
    // 40000 and 30000 bytes each fit a single buffer, and the total length becomes the only limit.
    auto c = config(65528, 0, 0, 4, 0, 0);
    Pool pool(&c);
    ASSERT_TRUE(pool.p);
    Bytes big(70000, 1);
    errno = 0;
    EXPECT_EQ(packet_from_buffer(pool, big.data(), big.size()), nullptr);
    EXPECT_EQ(errno, EMSGSIZE);
    struct packet *a = packet_alloc(pool, 40000);
    struct packet *b = packet_alloc(pool, 30000);
    // 40000 + 30000 exceeds 65535, so the join is refused and both packets stay with the caller
    // unchanged. Once b is cut to 25535 the sum is exactly 65535 and the join succeeds.
    EXPECT_EQ(packet_concat(a, b), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(a->length, 40000);
    EXPECT_EQ(a->nfrags, 1);
    packet_cut(b, 25535);
    EXPECT_EQ(packet_concat(a, b), 0);
    EXPECT_EQ(a->length, 65535);
    // Pulling 10 bytes leaves 10 bytes of headroom and a length of 65525. Prepending 11 would
    // break both the headroom and the length limit; ENOBUFS shows that the room is reported first.
    packet_pull(a, 10);
    EXPECT_EQ(packet_prepend(a, 11), nullptr) << "no headroom";
    EXPECT_EQ(errno, ENOBUFS);
    ASSERT_TRUE(packet_prepend(a, 10));
    EXPECT_EQ(packet_trim(a, 1), 0);
    ASSERT_TRUE(packet_append(a, 1));
    // The last fragment still has plenty of tailroom, so this failure comes from the length limit
    // alone.
    EXPECT_EQ(packet_append(a, 1), nullptr);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(a->length, 65535);
    packet_release(a);
}

TEST(PacketTest, BufferOperationsAreAllOrNothing)
{
    Pool pool;
    struct packet *p = packet_alloc(pool, 100);
    EXPECT_EQ(packet_prepend(p, 33), nullptr);
    // The configured tailroom is a minimum. A 100-byte packet really has 2048 - 32 - 100 = 1916
    // bytes behind its data, and this asks for 1917. The three refusals around it are also one
    // byte too many.
    EXPECT_EQ(packet_append(p, 2048 - 32 - 100 + 1), nullptr);
    EXPECT_EQ(packet_pull(p, 101), nullptr);
    EXPECT_EQ(packet_trim(p, 101), -1);
    EXPECT_EQ(p->length, 100);
    check_invariants(p);
    // Using all 32 bytes of headroom puts the data at the start of the buffer, so the end is at 32
    // + 100 = 132, where the append must begin. Pulling 48 of the 148 bytes and trimming 100 then
    // leaves an empty but valid packet.
    uint8_t *h = packet_prepend(p, 32);
    ASSERT_EQ(h, p->buffer);
    uint8_t *t = packet_append(p, 16);
    EXPECT_EQ(t, p->buffer + 132);
    EXPECT_EQ(p->length, 148);
    EXPECT_EQ(packet_pull(p, 48), p->buffer + 48);
    EXPECT_EQ(packet_trim(p, 100), 0);
    EXPECT_EQ(p->length, 0);
    check_invariants(p);
    packet_release(p);
}

struct Released {
    std::vector<std::pair<void *, void *>> calls;
};

// Only records the call and does not free the buffer, so the test has to return it to the pool
// itself.
void on_release(void *buffer, void *arg)
{
    static_cast<Released *>(arg)->calls.push_back({buffer, arg});
}

TEST(PacketTest, BuffersReturnOnceThroughTheirOwner)
{
    auto c = config(2048, 32, 16, 8, 8, PACKET_POOL_SEPARATE);
    Pool pool(&c);
    struct mempool *buffers = mempool_linked(pool);
    Bytes data = pattern(5000);
    struct packet *p = packet_from_buffer(pool, data.data(), data.size());
    ASSERT_TRUE(p);
    EXPECT_EQ(buffers->info.memUsedObjects, 3u);

    // One fragment's buffer has its own release function, another a foreign origin.
    Released r;
    struct packet *second = packet_frag_next(p, p);
    struct packet *third = packet_frag_next(p, second);
    // The buffer addresses are saved now because the descriptors go back to their pool with
    // packet_release and must not be read afterwards.
    uint8_t *second_buffer = second->buffer, *third_buffer = third->buffer;
    second->release = on_release;
    second->release_arg = &r;
    third->origin = 7;
    packet_release(p);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].first, second_buffer);
    EXPECT_EQ(buffers->info.memUsedObjects, 2u) << "only the first buffer went back";
    EXPECT_EQ(pool.p->info.memUsedObjects, 0u);
    // The recording callback kept the second buffer, and the foreign origin kept the third from
    // being returned here. Both are given back by hand, or the pool guard would report them as
    // still in use.
    mempool_release(buffers, second_buffer);
    mempool_release(buffers, third_buffer);
}

TEST(PacketTest, CopiesKeepMetadata)
{
    Pool pool;
    Bytes data = pattern(4100);
    struct packet *p = packet_from_buffer(pool, data.data(), data.size());
    memset(p->control, 0x11, sizeof(p->control));
    packet_set_vlan(p, 0x123, 5);
    p->dscp = 46;
    p->flags = 4;
    p->origin = 3;
    struct packet *c = packet_copy(p);
    ASSERT_TRUE(c);
    EXPECT_EQ(contents(c), data);
    EXPECT_EQ(frag_sizes(c), frag_sizes(p));
    EXPECT_EQ(memcmp(c->control, p->control, sizeof(p->control)), 0);
    EXPECT_EQ(packet_vlan_id(c), 0x123u);
    EXPECT_EQ(packet_priority(c), 5u);
    EXPECT_EQ(c->dscp, 46);
    EXPECT_EQ(c->flags, 4);
    EXPECT_EQ(c->origin, 0) << "origin is not copied";
    check_invariants(c);
    packet_release(c);
    // A nonzero origin stops a buffer from going back to this pool, so it is reset before the
    // final release.
    p->origin = 0;

    // A fragment using its tailroom copies with less headroom.
    struct packet *full = packet_alloc(pool, 2000);
    ASSERT_TRUE(packet_append(full, 16));
    ASSERT_TRUE(packet_prepend(full, 20));
    struct packet *single = packet_copy_single(full);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->length, 2036);
    EXPECT_EQ(packet_headroom(single), 12u);
    EXPECT_EQ(packet_tailroom(single), 0u);
    EXPECT_EQ(packet_compare(single, full), 0);
    packet_release(single);
    packet_release(full);
    packet_release(p);
}

TEST(PacketTest, SelectAndNormalizeKeepATrailerInTheLastFragment)
{
    auto c = config(256, 32, 16, 64, 0, 0);
    Pool pool(&c);
    Bytes data = pattern(1000);
    struct packet *p = packet_from_buffer(pool, data.data(), data.size());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->nfrags, 5); // 208 bytes per fragment
    // 224 is a buffer less its headroom and 256 a whole buffer. Filling two fragments that far
    // would leave only 10 spare bytes at the end, fewer than the 16 required, so this length tests
    // that the end keeps both enough data and enough tailroom.
    struct packet *s = packet_select(p, 3, 224 + 256 - 10);
    ASSERT_TRUE(s);
    check_invariants(s);
    EXPECT_EQ(contents(s), Bytes(data.begin() + 3, data.begin() + 3 + 470));
    EXPECT_GE(packet_tailsize(s), 16u);
    EXPECT_GE(packet_tailroom(s), 16u);
    packet_release(s);

    // Normalising a chain of scattered small fragments packs it from the front.
    struct packet *n = packet_from_buffer(pool, data.data(), 5);
    for (int i = 1; i < 6; i++) {
        struct packet *f = packet_from_buffer(pool, data.data() + 5 * i, 5);
        ASSERT_EQ(packet_concat(n, f), 0);
    }
    EXPECT_EQ(n->nfrags, 6);
    // Passing -1 asks for the pool's own headroom and tailroom. The six 5-byte fragments become
    // one of 30 bytes; the count of 5 + 1 below is p's five fragments plus this one.
    packet_normalize(n, -1, -1);
    check_invariants(n);
    EXPECT_EQ(n->nfrags, 1);
    EXPECT_EQ(packet_headroom(n), 32u);
    EXPECT_EQ(contents(n), Bytes(data.begin(), data.begin() + 30));
    EXPECT_EQ(pool.p->info.memUsedObjects, 5u + 1u) << "the emptied fragments went back";
    packet_release(n);
    packet_release(p);
}

TEST(PacketTest, Queues)
{
    Pool pool;
    struct packet_queue q;
    packet_queue_init(&q);
    EXPECT_TRUE(packet_queue_empty(&q));
    EXPECT_EQ(packet_queue_pop(&q), nullptr);
    struct packet *a = packet_alloc(pool, 1), *b = packet_alloc(pool, 2),
                  *c = packet_alloc(pool, 3);
    packet_queue_append(&q, b);
    packet_queue_append(&q, c);
    packet_queue_prepend(&q, a);
    EXPECT_EQ(packet_queue_head(&q), a);
    EXPECT_EQ(packet_queue_pop(&q), a);
    // Removing a packet that is no longer queued must do nothing, so the second call may not
    // disturb the queue that still holds b.
    packet_queue_remove(c);
    packet_queue_remove(c);
    EXPECT_EQ(packet_queue_pop(&q), b);
    EXPECT_TRUE(packet_queue_empty(&q));
    packet_queue_append(&q, a);
    packet_queue_append(&q, b);
    packet_queue_append(&q, c);
    // Purging drops one reference per queued packet. The extra hold keeps b alive, so exactly one
    // object remains in use until the final release.
    packet_hold(b);
    packet_queue_purge(&q);
    EXPECT_TRUE(packet_queue_empty(&q));
    EXPECT_EQ(pool.p->info.memUsedObjects, 1u);
    packet_release(b);
}

// ---- model-based randomized test ----

struct Entry {
    struct packet *p;
    Bytes model;
    int refs;
};

// Applies random operations to packets and to their byte models alike. An entry is either in
// live_, where the model owns all its references, or in queued_, where the packet queue owns one
// of them.
class Model
{
  public:
    Model(struct mempool *pool, unsigned seed) : pool_(pool), rng_(seed)
    {
        packet_queue_init(&queue_);
    }

    void run(int steps)
    {
        // Every packet is checked after every step, not just the one touched, so an operation that
        // damages a neighbour is caught at once. The fatal-failure test ends the loop because an
        // ASSERT in a helper returns from that helper only.
        for (int i = 0; i < steps && !::testing::Test::HasFatalFailure(); i++) {
            step();
            for (auto &e : live_)
                check(e);
            for (auto &e : queued_)
                check(e);
        }
        for (auto &e : live_)
            for (int r = 0; r < e.refs; r++)
                packet_release(e.p);
        live_.clear();
        // The count starts at 1 because the queue owns one reference to each entry; the purge
        // drops that last one.
        for (auto &e : queued_)
            for (int r = 1; r < e.refs; r++)
                packet_release(e.p);
        packet_queue_purge(&queue_);
        queued_.clear();
    }

  private:
    // Returns 0 to n - 1. n must be at least 1, as n - 1 would wrap for 0, so callers add 1
    // wherever a size can be 0.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    size_t bufsize() const { return packet_pool_bufsize(pool_); }
    // The payload of one fragment with the pool's reserved room kept, for example 256 - 32 - 16 =
    // 208.
    size_t room() const { return bufsize() - pool_->headroom - pool_->tailroom; }

    void check(const Entry &e)
    {
        check_invariants(e.p);
        ASSERT_EQ(contents(e.p), e.model);
        ASSERT_EQ(e.p->_refcount, e.refs);
    }

    // Takes over the packet's single reference. The model is passed by value because callers may
    // hand in e.model, and push_back can reallocate live_ and invalidate e.
    void add(struct packet *p, Bytes model)
    {
        ASSERT_EQ(p->_refcount, 1);
        live_.push_back({p, std::move(model), 1});
    }

    // Failures are allowed only as running out of buffers.
    void failed() { ASSERT_EQ(errno, ENOMEM); }

    Bytes random_bytes(size_t n)
    {
        Bytes b(n);
        for (auto &x : b)
            x = (uint8_t)rng_();
        return b;
    }

    void step()
    {
        size_t op = pick(16);
        // An empty live_ forces an allocation, since the other operations need an entry to pick.
        // The size never exceeds room(), so running out of memory is the only failure accepted.
        if (live_.empty() || op == 0) {
            Bytes b = random_bytes(pick(room() + 1));
            struct packet *p = packet_alloc(pool_, b.size());
            if (!p)
                return failed();
            packet_write(p, 0, b.size(), b.data());
            return add(p, b);
        }
        Entry &e = live_[pick(live_.size())];
        switch (op) {
        case 1: {
            Bytes b = random_bytes(pick(6 * room()));
            struct packet *p = packet_from_buffer(pool_, b.data(), b.size());
            if (!p)
                return failed();
            return add(p, b);
        }
        case 2:
            packet_hold(e.p);
            e.refs++;
            return;
        case 3: {
            // The index is taken from the reference before erasing, as erase invalidates e; the
            // step returns straight after.
            size_t i = &e - live_.data();
            packet_release(e.p);
            if (--e.refs == 0)
                live_.erase(live_.begin() + i);
            return;
        }
        case 4: {
            // Offset and length may each reach one past the model's size, so reads at and beyond
            // the end are covered; the expected count is clamped to what is left, or 0.
            size_t off = pick(e.model.size() + 2), len = pick(e.model.size() + 2);
            Bytes out(len, 0xee);
            size_t n = packet_read(e.p, off, len, out.data());
            size_t want = off >= e.model.size() ? 0 : std::min(len, e.model.size() - off);
            ASSERT_EQ(n, want);
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, e.model.begin() + off));
            return;
        }
        case 5: {
            Entry &f = live_[pick(live_.size())];
            int c = packet_compare(e.p, f.p);
            // The expected order is by length first and then by bytes as unsigned values. Only the
            // sign of the result is compared, since its magnitude carries no meaning here.
            int want = e.model.size() != f.model.size() ? (e.model.size() < f.model.size() ? -1 : 1)
                                                        : (e.model < f.model   ? -1
                                                           : e.model > f.model ? 1
                                                                               : 0);
            ASSERT_EQ((c > 0) - (c < 0), want);
            return;
        }
        case 6: {
            size_t j = pick(live_.size());
            Entry &t = live_[j];
            // A packet cannot be joined to itself, and t must have no other holder because its
            // fragments become part of e.
            if (&t == &e || t.refs != 1)
                return;
            if (e.model.size() + t.model.size() > PACKET_MAX_LENGTH) {
                ASSERT_EQ(packet_concat(e.p, t.p), -1);
                ASSERT_EQ(errno, EMSGSIZE);
                return;
            }
            ASSERT_EQ(packet_concat(e.p, t.p), 0);
            // The bytes are appended before t is erased: the erase shifts later entries, after
            // which e could refer to the wrong one.
            e.model.insert(e.model.end(), t.model.begin(), t.model.end());
            live_.erase(live_.begin() + j);
            return;
        }
        case 7: {
            struct packet *c = packet_copy(e.p);
            if (!c)
                return failed();
            ASSERT_EQ(memcmp(c->control, e.p->control, PACKET_CONTROL_SIZE), 0);
            return add(c, e.model);
        }
        case 8: {
            // The offset can equal the size and the length can be 0, so the null results are
            // reached as well as the valid ranges.
            size_t off = pick(e.model.size() + 1), len = pick(e.model.size() + 1);
            e.p->control[pick(PACKET_CONTROL_SIZE)] = (uint8_t)rng_();
            struct packet *s = packet_select(e.p, off, len);
            if (off >= e.model.size() || len == 0) {
                ASSERT_EQ(s, nullptr);
                return;
            }
            if (!s)
                return failed();
            ASSERT_EQ(memcmp(s->control, e.p->control, PACKET_CONTROL_SIZE), 0);
            size_t n = std::min(len, e.model.size() - off);
            if (s->nfrags > 1) {
                ASSERT_GE(packet_tailsize(s), std::min<size_t>(pool_->tailroom, n));
            }
            return add(s, Bytes(e.model.begin() + off, e.model.begin() + off + n));
        }
        case 9: {
            size_t len = pick(e.model.size() + 2);
            packet_cut(e.p, len);
            if (len < e.model.size())
                e.model.resize(len);
            return;
        }
        case 10: {
            // Both values run from -1 to the pool's own setting, where -1 stands for that setting.
            int h = (int)pick(pool_->headroom + 2) - 1, t = (int)pick(pool_->tailroom + 2) - 1;
            size_t want_h = h < 0 ? pool_->headroom : std::min<size_t>(h, pool_->headroom);
            size_t want_t = t < 0 ? pool_->tailroom : std::min<size_t>(t, pool_->tailroom);
            if (e.p->nfrags == 1)
                return packet_normalize(e.p, h, t);
            // Earlier prepends may have used up headroom that normalizing does not restore. If 12
            // bytes are left and 32 are wanted, the check below asks for 12.
            size_t had_h = packet_headroom(e.p);
            packet_normalize(e.p, h, t);
            if (e.model.size() + want_h + want_t <= bufsize()) {
                // Data only moves towards the buffer's start.
                ASSERT_EQ(e.p->nfrags, 1) << "what fits one buffer ends in one";
                ASSERT_GE(packet_headroom(e.p), std::min(want_h, had_h));
                ASSERT_GE(packet_tailroom(e.p), want_t);
                return;
            }
            // Packed from the front: only the last two fragments may have room
            // (the tail balance takes bytes from the one before the last).
            for (struct packet *f = e.p; packet_frag_next(e.p, f); f = packet_frag_next(e.p, f)) {
                if (packet_frag_next(e.p, packet_frag_next(e.p, f))) {
                    ASSERT_EQ(f->_tailroom, 0);
                }
            }
            ASSERT_GE(packet_tailsize(e.p), std::min<size_t>(pool_->tailroom, e.model.size()));
            return;
        }
        case 11: {
            size_t n = pick(pool_->headroom + 1);
            uint8_t *d = packet_prepend(e.p, n);
            // The request may exceed what is left after earlier prepends. A refusal has to change
            // nothing, which the check after the step confirms because the model is left alone.
            if (!d)
                return;
            Bytes b = random_bytes(n);
            // An empty vector may return a null data pointer, which memcpy must not be given even
            // for 0 bytes.
            if (n)
                memcpy(d, b.data(), n);
            e.model.insert(e.model.begin(), b.begin(), b.end());
            return;
        }
        case 12: {
            // Limited to the bytes of the first fragment, up to and including all of them, where
            // pulling has to succeed.
            size_t n = pick(packet_headsize(e.p) + 1);
            ASSERT_TRUE(packet_pull(e.p, n));
            e.model.erase(e.model.begin(), e.model.begin() + n);
            return;
        }
        case 13: {
            // Reaches up to 7 bytes beyond the configured tailroom, so refused appends occur as
            // well as successful ones.
            size_t n = pick(pool_->tailroom + 8);
            uint8_t *d = packet_append(e.p, n);
            if (!d)
                return;
            Bytes b = random_bytes(n);
            if (n)
                memcpy(d, b.data(), n);
            e.model.insert(e.model.end(), b.begin(), b.end());
            return;
        }
        case 14: {
            size_t n = pick(packet_tailsize(e.p) + 1);
            ASSERT_EQ(packet_trim(e.p, n), 0);
            e.model.resize(e.model.size() - n);
            return;
        }
        case 15: {
            // Into the queue with its last reference, or back out of it in order.
            if (pick(2) && !queued_.empty()) {
                struct packet *p = packet_queue_pop(&queue_);
                ASSERT_EQ(p, queued_.front().p);
                // The entry moves with its reference count unchanged: the reference held by the
                // queue returns to the model.
                live_.push_back(queued_.front());
                queued_.pop_front();
                return;
            }
            size_t i = &e - live_.data();
            packet_queue_append(&queue_, e.p);
            // The entry is copied before the erase, which invalidates e.
            queued_.push_back(e);
            live_.erase(live_.begin() + i);
            return;
        }
        }
    }

    struct mempool *pool_;
    // The seed makes a run repeatable, though only with the same standard library, since
    // uniform_int_distribution may map the engine's output differently elsewhere.
    std::mt19937 rng_;
    std::vector<Entry> live_;
    // Mirrors queue_ in the same order, so its front is the packet the next pop must return.
    std::deque<Entry> queued_;
    struct packet_queue queue_;
};

TEST(PacketTest, RandomOperationsAgainstAByteModel)
{
    // Each row is run with seeds 1 up to its count. The second has more tailroom than headroom,
    // and the last uses large buffers, so chains there come from longer packets.
    struct {
        struct packet_config c;
        unsigned seeds;
    } cases[] = {
        {config(256, 32, 16, 16, 0, 0), 20},
        {config(128, 8, 24, 16, 0, 0), 10},
        // A small static buffer pool makes allocations fail on the way.
        {config(256, 32, 16, 16, 96, PACKET_POOL_SEPARATE), 20},
        {config(2048, 32, 16, 256, 0, 0), 5},
    };
    for (const auto &c : cases) {
        for (unsigned seed = 1; seed <= c.seeds; seed++) {
            Pool pool(&c.c);
            ASSERT_TRUE(pool.p);
            Model m(pool, seed);
            m.run(400);
            // Fatal failures inside run() do not leave this test by themselves. Stopping here
            // names the buffer size and seed needed to repeat the failing run.
            ASSERT_FALSE(HasFatalFailure())
                << "buffer size " << c.c.buffer_size << " seed " << seed;
        }
    }
}

} // namespace
