// The policer's admit and drop paths and the shaper's pass-through (without
// a rate, and within one), each a whole input step of a flow between two
// devices, against the same step through the Null node (baseline).  Report
// each as a ratio to BM_NullNode.
// links: vantreld libvantreld lib80211 libusock libcommon
#include <benchmark/benchmark.h>

#include "../vantreld/tests/vtrd_testtypes.h"
#include "libcommon/schedule.h"
#include "vantreld/vtrd_null.h"
#include "vantreld/vtrd_policer.h"
#include "vantreld/vtrd_shaper.h"

using namespace vtrd_test;

namespace
{

const uint8_t client[6] = {0x02, 0, 0, 0, 0, 1};

struct bench_setup {
    test_ctl ctl;
    struct mempool *pool;
    struct packet *packet;
    struct vtrd_flow *null_flow, *admit, *drop, *shaper_bare, *shaper_rated;

    struct vtrd_flow *flow_of(struct vtrd_node *node)
    {
        vtrd_node_attach(node, 0, make_dev(ctl, 2 * node->mib.vtrNodeId, VTRD_ENCAP_ETHER), 0);
        vtrd_node_attach(node, 1, make_dev(ctl, 2 * node->mib.vtrNodeId + 1, VTRD_ENCAP_ETHER),
                         0);
        return make_flow(node, client);
    }

    static void quota(struct vtrd_flow *f, uint32_t rate, uint32_t burst, uint32_t volume)
    {
        struct vtrd_quota q = {{{rate, burst, volume}, {}}};
        struct vantreld_quota raw;
        memcpy(&raw, &q, sizeof(raw));
        f->node->ops.ctl_ops->install_quota(f, &raw);
    }

    bench_setup()
    {
        time_update();
        ctl->sched = schedule_create();
        pool = packet_pool_create(nullptr, "bench");
        packet = packet_alloc(pool, 200);
        memset(packet->data, 0, 200);
        null_flow = flow_of(vtrd_null_create(ctl));
        admit = flow_of(vtrd_policer_create(ctl));
        drop = flow_of(vtrd_policer_create(ctl));
        shaper_bare = flow_of(vtrd_shaper_create(ctl));
        shaper_rated = flow_of(vtrd_shaper_create(ctl));
        // Rate and volume checked on every packet; the bucket is topped up
        // by the loop, since the clock stands still.
        quota(admit, 4000000000u, 0xffffffffu, 0xffffffffu);
        quota(drop, 8000, 0, 0);
        quota(shaper_bare, 0, 0, 0xffffffffu);
        quota(shaper_rated, 4000000000u, 0xffffffffu, 0xffffffffu);
        // Empty the drop flow's bucket: from here on every packet refills
        // (nothing, the clock standing still) and is dropped.
        while (vtrd_flow_input(drop, 0, packet) >= 0) {
        }
    }
    ~bench_setup()
    {
        // Nothing waits in a shaper, so the table, destroyed after this,
        // touches no timer.
        packet_release(packet);
        schedule_destroy(ctl->sched);
        mempool_put(pool);
    }
};

bench_setup &setup()
{
    static bench_setup s;
    return s;
}

// Input steps of one flow, with `refresh` every 2^20 packets.
template <typename Refresh>
void run(benchmark::State &state, struct vtrd_flow *f, int expect, Refresh refresh)
{
    auto &s = setup();
    uint32_t n = 0;
    for (auto _ : state) {
        if (unlikely((++n & 0xfffff) == 0))
            refresh();
        int r = vtrd_flow_input(f, 0, s.packet);
        benchmark::DoNotOptimize(r);
        if (unlikely(r != expect)) {
            state.SkipWithError("unexpected result");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_NullNode(benchmark::State &state)
{
    run(state, setup().null_flow, 200, [] {});
}
BENCHMARK(BM_NullNode);

void BM_PolicerAdmit(benchmark::State &state)
{
    auto &s = setup();
    auto pf = container_of(s.admit, struct vtrd_policer_flow, flow);
    run(state, s.admit, 200, [pf] {
        pf->buckets[0].tokens = pf->buckets[0].depth - 1;
        pf->limits.limit[0].volume = 0xffffffffu;
    });
}
BENCHMARK(BM_PolicerAdmit);

void BM_PolicerDrop(benchmark::State &state)
{
    run(state, setup().drop, -1, [] {});
}
BENCHMARK(BM_PolicerDrop);

void BM_ShaperPassWithoutRate(benchmark::State &state)
{
    auto &s = setup();
    auto sf = container_of(s.shaper_bare, struct vtrd_shaper_flow, flow);
    run(state, s.shaper_bare, 200, [sf] { sf->limits.limit[0].volume = 0xffffffffu; });
}
BENCHMARK(BM_ShaperPassWithoutRate);

void BM_ShaperPassWithinRate(benchmark::State &state)
{
    auto &s = setup();
    auto sf = container_of(s.shaper_rated, struct vtrd_shaper_flow, flow);
    run(state, s.shaper_rated, 200, [sf] {
        sf->shapers[0].tokens = sf->shapers[0].depth;
        sf->limits.limit[0].volume = 0xffffffffu;
    });
}
BENCHMARK(BM_ShaperPassWithinRate);

} // namespace
