// Established client traffic through the Breakout node, each a whole input
// step of a flow between test devices, against the same step through the
// Null node (baseline): a TCP segment of a connection bound to way 1, with
// no installed rules and with eight that it walks past, and the server's
// answer coming back from way 1.  Report each as a ratio to BM_NullNode.
// links: vantreld libvantreld libipfw lib80211 libusock libcommon
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include "../vantreld/tests/vtrd_testtypes.h"
#include "libcommon/schedule.h"
#include "vantreld/vtrd_breakout.h"
#include "vantreld/vtrd_null.h"

using namespace vtrd_test;

namespace
{

const uint8_t client[6] = {0x02, 0, 0, 0, 0, 1};
constexpr unsigned LENGTH = 200;

// An IPv4 TCP segment of LENGTH bytes with its Ethernet header; `reply`
// swaps the endpoints.
struct packet *segment(struct mempool *pool, uint8_t flags, bool reply)
{
    struct packet *p = packet_alloc(pool, LENGTH);
    uint8_t *d = p->data;
    memset(d, 0, LENGTH);
    d[12] = 0x08;
    uint8_t *ip = d + 14;
    ip[0] = 0x45;
    ip[2] = uint8_t((LENGTH - 14) >> 8);
    ip[3] = uint8_t(LENGTH - 14);
    ip[8] = 64;
    ip[9] = 6;
    inet_pton(AF_INET, reply ? "192.0.2.1" : "10.0.0.2", ip + 12);
    inet_pton(AF_INET, reply ? "10.0.0.2" : "192.0.2.1", ip + 16);
    uint16_t ports[2] = {htons(40000), htons(80)};
    memcpy(ip + 20, &ports[reply ? 1 : 0], 2);
    memcpy(ip + 22, &ports[reply ? 0 : 1], 2);
    ip[32] = 0x50;
    ip[33] = flags;
    return p;
}

struct bench_setup {
    test_ctl ctl;
    struct mempool *pool;
    struct packet *ack, *answer;
    struct vtrd_flow *null_flow, *bare, *ruled;

    struct vtrd_flow *flow_of(struct vtrd_node *node, unsigned ports)
    {
        for (unsigned p = 0; p < ports; p++)
            vtrd_node_attach(node, p, make_dev(ctl, 4 * node->mib.vtrNodeId + p, VTRD_ENCAP_ETHER),
                             0);
        return make_flow(node, client);
    }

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
        time_update();
        ctl->sched = schedule_create();
        pool = packet_pool_create(nullptr, "bench");
        ack = segment(pool, 0x10, false);
        answer = segment(pool, 0x10, true);
        null_flow = flow_of(vtrd_null_create(ctl), 2);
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
        // The table, destroyed after this, cancels the expiry timers.
        mempool_put(pool);
    }
};

bench_setup &setup()
{
    static bench_setup s;
    return s;
}

void run(benchmark::State &state, struct vtrd_flow *f, unsigned port, struct packet *p)
{
    for (auto _ : state) {
        const int r = vtrd_flow_input(f, port, p);
        // The const overload: GCC mis-reads the writable one's "+m,r" operand.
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
