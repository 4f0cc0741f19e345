// What a disabled log statement costs, against an empty loop body as baseline.
// Every iteration clobbers memory so that the call-site test cannot be hoisted
// out of the loop: each statement reloads log_config and log_sink as in real code.
// links: libcommon
#include <benchmark/benchmark.h>

#include "libcommon/log.h"

static int expensive_calls;
static int expensive()
{
    return ++expensive_calls;
}

static void BM_Baseline(benchmark::State &state)
{
    int x = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(x);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Baseline);

static void BM_DisabledDebug(benchmark::State &state)
{
    log_open(nullptr, 0, LOG_MODULE_MASK, 0, nullptr);
    for (auto _ : state) {
        LOG(LOG_MOD_COMMON, LOG_DEBUG3, "value %d", expensive());
        benchmark::ClobberMemory();
    }
    if (expensive_calls)
        state.SkipWithError("a disabled statement evaluated its arguments");
    log_close();
}
BENCHMARK(BM_DisabledDebug);

static void BM_DisabledModule(benchmark::State &state)
{
    log_open(nullptr, 4, LOG_MOD_VANTRELD, 0, nullptr);
    for (auto _ : state) {
        LOG(LOG_MOD_COMMON, LOG_INFO, "value %d", expensive());
        benchmark::ClobberMemory();
    }
    if (expensive_calls)
        state.SkipWithError("a disabled statement evaluated its arguments");
    log_close();
}
BENCHMARK(BM_DisabledModule);
