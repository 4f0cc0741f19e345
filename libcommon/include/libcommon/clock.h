// Process-wide cached monotonic clock, refreshed once per scheduler round.
#pragma once

#include <cstdint>

struct time_val {
    int64_t tv_sec;
    int64_t tv_usec;
};

// Monotonic time (CLOCK_MONOTONIC_RAW); all zero until the first time_update().
extern struct time_val time_now;
// Add to time_now to get wall-clock time; tv_usec stays in 0..999999.
extern struct time_val time_offset;

// Refreshes time_now and time_offset; never fails (falls back to gettimeofday).
void time_update();

// Resolution of the monotonic clock in microseconds, at least 1.
uint64_t time_resolution();

// The cached clock as wrapping 32-bit milliseconds; compare only differences.
static inline uint32_t time_now_ms()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)(time_now.tv_sec * 1000 + time_now.tv_usec / 1000);
}

// Signed difference a - b of two millisecond times, right across the wrap.
static inline int32_t time_ms_diff(uint32_t a, uint32_t b)
{
    return (int32_t)(a - b);
}
