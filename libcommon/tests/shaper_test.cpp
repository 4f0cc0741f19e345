// The shaper and its CoDel queues on a simulated clock: the cached clock is
// set by the test and the poll timer lives on a real timer wheel that the
// test advances millisecond by millisecond.
#include "libcommon/shaper.h"

#include <cmath>
#include <vector>

#include "libcommon/clock.h"
#include "libcommon/mempool.h"
#include "testsupport/testsupport.h"

namespace
{

struct sent_packet {
    uint32_t ms;
    unsigned prio;
    uint16_t len;
    bool direct; // shaper_input returned 0
};

class ShaperSim : public ::testing::Test
{
  public:
    void SetUp() override { start(1000000000ull); }

    // Starts the simulated clock at `us` microseconds.
    void start(uint64_t us)
    {
        set_time(us);
        tt = timetable_create(time_now_ms());
        ASSERT_TRUE(tt);
        struct packet_config cfg = packet_config_default;
        cfg.packet_count = 4096;
        pool = packet_pool_create(&cfg);
        ASSERT_TRUE(pool);
        current = this;
        static const struct shaper_ops ops = {
            [](struct shaper *, struct timer *timer, uint32_t ms, timer_cb cb) {
                timetable_schedule(current->tt, timer, ms, cb);
            },
            [](struct shaper *, struct timer *timer) { timetable_cancel(current->tt, timer); },
            [](struct shaper *, struct packet *packet) {
                current->sent.push_back(
                    {time_now_ms(), packet_priority(packet), packet->length, false});
            },
        };
        shaper_init(&sh, &ops, 1500, 0);
    }

    void TearDown() override
    {
        if (!pool)
            return;
        shaper_purge(&sh);
        EXPECT_FALSE(mempool_used(pool)) << "a packet reference was lost or kept";
        EXPECT_EQ(timetable_count(tt), 0u);
        mempool_put(pool);
        timetable_destroy(tt);
        time_now = {0, 0};
    }

    void set_time(uint64_t us)
    {
        now = us;
        time_now.tv_sec = (int64_t)(us / 1000000);
        time_now.tv_usec = (int64_t)(us % 1000000);
        if (tt)
            timetable_set_now(tt, time_now_ms());
    }

    // Moves the clock forward one millisecond at a time, firing timers.
    void advance_ms(uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; i++) {
            set_time(now + 1000);
            timetable_manage(tt);
        }
    }

    int input(unsigned prio, uint16_t len)
    {
        struct packet *p = packet_alloc(pool, len);
        EXPECT_TRUE(p);
        if (!p)
            return -2;
        packet_set_vlan(p, 0, prio);
        int rc = shaper_input(&sh, p);
        if (rc == 0)
            sent.push_back({time_now_ms(), prio, len, true});
        packet_release(p);
        return rc;
    }

    uint64_t sent_bits() const
    {
        uint64_t bits = 0;
        for (const auto &s : sent)
            bits += 8ull * s.len;
        return bits;
    }

    // Sends until the bucket is empty; returns the packets that went.
    unsigned empty_bucket(uint16_t len)
    {
        unsigned n = 0;
        while (sh.tokens >= 8ull * len) {
            EXPECT_EQ(input(0, len), 0);
            n++;
        }
        sent.clear();
        return n;
    }

    static ShaperSim *current;
    struct timetable *tt = nullptr;
    struct mempool *pool = nullptr;
    struct shaper sh;
    uint64_t now = 0;
    std::vector<sent_packet> sent;
};

ShaperSim *ShaperSim::current;

TEST_F(ShaperSim, LimitsAndBucket)
{
    const uint64_t tick = time_resolution();
    const struct {
        uint32_t rate, burst;
        uint32_t limits[8];
        uint64_t depth_bytes;
    } cases[] = {
        {8000000, 0, {1000000, 1000000, 1000000, 500000, 250000, 125000, 62500, 62500}, 100000},
        {8000000,
         300000,
         {1000000, 1000000, 1000000, 500000, 250000, 125000, 62500, 62500},
         300000},
        // 100 ms at this rate is below one MTU.
        {80000, 0, {10000, 10000, 10000, 5000, 2500, 1250, 625, 625}, 1500},
        {4000000000u,
         0,
         {16777216, 16777216, 16777216, 4194304, 4194304, 1048576, 65536, 65536},
         50000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(shaper_set_rate(&sh, c.rate, c.burst), 0);
        for (unsigned i = 0; i < 8; i++)
            EXPECT_EQ(sh.queues[i].limit, c.limits[i]) << "priority " << i;
        uint64_t depth = 8 * c.depth_bytes + (uint64_t)c.rate * tick / 1000000;
        EXPECT_EQ(sh.depth, depth);
        EXPECT_EQ(sh.tokens, depth);
        EXPECT_EQ(sh.refill_cap, depth * 1000000 / c.rate + 1);
    }
    errno = 0;
    EXPECT_EQ(shaper_set_rate(&sh, 0, 1000), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Over T the shaper lets out rate x T + depth bits, less at most one packet.
TEST_F(ShaperSim, RateTimesTimePlusDepth)
{
    const struct {
        uint32_t rate;
        uint16_t len;
        uint32_t per_ms; // packets offered each millisecond
        uint32_t t_ms;
    } cases[] = {
        {8000000, 1000, 2, 2000},  // twice the rate
        {2000000, 1500, 1, 3000},  // about six times
        {96000000, 1500, 10, 500}, // somewhat over
        {1000000, 64, 3, 1500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        shaper_purge(&sh);
        sent.clear();
        ASSERT_EQ(shaper_set_rate(&sh, c.rate, 0), 0);
        uint64_t depth = sh.depth;
        for (uint32_t ms = 0; ms < c.t_ms; ms++) {
            for (uint32_t i = 0; i < c.per_ms; i++)
                input(0, c.len);
            advance_ms(1);
        }
        input(0, c.len); // one last output at T
        uint64_t allowed = (uint64_t)c.rate * c.t_ms / 1000 + depth;
        EXPECT_LE(sent_bits(), allowed);
        EXPECT_GT(sent_bits() + 8ull * c.len, allowed);
    }
}

// Packets closer together than one token's worth of time still earn their
// share: a slow shaper fed often keeps its rate.
TEST_F(ShaperSim, FrequentInputKeepsTheRate)
{
    const struct {
        uint32_t rate;
        uint16_t len;
        uint32_t gap_us; // between offered packets
        uint32_t t_ms;
    } cases[] = {
        {8000, 100, 100, 3000},
        {64000, 100, 10, 1000},
        {1500000, 200, 1, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        shaper_purge(&sh);
        sent.clear();
        ASSERT_EQ(shaper_set_rate(&sh, c.rate, 0), 0);
        uint64_t depth = sh.depth;
        for (uint64_t t = 0; t < c.t_ms * 1000ull; t += c.gap_us) {
            set_time(now + c.gap_us);
            timetable_manage(tt);
            input(0, c.len);
        }
        // The first gap finds the bucket full: it earns nothing.
        uint64_t allowed = (uint64_t)c.rate * (c.t_ms * 1000ull - c.gap_us) / 1000000 + depth;
        EXPECT_LE(sent_bits(), allowed);
        EXPECT_GT(sent_bits() + 8ull * c.len, allowed);
    }
}

// An idle gap of any length refills an empty bucket, including gaps just
// over a multiple of 2^32 microseconds.
TEST_F(ShaperSim, LongIdleGapRefillsTheBucket)
{
    ASSERT_EQ(shaper_set_rate(&sh, 8000000, 0), 0);
    const unsigned full = unsigned(sh.depth / 8000);
    for (uint64_t gap : {(1ull << 32) + 10, 3 * (1ull << 32) + 10}) {
        SCOPED_TRACE(gap);
        empty_bucket(1000);
        set_time(now + gap);
        unsigned n = 0;
        while (input(0, 1000) == 0)
            n++;
        EXPECT_EQ(n, full);
        shaper_purge(&sh);
    }
}

// Queued packets go highest priority first; the packet already waiting for
// tokens at the head of the line goes before them.
// A long idle time after the rate was set is not credited twice: the bucket
// holds at most its depth.
TEST_F(ShaperSim, IdleTimeIsNotCreditedTwice)
{
    ASSERT_EQ(shaper_set_rate(&sh, 8000000, 0), 0);
    advance_ms(5000);
    uint64_t depth = sh.depth;
    for (int i = 0; i < 1000; i++)
        input(0, 1000);
    EXPECT_LE(sent_bits(), depth);
    EXPECT_GT(sent_bits() + 8000, depth);
}

TEST_F(ShaperSim, StrictPriority)
{
    ASSERT_EQ(shaper_set_rate(&sh, 8000000, 0), 0);
    empty_bucket(1000);
    for (unsigned prio : {0, 0, 0, 2, 5, 0, 7, 3})
        EXPECT_EQ(input(prio, 1000), -1);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(timer_ispending(&sh.timer));
    advance_ms(100); // the poll
    std::vector<unsigned> order;
    for (const auto &s : sent)
        order.push_back(s.prio);
    EXPECT_EQ(order, (std::vector<unsigned>{0, 7, 5, 3, 2, 0, 0, 0}));
    EXPECT_EQ(sent.front().ms, sent.back().ms);
    EXPECT_FALSE(timer_ispending(&sh.timer));

    // With the queues empty a packet that finds tokens is never queued.
    EXPECT_EQ(input(1, 1000), 0);
}

TEST_F(ShaperSim, QueueLimits)
{
    ASSERT_EQ(shaper_set_rate(&sh, 8000000, 0), 0);
    const struct {
        uint16_t len;
        uint32_t held; // packets a priority-6 queue takes
    } cases[] = {
        {1000, 63}, // until more than 62,500 bytes are queued
        {60, 977},  // until more than 976 packets are queued
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        shaper_purge(&sh);
        sh.tokens = 0;
        struct codel *q = &sh.queues[6];
        uint32_t drops = q->drops;
        // The first packet waits for tokens at the head of the line.
        for (uint32_t i = 0; i < c.held + 1 + 5; i++)
            EXPECT_EQ(input(6, c.len), -1);
        EXPECT_TRUE(sh._next);
        EXPECT_EQ(q->count, c.held);
        EXPECT_EQ(q->bytes, c.held * c.len);
        EXPECT_EQ(q->drops - drops, 5u);
    }
}

// A standing queue above target for 100 ms: drops at the control law's
// intervals, 100 ms, then 100/sqrt(2), 100/sqrt(3)... rounded.
void check_drop_intervals(ShaperSim *sim, uint32_t run_ms)
{
    ASSERT_EQ(shaper_set_rate(&sim->sh, 8000000, 0), 0);
    sim->empty_bucket(1000);
    uint32_t start = time_now_ms();
    std::vector<uint32_t> drops;
    struct codel *q = &sim->sh.queues[0];
    for (uint32_t ms = 0; ms < run_ms; ms++) {
        // Two offered per millisecond, one sent.
        for (int i = 0; i < 2; i++) {
            uint32_t before = q->drops;
            sim->input(0, 1000);
            for (uint32_t d = before; d < q->drops; d++)
                drops.push_back(time_now_ms() - start);
        }
        sim->advance_ms(1);
    }
    ASSERT_GE(drops.size(), 9u);
    // Above target once the sojourn reaches 5 ms; 100 ms later the first drop.
    EXPECT_GE(drops[0], 105u);
    EXPECT_LE(drops[0], 115u);
    uint32_t due = drops[0];
    for (unsigned k = 1; k < 9; k++) {
        due += (uint32_t)std::lround(100 / std::sqrt((double)k));
        EXPECT_GE(drops[k], due) << "drop " << k;
        EXPECT_LE(drops[k], due + 1) << "drop " << k;
    }
    EXPECT_EQ(q->drop_count, drops.size());
}

TEST_F(ShaperSim, CodelDropIntervals)
{
    check_drop_intervals(this, 600);
}

// Within the first second of uptime drop_next is still near 0: the first
// episode must not decay a drop count of 0.
TEST_F(ShaperSim, ClockStartingAtZero)
{
    TearDown();
    pool = nullptr;
    tt = nullptr;
    start(1); // 1 us after boot: the clock reads as set
    check_drop_intervals(this, 600);
}

TEST_F(ShaperSim, PollEmptiesTheQueues)
{
    ASSERT_EQ(shaper_set_rate(&sh, 8000000, 0), 0);
    empty_bucket(1000);
    for (int i = 0; i < 250; i++)
        input(i % 8, 1000);
    EXPECT_EQ(sent.size(), 0u);
    // Each poll sends what 100 ms of tokens allow; the packets that waited
    // longest meanwhile become CoDel's.
    advance_ms(100);
    EXPECT_EQ(sent.size(), 100u);
    advance_ms(200);
    uint32_t drops = 0;
    for (const auto &q : sh.queues)
        drops += q.drops;
    EXPECT_EQ(sent.size() + drops, 250u);
    EXPECT_FALSE(timer_ispending(&sh.timer));
    EXPECT_EQ(shaper_output(&sh), 0);
}

TEST_F(ShaperSim, DrainSendsEverythingHighestFirst)
{
    ASSERT_EQ(shaper_set_rate(&sh, 8000000, 0), 0);
    empty_bucket(1000);
    for (unsigned prio : {1, 4, 1, 6, 0})
        input(prio, 1000);
    shaper_drain(&sh);
    std::vector<unsigned> order;
    for (const auto &s : sent)
        order.push_back(s.prio);
    EXPECT_EQ(order, (std::vector<unsigned>{1, 6, 4, 1, 0}));
    EXPECT_FALSE(timer_ispending(&sh.timer));
    EXPECT_FALSE(sh._next);
}

TEST_F(ShaperSim, PurgeDropsEverything)
{
    ASSERT_EQ(shaper_set_rate(&sh, 8000000, 0), 0);
    empty_bucket(1000);
    for (int i = 0; i < 20; i++)
        input(i % 3, 1000);
    ASSERT_TRUE(mempool_used(pool));
    shaper_purge(&sh);
    EXPECT_FALSE(mempool_used(pool));
    EXPECT_FALSE(timer_ispending(&sh.timer));
    EXPECT_TRUE(sent.empty());
    for (const auto &q : sh.queues) {
        EXPECT_EQ(q.count, 0u);
        EXPECT_EQ(q.bytes, 0u);
    }
}

class CodelTest : public ShaperSim
{
  protected:
    struct packet *queued(struct codel *q, uint32_t enqueued, uint16_t len = 1000)
    {
        struct packet *p = packet_alloc(pool, len);
        codel_enqueue(q, p, enqueued);
        return p;
    }
};

TEST_F(CodelTest, Candidacy)
{
    struct codel q;
    codel_init(&q, 1500);
    // Sojourn of 4 ms is never above target; 5 ms is, with more than an MTU left.
    const struct {
        uint32_t sojourn, left_bytes, at;
        bool above, candidate;
    } steps[] = {
        {4, 5000, 0, false, false},   {5, 5000, 10, true, false},   {9, 5000, 109, true, false},
        {9, 5000, 110, true, true},   {9, 1500, 120, false, false}, {6, 3000, 130, true, false},
        {4, 3000, 250, false, false}, {7, 3000, 260, true, false},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.at);
        while (q.bytes < s.left_bytes + 500)
            queued(&q, 0, 500);
        while (q.bytes > s.left_bytes + 500)
            packet_release(codel_pop(&q));
        struct packet *p = codel_pop(&q);
        uint32_t now = 1000 + s.at, enqueued = now - s.sojourn;
        memcpy(p->control, &enqueued, sizeof(enqueued));
        EXPECT_EQ(codel_candidate(&q, p, now), s.candidate);
        EXPECT_EQ((bool)q.above_target, s.above);
        packet_release(p);
    }
    codel_purge(&q);
}

TEST_F(CodelTest, EpisodeStartDecaysTheLastCount)
{
    const struct {
        uint32_t count;   // of the last episode
        int32_t since_ms; // now - its drop_next
        uint32_t want_count;
        uint32_t want_next; // drop_next - now
    } cases[] = {
        {10, 500, 5, 45},                     // 10 - 9 x 0.5, rounded
        {10, 999, 1, 100},                    // nearly all of it
        {10, 1000, 1, 100},                   // a second or more: start over
        {3, 0, 3, 58},      {0, 200, 1, 100}, // never dropped: nothing to decay
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        struct codel q;
        codel_init(&q, 1500);
        uint32_t now = 5000;
        q.drop_count = c.count;
        q.rec_inv_sqrt = c.count ? codel_inv_sqrt(c.count <= 8 ? c.count : 8, 0) : 0;
        q.drop_next = now - (uint32_t)c.since_ms;
        struct packet *p = queued(&q, now - 20);
        queued(&q, now - 19);
        queued(&q, now - 18);
        p = codel_pop(&q);
        struct packet *next = codel_dequeue_drop(&q, now, p, true);
        ASSERT_TRUE(next);
        EXPECT_EQ(codel_sojourn(next, now), 19u);
        EXPECT_TRUE(q.dropping);
        EXPECT_EQ(q.drops, 1u);
        EXPECT_EQ(q.drop_count, c.want_count);
        EXPECT_EQ(q.drop_next - now, c.want_next);
        packet_release(next);
        codel_purge(&q);
    }
}

TEST(CodelInvSqrtTest, TableAndNewtonSteps)
{
    uint32_t x = 0;
    for (uint32_t n = 1; n <= 2000; n++) {
        x = codel_inv_sqrt(n, x);
        double exact = 16777216.0 / std::sqrt((double)n);
        if (n <= 8)
            EXPECT_EQ(x, (uint32_t)std::lround(exact)) << n;
        else
            EXPECT_NEAR(x, exact, exact * 6e-3) << n; // one Newton step per count
    }
}

TEST(CodelInvSqrtDeathTest, CountZeroAsserts)
{
    EXPECT_DEATH(codel_inv_sqrt(0, 0), "x > 0");
}

} // namespace
