// Every cell of N random seeds in the unit square, one thread, through
// engine_run: cells per second and nanoseconds per cell, for zero weights
// and small random weights, in double and float.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "engine/engine_run.hpp"
#include "engine/local2_buffer.hpp"
#include "tests/engine/diagram.hpp"

namespace {

using namespace zelk;

test::Diagram const& diagram(long long n, bool weighted) {
    static std::map<std::pair<long long, bool>, std::unique_ptr<test::Diagram>> cache;
    auto& slot = cache[{n, weighted}];
    if (!slot) {
        std::vector<double> const w = weighted ? test::random_weights(n, 2, 0.1 / double(n)) : std::vector<double>(n, 0.0);
        slot = std::make_unique<test::Diagram>(test::make_diagram(test::random_points(n, 1), w, test::Bound::fitted));
    }
    return *slot;
}

template <class T>
void all_cells(benchmark::State& state) {
    long long const n = state.range(0);
    test::Diagram const& d = diagram(n, state.range(1) != 0);
    engine::EngineSeeds const seeds = d.seeds();
    test::StartPolygon const unit = test::box_polygon(0, 0, 1, 1, -1);
    engine::Local2Buffer<T> buf(64);
    long long vertices = 0;
    for (auto _ : state) {
        for (long long i = 0; i < n; ++i) {
            buf.assign(unit.xy.data(), unit.ids.data(), 4);
            if (engine::engine_run(buf.cell(), seeds, i) != 0) state.SkipWithError("capacity");
            vertices += buf.cell().n;
        }
    }
    benchmark::DoNotOptimize(vertices);
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_cell"] =
        benchmark::Counter(double(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (long long n : {10000LL, 100000LL, 1000000LL})
        for (int weighted : {0, 1}) b->Args({n, weighted});
    b->ArgNames({"N", "weighted"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(all_cells<double>)->Apply(sizes);
BENCHMARK(all_cells<float>)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
