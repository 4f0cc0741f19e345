// The shaper's pass-through path (a packet that finds tokens), which refills
// the bucket on every packet, against a baseline that only tests the timer
// and takes the tokens, as a shaper that refills only when short would.
// links: libcommon
#include <benchmark/benchmark.h>

#include "libcommon/clock.h"
#include "libcommon/shaper.h"

namespace
{

const struct shaper_ops ops = {
    [](struct shaper *, struct timer *, uint32_t, timer_cb) {},
    [](struct shaper *, struct timer *) {},
    [](struct shaper *, struct packet *) {},
};

struct fixture {
    struct mempool *pool;
    struct packet *packet;
    struct shaper sh;
    fixture()
    {
        time_update();
        pool = packet_pool_create(nullptr);
        packet = packet_alloc(pool, 1000);
        shaper_init(&sh, &ops, 1500, 0);
        // Far more than one packet per microsecond: the bucket never runs dry.
        shaper_set_rate(&sh, 4000000000u, 0);
    }
    ~fixture()
    {
        shaper_purge(&sh);
        packet_release(packet);
        mempool_put(pool);
    }
    // The cached clock moves on by 10 us between packets: 40,000 bits of
    // tokens for a packet of 8,000.
    void tick()
    {
        time_now.tv_usec += 10;
        if (time_now.tv_usec >= 1000000) {
            time_now.tv_usec -= 1000000;
            time_now.tv_sec++;
        }
    }
};

__attribute__((noinline)) int take_only(struct shaper *sh, const struct packet *p)
{
    uint64_t cost = 8ull * p->length;
    if (timer_ispending(&sh->timer) || sh->tokens < cost)
        return -1;
    sh->tokens -= cost;
    return 0;
}

void BM_Baseline(benchmark::State &state)
{
    fixture f;
    for (auto _ : state) {
        f.tick();
        if (take_only(&f.sh, f.packet) != 0)
            f.sh.tokens = f.sh.depth;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Baseline);

void BM_ShaperInput(benchmark::State &state)
{
    fixture f;
    for (auto _ : state) {
        f.tick();
        if (shaper_input(&f.sh, f.packet) != 0) {
            state.SkipWithError("the packet was queued");
            break;
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ShaperInput);

} // namespace
