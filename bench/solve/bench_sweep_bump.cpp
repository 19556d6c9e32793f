// The parts of one Newton evaluation on the smooth bump of bench_solve_bump
// (256 x 256 pixels, sigma 40; 1024 x 1024 and sigma 160 for a million
// seeds), at the weights of its converged solve: the node bounds
// (Sweep::set_weights), the cells alone (engine_run from the domain for every
// cell), a mass-only pass, a pass with Facets, and the Laplacian assembly on
// the calling thread and on the pool. Each in ns per cell; pixels_ns is the
// mass-only pass less the cells, facets_ns the Facet pass less the mass-only
// one. 1 thread or all of the process pool's:
//
//   build/bin/bench_sweep_bump --benchmark_filter='BM_SweepParts/n:250000/'
#include "bench/solve/bench_pools.hpp"
#include "bench/solve/solve_problems.hpp"
#include "engine/engine_run.hpp"
#include "platform/host/solve_settings.hpp"
#include "platform/host/unit_loader.hpp"
#include "solve/laplacian_assembly.hpp"
#include "tests/solve/sweep_fixture.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace zelk {
namespace {

using namespace zelkplan;
using namespace zelkplan::testing;

struct Bump {
    host::SolveProblem problem;
    std::vector<double> weights;  // of the converged solve
};

// Solved once per seed count, in one unblurred stage with multigrid, which
// reaches the same weights fastest.
Bump const& bump(long long n) {
    static std::map<long long, std::unique_ptr<Bump>> cache;
    auto& b = cache[n];
    if (b) return *b;
    b = std::make_unique<Bump>();
    long long const k = std::llround(std::sqrt(static_cast<double>(n)));
    bool const large = n >= 1000000;
    host::SolveProblem& p = b->problem;
    p.box_lo = {-1, -1};
    p.box_hi = {1, 1};
    p.image = bench::gaussian_bump(large ? 1024 : 256, large ? 160 : 40);
    std::mt19937_64 rng(static_cast<unsigned long long>(n));
    p.positions = bench::jittered_grid(k, p.box_lo, p.box_hi, rng);
    double const mass = bench::mass_inside(p.image, p.box_lo, p.box_hi);
    p.targets.assign(static_cast<std::size_t>(k * k), mass / static_cast<double>(k * k));
    p.options = host::staged_options(1e-7 / std::sqrt(static_cast<double>(k * k)));
    p.options.stage_mode = 0;
    p.options.lin = Lin::mg;
    static host::Unit const unit(UNIT_SOLVE_PATH, host::solve_entry_name);
    host::SolvePack const pack = host::pack_solve(p);
    if (host::call_solve(unit.entry(), pack) == nullptr) b->weights = host::unpack_solve(pack).weights;
    return *b;
}

double best_seconds(int reps, auto&& pass) {
    pass();
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        auto const t0 = std::chrono::steady_clock::now();
        pass();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void BM_SweepParts(benchmark::State& state) {
    long long const n = state.range(0);
    int const threads = state.range(1) == 0 ? static_cast<int>(std::thread::hardware_concurrency())
                                            : static_cast<int>(state.range(1));
    Bump const& b = bump(n);
    if (b.weights.empty()) {
        state.SkipWithError("the solve was refused");
        return;
    }
    host::PixelImage const& im = b.problem.image;
    PixelSetup px;
    px.rows = im.rows;
    px.cols = im.cols;
    px.values = im.pixels;
    px.origin[0] = im.origin[0];
    px.origin[1] = im.origin[1];
    px.axes[0][0] = im.axes[0];
    px.axes[1][1] = im.axes[3];
    CpuThreadPool& pool = bench::pool_of(threads);
    SweepProblem P(b.problem.positions, {-1, -1, 1, -1, 1, 1, -1, 1}, square_ids(), px, &pool);
    SweepT sweep = P.sweep(16);
    std::vector<double> masses;
    std::vector<Facet> facets;
    sweep.set_weights(b.weights);
    sweep.measures(masses, &facets);

    auto const& d = P.diagram;
    engine::EngineSeeds const bundle =
        engine::dense_bsp_seeds(d.positions.data, d.weights.data, P.n, d.bsp.first.data, d.bsp.end.data,
                                d.bsp.box.data, d.bsp.weight_slope.data, d.bsp.weight_offset.data,
                                P.tree.node_count());
    long long const v = sweep.vertices_per_cell;
    std::vector<std::vector<std::int32_t>> buffers(threads, std::vector<std::int32_t>(sweep_scratch_words(v) + 16));
    auto cells_alone = [&] {
        pool.run_threads(threads, [&](int t) {
            CellRecords rec = carve_cell_records(buffers[t], v);
            for (long long p = P.n * t / threads; p < P.n * (t + 1) / threads; ++p) {
                Local2<double>& c = rec.cell;
                c.n = 4;
                c.unbounded = c.eq_valid = false;
                double const x[4] = {-1, 1, 1, -1}, y[4] = {-1, -1, 1, 1};
                for (int k = 0; k < 4; ++k) c.x[k] = x[k], c.y[k] = y[k], c.cuts[k] = -1 - k;
                engine::engine_run(c, bundle, p);
            }
        });
    };

    Laplacian L;
    double weights_s = 0, cells_s = 0, masses_s = 0, facets_s = 0, serial_s = 0, pooled_s = 0;
    for (auto _ : state) {
        weights_s = best_seconds(5, [&] { sweep.set_weights(b.weights); });
        cells_s = best_seconds(5, cells_alone);
        masses_s = best_seconds(5, [&] { sweep.measures(masses, nullptr); });
        facets_s = best_seconds(5, [&] { sweep.measures(masses, &facets); });
        serial_s = best_seconds(5, [&] { build_laplacian(L, P.n, facets); });
        pooled_s = best_seconds(5, [&] { build_laplacian(L, P.n, facets, &pool); });
    }
    double const per = 1e9 / static_cast<double>(P.n);
    state.counters["threads"] = threads;
    state.counters["weights_ns"] = weights_s * per;
    state.counters["cells_ns"] = cells_s * per;
    state.counters["pixels_ns"] = (masses_s - cells_s) * per;
    state.counters["facets_ns"] = (facets_s - masses_s) * per;
    state.counters["sweep_ns"] = facets_s * per;
    state.counters["assembly_ns"] = serial_s * per;
    state.counters["assembly_pool_ns"] = pooled_s * per;
}

void Args(benchmark::internal::Benchmark* b) {
    for (long long n : {10000, 250000, 1000000})
        for (long long threads : {1, 0}) b->Args({n, threads});
    b->ArgNames({"n", "threads"});
}

BENCHMARK(BM_SweepParts)->Apply(Args)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace zelk

BENCHMARK_MAIN();
