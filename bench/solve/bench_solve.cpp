// Complete solves through the shipped unit with the recommended options, over
// the table of problems those options were chosen on: the smooth bump on
// [-1, 1]^2, a Gaussian mixture, the mixture with empty regions and the
// demo's blob with its hole and ring; seeds on a jittered grid or drawn from
// the density; 1e3 to 1e6 seeds; 1 thread or the pool's (at most
// VORN_CPU_THREADS). Every solve that reports convergence is checked against
// its tolerance on the returned masses. One case:
//
//   build/bin/bench_solve --benchmark_filter='BM_Table/blob/density/n:10000/threads:8/'
//
// Densities bump, mixture, empty, blob; seeds grid, density.
#include "bench/solve/solve_problems.hpp"
#include "platform/host/unit_loader.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace zelk {
namespace {

namespace stat = zelkplan::stat;

void BM_Table(benchmark::State& state, bench::Density density, bench::SeedLayout layout, long long n, int threads) {
    static host::Unit const unit(UNIT_SOLVE_PATH, host::solve_entry_name);
    bench::use_threads(threads);
    host::SolveProblem const p = bench::table_problem(density, layout, n);
    host::SolvePack const pack = host::pack_solve(p);

    host::SolveResult r;
    for (auto _ : state) {
        if (host::call_solve(unit.entry(), pack) != nullptr) state.SkipWithError("the unit refused the pack");
        r = host::unpack_solve(pack);
    }
    bench::solve_counters(state, r);
    double const err = bench::max_mass_error(r.masses, p.targets);
    state.counters["err/tol"] = err / p.options.abs_tol;
    if (r.statistics[stat::status] != 1 || !(err <= p.options.abs_tol))
        state.SkipWithError(("not converged: status " + std::to_string(r.statistics[stat::status]) +
                             ", max |m - nu| / abs_tol " + std::to_string(err / p.options.abs_tol))
                                .c_str());
}

void register_table() {
    using bench::Density;
    using bench::SeedLayout;
    for (long long n : {1000, 10000, 100000, 1000000})
        for (Density d : {Density::bump, Density::mixture, Density::empty_regions, Density::blob})
            for (SeedLayout layout : {SeedLayout::grid, SeedLayout::density})
                for (int threads : {1, 8}) {
                    std::string const name = std::string("BM_Table/") + bench::density_name(d) + "/" +
                                             (layout == SeedLayout::grid ? "grid" : "density") +
                                             "/n:" + std::to_string(n) + "/threads:" + std::to_string(threads);
                    benchmark::RegisterBenchmark(name.c_str(), BM_Table, d, layout, n, threads)
                        ->Iterations(1)
                        ->Unit(benchmark::kSecond)
                        ->UseRealTime();
                }
}

} // namespace
} // namespace zelk

int main(int argc, char** argv) {
    zelk::register_table();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
