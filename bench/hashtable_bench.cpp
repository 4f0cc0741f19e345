// Insert, find and remove on the intrusive hash table against
// std::unordered_map (std::hash over the key bytes) as the baseline, for
// 6-byte (MAC address) and 16-byte (flow identifier) keys.
// links: libcommon
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libcommon/hashtable.h"

namespace
{

// Times insertion, lookup and removal in two containers holding the same keys. data_set builds the
// elements once per key size and count, and the benchmarks then share them, so a table has to let
// go of the links before the next fill reuses them. The intrusive table chains the elements
// through their embedded link, while the standard map allocates a node for each key, holding a
// copy of the key and a pointer to the element.
template <size_t K> struct element {
    std::array<uint8_t, K> key;
    struct hashlink link;
};

template <size_t K> struct key_hash {
    size_t operator()(const std::array<uint8_t, K> &k) const
    {
        // The explicit length K keeps zero bytes inside a key from ending the view early, and the
        // view hashes the bytes in place without a copy.
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char *>(k.data()), K));
    }
};

template <size_t K>
using std_map = std::unordered_map<std::array<uint8_t, K>, element<K> *, key_hash<K>>;

// N distinct random keys and a shuffled visiting order, shared per (K, N).
template <size_t K> struct data_set {
    std::vector<element<K>> elems;
    std::vector<uint32_t> order;
    explicit data_set(size_t n) : elems(n), order(n)
    {
        // The seed depends only on the count and the key size, so every run sees the same data:
        // 1000 keys of 6 bytes use seed 31006.
        std::mt19937_64 rng(n * 31 + K);
        for (size_t i = 0; i < n; i++) {
            for (auto &b : elems[i].key)
                b = uint8_t(rng());
            // Overwriting four random bytes with the index rules out duplicates. On a
            // little-endian host index 1000 gives e8 03 00 00, which leaves two random bytes in a
            // 6-byte key and twelve in a 16-byte one.
            memcpy(elems[i].key.data(), &i, std::min<size_t>(K, 4)); // distinct
            hashlink_init(&elems[i].link);
        }
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
    }
    static data_set &get(size_t n)
    {
        static std::unordered_map<size_t, data_set> sets;
        auto it = sets.find(n);
        // Built on first use and moved into the map. The move hands over the vectors' heap
        // buffers, and later rehashing does not relocate map values, so element addresses and
        // returned references stay valid.
        if (it == sets.end())
            it = sets.emplace(n, data_set(n)).first;
        return it->second;
    }
};

template <size_t K> struct hashtable *make_table()
{
    // Signed distance from the link back to the key, negative because the key comes first: for K =
    // 16 the key is at 0 and the link at 16, giving -16. The casts come before the subtraction
    // because offsetof is unsigned and would wrap.
    constexpr int keyoff = int(offsetof(element<K>, key)) - int(offsetof(element<K>, link));
    return hashtable_create(K, 0, keyoff, offsetof(element<K>, link), false, false, nullptr);
}

template <size_t K> void fill(struct hashtable *t, data_set<K> &d)
{
    for (auto &e : d.elems)
        hashtable_insert(t, &e.link);
}

template <size_t K> void fill(std_map<K> &m, data_set<K> &d)
{
    for (auto &e : d.elems)
        m.emplace(e.key, &e);
}

template <size_t K> void BM_HashtableInsert(benchmark::State &state)
{
    auto &d = data_set<K>::get(size_t(state.range(0)));
    // Creating the table and any growth during the fill are timed; deletion is not. The delete
    // must still happen in each round, since the next one inserts the same links into a new table.
    for (auto _ : state) {
        struct hashtable *t = make_table<K>();
        fill(t, d);
        benchmark::DoNotOptimize(t->curfill);
        state.PauseTiming();
        hashtable_delete(t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

template <size_t K> void BM_StdInsert(benchmark::State &state)
{
    auto &d = data_set<K>::get(size_t(state.range(0)));
    for (auto _ : state) {
        // On the heap so that destruction, which frees every node, can be placed inside the paused
        // section.
        auto m = new std_map<K>;
        fill(*m, d);
        benchmark::DoNotOptimize(m->size());
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

template <size_t K> void BM_HashtableFind(benchmark::State &state)
{
    auto &d = data_set<K>::get(size_t(state.range(0)));
    struct hashtable *t = make_table<K>();
    fill(t, d);
    // The table was filled before the loop, so only lookups are timed. The shuffled order keeps
    // them from walking the elements in the sequence they lie in memory.
    for (auto _ : state)
        for (uint32_t i : d.order)
            benchmark::DoNotOptimize(hashtable_find(t, d.elems[i].key.data()));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    hashtable_delete(t);
}

template <size_t K> void BM_StdFind(benchmark::State &state)
{
    auto &d = data_set<K>::get(size_t(state.range(0)));
    std_map<K> m;
    fill(m, d);
    for (auto _ : state)
        for (uint32_t i : d.order)
            benchmark::DoNotOptimize(m.find(d.elems[i].key));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

template <size_t K> void BM_HashtableRemove(benchmark::State &state)
{
    auto &d = data_set<K>::get(size_t(state.range(0)));
    struct hashtable *t = make_table<K>();
    // One table serves all rounds. Each round removes every element, so the next untimed fill
    // starts from an empty table with unlinked elements.
    for (auto _ : state) {
        state.PauseTiming();
        fill(t, d);
        state.ResumeTiming();
        for (uint32_t i : d.order)
            hashtable_remove(t, &d.elems[i].link);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    hashtable_delete(t);
}

template <size_t K> void BM_StdRemove(benchmark::State &state)
{
    auto &d = data_set<K>::get(size_t(state.range(0)));
    std_map<K> m;
    for (auto _ : state) {
        state.PauseTiming();
        fill(m, d);
        state.ResumeTiming();
        // Erasing by key makes the map hash, search and free a node, whereas the intrusive table
        // is handed the link of the element itself.
        for (uint32_t i : d.order)
            m.erase(d.elems[i].key);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// Expands to four sizes: 1000, 10000, 100000 and 1000000 keys.
#define SIZES RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_HashtableInsert<6>)->SIZES;
BENCHMARK(BM_StdInsert<6>)->SIZES;
BENCHMARK(BM_HashtableFind<6>)->SIZES;
BENCHMARK(BM_StdFind<6>)->SIZES;
BENCHMARK(BM_HashtableRemove<6>)->SIZES;
BENCHMARK(BM_StdRemove<6>)->SIZES;
BENCHMARK(BM_HashtableInsert<16>)->SIZES;
BENCHMARK(BM_StdInsert<16>)->SIZES;
BENCHMARK(BM_HashtableFind<16>)->SIZES;
BENCHMARK(BM_StdFind<16>)->SIZES;
BENCHMARK(BM_HashtableRemove<16>)->SIZES;
BENCHMARK(BM_StdRemove<16>)->SIZES;

} // namespace
