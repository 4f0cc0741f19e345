// What the node benchmarks share: a daemon object with a scheduler and a
// packet pool, flows between test Ethernet devices, IPv4 TCP frames, and the
// measured loop of one flow's input step.
#pragma once

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include "../vantreld/tests/vtrd_testtypes.h"
#include "libcommon/schedule.h"

namespace vtrd_bench
{

using namespace vtrd_test;

inline const uint8_t client[6] = {0x02, 0, 0, 0, 0, 1};

struct node_bench {
    test_ctl ctl;
    struct mempool *pool;
    uint32_t next_dev = 1;

    node_bench()
    {
        time_update();
        ctl->sched = schedule_create();
        pool = packet_pool_create(nullptr, "bench");
    }
    ~node_bench()
    {
        // The nodes cancel their timers as the table goes, so it goes first.
        vtrd_table_destroy(ctl->table);
        ctl->table = nullptr;
        schedule_destroy(ctl->sched);
        ctl->sched = nullptr;
        mempool_put(pool);
    }
    node_bench(const node_bench &) = delete;
    node_bench &operator=(const node_bench &) = delete;

    // A flow of `mac` on `node`, whose first `ports` ports are attached to
    // new test Ethernet devices.
    struct vtrd_flow *flow_of(struct vtrd_node *node, unsigned ports = 2,
                              const uint8_t *mac = client)
    {
        for (unsigned p = 0; p < ports; p++)
            vtrd_node_attach(node, p, make_dev(ctl, next_dev++, VTRD_ENCAP_ETHER), 0);
        return make_flow(node, mac);
    }
};

// An Ethernet frame of `length` bytes holding an IPv4 TCP segment (20-byte
// headers, zero checksums) from `src`:`sport` to `dst`:`dport`.
inline struct packet *tcp4_frame(struct mempool *pool, unsigned length, const char *src,
                                 const char *dst, uint16_t sport, uint16_t dport, uint8_t flags)
{
    struct packet *p = packet_alloc(pool, length);
    uint8_t *d = p->data;
    memset(d, 0, length);
    d[12] = 0x08;
    uint8_t *ip = d + 14;
    ip[0] = 0x45;
    ip[2] = uint8_t((length - 14) >> 8);
    ip[3] = uint8_t(length - 14);
    ip[8] = 64;
    ip[9] = 6;
    inet_pton(AF_INET, src, ip + 12);
    inet_pton(AF_INET, dst, ip + 16);
    uint8_t *tcp = ip + 20;
    tcp[0] = uint8_t(sport >> 8);
    tcp[1] = uint8_t(sport);
    tcp[2] = uint8_t(dport >> 8);
    tcp[3] = uint8_t(dport);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    return p;
}

// Input steps of `p` into `f`'s `port`, each expected to give `expect`, with
// `refresh()` every 2^20 steps for state that the loop wears down.
template <typename Refresh = decltype([] {})>
void run_input(benchmark::State &state, struct vtrd_flow *f, unsigned port, struct packet *p,
               int expect, Refresh refresh = {})
{
    uint32_t n = 0;
    for (auto _ : state) {
        if (unlikely((++n & 0xfffff) == 0))
            refresh();
        const int r = vtrd_flow_input(f, port, p);
        // The const overload: GCC mis-reads the writable one's "+m,r" operand.
        benchmark::DoNotOptimize(r);
        if (unlikely(r != expect)) {
            state.SkipWithError("unexpected result");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

} // namespace vtrd_bench
