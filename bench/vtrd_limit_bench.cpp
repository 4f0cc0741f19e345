// The policer's admit and drop paths and the shaper's pass-through (without
// a rate, and within one), each a whole input step of a flow between two
// devices, against the same step through the Null node (baseline).  Report
// each as a ratio to BM_NullNode.
// links: vantreld libvantreld lib80211 libusock libcommon
#include "vantreld/vtrd_null.h"
#include "vantreld/vtrd_policer.h"
#include "vantreld/vtrd_shaper.h"
#include "vtrd_node_bench.h"

using namespace vtrd_bench;

namespace
{

struct bench_setup : node_bench {
    struct packet *packet;
    struct vtrd_flow *null_flow, *admit, *drop, *shaper_bare, *shaper_rated;

    static void quota(struct vtrd_flow *f, uint32_t rate, uint32_t burst, uint32_t volume)
    {
        struct vtrd_quota q = {{{rate, burst, volume}, {}}};
        struct vantreld_quota raw;
        memcpy(&raw, &q, sizeof(raw));
        f->node->ops.ctl_ops->install_quota(f, &raw);
    }

    bench_setup()
    {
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
    ~bench_setup() { packet_release(packet); }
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
    run_input(state, f, 0, setup().packet, expect, refresh);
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
