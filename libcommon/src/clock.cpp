/*
 * Keeps a monotonic clock reading and the offset that turns it into wall-clock time. time_update
 * refreshes both together, so their sum stays the wall-clock time of that update.
 */
#include "libcommon/clock.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

struct time_val time_now;
struct time_val time_offset;

void time_update()
{
    struct timespec mono, real;

    if (clock_gettime(CLOCK_MONOTONIC_RAW, &mono) != 0 || clock_gettime(CLOCK_REALTIME, &real) != 0) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        time_now.tv_sec = tv.tv_sec;
        time_now.tv_usec = tv.tv_usec;
        // time_now already holds wall-clock time in this fallback, so the offset must be zero.
        time_offset = {0, 0};
        return;
    }
    time_now.tv_sec = mono.tv_sec;
    time_now.tv_usec = mono.tv_nsec / 1000;
    int64_t sec = (int64_t)real.tv_sec - time_now.tv_sec;
    int64_t usec = real.tv_nsec / 1000 - time_now.tv_usec;
    // Borrows a second to keep microseconds non-negative: 10.2 s real less 3.5 s monotonic becomes
    // 6 s and 700000 us.
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    time_offset.tv_sec = sec;
    time_offset.tv_usec = usec;
}

uint64_t time_resolution()
{
    static uint64_t cached;
    if (cached)
        return cached;

    uint64_t res;
    struct timespec ts;
    if (clock_getres(CLOCK_MONOTONIC_RAW, &ts) == 0) {
        // Rounds nanoseconds up, so a 1 ns resolution reports 1 us, not 0.
        res = (uint64_t)ts.tv_sec * 1000000 + ((uint64_t)ts.tv_nsec + 999) / 1000;
    } else {
        long hz = sysconf(_SC_CLK_TCK);
        res = hz > 0 ? 1000000 / (uint64_t)hz : 0;
    }
    if (res)
        cached = res;
    return res ? res : 1;
}
