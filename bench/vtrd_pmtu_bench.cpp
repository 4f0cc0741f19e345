// The path-MTU node's input step for IPv4 TCP segments with don't-fragment
// set, between two devices of MTU 1500: a non-SYN segment (DF mark, size
// check and the SYN rule that does not match) and a SYN whose MSS is already
// within the limit (the rule matches, the clamp finds nothing to lower),
// against the same step through the Null node (baseline).  Report each as a
// ratio to BM_NullNode.
// links: vantreld libvantreld libipfw libinet lib80211 libusock libcommon
#include "vantreld/vtrd_null.h"
#include "vantreld/vtrd_pmtu.h"
#include "vtrd_node_bench.h"

using namespace vtrd_bench;

namespace
{

constexpr unsigned LENGTH = 200;

// A TCP segment with `flags` and DF set, and an MSS option of 1200.
struct packet *tcp_frame(struct mempool *pool, uint8_t flags)
{
    struct packet *p = tcp4_frame(pool, LENGTH, "10.0.0.2", "192.0.0.99", 0, 0, flags);
    uint8_t *ip = p->data + 14;
    ip[6] = 0x40;
    uint8_t *tcp = ip + 20;
    tcp[12] = 6 << 4;
    tcp[20] = 2;
    tcp[21] = 4;
    tcp[22] = 1200 >> 8;
    tcp[23] = 1200 & 0xff;
    return p;
}

struct bench_setup : node_bench {
    struct packet *ack, *syn;
    struct vtrd_flow *null_flow, *pmtu_flow;

    // A flow between two devices of MTU 1500 (1514 with the Ethernet header).
    struct vtrd_flow *flow_mtu1500(struct vtrd_node *node)
    {
        struct vtrd_flow *f = flow_of(node);
        for (struct vtrd_dev *dev : {node->devices[0], node->devices[1]})
            dev->mib.vtrDevPort.vtrPortMTU = 1514;
        vtrd_flow_update_mtu(f);
        return f;
    }

    bench_setup()
    {
        ack = tcp_frame(pool, 0x10);
        syn = tcp_frame(pool, 0x02);
        null_flow = flow_mtu1500(vtrd_null_create(ctl));
        struct vtrd_sockaddr peer = {};
        peer.family = AF_INET;
        pmtu_flow = flow_mtu1500(vtrd_pmtu_create(ctl, &peer));
    }
    ~bench_setup()
    {
        packet_release(ack);
        packet_release(syn);
    }
};

bench_setup &setup()
{
    static bench_setup s;
    return s;
}

void run(benchmark::State &state, struct vtrd_flow *f, struct packet *p)
{
    run_input(state, f, 0, p, int(LENGTH));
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
