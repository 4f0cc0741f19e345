// Connection tracking at scale: one lookup among 10^5 tracked connections
// against the same lookup among 10^3 (the baseline), and an expiry pass with
// nothing due, which must not grow with the number of connections.  The
// looked-up packets are a random draw of the tracked flows (all of them, or
// an active subset spread over the whole table).
// links: libipfw libcommon
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "libcommon/clock.h"
#include "libcommon/packet.h"
#include "libipfw/ipfw.h"

namespace
{

// UDP 10.a.b.c:sport -> 192.0.2.1:53, distinct for each i.
std::vector<uint8_t> flow(uint32_t i)
{
    std::vector<uint8_t> p = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 0, 192, 0, 2, 1,
                              0, 0, 0, 53, 0, 8, 0, 0};
    p[13] = uint8_t(i >> 16), p[14] = uint8_t(i >> 8), p[15] = uint8_t(i);
    p[20] = uint8_t((1024 + i % 7) >> 8), p[21] = uint8_t(1024 + i % 7);
    return p;
}

struct packet *parsed(struct mempool *pool, uint32_t i)
{
    std::vector<uint8_t> b = flow(i);
    struct packet *p = packet_from_buffer(pool, b.data(), b.size());
    memset(p->control, 0, sizeof p->control);
    ipfw_parse4(p);
    return p;
}

struct Table {
    struct mempool *pool = packet_pool_create(nullptr);
    struct ipfw *fw = ipfw_create(nullptr);
    explicit Table(uint32_t n)
    {
        time_now = {1000, 0};
        for (uint32_t i = 0; i < n; i++) {
            struct packet *p = parsed(pool, i);
            struct ipfw_conn *c = ipfw_conn_create(fw, 0, p, 0);
            if (c)
                ipfw_conn_update(fw, c, p, 0);
            packet_release(p);
        }
    }
    ~Table()
    {
        ipfw_delete(fw);
        mempool_put(pool);
    }
};

// range(0) connections tracked, lookups drawn from the first range(1).
void BM_lookup(benchmark::State &state)
{
    uint32_t n = uint32_t(state.range(0)), active = uint32_t(state.range(1));
    Table t(n);
    std::mt19937 rng(1);
    std::vector<struct packet *> probes;
    for (int i = 0; i < 4096; i++)
        probes.push_back(parsed(t.pool, uint32_t(rng() % active * (n / active))));
    size_t k = 0, found = 0;
    for (auto _ : state) {
        struct ipfw_conn *c = ipfw_conn_lookup(t.fw, 0, probes[k], 0, IPFW_IP4);
        found += c != nullptr;
        benchmark::DoNotOptimize(c);
        k = (k + 1) & 4095;
    }
    if (found != size_t(state.iterations()))
        state.SkipWithError("a tracked flow was not found");
    for (auto *p : probes)
        packet_release(p);
}

void BM_expire_nothing_due(benchmark::State &state)
{
    Table t(uint32_t(state.range(0)));
    time_now = {1010, 0};
    for (auto _ : state)
        ipfw_expire(t.fw);
    if (ipfw_dump_tracking(t.fw, nullptr, 0) != uint32_t(state.range(0)))
        state.SkipWithError("a connection expired");
}

} // namespace

BENCHMARK(BM_lookup)->Name("lookup_among_1e3_baseline")->Args({1000, 1000});
// Every flow equally likely: the table outgrows the caches.
BENCHMARK(BM_lookup)->Name("lookup_among_1e5")->Args({100000, 100000});
// 10^3 flows active among 10^5 tracked: the table's own cost of size.
BENCHMARK(BM_lookup)->Name("lookup_1e3_active_among_1e5")->Args({100000, 1000});
BENCHMARK(BM_expire_nothing_due)->Name("expire_nothing_due_1e3_baseline")->Arg(1000);
BENCHMARK(BM_expire_nothing_due)->Name("expire_nothing_due_1e5")->Arg(100000);
