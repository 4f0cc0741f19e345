// The filter node's input step for a client's IPv4 TCP segment: with no
// list, rules or URL (the IP stage's header handling alone), and with a rule
// set of one rule that does not match (one rule walk), against the same step
// through the Null node (baseline).  Report each as a ratio to BM_NullNode.
// links: vantreld libvantreld libipfw libmacfw lib80211 libusock libcommon
#include <benchmark/benchmark.h>

#include "../vantreld/tests/vtrd_testtypes.h"
#include "libcommon/schedule.h"
#include "libipfw/ipfw_rule.h"
#include "vantreld/vtrd_filter.h"
#include "vantreld/vtrd_null.h"

using namespace vtrd_test;

namespace
{

const uint8_t client[6] = {0x02, 0, 0, 0, 0, 1};
constexpr size_t FRAME = 200;

struct bench_setup {
    test_ctl ctl;
    struct mempool *pool;
    struct packet *packet;
    struct vtrd_flow *null_flow, *bare, *ruled;

    struct vtrd_flow *flow_of(struct vtrd_node *node)
    {
        vtrd_node_attach(node, 0, make_dev(ctl, 2 * node->mib.vtrNodeId, VTRD_ENCAP_ETHER), 0);
        vtrd_node_attach(node, 1, make_dev(ctl, 2 * node->mib.vtrNodeId + 1, VTRD_ENCAP_ETHER),
                         0);
        return make_flow(node, client);
    }

    bench_setup()
    {
        time_update();
        ctl->sched = schedule_create();
        pool = packet_pool_create(nullptr, "bench");
        packet = packet_alloc(pool, FRAME);
        // Ethernet, IPv4 (20 bytes) and TCP to port 22 with a 146-byte payload.
        uint8_t *d = packet->data;
        memset(d, 0, FRAME);
        memcpy(d + 6, client, 6);
        d[12] = 0x08;
        d[14] = 0x45;
        d[16] = uint8_t((FRAME - 14) >> 8);
        d[17] = uint8_t(FRAME - 14);
        d[22] = 64;
        d[23] = 6;
        const uint8_t addrs[8] = {192, 0, 2, 10, 198, 51, 100, 1};
        memcpy(d + 26, addrs, 8);
        d[34] = 0xc0;
        d[37] = 22;
        d[46] = 5 << 4;
        d[47] = 0x10;
        null_flow = flow_of(vtrd_null_create(ctl));
        bare = flow_of(vtrd_filter_create(ctl));
        ruled = flow_of(vtrd_filter_create(ctl));
        struct ipfw_rule_spec spec;
        if (ipfw_parse_rule(&spec, "deny in 17 from any to any", 1) != 0 ||
            ruled->node->ops.ctl_ops->install_rules(ruled, &spec, 1, 0) != 0)
            abort();
    }
    ~bench_setup()
    {
        packet_release(packet);
        // The filters' expiry timer dies with the scheduler; the table,
        // destroyed after this, must not reach for it.
        schedule_destroy(ctl->sched);
        ctl->sched = nullptr;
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
        if (unlikely(r != int(FRAME))) {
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

void BM_FilterNoRules(benchmark::State &state)
{
    run(state, setup().bare);
}
BENCHMARK(BM_FilterNoRules);

void BM_FilterOneRuleUndecided(benchmark::State &state)
{
    run(state, setup().ruled);
}
BENCHMARK(BM_FilterOneRuleUndecided);

} // namespace
