// Flow lookup by ID and the per-packet flow output step with 10^5 flows in
// the object table.  Baselines: std::unordered_map keyed by a copy of the
// 12-byte ID and std::unordered_set of flow pointers hashing the ID in the
// record for the lookup, and a direct call of the device's transmit operation for
// the output step, after counting the packet on the flow's port record (so
// that both touch the flow; the framework's cost is the difference).
// links: vantreld libvantreld lib80211 libusock libcommon
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../vantreld/tests/vtrd_testtypes.h"

using namespace vtrd_test;

namespace
{

constexpr size_t flow_count = 100000;

struct id_hash {
    size_t operator()(const std::array<uint8_t, 12> &k) const
    {
        return hash_fnv1a(k.data(), 6, 0) ^ hash_fnv1a(k.data() + 6, 6, 0);
    }
};

struct bench_setup {
    test_ctl ctl;
    struct vtrd_node *node;
    struct vtrd_dev *dev;
    std::vector<struct vtrd_flow *> flows;
    std::vector<size_t> order; // random visiting order
    struct mempool *pool;
    struct packet *packet;

    bench_setup()
    {
        time_update();
        node = make_node(ctl);
        dev = make_dev(ctl, 9, VTRD_ENCAP_ETHER);
        vtrd_node_attach(node, 0, dev, 0);
        for (uint32_t i = 0; i < flow_count; i++) {
            uint8_t c[6] = {0x00,      0x16, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8),
                            uint8_t(i)};
            flows.push_back(make_flow(node, c));
        }
        order.resize(flow_count);
        for (size_t i = 0; i < flow_count; i++)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(42));
        pool = packet_pool_create(nullptr, "bench");
        packet = packet_alloc(pool, 200);
    }
    ~bench_setup()
    {
        packet_release(packet);
        mempool_put(pool);
    }
};

bench_setup &setup()
{
    static bench_setup s;
    return s;
}

// Runs `step` once an iteration with the next position in the random order.
template <typename Step> void each_flow(benchmark::State &state, Step step)
{
    size_t i = 0;
    for (auto _ : state) {
        step(i);
        i = i + 1 == flow_count ? 0 : i + 1;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The output step of the baselines: the packet counted on the flow's port and
// handed straight to the device.
inline int direct_output(bench_setup &s, struct vtrd_flow *f)
{
    vtrd_port_count_output(&f->mib.vtrFlowPort[0], s.packet->length);
    return s.dev->ops.transmit(s.dev, s.packet, f, f->txctx[0]);
}

void BM_FlowLookup(benchmark::State &state)
{
    auto &s = setup();
    each_flow(state, [&](size_t i) {
        struct vtrd_flow *f = s.flows[s.order[i]];
        benchmark::DoNotOptimize(vtrd_table_find_flow(s.ctl->table, &f->mib.vtrFlowId));
    });
}
BENCHMARK(BM_FlowLookup);

void BM_FlowLookupBaseline(benchmark::State &state)
{
    auto &s = setup();
    std::unordered_map<std::array<uint8_t, 12>, struct vtrd_flow *, id_hash> map;
    std::vector<std::array<uint8_t, 12>> keys(flow_count);
    for (size_t i = 0; i < flow_count; i++) {
        memcpy(keys[i].data(), &s.flows[i]->mib.vtrFlowId, 12);
        map[keys[i]] = s.flows[i];
    }
    each_flow(state, [&](size_t i) { benchmark::DoNotOptimize(map.find(keys[s.order[i]])); });
}
BENCHMARK(BM_FlowLookupBaseline);

// A pointer set whose hash and equality read the ID in the flow record, as
// every index of objects that carry their own keys must.
void BM_FlowLookupPointerSet(benchmark::State &state)
{
    auto &s = setup();
    struct flow_hash {
        size_t operator()(const struct vtrd_flow *f) const
        {
            auto k = reinterpret_cast<const uint8_t *>(&f->mib.vtrFlowId);
            return hash_fnv1a(k, 6, 0) ^ hash_fnv1a(k + 6, 6, 0);
        }
    };
    struct flow_equal {
        bool operator()(const struct vtrd_flow *a, const struct vtrd_flow *b) const
        {
            return memcmp(&a->mib.vtrFlowId, &b->mib.vtrFlowId, 12) == 0;
        }
    };
    std::unordered_set<struct vtrd_flow *, flow_hash, flow_equal> set(s.flows.begin(),
                                                                      s.flows.end());
    // Probes are separate records holding only the ID, like a received frame's.
    std::vector<struct vtrd_flow> probes(1024);
    each_flow(state, [&](size_t i) {
        struct vtrd_flow *probe = &probes[i & 1023];
        probe->mib.vtrFlowId = s.flows[s.order[i]]->mib.vtrFlowId;
        benchmark::DoNotOptimize(set.find(probe));
    });
}
BENCHMARK(BM_FlowLookupPointerSet);

// One packet out of a flow's port 0 to the attached device, no subscribers.
void BM_OutputStep(benchmark::State &state)
{
    auto &s = setup();
    each_flow(state, [&](size_t i) {
        benchmark::DoNotOptimize(vtrd_flow_output(s.flows[s.order[i]], 0, s.packet));
    });
}
BENCHMARK(BM_OutputStep);

void BM_OutputStepBaseline(benchmark::State &state)
{
    auto &s = setup();
    each_flow(state,
              [&](size_t i) { benchmark::DoNotOptimize(direct_output(s, s.flows[s.order[i]])); });
}
BENCHMARK(BM_OutputStepBaseline);

// The same with one flow over and over: the step's own work, every line in cache.
void BM_OutputStepHot(benchmark::State &state)
{
    auto &s = setup();
    struct vtrd_flow *f = s.flows[0];
    for (auto _ : state)
        benchmark::DoNotOptimize(vtrd_flow_output(f, 0, s.packet));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_OutputStepHot);

void BM_OutputStepHotBaseline(benchmark::State &state)
{
    auto &s = setup();
    struct vtrd_flow *f = s.flows[0];
    for (auto _ : state)
        benchmark::DoNotOptimize(direct_output(s, f));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_OutputStepHotBaseline);

} // namespace
