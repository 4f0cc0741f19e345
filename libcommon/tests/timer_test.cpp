/*
 * Drives a timer wheel with a hand-moved millisecond clock and checks which timers fire, in what
 * order and when. The fixture creates a table at time 1000; its tests arm timers, move the clock
 * through advance and mostly read the ids that record leaves in fired. The final test runs 400
 * timers through 300000 random steps and compares the wheel with a multimap of absolute expiries.
 * Some checks read the wheel's slot numbers, slot heads and bitmap, so they depend on its layout
 * too.
 */
#include "libcommon/timer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace
{

// The timer is embedded so that a callback, which gets only the timer's pointer, can find the id
// through container_of.
struct rec {
    struct timer t;
    int id;
};

// Ids in firing order. The callback has no argument for a test object, so this is file-wide and
// SetUp empties it.
std::vector<int> fired;

void record(struct timer *t)
{
    fired.push_back(container_of(t, struct rec, t)->id);
}

class TimerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fired.clear();
        tt = timetable_create(start);
        ASSERT_NE(tt, nullptr);
    }
    void TearDown() override { timetable_destroy(tt); }

    // The time must be set before managing, because manage fires what is due at the time last set.
    // Returns the number fired; advance(0) runs the wheel without time passing.
    unsigned advance(uint32_t ms)
    {
        now += ms;
        timetable_set_now(tt, now);
        return timetable_manage(tt);
    }

    uint32_t start = 1000;
    // Must begin equal to start: advance moves this copy and hands the wheel absolute times.
    uint32_t now = 1000;
    struct timetable *tt = nullptr;
};

// Level 0 has 256 slots and the levels above it 64 each: slot 256 gives 1 + 0 / 64 = 1, slot 320
// gives 1 + 64 / 64 = 2.
unsigned level_of(unsigned slot)
{
    return slot < 256 ? 0 : 1 + (slot - 256) / 64;
}

TEST_F(TimerTest, DelayZeroFiresAtNextStepWithoutTimePassing)
{
    rec a{{}, 1}, b{{}, 2};
    timetable_schedule(tt, &a.t, 0, record);
    timetable_schedule(tt, &b.t, 1, record);
    EXPECT_EQ(timetable_next(tt), 0u);
    EXPECT_EQ(advance(0), 1u);
    EXPECT_EQ(fired, std::vector<int>{1});
    EXPECT_FALSE(timer_ispending(&a.t));
    EXPECT_EQ(timetable_next(tt), 1u);
    EXPECT_EQ(advance(1), 1u);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_EQ(timetable_count(tt), 0u);
    EXPECT_EQ(timetable_next(tt), UINT32_MAX);
}

// Each delay lands on its level and fires exactly at its expiry, after cascading.
TEST_F(TimerTest, DelaysLandOnTheirLevelAndFireOnTime)
{
    struct {
        uint32_t delay;
        unsigned level;
    } cases[] = {{255, 0}, {256, 1}, {16383, 1}, {16384, 2}, {1u << 20, 3}, {1u << 31, 4}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.delay);
        fired.clear();
        rec r{{}, 7};
        timetable_schedule(tt, &r.t, c.delay, record);
        EXPECT_EQ(level_of(r.t._slot), c.level);
        uint32_t left = c.delay;
        // Step exactly as far as the wheel asks until one step short.
        while (left > 0) {
            uint32_t next = timetable_next(tt);
            // A hint beyond the expiry would let a sleeper wake late; a hint of 0 would keep this
            // loop from moving on.
            ASSERT_LE(next, left);
            ASSERT_GT(next, 0u);
            if (next == left)
                break;
            advance(next);
            left -= next;
            ASSERT_TRUE(fired.empty());
        }
        // The last stretch is split so that firing even one millisecond early is caught: with 44
        // left, the steps are 43 and 1.
        if (left > 1) {
            advance(left - 1);
            EXPECT_TRUE(fired.empty());
            left = 1;
        }
        advance(left);
        EXPECT_EQ(fired, std::vector<int>{7});
    }
}

TEST_F(TimerTest, EqualExpiriesFireInArmingOrder)
{
    rec r[4] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}};
    timetable_schedule(tt, &r[2].t, 700, record);
    timetable_schedule(tt, &r[0].t, 700, record);
    advance(100);
    // Same expiry as the first pair, reached later: 1000 + 700 = 1100 + 600 = 1700. Delays above
    // 255 start on an upper level, so the order must also survive cascading.
    timetable_schedule(tt, &r[3].t, 600, record);
    timetable_schedule(tt, &r[1].t, 600, record);
    advance(600);
    EXPECT_EQ(fired, (std::vector<int>{2, 0, 3, 1}));
}

TEST_F(TimerTest, CancelKeepsTheRestOfTheSlotInOrder)
{
    rec r[3] = {{{}, 0}, {{}, 1}, {{}, 2}};
    for (auto &x : r)
        timetable_schedule(tt, &x.t, 5, record);
    unsigned slot = r[0].t._slot;
    // Cancelling the first timer of the slot is the case where the slot's head has to move to the
    // next one.
    timetable_cancel(tt, &r[0].t);
    EXPECT_FALSE(timer_ispending(&r[0].t));
    EXPECT_EQ(tt->_slots[slot], &r[1].t);
    timetable_cancel(tt, &r[0].t); // idle: harmless
    EXPECT_EQ(timetable_count(tt), 2u);
    advance(5);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));

    rec only{{}, 9};
    timetable_schedule(tt, &only.t, 300, record);
    slot = only.t._slot;
    // One bit per slot, 32 to a word: slot 257 would be bit 1 of word 8. The bit must go when the
    // slot's last timer goes.
    EXPECT_TRUE(tt->_bitmap[slot / 32] & (1u << (slot % 32)));
    timetable_cancel(tt, &only.t);
    EXPECT_FALSE(tt->_bitmap[slot / 32] & (1u << (slot % 32)));
    EXPECT_EQ(timetable_next(tt), UINT32_MAX);
}

TEST_F(TimerTest, CallbackCancelsAnotherTimerOfTheSameBatch)
{
    // Only a lambda without captures converts to the plain callback pointer, so it reaches the
    // table and the other timer through statics.
    static struct timetable *table;
    static rec *other;
    table = tt;
    rec a{{}, 1}, b{{}, 2};
    other = &b;
    timetable_schedule(tt, &a.t, 10, [](struct timer *t) {
        record(t);
        timetable_cancel(table, &other->t);
    });
    timetable_schedule(tt, &b.t, 10, record);
    // Both timers are due in this step, but the first one armed runs first and removes the other,
    // hence 1 and not 2.
    EXPECT_EQ(advance(10), 1u);
    EXPECT_EQ(fired, std::vector<int>{1});
    EXPECT_EQ(timetable_count(tt), 0u);
    // The batch is gone and the wheel is consistent afterwards.
    timetable_schedule(tt, &b.t, 3, record);
    advance(3);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST_F(TimerTest, NextCountsToTheUpperSlotThenToTheExpiry)
{
    rec r{{}, 1};
    timetable_schedule(tt, &r.t, 300, record);
    EXPECT_EQ(timetable_next(tt), 256u); // start of the level-1 slot's span
    advance(256);
    EXPECT_TRUE(fired.empty());
    // With the first span over, the hint is exact: 300 - 256 = 44. A caller sleeping by the hint
    // wakes once without firing anything.
    EXPECT_EQ(timetable_next(tt), 44u);
    advance(44);
    EXPECT_EQ(fired, std::vector<int>{1});
}

TEST_F(TimerTest, LongSilenceFiresEveryLowTimerInOneStep)
{
    rec r[3] = {{{}, 0}, {{}, 1}, {{}, 2}};
    timetable_schedule(tt, &r[0].t, 1, record);
    timetable_schedule(tt, &r[1].t, 128, record);
    timetable_schedule(tt, &r[2].t, 255, record);
    EXPECT_EQ(advance(100000), 3u);
    // Only the number is checked here, not the order within the long step.
    EXPECT_EQ(fired.size(), 3u);
}

TEST_F(TimerTest, CallbackRearmsItself)
{
    static struct timetable *table;
    static int runs;
    table = tt;
    runs = 0;
    rec r{{}, 1};
    timetable_schedule(tt, &r.t, 50, [](struct timer *t) {
        // The lambda cannot name itself, so it takes its own address from the timer. It fires at
        // 50, 100 and 150 ms; the remaining turns show that nothing stays armed.
        if (++runs < 3)
            timetable_schedule(table, t, 50, t->_callback);
    });
    for (int i = 0; i < 10; i++)
        advance(50);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(timetable_count(tt), 0u);
}

TEST_F(TimerTest, OverlongDelayIsCutInsteadOfFiringAtOnce)
{
    rec r{{}, 1};
    timetable_schedule(tt, &r.t, UINT32_MAX, record);
    // The delay is expected to be cut to 1 << 31. These two steps add up to one less than that,
    // and advance(1) reaches it.
    advance(1u << 30);
    advance((1u << 30) - 1);
    EXPECT_TRUE(fired.empty());
    advance(1);
    EXPECT_EQ(fired, std::vector<int>{1});
}

// The wheel against a multimap of absolute expiries, on a fake 64-bit clock
// whose low 32 bits are the wheel's time.
struct Model {
    struct timetable *tt;
    uint64_t now;
    // A multimap, since several timers may share an expiry.
    std::multimap<uint64_t, int> pending;
    struct entry {
        rec r;
        // Valid only while armed. Inserting or erasing other multimap elements leaves it valid, so
        // an entry can be erased without a search.
        std::multimap<uint64_t, int>::iterator it;
        bool armed = false;
        // Lets the check for leftovers accept a timer that a callback armed in the same step, such
        // as one with delay 0.
        uint64_t armed_at_step = 0;
    };
    // Sized once before the first arm: the wheel keeps pointers to the timers inside, so the
    // vector must not reallocate.
    std::vector<entry> timers;
    std::mt19937_64 rng;
    uint64_t step = 0;
    unsigned calls = 0;
    bool in_manage = false;
    // An ASSERT in the callback would only leave the callback, so it stores a message here and the
    // loop checks it after each manage.
    std::string failure;

    // Favours the edges: 0, values around the end of level 0 (250 to 269) and the full range up to
    // 1 << 31. The default picks a bit width first, so short delays come up as readily as long
    // ones.
    uint32_t random_delay()
    {
        switch (rng() % 8) {
        case 0:
            return 0;
        case 1:
            return rng() % 8;
        case 2:
            return rng() % 300;
        case 3:
            return 250 + rng() % 20;
        case 4:
            return (uint32_t)(rng() % (1u << 31)) + 1;
        default: {
            unsigned bits = rng() % 32;
            return (uint32_t)(rng() & ((1ull << bits) - 1));
        }
        }
    }

    // The timer must be idle: arming it twice would overwrite the iterator and strand the old
    // entry in pending.
    void arm(int id)
    {
        entry &e = timers[id];
        uint32_t d = random_delay();
        timetable_schedule(tt, &e.r.t, d, callback);
        e.it = pending.emplace(now + d, id);
        e.armed = true;
        e.armed_at_step = step;
    }

    // Also called for idle timers, where the wheel must do nothing and there is no valid iterator
    // to erase.
    void cancel(int id)
    {
        entry &e = timers[id];
        timetable_cancel(tt, &e.r.t);
        if (e.armed)
            pending.erase(e.it);
        e.armed = false;
    }

    static Model *self;
    static void callback(struct timer *t)
    {
        Model &m = *self;
        int id = container_of(t, struct rec, t)->id;
        entry &e = m.timers[id];
        m.calls++;
        if (!e.armed) {
            m.failure = "cancelled timer fired";
            return;
        }
        if (e.it->first > m.now) {
            m.failure = "timer fired " + std::to_string(e.it->first - m.now) + " ms early";
            return;
        }
        // The old entry must be closed before the random action, because arm(id) stores a new
        // iterator in the same place.
        m.pending.erase(e.it);
        e.armed = false;
        switch (m.rng() % 6) {
        case 0:
            m.arm(id);
            break;
        case 1: {
            int other = (int)(m.rng() % m.timers.size());
            m.cancel(other);
            break;
        }
        case 2: {
            int other = (int)(m.rng() % m.timers.size());
            if (!m.timers[other].armed)
                m.arm(other);
            break;
        }
        default:
            break;
        }
    }
};
Model *Model::self;

TEST(TimerModel, RandomizedAgainstMultimap)
{
    Model m;
    Model::self = &m;
    m.rng.seed(20261217);
    m.now = 0xffffffffull - 3000; // cross the 32-bit wrap early
    m.tt = timetable_create((uint32_t)m.now);
    ASSERT_NE(m.tt, nullptr);
    m.timers.resize(400);
    for (int i = 0; i < (int)m.timers.size(); i++) {
        m.timers[i].r.id = i;
        timer_init(&m.timers[i].r.t);
    }
    uint64_t wraps_seen = 0, big_jumps = 0, upper_fired = 0;
    for (m.step = 1; m.step <= 300000; m.step++) {
        // Outside callbacks: arm or cancel a few.
        for (int k = (int)(m.rng() % 3); k > 0; k--) {
            int id = (int)(m.rng() % m.timers.size());
            if (m.timers[id].armed) {
                if (m.rng() % 3 == 0)
                    m.cancel(id);
            } else {
                m.arm(id);
            }
        }
        ASSERT_EQ(timetable_count(m.tt), m.pending.size());

        uint32_t next = timetable_next(m.tt);
        if (m.pending.empty()) {
            ASSERT_EQ(next, UINT32_MAX);
        } else {
            uint64_t first = m.pending.begin()->first;
            uint64_t due = first > m.now ? first - m.now : 0;
            // The hint may be short, as for a timer on an upper level, but must not be long.
            ASSERT_LE(next, due) << "step " << m.step;
        }

        uint64_t adv;
        switch (m.rng() % 10) {
        case 0:
            adv = 256 + m.rng() % 100000; // jump well over a level-0 turn
            big_jumps++;
            break;
        case 1:
            adv = m.rng() % (1ull << (m.rng() % 31));
            break;
        case 2:
            adv = 0;
            break;
        default:
            // The usual step sleeps for as long as the wheel says, like an event loop; with
            // nothing armed there is no such time, so a random one is used.
            adv = next == UINT32_MAX ? m.rng() % 1000 : next;
            break;
        }
        uint64_t before = m.now;
        m.now += adv;
        if ((before >> 32) != (m.now >> 32))
            wraps_seen++;
        timetable_set_now(m.tt, (uint32_t)m.now);
        m.calls = 0;
        unsigned n = timetable_manage(m.tt);
        ASSERT_EQ(m.failure, "") << "step " << m.step;
        ASSERT_EQ(n, m.calls);
        if (next == 0 && adv == 0) {
            ASSERT_GT(n, 0u) << "wheel asked to be managed at once but fired nothing";
        }
        // Nothing due may be left over, except what callbacks armed just now.
        for (auto it = m.pending.begin(); it != m.pending.end() && it->first <= m.now; ++it)
            ASSERT_EQ(m.timers[it->second].armed_at_step, m.step)
                << "timer " << it->second << " late by " << m.now - it->first << " at step "
                << m.step;
        if (n && adv >= 256)
            upper_fired++;
    }
    // Guards the random mix itself: without these, a changed seed or delay range could stop
    // crossing the wrap or jumping far and the test would still pass.
    EXPECT_GT(wraps_seen, 0u);
    EXPECT_GT(big_jumps, 1000u);
    EXPECT_GT(upper_fired, 100u);
    timetable_destroy(m.tt);
}

} // namespace
