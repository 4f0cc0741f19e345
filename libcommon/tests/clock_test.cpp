/*
 * Tests the cached time in time_now, its offset to wall time, and the 32-bit millisecond
 * arithmetic built on it. time_update fills both globals, and time_now_ms reads the cache,
 * refreshing it when it is zero. The tests overwrite time_now directly, so they share state with
 * whatever runs after them.
 */
#include "libcommon/clock.h"

#include <gtest/gtest.h>
#include <time.h>

TEST(Clock, FirstMillisecondReadRefreshes)
{
    time_now = {0, 0};
    uint32_t ms = time_now_ms();
    EXPECT_TRUE(time_now.tv_sec != 0 || time_now.tv_usec != 0);
    EXPECT_EQ(ms, (uint32_t)(time_now.tv_sec * 1000 + time_now.tv_usec / 1000));
}

TEST(Clock, UpdateFollowsBothClocks)
{
    struct timespec mono0, real0, mono1, real1;
    // Reading both clocks before and after the update brackets the values it may store.
    clock_gettime(CLOCK_MONOTONIC_RAW, &mono0);
    clock_gettime(CLOCK_REALTIME, &real0);
    time_update();
    clock_gettime(CLOCK_MONOTONIC_RAW, &mono1);
    clock_gettime(CLOCK_REALTIME, &real1);

    auto us = [](int64_t s, int64_t u) { return s * 1000000 + u; };
    int64_t now = us(time_now.tv_sec, time_now.tv_usec);
    EXPECT_GE(now, us(mono0.tv_sec, mono0.tv_nsec / 1000));
    EXPECT_LE(now, us(mono1.tv_sec, mono1.tv_nsec / 1000));
    ASSERT_GE(time_now.tv_usec, 0);
    ASSERT_LT(time_now.tv_usec, 1000000);

    // The microseconds stay in 0 to 999999, so the seconds alone carry the sign of the offset.
    EXPECT_GE(time_offset.tv_usec, 0);
    EXPECT_LT(time_offset.tv_usec, 1000000);
    int64_t wall = now + us(time_offset.tv_sec, time_offset.tv_usec);
    // The two clocks are read one after the other: allow the gap of the reads.
    int64_t gap = us(real1.tv_sec, real1.tv_nsec / 1000) - us(real0.tv_sec, real0.tv_nsec / 1000);
    // The extra microsecond absorbs the truncation of nanoseconds.
    EXPECT_GE(wall, us(real0.tv_sec, real0.tv_nsec / 1000) - gap - 1);
    EXPECT_LE(wall, us(real1.tv_sec, real1.tv_nsec / 1000) + gap + 1);
}

TEST(Clock, MillisecondDifferencesAcrossTheWrap)
{
    struct {
        uint32_t a, b;
        // The unsigned subtraction is read as signed: 0xfffffff6 lies 10 below the wrap, so 10 is
        // 20 ms later.
        int32_t diff;
    } cases[] = {
        {10, 0xfffffff6u, 20}, {0xfffffff6u, 10, -20}, {0, 0, 0}, {0x80000000u, 0x7fffffffu, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(time_ms_diff(c.a, c.b), c.diff);

    // 49.7 days and a bit: the 32-bit read wraps, the difference does not.
    time_now = {4294967, 200000};
    // This reads 4294967200, 96 short of 2^32; one second later the result is 904.
    uint32_t before = time_now_ms();
    time_now = {4294967 + 1, 200000};
    uint32_t after = time_now_ms();
    EXPECT_LT(after, before);
    EXPECT_EQ(time_ms_diff(after, before), 1000);
    // Puts real time back into the shared cache.
    time_update();
}

TEST(Clock, Resolution)
{
    struct timespec res;
    ASSERT_EQ(clock_getres(CLOCK_MONOTONIC_RAW, &res), 0);
    // Nanoseconds round up to whole microseconds, so 1 ns gives 1 and 1001 ns gives 2.
    uint64_t want = (uint64_t)res.tv_sec * 1000000 + ((uint64_t)res.tv_nsec + 999) / 1000;
    EXPECT_EQ(time_resolution(), want < 1 ? 1 : want);
    EXPECT_EQ(time_resolution(), time_resolution());
}
