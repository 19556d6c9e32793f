// One Sweep::measures pass (masses and Facets of every cell) over a unit
// square with zero weights, for N seeds on an S x S image, on 1 or all
// threads. Counters: ns per cell, ns per pixel, and the ratio to one plain
// pass summing the image on the same threads (the memory floor).
#include "bench/solve/bench_pools.hpp"
#include "tests/solve/sweep_fixture.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace {

using namespace zelk;
using namespace zelk::zelkplan;
using namespace zelk::zelkplan::testing;

using bench::pool_of;

// Cached per (n, side) only. The pool pointer is reset on every call, so a cached problem runs on
// the thread count asked for.
SweepProblem& problem(long long n, long long side, int threads) {
    static std::map<std::pair<long long, long long>, std::unique_ptr<SweepProblem>> cache;
    auto& p = cache[{n, side}];
    if (!p) {
        // Seeding with n + side makes each (n, side) pair draw the same points and image on every
        // run.
        std::mt19937_64 rng(n + side);
        p = std::make_unique<SweepProblem>(random_points(n, rng, 0, 1), unit_square(), square_ids(),
                                           random_image(side, side, rng), &pool_of(threads));
    }
    p->queue.pool = &pool_of(threads);
    return *p;
}

// Each thread sums its own band of rows, from R*t/T up to R*(t+1)/T. For example, R = 1024 and T =
// 3 give rows 0–340, 341–682 and 683–1023. The fastest of three passes is kept.
double image_sum_seconds(SweepProblem const& P, CpuThreadPool& pool) {
    long long const R = P.pixels.rows, C = P.pixels.cols;
    int const T = pool.thread_count;
    // One slot per thread, so the threads never share an accumulator.
    std::vector<double> part(T);
    double best = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        pool.run_threads(T, [&](int t) {
            double s = 0;
            for (long long i = R * t / T; i < R * (t + 1) / T; ++i)
                for (long long j = 0; j < C; ++j) s += P.pixels.values[i * C + j];
            part[t] = s;
        });
        // Keeps the partial sums observable, so the summing loops are not dropped.
        benchmark::DoNotOptimize(part.data());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void BM_Measures(benchmark::State& state) {
    long long const n = state.range(0), side = state.range(1);
    // An argument of 0 means all hardware threads.
    int const threads = state.range(2) == 0 ? static_cast<int>(std::thread::hardware_concurrency())
                                            : static_cast<int>(state.range(2));
    SweepProblem& P = problem(n, side, threads);
    SweepT sweep = P.sweep(8);
    sweep.set_weights(std::vector<double>(n, 0.0));
    std::vector<double> masses;
    std::vector<Facet> facets;
    sweep.measures(masses, &facets);  // warm: capacity and Facet lists grown
    // The floor is measured after the warm pass, on the same pool the sweep uses.
    double const floor = image_sum_seconds(P, pool_of(threads));
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        sweep.measures(masses, &facets);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(masses.data());
    }
    // The mean over the fixed two iterations. For example, 0.01 s per pass with n = 100000 gives
    // 100 ns per cell.
    double const per_pass = total / static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    state.counters["ns_per_cell"] = 1e9 * per_pass / static_cast<double>(n);
    state.counters["ns_per_pixel"] = 1e9 * per_pass / static_cast<double>(side * side);
    // A value of 1 would mean the pass costs no more than reading the image once.
    state.counters["floor_ratio"] = per_pass / floor;
    state.counters["facets"] = static_cast<double>(facets.size());
}

// Twelve cases: every side, seed count and thread choice, where 0 means all hardware threads.
void Args(benchmark::internal::Benchmark* b) {
    for (long long side : {1024, 4096})
        for (long long n : {10000, 100000, 1000000})
            for (long long threads : {1, 0}) b->Args({n, side, threads});
}

BENCHMARK(BM_Measures)->Apply(Args)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
