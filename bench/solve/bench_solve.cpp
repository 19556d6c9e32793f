// Complete solves through the shipped unit, as the host calls it: uniform
// seeds with equal targets on a uniform density, a Gaussian mixture, and the
// mixture with empty regions, to 1e-6 of a seed's share. The counters break
// the solve's seconds down as its statistics do. The unit runs on the process
// pool: set VORN_CPU_THREADS=1 for single-thread figures.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/host/solve_pack.hpp"
#include "platform/host/solve_settings.hpp"
#include "platform/host/unit_loader.hpp"
#include "platform/runtime/cpu_thread_pool.hpp"
#include "solve/driver_statistics.hpp"

namespace zelk {
namespace {

namespace stat = zelkplan::stat;

enum Density { uniform = 0, mixture = 1, empty_regions = 2 };

host::PixelImage density(Density kind, long long side) {
    host::PixelImage im;
    im.rows = im.cols = side;
    double const h = 1.0 / static_cast<double>(side);
    im.axes = {h, 0, 0, h};
    struct Bump {
        double x, y, width, height;
    };
    Bump const bumps[] = {{0.3, 0.3, 0.1, 1.0}, {0.7, 0.35, 0.05, 2.0}, {0.5, 0.75, 0.15, 0.8},
                          {0.15, 0.8, 0.03, 3.0}, {0.8, 0.8, 0.08, 1.5}};
    for (long long i = 0; i < side; ++i)
        for (long long j = 0; j < side; ++j) {
            double const x = (static_cast<double>(i) + 0.5) * h, y = (static_cast<double>(j) + 0.5) * h;
            double v = 1.0;
            if (kind != uniform) {
                v = 0.05;
                for (Bump const& b : bumps)
                    v += b.height * std::exp(-((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (2 * b.width * b.width));
            }
            bool const hole = std::hypot(x - 0.55, y - 0.5) < 0.12 || (x > 0.1 && x < 0.4 && std::abs(y - 0.55) < 0.03);
            if (kind == empty_regions && hole) v = 0;
            im.pixels.push_back(v);
        }
    return im;
}

void BM_Solve(benchmark::State& state) {
    long long const n = state.range(0), side = state.range(1);
    auto const kind = static_cast<Density>(state.range(2));
    static host::Unit const unit(UNIT_SOLVE_PATH, host::solve_entry_name);

    host::SolveProblem p;
    p.image = density(kind, side);
    double mass = 0;
    for (double v : p.image.pixels) mass += v;
    mass /= static_cast<double>(side * side);
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    for (long long k = 0; k < 2 * n; ++k) p.positions.push_back(U(rng));
    p.targets.assign(static_cast<std::size_t>(n), mass / static_cast<double>(n));
    p.options = host::recommended_options(1e-6 * mass / static_cast<double>(n));
    host::SolvePack const pack = host::pack_solve(p);

    host::SolveResult r;
    for (auto _ : state) {
        if (host::call_solve(unit.entry(), pack) != nullptr) state.SkipWithError("the unit refused the pack");
        r = host::unpack_solve(pack);
    }
    if (r.statistics[stat::status] != 1) state.SkipWithError("not converged");
    auto count = [&](char const* name, int k) { state.counters[name] = r.statistics[k]; };
    count("stages", stat::stages);
    count("newton", stat::iterations);
    count("evals", stat::evaluations);
    count("majorant_s", stat::majorant_seconds);
    count("diag_s", stat::diag_seconds);
    count("asm_s", stat::assembly_seconds);
    count("lin_s", stat::linear_seconds);
    count("bound_s", stat::bound_seconds);
    count("wall_s", stat::wall_seconds);
    state.counters["threads"] = cpu_thread_pool()->thread_count;
}

void cases(benchmark::internal::Benchmark* b) {
    for (long long n : {1000, 10000, 100000})
        for (long long side : {512, 1024})
            for (long long kind : {uniform, mixture, empty_regions}) b->Args({n, side, kind});
    b->ArgNames({"n", "side", "density"});
}

BENCHMARK(BM_Solve)->Apply(cases)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace zelk

BENCHMARK_MAIN();
