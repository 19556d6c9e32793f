// Where one iteration of the multigrid-preconditioned conjugate gradient
// goes, on the recorded Newton systems of the bump at a million seeds
// (build/newton_systems_1000000.bin, written by newton_systems): after one
// solve of system k has built the hierarchy, each case repeats one piece of
// the iteration on it.
//
//   BM_Cycle/system:k/level:l    the V-cycle from level l down; the cost of
//                                level l alone (smoothing, residual and
//                                transfers) is level l's time minus level l + 1's
//   BM_CycleUnswept/...          the same with level l smoothed pass by pass
//                                where it runs sweeps (no case differs else)
//   BM_Product/system:k/level:l  one product with level l's matrix, the unit
//                                of the smoother's cost
//   BM_CgRest/system:k           what an iteration adds to its V-cycle: the
//                                product A p with p·Ap, the x and r update
//                                with r·r, the centring of z with r·z and
//                                the new direction
//
// Counters: the level's rows and entries per row, whether its smoothing
// runs in sweeps, and the bytes that one pass over its matrix reads (the
// compressed rows or, where the lanes use them, the groups of four); on a
// swept level the rows per block and the share of groups of four that run
// outside the sweep (far groups).
// Built once per floating-point build of the unit; the process pool's size
// comes from VORN_CPU_THREADS.
#include "bench/linear/newton_systems.hpp"
#include "common/cpu_thread_pool.hpp"
#include "linear/factory.hpp"
#include "linear/multigrid/mg.hpp"
#include "linear/parallel.hpp"
#include "strategy/recommended.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zelk;
using namespace zelk::zelkplan;

// One solver per system, its hierarchy built by a solve of that system.
struct Prepared {
    bench::NewtonSystem system;
    std::unique_ptr<Mg> mg;
};

Prepared* prepared(benchmark::State& state, long long k) {
    static bench::NewtonSystemsReader reader(std::string(VORN_BUILD_DIR) + "/newton_systems_1000000.bin");
    static long long held = -1;
    static Prepared p;
    if (!reader.good()) {
        state.SkipWithError("no recorded systems: run newton_systems first");
        return nullptr;
    }
    if (k >= reader.count()) {
        state.SkipWithError("the solve recorded fewer systems");
        return nullptr;
    }
    if (held != k) {
        held = -1;
        if (!reader.read(k, p.system)) {
            state.SkipWithError("the systems file is incomplete");
            return nullptr;
        }
        LinearOptions o;
        o.tolerance = strategy::multigrid_tolerance;
        p.mg.reset(static_cast<Mg*>(build_solver(SolverPick::mg, 2, o)));
        p.mg->set_order(reader.order());
        std::vector<double> x;
        if (!p.mg->solve(p.system.A, p.system.b, x)) {
            state.SkipWithError("the multigrid solve failed");
            return nullptr;
        }
        held = k;
    }
    return &p;
}

double matrix_bytes(MgLevel const& L) {
    if (L.slices.start.size() > 1)
        return 12.0 * static_cast<double>(L.slices.cols.size()) + 4.0 * static_cast<double>(L.slices.lengths.size()) +
               8.0 * static_cast<double>(L.n);
    return 12.0 * static_cast<double>(L.entry_count) + 16.0 * static_cast<double>(L.n);
}

void level_counters(benchmark::State& state, Mg const& mg, int l) {
    MgLevel const& L = mg.levels[static_cast<size_t>(l)];
    state.counters["threads"] = cpu_thread_pool()->thread_count;
    state.counters["levels"] = static_cast<double>(mg.levels.size());
    state.counters["rows"] = static_cast<double>(L.n);
    state.counters["per_row"] = static_cast<double>(L.entry_count) / static_cast<double>(L.n);
    state.counters["swept"] = L.wave.tasks > 0 ? 1 : 0;
    if (L.wave.tasks > 0) {
        double far = 0;
        for (unsigned char f : L.wave.far) far += f;
        state.counters["far_share"] = far / static_cast<double>(L.wave.far.size());
        state.counters["block_rows"] = static_cast<double>(L.wave.block);
    }
    state.counters["matrix_MB"] = matrix_bytes(L) / 1e6;
}

// Level l of the prepared solver, or null (and the case skipped) past its depth.
Mg* level_case(benchmark::State& state) {
    Prepared* p = prepared(state, state.range(0));
    if (!p) return nullptr;
    if (state.range(1) >= static_cast<long long>(p->mg->levels.size())) {
        state.SkipWithError("the hierarchy has fewer levels");
        return nullptr;
    }
    return p->mg.get();
}

void BM_Cycle(benchmark::State& state) {
    Mg* mg = level_case(state);
    if (!mg) return;
    int const l = static_cast<int>(state.range(1));
    // Level 0's right-hand side is the conjugate gradient's last residual,
    // a coarse level's the last one restricted to it.
    std::vector<double> const b = l == 0 ? mg->r : mg->levels[static_cast<size_t>(l)].b;
    for (auto _ : state) benchmark::DoNotOptimize(mg->cycle(l, b.data(), true));
    level_counters(state, *mg, l);
}

// BM_Cycle with level l's smoothing pass by pass instead of in sweeps
// (the same results), to show what the sweeps save.
void BM_CycleUnswept(benchmark::State& state) {
    Mg* mg = level_case(state);
    if (!mg) return;
    int const l = static_cast<int>(state.range(1));
    MgWave& wave = mg->levels[static_cast<size_t>(l)].wave;
    int const tasks = wave.tasks;
    wave.tasks = 0;
    std::vector<double> const b = l == 0 ? mg->r : mg->levels[static_cast<size_t>(l)].b;
    for (auto _ : state) benchmark::DoNotOptimize(mg->cycle(l, b.data(), true));
    level_counters(state, *mg, l);
    wave.tasks = tasks;
}

void BM_Product(benchmark::State& state) {
    Mg* mg = level_case(state);
    if (!mg) return;
    MgLevel const& L = mg->levels[static_cast<size_t>(state.range(1))];
    std::vector<double> const x = L.x;
    std::vector<double> y(x.size());
    for (auto _ : state) {
        mg->matvec(L, x, y);
        benchmark::DoNotOptimize(y.data());
    }
    level_counters(state, *mg, static_cast<int>(state.range(1)));
}

// The conjugate gradient's own passes of one iteration, as Mg::cg makes
// them (the fused passes counted as one each).
void BM_CgRest(benchmark::State& state) {
    Prepared* p = prepared(state, state.range(0));
    if (!p) return;
    Mg& mg = *p->mg;
    long long const n = mg.levels[0].n;
    std::vector<double> x(mg.solution), r(mg.r), z(mg.z), dir(mg.p), q(n);
    for (auto _ : state) {
        mg.matvec(mg.levels[0], dir, q);
        double const pi = mg.dot(dir, q);
        double const alpha = 1e-3 / pi;
        double const rr = mg_reduce(
            n, 0.0,
            [&](long long i) {
                x[i] += alpha * dir[i];
                double const ri = r[i] - alpha * q[i];
                r[i] = ri;
                return ri * ri;
            },
            false);
        double const mean = mg_reduce(n, 0.0, [&](long long i) { return z[i]; }, false) / static_cast<double>(n);
        double const rz = mg_reduce(
            n, 0.0,
            [&](long long i) {
                double const v = z[i] - mean;
                z[i] = v;
                return r[i] * v;
            },
            false);
        double const beta = rz / (rr + 1);
        mg_for(n, [&](long long i, int) { dir[i] = z[i] + beta * dir[i]; });
        benchmark::DoNotOptimize(x.data());
    }
    level_counters(state, mg, 0);
}

void level_cases(benchmark::internal::Benchmark* b) {
    b->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4}})->ArgNames({"system", "level"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Cycle)->Apply(level_cases);
BENCHMARK(BM_CycleUnswept)->Apply(level_cases);
BENCHMARK(BM_Product)->Apply(level_cases);
BENCHMARK(BM_CgRest)->DenseRange(0, 2)->ArgName("system")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
