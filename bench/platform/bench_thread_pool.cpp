// Fork-join latency of the pool: the multigrid cycle and the sweeps issue
// many short parallel loops, so the cost of one empty round trip matters.
#include "common/cpu_thread_pool.hpp"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

void BM_ForkJoin(benchmark::State& state) {
    zelk::CpuThreadPool pool(static_cast<int>(state.range(0)));
    std::atomic<long> sink{0};
    for (auto _ : state)
        pool.run_threads(pool.thread_count, [&](int t) { sink.fetch_add(t, std::memory_order_relaxed); });
}
BENCHMARK(BM_ForkJoin)->Arg(1)->Arg(2)->Arg(4)->Arg(7)->Arg(8)->UseRealTime();

// One task per element, as the output fills submit them.
void BM_ManyTinyTasks(benchmark::State& state) {
    zelk::CpuThreadPool pool(8);
    int const n = static_cast<int>(state.range(0));
    std::atomic<long> sink{0};
    for (auto _ : state) pool.run_threads(n, [&](int t) { sink.fetch_add(t & 1, std::memory_order_relaxed); });
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ManyTinyTasks)->Arg(1 << 20)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
