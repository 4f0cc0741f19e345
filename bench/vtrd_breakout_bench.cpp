// Established client traffic through the Breakout node, each a whole input
// step of a flow between test devices, against the same step through the
// Null node (baseline): a TCP segment of a connection bound to way 1, with
// no installed rules and with eight that it walks past, and the server's
// answer coming back from way 1.  Report each as a ratio to BM_NullNode.
// links: vantreld libvantreld libipfw lib80211 libusock libcommon
#include "libipfw/ipfw_rule.h"
#include "vantreld/vtrd_breakout.h"
#include "vantreld/vtrd_null.h"
#include "vtrd_node_bench.h"

using namespace vtrd_bench;

namespace
{

constexpr unsigned LENGTH = 200;

// A TCP segment of the client's connection; `reply` swaps the endpoints.
struct packet *segment(struct mempool *pool, uint8_t flags, bool reply)
{
    return reply ? tcp4_frame(pool, LENGTH, "192.0.2.1", "10.0.0.2", 80, 40000, flags)
                 : tcp4_frame(pool, LENGTH, "10.0.0.2", "192.0.2.1", 40000, 80, flags);
}

struct bench_setup : node_bench {
    struct packet *ack, *answer;
    struct vtrd_flow *null_flow, *bare, *ruled;

    // The connection's SYN, so that the segments after it are bound to way 1.
    void open(struct vtrd_flow *f)
    {
        struct packet *syn = segment(pool, 0x02, false);
        vtrd_flow_input(f, 0, syn);
        packet_release(syn);
        struct packet *synack = segment(pool, 0x12, true);
        vtrd_flow_input(f, 1, synack);
        packet_release(synack);
    }

    bench_setup()
    {
        ack = segment(pool, 0x10, false);
        answer = segment(pool, 0x10, true);
        null_flow = flow_of(vtrd_null_create(ctl));
        bare = flow_of(vtrd_breakout_create(ctl), 3);
        ruled = flow_of(vtrd_breakout_create(ctl), 3);
        // Rules that a segment to port 80 walks past before the last one.
        const char *texts[] = {
            "deny in 6 from any to 198.51.100.0/24",  "deny in 17 from any to any 53",
            "deny in 6 from any to any 25",           "deny in 6 from 10.9.0.0/16 to any",
            "deny in 6 from any to 203.0.113.7",      "deny in 6 from any to any 8000-8999",
            "deny in 1 from any to any",              "permit in 6 from any to any 80",
        };
        struct ipfw_rule_spec rules[8];
        for (size_t i = 0; i < 8; i++)
            ipfw_parse_rule(&rules[i], texts[i], 1);
        vtrd_breakout_install_rules(ruled, rules, 8, 0);
        open(bare);
        open(ruled);
    }
    ~bench_setup()
    {
        packet_release(ack);
        packet_release(answer);
    }
};

bench_setup &setup()
{
    static bench_setup s;
    return s;
}

void run(benchmark::State &state, struct vtrd_flow *f, unsigned port, struct packet *p)
{
    run_input(state, f, port, p, int(LENGTH));
}

void BM_NullNode(benchmark::State &state)
{
    run(state, setup().null_flow, 0, setup().ack);
}
BENCHMARK(BM_NullNode);

void BM_BreakoutEstablished(benchmark::State &state)
{
    run(state, setup().bare, 0, setup().ack);
}
BENCHMARK(BM_BreakoutEstablished);

void BM_BreakoutEstablishedEightRules(benchmark::State &state)
{
    run(state, setup().ruled, 0, setup().ack);
}
BENCHMARK(BM_BreakoutEstablishedEightRules);

void BM_BreakoutAnswerFromWay1(benchmark::State &state)
{
    run(state, setup().bare, 1, setup().answer);
}
BENCHMARK(BM_BreakoutAnswerFromWay1);

} // namespace
