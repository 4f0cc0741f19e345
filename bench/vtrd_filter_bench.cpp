// The filter node's input step for a client's IPv4 TCP segment: with no
// list, rules or URL (the IP stage's header handling alone), and with a rule
// set of one rule that does not match (one rule walk), against the same step
// through the Null node (baseline).  Report each as a ratio to BM_NullNode.
// links: vantreld libvantreld libipfw libmacfw lib80211 libusock libcommon
#include "libipfw/ipfw_rule.h"
#include "vantreld/vtrd_filter.h"
#include "vantreld/vtrd_null.h"
#include "vtrd_node_bench.h"

using namespace vtrd_bench;

namespace
{

constexpr unsigned FRAME = 200;

struct bench_setup : node_bench {
    struct packet *packet;
    struct vtrd_flow *null_flow, *bare, *ruled;

    bench_setup()
    {
        // TCP to port 22 with a 146-byte payload.
        packet = tcp4_frame(pool, FRAME, "192.0.2.10", "198.51.100.1", 0xc000, 22, 0x10);
        memcpy(packet->data + 6, client, 6);
        null_flow = flow_of(vtrd_null_create(ctl));
        bare = flow_of(vtrd_filter_create(ctl));
        ruled = flow_of(vtrd_filter_create(ctl));
        struct ipfw_rule_spec spec;
        if (ipfw_parse_rule(&spec, "deny in 17 from any to any", 1) != 0 ||
            ruled->node->ops.ctl_ops->install_rules(ruled, &spec, 1, 0) != 0)
            abort();
    }
    ~bench_setup() { packet_release(packet); }
};

bench_setup &setup()
{
    static bench_setup s;
    return s;
}

void run(benchmark::State &state, struct vtrd_flow *f)
{
    run_input(state, f, 0, setup().packet, int(FRAME));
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
