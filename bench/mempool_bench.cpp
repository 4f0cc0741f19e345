// Pool allocation against malloc/free (the baseline), and packet allocation
// and release against the same malloc/free of a packet-sized object.
// links: libcommon
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "libcommon/mempool.h"
#include "libcommon/packet.h"

namespace
{

constexpr size_t OBJECT = 128;

// One object at a time: the free list's best case and the heap's.
void BM_MallocFree(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = malloc(OBJECT);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_MallocFree);

void BM_PoolAllocRelease(benchmark::State &state)
{
    struct mempool *pool = mempool_create(OBJECT, nullptr, nullptr);
    for (auto _ : state) {
        void *p = mempool_alloc(pool);
        benchmark::DoNotOptimize(p);
        mempool_release(pool, p);
    }
    mempool_put(pool);
}
BENCHMARK(BM_PoolAllocRelease);

// Batches of 256 objects held at once, released in allocation order.
void BM_MallocFreeBatch(benchmark::State &state)
{
    std::vector<void *> held(256);
    for (auto _ : state) {
        for (auto &p : held)
            p = malloc(OBJECT);
        benchmark::DoNotOptimize(held.data());
        for (auto p : held)
            free(p);
    }
    state.SetItemsProcessed(state.iterations() * held.size());
}
BENCHMARK(BM_MallocFreeBatch);

void BM_PoolAllocReleaseBatch(benchmark::State &state)
{
    struct mempool *pool = mempool_create(OBJECT, nullptr, nullptr);
    std::vector<void *> held(256);
    for (auto _ : state) {
        for (auto &p : held)
            p = mempool_alloc(pool);
        benchmark::DoNotOptimize(held.data());
        for (auto p : held)
            mempool_release(pool, p);
    }
    state.SetItemsProcessed(state.iterations() * held.size());
    mempool_put(pool);
}
BENCHMARK(BM_PoolAllocReleaseBatch);

// The baseline of a packet: one heap object of descriptor plus buffer.
void BM_MallocFreePacketSized(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = malloc(sizeof(struct packet) + 2048);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_MallocFreePacketSized);

void BM_PacketAllocRelease(benchmark::State &state)
{
    struct packet_config config = packet_config_default;
    config.flags = (uint32_t)state.range(0);
    struct mempool *pool = packet_pool_create(&config);
    for (auto _ : state) {
        struct packet *p = packet_alloc(pool, 1500);
        benchmark::DoNotOptimize(p);
        packet_release(p);
    }
    mempool_put(pool);
}
BENCHMARK(BM_PacketAllocRelease)->Arg(0)->Arg(PACKET_POOL_SEPARATE);

// A packet kept by a second holder (hold + two releases).
void BM_PacketHoldRelease(benchmark::State &state)
{
    struct mempool *pool = packet_pool_create(nullptr);
    for (auto _ : state) {
        struct packet *p = packet_alloc(pool, 1500);
        packet_hold(p);
        packet_release(p);
        benchmark::DoNotOptimize(p);
        packet_release(p);
    }
    mempool_put(pool);
}
BENCHMARK(BM_PacketHoldRelease);

} // namespace
