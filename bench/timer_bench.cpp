// Timer wheel arm/cancel/expire against a std::multimap timer queue (the
// baseline: one node allocation and a tree walk per timer).
// links: libcommon
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "libcommon/timer.h"

namespace
{

struct mm_timer;
using mm_queue = std::multimap<uint64_t, mm_timer *>;
struct mm_timer {
    mm_queue::iterator it;
    bool pending = false;
};

std::vector<uint32_t> delays(size_t n, uint32_t max)
{
    std::mt19937 rng(42);
    std::vector<uint32_t> d(n);
    for (auto &x : d)
        x = rng() % max;
    return d;
}

unsigned fired;
void on_timer(struct timer *)
{
    fired++;
}

// One arm and one cancel with `range(0)` other timers pending.
void BM_WheelArmCancel(benchmark::State &state)
{
    size_t n = state.range(0);
    struct timetable *tt = timetable_create(0);
    std::vector<struct timer> bg(n);
    auto d = delays(n + 1024, 60000);
    for (size_t i = 0; i < n; i++)
        timetable_schedule(tt, &bg[i], d[i], on_timer);
    struct timer t = {};
    size_t i = 0;
    for (auto _ : state) {
        timetable_schedule(tt, &t, d[n + (i++ & 1023)], on_timer);
        timetable_cancel(tt, &t);
    }
    timetable_destroy(tt);
}
BENCHMARK(BM_WheelArmCancel)->Arg(1024)->Arg(65536);

void BM_MultimapArmCancel(benchmark::State &state)
{
    size_t n = state.range(0);
    mm_queue q;
    std::vector<mm_timer> bg(n);
    auto d = delays(n + 1024, 60000);
    for (size_t i = 0; i < n; i++)
        bg[i].it = q.emplace(d[i], &bg[i]);
    mm_timer t;
    size_t i = 0;
    for (auto _ : state) {
        t.it = q.emplace(d[n + (i++ & 1023)], &t);
        q.erase(t.it);
    }
}
BENCHMARK(BM_MultimapArmCancel)->Arg(1024)->Arg(65536);

// Arms `range(0)` timers over 10 s and runs the clock the way the scheduler
// does, from one event to the next, until all have fired; the time per timer
// covers arming, cascading and expiry.
void BM_WheelArmExpire(benchmark::State &state)
{
    size_t n = state.range(0);
    std::vector<struct timer> t(n);
    auto d = delays(n, 10000);
    for (auto _ : state) {
        struct timetable *tt = timetable_create(0);
        fired = 0;
        for (size_t i = 0; i < n; i++)
            timetable_schedule(tt, &t[i], d[i], on_timer);
        for (uint32_t now = 0; timetable_count(tt);) {
            now += timetable_next(tt);
            timetable_set_now(tt, now);
            timetable_manage(tt);
        }
        timetable_destroy(tt);
        benchmark::DoNotOptimize(fired);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WheelArmExpire)->Arg(1024)->Arg(65536);

void BM_MultimapArmExpire(benchmark::State &state)
{
    size_t n = state.range(0);
    std::vector<mm_timer> t(n);
    auto d = delays(n, 10000);
    for (auto _ : state) {
        mm_queue q;
        fired = 0;
        for (size_t i = 0; i < n; i++)
            t[i].it = q.emplace(d[i], &t[i]);
        while (!q.empty()) {
            uint64_t now = q.begin()->first;
            while (!q.empty() && q.begin()->first <= now) {
                q.begin()->second->pending = false;
                q.erase(q.begin());
                fired++;
            }
        }
        benchmark::DoNotOptimize(fired);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MultimapArmExpire)->Arg(1024)->Arg(65536);

} // namespace
