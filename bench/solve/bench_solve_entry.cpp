// The CPU entry without the solve: slot checks, value checks, output fills
// and binding, with a driver that returns at once, over n uniform seeds (a
// host-built tree, leaf capacity 10) on a 1024 x 1024 image. The per-check
// cases time the value checks one by one on the same packs.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/host/solve_pack.hpp"
#include "solve/driver/driver.hpp"
#include "solve/entry/checks.hpp"
#include "solve/unit_solve.hpp"
#include "strategy/recommended.hpp"

namespace zelk::zelkplan {

// This empty body is the driver that returns at once, so each timed entry call stops right after
// its checks, output fills and binding.
void solve(CpuQueue const&, Diagram&, Diagram const&, Domain const&, DensityImage const&, SeedValues const&,
           SeedValues const&, DuplicateList const&, StartBox const&, SolverOptions const&, SeedValues&, History&,
           Statistics&, SeedValues&, Barycentres&, Cost&, GroupIds&) {}

namespace {

// Builds the pack for a given n once and then returns the cached one, found by a linear scan over
// the n values built so far.
host::SolvePack const& pack_of(long long n) {
    static std::vector<std::pair<long long, host::SolvePack>> packs;
    for (auto const& [k, p] : packs)
        if (k == n) return p;
    // The generator is reseeded with 7 for each new n, so a given n always gets the same seeds.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    host::SolveProblem p;
    // Each seed takes two consecutive values (x, then y), each uniform in [0, 1).
    for (long long i = 0; i < 2 * n; ++i) p.positions.push_back(U(rng));
    // Equal targets that sum to 1, matching the image's mass: 1024 x 1024 pixels of value 1, each
    // 1/1024 on a side.
    p.targets.assign(static_cast<std::size_t>(n), 1.0 / static_cast<double>(n));
    p.image.rows = p.image.cols = 1024;
    p.image.pixels.assign(1024 * 1024, 1.0);
    p.image.axes = {1.0 / 1024, 0, 0, 1.0 / 1024};
    // The tolerance shrinks with n. For example, n = 1000000 gives 1e-15.
    p.options = strategy::staged_options(1e-9 / static_cast<double>(n));
    packs.emplace_back(n, host::pack_solve(p));
    return packs.back().second;
}

void BM_Entry(benchmark::State& state) {
    host::SolvePack const& pack = pack_of(state.range(0));
    // The argument list is built outside the timed loop, so only the entry call is measured.
    std::vector<TensorArg> const args = pack.args();
    for (auto _ : state) {
        // A null return means the entry accepted the pack. Any text is its refusal, and that ends
        // the case with the text as the error.
        char const* text = vorn_body_7d87f1376a71a5d9b1ea(args.data(), pack.scalars.data(), nullptr);
        if (text) state.SkipWithError(text);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Entry)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The enumerator values 0 to 3 are the arguments DenseRange(0, 3) passes to BM_Check.
enum Check { finite, polygon, tree, coincident };

void BM_Check(benchmark::State& state) {
    long long const n = 1000000;
    host::SolvePack const& pack = pack_of(n);
    std::vector<TensorArg> const args = pack.args();
    CheckedSizes const z{n, pack.tree.node_count(), 4};
    for (auto _ : state) {
        // A fresh Refusal each iteration keeps one iteration's failure from carrying into the
        // next.
        Refusal r;
        switch (static_cast<Check>(state.range(0))) {
        case finite: check_finite_inputs(args.data(), z, r); break;
        case polygon: check_domain_polygon(args.data(), z, r); break;
        case tree: check_tree_structure(args.data(), z, r); break;
        case coincident: check_coincident_seeds(args.data(), z, r); break;
        }
        if (r.failed()) state.SkipWithError(r.text());
    }
}
BENCHMARK(BM_Check)->DenseRange(0, 3)->ArgName("check")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace zelk::zelkplan
BENCHMARK_MAIN();
