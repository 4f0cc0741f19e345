// One input step through a route flow whose chain is policer -> shaper ->
// Null (neither limit set) and through a chain of three Null nodes, against
// the same step through one Null node's flow (baseline).  Report each as a
// ratio to BM_NullNode and per packet.
// links: vantreld libvantreld lib80211 libusock libcommon
#include <benchmark/benchmark.h>

#include "../vantreld/tests/vtrd_testtypes.h"
#include "libcommon/schedule.h"
#include "vantreld/vtrd_null.h"
#include "vantreld/vtrd_policer.h"
#include "vantreld/vtrd_route.h"
#include "vantreld/vtrd_shaper.h"

using namespace vtrd_test;

namespace
{

const uint8_t client[6] = {0x02, 0, 0, 0, 0, 1};
const uint8_t client2[6] = {0x02, 0, 0, 0, 0, 2};
const uint8_t client3[6] = {0x02, 0, 0, 0, 0, 3};

struct bench_setup {
    test_ctl ctl;
    struct mempool *pool;
    struct packet *packet;
    struct vtrd_flow *null_flow, *limits, *nulls;
    uint32_t next_dev = 100;

    struct vtrd_flow *route_over(struct vtrd_node *a, struct vtrd_node *b, struct vtrd_node *c,
                                 const uint8_t *mac)
    {
        uint32_t ia = a->mib.vtrNodeId, ib = b->mib.vtrNodeId, ic = c->mib.vtrNodeId;
        const struct vantreld_link links[] = {
            {0, ia, 0, 0, {}}, {ia, ib, 1, 0, {}}, {ib, ic, 1, 0, {}}, {ic, 0, 1, 1, {}}};
        struct vtrd_node *r = vtrd_route_create(ctl, nullptr, links, 4);
        vtrd_node_attach(r, 0, make_dev(ctl, next_dev++, VTRD_ENCAP_ETHER), 0);
        vtrd_node_attach(r, 1, make_dev(ctl, next_dev++, VTRD_ENCAP_ETHER), 0);
        return make_flow(r, mac);
    }

    bench_setup()
    {
        time_update();
        ctl->sched = schedule_create();
        pool = packet_pool_create(nullptr, "bench");
        packet = packet_alloc(pool, 200);
        memset(packet->data, 0, 200);
        struct vtrd_node *n = vtrd_null_create(ctl);
        vtrd_node_attach(n, 0, make_dev(ctl, 1, VTRD_ENCAP_ETHER), 0);
        vtrd_node_attach(n, 1, make_dev(ctl, 2, VTRD_ENCAP_ETHER), 0);
        null_flow = make_flow(n, client);
        limits = route_over(vtrd_policer_create(ctl), vtrd_shaper_create(ctl),
                            vtrd_null_create(ctl), client2);
        nulls = route_over(vtrd_null_create(ctl), vtrd_null_create(ctl), vtrd_null_create(ctl),
                           client3);
    }
    ~bench_setup()
    {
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

void run(benchmark::State &state, struct vtrd_flow *f)
{
    auto &s = setup();
    for (auto _ : state) {
        int r = vtrd_flow_input(f, 0, s.packet);
        benchmark::DoNotOptimize(r);
        if (unlikely(r != 200)) {
            state.SkipWithError("unexpected result");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_NullNode(benchmark::State &state)
{
    run(state, setup().null_flow);
}
BENCHMARK(BM_NullNode);

void BM_RoutePolicerShaperNull(benchmark::State &state)
{
    run(state, setup().limits);
}
BENCHMARK(BM_RoutePolicerShaperNull);

void BM_RouteThreeNulls(benchmark::State &state)
{
    run(state, setup().nulls);
}
BENCHMARK(BM_RouteThreeNulls);

} // namespace
