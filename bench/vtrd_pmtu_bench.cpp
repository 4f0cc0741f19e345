// The path-MTU node's input step for IPv4 TCP segments with don't-fragment
// set, between two devices of MTU 1500: a non-SYN segment (DF mark, size
// check and the SYN rule that does not match) and a SYN whose MSS is already
// within the limit (the rule matches, the clamp finds nothing to lower),
// against the same step through the Null node (baseline).  Report each as a
// ratio to BM_NullNode.
// links: vantreld libvantreld libipfw libinet lib80211 libusock libcommon
#include <benchmark/benchmark.h>

#include "../vantreld/tests/vtrd_testtypes.h"
#include "libcommon/schedule.h"
#include "vantreld/vtrd_null.h"
#include "vantreld/vtrd_pmtu.h"

using namespace vtrd_test;

namespace
{

const uint8_t client[6] = {0x02, 0, 0, 0, 0, 1};
constexpr unsigned LENGTH = 200;

// An Ethernet frame of LENGTH bytes: IPv4 with DF, TCP with `flags` and an
// MSS option of 1200.
struct packet *tcp_frame(struct mempool *pool, uint8_t flags)
{
    struct packet *p = packet_alloc(pool, LENGTH);
    uint8_t *f = p->data;
    memset(f, 0, LENGTH);
    f[12] = 0x08;
    uint8_t *ip = f + 14;
    ip[0] = 0x45;
    ip[2] = uint8_t((LENGTH - 14) >> 8);
    ip[3] = uint8_t(LENGTH - 14);
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 6;
    ip[12] = 10;
    ip[15] = 2;
    ip[16] = 192;
    ip[19] = 99;
    uint8_t *tcp = ip + 20;
    tcp[12] = 6 << 4;
    tcp[13] = flags;
    tcp[20] = 2;
    tcp[21] = 4;
    tcp[22] = 1200 >> 8;
    tcp[23] = 1200 & 0xff;
    return p;
}

struct bench_setup {
    test_ctl ctl;
    struct mempool *pool;
    struct packet *ack, *syn;
    struct vtrd_flow *null_flow, *pmtu_flow;

    struct vtrd_flow *flow_of(struct vtrd_node *node)
    {
        for (unsigned port : {0u, 1u}) {
            struct vtrd_dev *dev = make_dev(ctl, 2 * node->mib.vtrNodeId + port, VTRD_ENCAP_ETHER);
            dev->mib.vtrDevPort.vtrPortMTU = 1514;
            vtrd_node_attach(node, port, dev, 0);
        }
        struct vtrd_flow *f = make_flow(node, client);
        vtrd_flow_update_mtu(f);
        return f;
    }

    bench_setup()
    {
        time_update();
        ctl->sched = schedule_create();
        pool = packet_pool_create(nullptr, "bench");
        ack = tcp_frame(pool, 0x10);
        syn = tcp_frame(pool, 0x02);
        null_flow = flow_of(vtrd_null_create(ctl));
        struct vtrd_sockaddr peer = {};
        peer.family = AF_INET;
        pmtu_flow = flow_of(vtrd_pmtu_create(ctl, &peer));
    }
    ~bench_setup()
    {
        packet_release(ack);
        packet_release(syn);
        schedule_destroy(ctl->sched);
        mempool_put(pool);
    }
};

bench_setup &setup()
{
    static bench_setup s;
    return s;
}

void run(benchmark::State &state, struct vtrd_flow *f, struct packet *p)
{
    for (auto _ : state) {
        int r = vtrd_flow_input(f, 0, p);
        benchmark::DoNotOptimize(r);
        if (unlikely(r != int(LENGTH))) {
            state.SkipWithError("unexpected result");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_NullNode(benchmark::State &state)
{
    run(state, setup().null_flow, setup().ack);
}
BENCHMARK(BM_NullNode);

void BM_PmtuNonSyn(benchmark::State &state)
{
    run(state, setup().pmtu_flow, setup().ack);
}
BENCHMARK(BM_PmtuNonSyn);

void BM_PmtuSynWithinLimit(benchmark::State &state)
{
    run(state, setup().pmtu_flow, setup().syn);
}
BENCHMARK(BM_PmtuSynWithinLimit);

} // namespace
