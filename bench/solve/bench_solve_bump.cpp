// Complete solves of one smooth problem through the shipped unit, as the
// host calls it, with the recommended options: domain [-1, 1]^2, a Gaussian
// bump on a floor (256 x 256 pixels, sigma 40 pixels; 1024 x 1024 and sigma
// 160 pixels for a million seeds), N seeds on a jittered grid, equal targets
// summing to the image mass inside the domain, converged when
// max |m - nu| <= 1e-7 / sqrt(N). A solve that reports convergence is
// checked against that bound on the returned masses. Large problems start
// from a coarse solve (strategy/coarse/start.hpp); wall_s counts it.
//
// One case per seed count and thread count (1 or the pool's, at most
// VORN_CPU_THREADS); BM_BumpLin forces a linear solver kind (1 sparse
// Cholesky, 4 multigrid). Median of three, one case:
//
//   build/bin/bench_solve_bump --benchmark_filter='BM_Bump/n:250000/threads:8/'
//       --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// (one command line).
//
// Seed counts 10000, 40000, 90000, 250000, 1000000.
#include "bench/solve/solve_problems.hpp"
#include "platform/host/unit_loader.hpp"

#include <benchmark/benchmark.h>

namespace zelk {
namespace {

void run_bump(benchmark::State& state, long long n, int threads, int lin) {
    static host::Unit const unit(UNIT_SOLVE_PATH, host::solve_entry_name);
    bench::use_threads(threads);
    host::SolveProblem p = bench::table_problem(bench::Density::bump, bench::SeedLayout::grid, n);
    if (lin >= 0) p.options.lin = static_cast<zelkplan::Lin>(lin);
    host::SolvePack pack = host::pack_solve(p);
    bench::run_recommended(state, unit.entry(), p, pack);
    state.counters["peak_MiB"] = bench::peak_rss_mib();
}

void BM_Bump(benchmark::State& state) {
    run_bump(state, state.range(0), static_cast<int>(state.range(1)), -1);
}

void BM_BumpLin(benchmark::State& state) {
    run_bump(state, state.range(0), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
}

constexpr long long seed_counts[] = {10000, 40000, 90000, 250000, 1000000};

void bump_cases(benchmark::internal::Benchmark* b) {
    for (long long n : seed_counts)
        for (long long threads : {1, 8}) b->Args({n, threads});
    b->ArgNames({"n", "threads"});
}

// The sparse Cholesky is left out at a million seeds: minutes of
// factorisation on one core.
void bump_lin_cases(benchmark::internal::Benchmark* b) {
    for (long long n : seed_counts)
        for (long long threads : {1, 8})
            for (long long lin : {1, 4})
                if (lin != 1 || n < 1000000) b->Args({n, threads, lin});
    b->ArgNames({"n", "threads", "lin"});
}

BENCHMARK(BM_Bump)->Apply(bump_cases)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BumpLin)->Apply(bump_lin_cases)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace zelk

BENCHMARK_MAIN();
