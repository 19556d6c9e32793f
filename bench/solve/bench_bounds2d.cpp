// One Bounds2D::alpha_min call for the cells that a random direction (of
// the size of the squared seed spacing) pushes below half the smallest mass
// at t = 1, N seeds on a 256 x 256 image, on 1 or all threads. Counters: ns
// per trial cell, trial cells per listed cell, and the ratio of a trial cell
// to one cell of a mass-only sweep on the same threads.
#include "bench/solve/bench_pools.hpp"
#include "solve/newton/bounds2d.hpp"
#include "tests/solve/sweep_fixture.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "solve/newton/laplacian_assembly.hpp"

namespace {

using namespace zelk;
using namespace zelk::zelkplan;
using namespace zelk::zelkplan::testing;

using bench::pool_of;

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_AlphaMin(benchmark::State& state) {
    long long const n = state.range(0);
    int const threads = state.range(1) == 0 ? static_cast<int>(std::thread::hardware_concurrency())
                                            : static_cast<int>(state.range(1));
    std::mt19937_64 rng(n);
    SweepProblem P(random_points(n, rng, 0, 1), unit_square(), square_ids(), random_image(256, 256, rng),
                   &pool_of(threads));
    SweepT sweep = P.sweep(8);
    std::vector<double> const w(n, 0.0);
    std::vector<double> dw(n);
    std::uniform_real_distribution<double> U(-2.0, 2.0);
    for (double& v : dw) v = U(rng) / static_cast<double>(n);

    std::vector<double> masses;
    std::vector<Facet> facets;
    sweep.set_weights(w);
    sweep.measures(masses, &facets);
    Laplacian L;
    build_laplacian(L, n, facets);
    double const eps = 0.5 * *std::min_element(masses.begin(), masses.end());
    sweep.set_weights(dw);
    sweep.measures(masses, nullptr);
    std::vector<long long> cells;
    for (long long i = 0; i < n; ++i)
        if (masses[i] < eps) cells.push_back(i);
    sweep.set_weights(w);
    auto t0 = std::chrono::steady_clock::now();
    sweep.measures(masses, nullptr);
    double const sweep_cell = seconds(t0) / static_cast<double>(n);

    Bounds2D<SweepT> bounds(&sweep);
    long long computed = 0;
    double total = 0, limit = 0;
    for (auto _ : state) {
        t0 = std::chrono::steady_clock::now();
        limit = bounds.alpha_min(w, dw, cells, 1.0, eps, L, computed);
        total += seconds(t0);
        benchmark::DoNotOptimize(limit);
    }
    double const trial_cells = static_cast<double>(computed) / static_cast<double>(state.iterations());
    double const per_call = total / static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    state.counters["listed"] = static_cast<double>(cells.size());
    state.counters["trials_per_cell"] = trial_cells / static_cast<double>(std::max<std::size_t>(cells.size(), 1));
    state.counters["ns_per_trial"] = 1e9 * per_call / std::max(trial_cells, 1.0);
    state.counters["sweep_ratio"] = per_call / std::max(trial_cells, 1.0) / sweep_cell;
    state.counters["limit"] = limit;
}

void Args(benchmark::internal::Benchmark* b) {
    for (long long n : {10000, 100000})
        for (long long threads : {1, 0}) b->Args({n, threads});
}

BENCHMARK(BM_AlphaMin)->Apply(Args)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
