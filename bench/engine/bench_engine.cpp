// Every cell of N random seeds in the unit square, one thread: cells per
// second and nanoseconds per cell, for zero weights and small random
// weights, in double and float. all_cells runs engine_run of the unit;
// bounded_phase compares the lane kernel with the arrays-only path (and the
// scalar lane reference), compiled here with the unit's flags.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "engine/clip_kernel.hpp"
#include "engine/engine_core.hpp"
#include "engine/engine_run.hpp"
#include "engine/local2_buffer.hpp"
#include "tests/engine/diagram.hpp"

namespace {

using namespace zelk;

// Builds each (N, weighted) diagram once, on first request, and keeps it in a static cache, so
// every later case with the same arguments reuses the same seeds, weights and tree. Weighted
// diagrams draw random weights with bound 0.1/N (1e-5 for N = 10000); the others use all-zero
// weights.
test::Diagram const& diagram(long long n, bool weighted) {
    static std::map<std::pair<long long, bool>, std::unique_ptr<test::Diagram>> cache;
    auto& slot = cache[{n, weighted}];
    if (!slot) {
        std::vector<double> const w = weighted ? test::random_weights(n, 2, 0.1 / double(n)) : std::vector<double>(n, 0.0);
        slot = std::make_unique<test::Diagram>(test::make_diagram(test::random_points(n, 1), w, test::Bound::fitted));
    }
    return *slot;
}

// range(1) picks the weighted diagram when it is nonzero.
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
            // The cell is clipped in place and its vertex count is read afterwards, so each seed
            // must restart from the four-vertex unit square rather than the previous seed's cell.
            buf.assign(unit.xy.data(), unit.ids.data(), 4);
            // A nonzero result marks the case as failed with "capacity", but the loop keeps
            // running.
            if (engine::engine_run(buf.cell(), seeds, i) != 0) state.SkipWithError("capacity");
            // The vertex total goes to DoNotOptimize so the cell work cannot be discarded as
            // unused.
            vertices += buf.cell().n;
        }
    }
    benchmark::DoNotOptimize(vertices);
    state.SetItemsProcessed(state.iterations() * n);
    // An iteration-invariant rate multiplies n·1e-9 by the iteration count and divides by the
    // elapsed seconds; inverting that gives nanoseconds per cell. For example, N = 10000 over 10
    // iterations taking 0.5 s gives 0.5 / (10·10000·1e-9) = 5000 ns.
    state.counters["ns_per_cell"] =
        benchmark::Counter(double(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

enum Path { sse2_lanes, scalar_lanes, arrays_only };

// Selects the bounded-phase kernel at compile time from P, so each instantiation of bounded_phase
// calls exactly one kernel.
template <class T, int P>
struct Bounded {
    template <class Ctx>
    int operator()(Local2<T>& cell, Ctx const& ctx, engine::BspWalk& walk) const {
        if constexpr (P == sse2_lanes) return engine::clip_kernel<engine::PlainArith, engine::Sse2Lanes<T>>(cell, ctx, walk);
        if constexpr (P == scalar_lanes) return engine::clip_kernel<engine::PlainArith, engine::ScalarLanes<T>>(cell, ctx, walk);
        if constexpr (P == arrays_only) return engine::clip_kernel_arrays<engine::PlainArith>(cell, ctx, walk);
    }
};

template <class T, int P>
void bounded_phase(benchmark::State& state) {
    long long const n = state.range(0);
    test::Diagram const& d = diagram(n, state.range(1) != 0);
    engine::EngineSeeds const seeds = d.seeds();
    test::StartPolygon const unit = test::box_polygon(0, 0, 1, 1, -1);
    engine::Local2Buffer<T> buf(64);
    long long vertices = 0;
    for (auto _ : state) {
        for (long long i = 0; i < n; ++i) {
            buf.assign(unit.xy.data(), unit.ids.data(), 4);
            // Same loop as all_cells, but run_cell is given the locally compiled kernel in place
            // of engine_run's own.
            if (engine::run_cell<engine::PlainArith>(buf.cell(), seeds, i, Bounded<T, P>{}) != 0)
                state.SkipWithError("capacity");
            vertices += buf.cell().n;
        }
    }
    benchmark::DoNotOptimize(vertices);
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_cell"] =
        benchmark::Counter(double(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Produces three sizes times two weight settings, so six cases per registered benchmark.
void sizes(benchmark::internal::Benchmark* b) {
    for (long long n : {10000LL, 100000LL, 1000000LL})
        for (int weighted : {0, 1}) b->Args({n, weighted});
    b->ArgNames({"N", "weighted"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(all_cells<double>)->Apply(sizes);
BENCHMARK(all_cells<float>)->Apply(sizes);
BENCHMARK(bounded_phase<double, sse2_lanes>)->Apply(sizes);
BENCHMARK(bounded_phase<double, scalar_lanes>)->Apply(sizes);
BENCHMARK(bounded_phase<double, arrays_only>)->Apply(sizes);
BENCHMARK(bounded_phase<float, sse2_lanes>)->Apply(sizes);
BENCHMARK(bounded_phase<float, scalar_lanes>)->Apply(sizes);
BENCHMARK(bounded_phase<float, arrays_only>)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
