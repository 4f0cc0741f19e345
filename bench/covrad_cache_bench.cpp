// Lookups of a client MAC in a radio's binding cache (one mask in use, one
// binding per client, its record copied out) against a plain
// std::unordered_map from the MAC to its record as the baseline, at 10^3,
// 10^5 and 10^6 bindings, clients in random order.  The cache also keeps
// its LRU order and access counts on every hit.  After the runs the
// program prints, per size, the cache's lookups per second as a ratio of
// the baseline's.
// links: covrad
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "covrad/covrad_cache.h"
#include "libcommon/clock.h"

namespace
{

struct data_set {
    std::vector<uint64_t> macs; // low 48 bits
    std::vector<uint32_t> order;
    explicit data_set(size_t n) : macs(n), order(n)
    {
        std::mt19937_64 rng(n);
        for (size_t i = 0; i < n; i++)
            macs[i] = (rng() & 0xfeffff000000ull) | i; // distinct, unicast
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
    }
};

void mac_bytes(uint64_t mac, uint8_t out[6])
{
    for (int b = 0; b < 6; b++)
        out[b] = uint8_t(mac >> (8 * (5 - b)));
}

struct covraBinding record_of(uint64_t mac, size_t i)
{
    struct covraBinding r {
    };
    r.covraIndexTable.covraIndexType = COVRA_INDEX_MAC;
    mac_bytes(mac, r.covraIndexTable.vevirAREIndex.vevirAREAddress);
    memset(r.covraIndexTable.vevirAREIndex.vevirAREMask, 0xff, 6);
    r.covraVisibility = COVRA_VISIBILITY_BROADCAST;
    r.covraServiceId[0] = uint8_t(i % 16);
    r.covraBindingLifetime = UINT32_MAX;
    r.covraBSSIndexMask = 1;
    return r;
}

// The data sets and filled caches, built once per size: the library calls
// each benchmark several times while it settles the iteration count.
const data_set &data_of(size_t n)
{
    static std::map<size_t, std::unique_ptr<data_set>> sets;
    auto &d = sets[n];
    if (!d)
        d = std::make_unique<data_set>(n);
    return *d;
}

std::map<size_t, struct covrad_cache *> caches;

struct covrad_cache *cache_of(size_t n)
{
    struct covrad_cache *&cache = caches[n];
    if (cache)
        return cache;
    const data_set &d = data_of(n);
    cache = covrad_cache_create(UINT32_MAX);
    if (!cache)
        return nullptr;
    for (size_t i = 0; i < d.macs.size(); i++) {
        struct covraBinding r = record_of(d.macs[i], i);
        struct covrad_ess_template t {
        };
        t.service_id[0] = r.covraServiceId[0];
        t.length = 32;
        if (covrad_cache_add_index(cache, &r, &t) < 0) {
            covrad_cache_free(cache);
            cache = nullptr;
            return nullptr;
        }
    }
    return cache;
}

void BM_CacheLookup(benchmark::State &state)
{
    time_update();
    size_t n = size_t(state.range(0));
    const data_set &d = data_of(n);
    struct covrad_cache *cache = cache_of(n);
    if (!cache) {
        state.SkipWithError("install failed");
        return;
    }
    struct array out;
    array_init(&out, sizeof(struct covraBinding));
    struct covraIndexEntry client {
    };
    client.covraIndexType = COVRA_INDEX_MAC;
    uint64_t found = 0;
    for (auto _ : state)
        for (uint32_t i : d.order) {
            mac_bytes(d.macs[i], client.vevirAREIndex.vevirAREAddress);
            out.count = 0;
            found += covrad_cache_lookup(cache, &client, &out);
            benchmark::DoNotOptimize(out._buffer);
        }
    if (found != uint64_t(state.iterations()) * n)
        state.SkipWithError("a client was not found");
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    if (out._buffer)
        array_purge(&out);
}

void BM_MapLookup(benchmark::State &state)
{
    size_t n = size_t(state.range(0));
    const data_set &d = data_of(n);
    std::unordered_map<uint64_t, struct covraBinding> map;
    for (size_t i = 0; i < n; i++)
        map.emplace(d.macs[i], record_of(d.macs[i], i));
    std::vector<struct covraBinding> out(1);
    uint64_t found = 0;
    for (auto _ : state)
        for (uint32_t i : d.order) {
            auto it = map.find(d.macs[i]);
            if (it != map.end()) {
                out[0] = it->second;
                found++;
            }
            benchmark::DoNotOptimize(out.data());
        }
    if (found != uint64_t(state.iterations()) * n)
        state.SkipWithError("a client was not found");
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_CacheLookup)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapLookup)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The console output, and the lookups per second of each run kept by
// benchmark and size for the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    std::map<std::string, std::map<int64_t, double>> rates;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end())
                continue;
            std::string name = run.run_name.function_name;
            int64_t size = std::stoll(run.run_name.args);
            rates[name][size] = it->second.value;
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (auto &[n, cache] : caches)
        covrad_cache_free(cache);

    const auto &cache = reporter.rates["BM_CacheLookup"];
    const auto &map = reporter.rates["BM_MapLookup"];
    printf("\nlookups/s of the binding cache per lookups/s of std::unordered_map (baseline):\n");
    for (const auto &[n, rate] : cache) {
        auto base = map.find(n);
        if (base == map.end() || base->second <= 0)
            continue;
        printf("%8lld bindings: %.3g/s vs %.3g/s, ratio %.2f\n", (long long)n, rate,
               base->second, rate / base->second);
    }
    return 0;
}
