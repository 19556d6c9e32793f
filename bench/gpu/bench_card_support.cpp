// What the card support code costs on the host: a launch through the timing
// registry with timing off (the production path: one flag test), and the
// block emulator's throughput, which bounds the sizes the card tests can run.
#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/support/device.hpp"
#include "gpu/support/emulator.hpp"
#include "gpu/support/timing.hpp"

namespace emu = zelk::detail::emu;

static void BM_TimedLaunchWithTimingOff(benchmark::State& state) {
    static char kernel;
    int launched = 0;
    for (auto _ : state) {
        zelk::detail::timed_launch(&kernel, "custom", 1, 128, 0, nullptr, [&] { ++launched; });
        benchmark::DoNotOptimize(launched);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimedLaunchWithTimingOff);

namespace {
struct Partial {};
} // namespace

// A block reduction over shared memory with a barrier per level and a warp
// ballot: items are emulated threads.
static void BM_EmulatedBlockReduction(benchmark::State& state) {
    int const block = 256;
    int const grid = static_cast<int>(state.range(0));
    std::vector<int> in(static_cast<std::size_t>(grid * block), 1),
        out(static_cast<std::size_t>(grid));
    for (auto _ : state) {
        emu::run({grid, block, 0}, [&](emu::Thread& th) {
            auto& s = th.shared<int[256], Partial>();
            int const t = th.thread_index();
            s[t] = in[static_cast<std::size_t>(th.block_index() * block + t)];
            th.sync_block();
            for (int half = block / 2; half > 0; half /= 2) {
                if (t < half) s[t] += s[t + half];
                th.sync_block();
            }
            unsigned const b = th.ballot(zelk::detail::full_warp, s[0] > 0);
            if (t == 0)
                out[static_cast<std::size_t>(th.block_index())] = s[0] + zelk::detail::popc(b);
        });
    }
    benchmark::DoNotOptimize(out.data());
    state.SetItemsProcessed(state.iterations() * grid * block);
}
BENCHMARK(BM_EmulatedBlockReduction)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
