// The parts of one Newton evaluation on the smooth bump of bench_solve_bump
// (256 x 256 pixels, sigma 40; 1024 x 1024 and sigma 160 for a million
// seeds), at the weights of its converged solve: the node bounds
// (Sweep::set_weights), the cells alone (engine_run from the domain for every
// cell), a mass-only pass, a pass with Facets, the moments pass after it (the
// cells of the Facet pass read back) and from the engine (a sweep that has
// not measured), and the Laplacian assembly on the calling thread and on the
// pool. Each in ns per cell; pixels_ns is the mass-only pass less the cells,
// facets_ns the Facet pass less the mass-only one. 1 thread or all of the
// process pool's. The CPU time of the Facet pass summed over all threads
// (sweep_cpu_ns) shows how far the threads' work grows with their number
// when the wall clock cannot, on a machine that others load too: with free
// cores the speed-up is the threads times the ratio of one thread's CPU time
// to theirs. first_faults and pass_faults are the page faults per 1000 cells
// of a new sweep's first Facet pass (its construction included) and of a
// later one.
//
//   build/bin/bench_sweep_bump --benchmark_filter='BM_SweepParts/n:250000/'
//
// With VORN_BENCH_WEIGHTS=DIR the solved weights are read from, or written
// to, DIR/bump_weights_N.bin.
#include "bench/solve/sweep_bump.hpp"
#include "engine/engine_run.hpp"
#include "solve/newton/laplacian_assembly.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace zelk {
namespace {

using namespace zelkplan;
using namespace zelkplan::testing;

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

// CPU seconds of every thread of the process and its page faults so far.
struct Usage {
    double cpu_s;
    long long faults;
};
Usage usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto const s = [](timeval t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return {s(u.ru_utime) + s(u.ru_stime), static_cast<long long>(u.ru_minflt + u.ru_majflt)};
}

Usage usage_of(auto&& pass) {
    Usage const a = usage();
    pass();
    Usage const b = usage();
    return {b.cpu_s - a.cpu_s, b.faults - a.faults};
}

std::string weights_cache(long long n) {
    char const* dir = std::getenv("VORN_BENCH_WEIGHTS");
    return dir && *dir ? std::string(dir) + "/bump_weights_" + std::to_string(n) + ".bin" : std::string();
}

void BM_SweepParts(benchmark::State& state) {
    long long const n = state.range(0);
    int const threads = state.range(1) == 0 ? static_cast<int>(std::thread::hardware_concurrency())
                                            : static_cast<int>(state.range(1));
    bench::Bump const& b = bench::bump(n, weights_cache(n));
    if (b.weights.empty()) {
        state.SkipWithError("the solve was refused");
        return;
    }
    CpuThreadPool& pool = bench::pool_of(threads);
    auto const problem = bench::bump_sweep_problem(b, &pool);
    SweepProblem& P = *problem;
    std::vector<double> masses;
    std::vector<Facet> facets;
    Usage const first = usage_of([&] {
        SweepT fresh = P.sweep(16);
        fresh.set_weights(b.weights);
        fresh.measures(masses, &facets);
    });
    masses = {};
    facets = {};
    SweepT sweep = P.sweep(16);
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
    std::vector<double> bary;
    double cost = 0;
    SweepT unmeasured = P.sweep(16);
    double weights_s = 0, cells_s = 0, masses_s = 0, facets_s = 0, stored_s = 0, engine_s = 0, serial_s = 0,
           pooled_s = 0;
    Usage pass{};
    for (auto _ : state) {
        weights_s = best_seconds(5, [&] { sweep.set_weights(b.weights); });
        cells_s = best_seconds(5, cells_alone);
        masses_s = best_seconds(5, [&] { sweep.measures(masses, nullptr); });
        facets_s = best_seconds(5, [&] { sweep.measures(masses, &facets); });
        pass = usage_of([&] { sweep.measures(masses, &facets); });
        for (int r = 0; r < 2; ++r) {
            Usage const u = usage_of([&] { sweep.measures(masses, &facets); });
            if (u.cpu_s < pass.cpu_s) pass = u;
        }
        stored_s = best_seconds(5, [&] { sweep.moments(bary, cost); });
        engine_s = best_seconds(5, [&] { unmeasured.moments(bary, cost); });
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
    state.counters["sweep_cpu_ns"] = pass.cpu_s * per;
    state.counters["first_faults"] = 1000.0 * static_cast<double>(first.faults) / static_cast<double>(P.n);
    state.counters["pass_faults"] = 1000.0 * static_cast<double>(pass.faults) / static_cast<double>(P.n);
    state.counters["moments_stored_ns"] = stored_s * per;
    state.counters["moments_engine_ns"] = engine_s * per;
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
