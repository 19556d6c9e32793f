// The per-iteration work of the Newton iteration outside the sweep and the
// linear solve: Laplacian assembly, the stuck-seed scan, split masses,
// residual and right-hand side. Reported per seed.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "solve/newton/aggregation.hpp"
#include "solve/newton/laplacian_assembly.hpp"
#include "solve/newton/residual.hpp"

namespace zelk::zelkplan {
namespace {

// Seeds on a jittered square grid; each lists its four grid neighbours and
// two diagonal ones, as a planar power diagram gives about six per cell.
std::vector<Facet> grid_facets(long long side) {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> U(0.5, 1.5);
    std::vector<Facet> f;
    auto id = [side](long long r, long long c) { return r * side + c; };
    for (long long r = 0; r < side; ++r)
        for (long long c = 0; c < side; ++c)
            for (auto [dr, dc] : {std::pair{0, 1}, {1, 0}, {1, 1}}) {
                if (r + dr >= side || c + dc >= side) continue;
                double const v = U(rng);
                f.push_back({id(r, c), id(r + dr, c + dc), v});
                f.push_back({id(r + dr, c + dc), id(r, c), v});
            }
    return f;
}

void BM_BuildLaplacian(benchmark::State& state) {
    long long const side = state.range(0), n = side * side;
    std::vector<Facet> const f = grid_facets(side);
    Laplacian L;
    for (auto _ : state) {
        build_laplacian(L, n, f);
        benchmark::DoNotOptimize(L.diag.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_MergeScanNoMerge(benchmark::State& state) {
    long long const side = state.range(0), n = side * side;
    Laplacian L;
    build_laplacian(L, n, grid_facets(side));
    std::vector<double> w(n, 0.25), nu(n, 1.0 / n);
    Aggregation a;
    a.n = n;
    a.merge_factor = 1;
    a.abs_tol = 1e-10;
    a.scale = 1e-10;
    for (auto _ : state) benchmark::DoNotOptimize(a.merge_stuck_seeds(L, w, nu));
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_LogResidualAndRightHandSide(benchmark::State& state) {
    long long const n = state.range(0);
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> U(0.5, 1.5);
    std::vector<double> m(n), nu(n, 1.0), Y, b;
    for (double& v : m) v = U(rng);
    Aggregation a;
    a.n = n;
    for (auto _ : state) {
        a.split_masses(m, nu, Y);
        benchmark::DoNotOptimize(residual_norm(1, 0, nu, Y));
        right_hand_side(1, 0, m, nu, b);
        centre(b);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_BuildLaplacian)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeScanNoMerge)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogResidualAndRightHandSide)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace zelk::zelkplan

BENCHMARK_MAIN();
