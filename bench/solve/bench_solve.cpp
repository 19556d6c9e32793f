// Complete solves through the shipped unit with the recommended options, over
// the table of problems those options were chosen on: the smooth bump on
// [-1, 1]^2, a Gaussian mixture, the mixture with empty regions and with
// nearly empty ones, the demo's blob with its hole and ring, and a
// photograph-like image with shadows near 1 % of its brightest pixel and with
// them exactly empty; seeds on a jittered grid, drawn from the density or
// uniform in the box; 1e3 to 1e6 seeds; 1 thread or the pool's (at most
// VORN_CPU_THREADS).
//
// BM_Table solves as the demo does: a problem that qualifies starts from a
// coarse solve, and a single stage that fails is solved again with blurred
// stages (counter solves). BM_Unit is the unit alone, as a framework host
// calls it: one call from zero weights with the recommended options. Every
// solve that reports convergence is checked against its tolerance on the
// returned masses; newton_all, evals_all, coarse_eq and work_eq count the
// work of every call in diagrams (see call_counters). One case, and the
// same problem through the unit alone:
//
//   build/bin/bench_solve --benchmark_filter='BM_Table/blob/density/n:10000/threads:8/'
//   build/bin/bench_solve --benchmark_filter='BM_Unit/photo/grid/n:100000/threads:8/'
//
// Densities bump, mixture, empty, low, blob, photo, photo_zero; seeds grid,
// density, uniform.
#include "bench/solve/solve_problems.hpp"
#include "platform/host/unit_loader.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace zelk {
namespace {

host::Unit const& solve_unit() {
    static host::Unit const unit(UNIT_SOLVE_PATH, host::solve_entry_name);
    return unit;
}

void BM_Table(benchmark::State& state, bench::Density density, bench::SeedLayout layout, long long n, int threads) {
    bench::use_threads(threads);
    host::SolveProblem const p = bench::table_problem(density, layout, n);
    host::SolvePack pack = host::pack_solve(p);
    bench::run_recommended(state, solve_unit().entry(), p, pack);
}

void BM_Unit(benchmark::State& state, bench::Density density, bench::SeedLayout layout, long long n, int threads) {
    bench::use_threads(threads);
    host::SolveProblem const p = bench::table_problem(density, layout, n);
    host::SolvePack pack = host::pack_solve(p);
    bench::run_unit_alone(state, solve_unit().entry(), p, pack);
}

void register_table() {
    using bench::Density;
    using bench::SeedLayout;
    using Case = void (*)(benchmark::State&, Density, SeedLayout, long long, int);
    struct Family {
        char const* name;
        Case run;
    };
    for (Family const family : {Family{"BM_Table/", BM_Table}, Family{"BM_Unit/", BM_Unit}})
        for (long long n : {1000, 10000, 100000, 1000000})
            for (Density d : {Density::bump, Density::mixture, Density::empty_regions, Density::low_regions,
                              Density::blob, Density::photo, Density::photo_zero})
                for (SeedLayout layout : {SeedLayout::grid, SeedLayout::density, SeedLayout::uniform})
                    for (int threads : {1, 8}) {
                        std::string const name = std::string(family.name) + bench::density_name(d) + "/" +
                                                 bench::layout_name(layout) + "/n:" + std::to_string(n) +
                                                 "/threads:" + std::to_string(threads);
                        benchmark::RegisterBenchmark(name.c_str(), family.run, d, layout, n, threads)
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
