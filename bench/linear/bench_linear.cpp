// Linear solves on power-diagram-like Laplacians: the symmetric
// 6-nearest-neighbour graph of seeds in the unit square, labelled by input
// index, with the CPU BSP tree order handed to the multigrid solver.
//
// BM_Newton* run the sequence of a complete solve: ten systems on one
// pattern whose weights drift from step to step, on the jittered grid seeds
// of the smooth benchmark problem (row by row, as that problem numbers
// them), through one solver object, as the Newton iteration calls it. The
// others solve one system of uniform random seeds. Built once per
// floating-point build of the unit; the process pool's size comes from
// VORN_CPU_THREADS.
#include "common/cpu_thread_pool.hpp"
#include "linear/cg.hpp"
#include "linear/cholesky.hpp"
#include "linear/multigrid/mg.hpp"
#include "platform/host/cpu_bsp.hpp"
#include "tests/linear/laplacian_graphs.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <cmath>
#include <map>
#include <memory>

namespace {

using namespace zelk::zelkplan;
using namespace linear_test;

struct Problem {
    Laplacian A;
    std::vector<long long> order; // tree position of every seed
    std::vector<double> b;
};

Problem const& problem(long long n) {
    static std::map<long long, std::unique_ptr<Problem>> cache;
    auto& slot = cache[n];
    if (!slot) {
        std::vector<double> const pts = random_points(n, 1000 + n);
        slot = std::make_unique<Problem>();
        slot->A = knn_graph(pts, 6, 2000 + n);
        slot->order = zelk::host::build_cpu_bsp(pts.data(), n).inverse;
        slot->b = centred_rhs(n, 3000 + n);
    }
    return *slot;
}

void common_counters(benchmark::State& state, long long n) {
    state.counters["n"] = static_cast<double>(n);
    state.counters["threads"] = zelk::cpu_thread_pool()->thread_count;
}

void BM_Cholesky(benchmark::State& state) {
    long long const n = state.range(0);
    Problem const& P = problem(n);
    double convert = 0, analyse = 0, factor_solve = 0, repeat = 0, triangular = 0;
    for (auto _ : state) {
        Cholesky c;
        std::vector<double> x;
        if (!c.solve(P.A, P.b, x)) state.SkipWithError("factorisation failed");
        convert = c.convert_seconds;
        analyse = c.setup_seconds;
        factor_solve = c.solve_seconds;
        // The same pattern again: no analysis, only conversion, signature,
        // factorisation and solution.
        auto const t0 = std::chrono::steady_clock::now();
        c.solve(P.A, P.b, x);
        repeat = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        Eigen::VectorXd y = Eigen::VectorXd::Map(P.b.data() + 1, n - 1);
        auto const t1 = std::chrono::steady_clock::now();
        Eigen::VectorXd const s = c.factor.solve(y);
        triangular = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        benchmark::DoNotOptimize(s.data());
    }
    common_counters(state, n);
    state.counters["convert_s"] = convert;
    state.counters["analyse_s"] = analyse;
    state.counters["factorise_s"] = factor_solve - triangular;
    state.counters["tri_solve_s"] = triangular;
    state.counters["repeat_solve_s"] = repeat;
}

void BM_Cg(benchmark::State& state) {
    long long const n = state.range(0);
    Problem const& P = problem(n);
    int iterations = 0;
    double residual = 0;
    for (auto _ : state) {
        Cg c;
        std::vector<double> x;
        if (!c.solve(P.A, P.b, x)) state.SkipWithError("no convergence");
        iterations = c.iteration_count;
        residual = c.worst_residual;
    }
    common_counters(state, n);
    state.counters["iterations"] = iterations;
    state.counters["residual"] = residual;
}

// A fresh hierarchy and a solve to the default 1e-6, without recycled
// guesses; labels 0 = the seeds' input order (as the Newton matrix comes),
// 1 = the variables renamed into tree order (contiguous memory per aggregate).
void BM_Mg(benchmark::State& state) {
    long long const n = state.range(0);
    bool const tree_labels = state.range(1) != 0;
    Problem const& P = problem(n);
    Laplacian const* A = &P.A;
    std::vector<long long> const* order = &P.order;
    std::vector<double> const* b = &P.b;
    Laplacian renamed;
    std::vector<long long> identity;
    std::vector<double> renamed_b;
    if (tree_labels) {
        renamed = relabel(P.A, P.order);
        identity.resize(static_cast<size_t>(n));
        renamed_b.resize(static_cast<size_t>(n));
        for (long long i = 0; i < n; ++i) {
            identity[i] = i;
            renamed_b[P.order[i]] = P.b[i];
        }
        A = &renamed;
        order = &identity;
        b = &renamed_b;
    }
    int iterations = 0;
    double setup = 0, solve = 0, complexity = 0, levels = 0, coarsest = 0;
    for (auto _ : state) {
        Mg mg;
        mg.set_order(*order);
        std::vector<double> x;
        if (!mg.solve(*A, *b, x)) state.SkipWithError("no convergence");
        iterations = mg.iteration_count;
        setup = mg.setup_seconds;
        solve = mg.solve_seconds;
        double entries = 0;
        for (MgLevel const& L : mg.levels) entries += static_cast<double>(L.n + L.entry_count);
        complexity = entries / static_cast<double>(n + A->offsets[n]);
        levels = static_cast<double>(mg.levels.size());
        coarsest = static_cast<double>(mg.levels.back().n);
    }
    common_counters(state, n);
    state.counters["iterations"] = iterations;
    state.counters["setup_s"] = setup;
    state.counters["solve_s"] = solve;
    state.counters["s_per_iteration"] = iterations > 0 ? solve / iterations : 0;
    state.counters["levels"] = levels;
    state.counters["coarsest_n"] = coarsest;
    state.counters["op_complexity"] = complexity;
}

// A Newton-like sequence on one pattern: the hierarchy is reused and the
// earlier solutions seed the guess. Time and iterations per solve.
void BM_MgSequence(benchmark::State& state) {
    long long const n = state.range(0);
    Problem const& P = problem(n);
    int const solves = 8;
    double iterations = 0;
    for (auto _ : state) {
        Mg mg;
        mg.set_order(P.order);
        std::vector<double> x;
        for (int k = 0; k < solves; ++k) {
            std::vector<double> b = P.b;
            for (long long i = 0; i < n; ++i) b[i] *= 1.0 + 0.05 * k * ((i % 7) - 3) / 3.0;
            double mean = 0;
            for (double v : b) mean += v;
            mean /= static_cast<double>(n);
            for (double& v : b) v -= mean;
            if (!mg.solve(P.A, b, x)) state.SkipWithError("no convergence");
        }
        iterations = static_cast<double>(mg.iteration_count) / solves;
    }
    common_counters(state, n);
    state.counters["iterations_per_solve"] = iterations;
}

// The seeds of an m × m jittered grid and their neighbour graph.
struct NewtonProblem {
    Laplacian base;
    std::vector<long long> order;
};

NewtonProblem const& newton_problem(long long m) {
    static std::map<long long, std::unique_ptr<NewtonProblem>> cache;
    auto& slot = cache[m];
    if (!slot) {
        long long const n = m * m;
        std::vector<double> const pts = jittered_grid_points(m, 4000 + m);
        slot = std::make_unique<NewtonProblem>();
        slot->base = knn_graph(pts, 6, 5000 + m);
        slot->order = zelk::host::build_cpu_bsp(pts.data(), n).inverse;
    }
    return *slot;
}

// Step k of the sequence: every neighbour pair's weight scaled by a factor
// in [0.8, 1.2] that drifts with k (the same on both sides), the diagonal
// the row sums; the right-hand side a centred mix of a field that persists
// over the steps and one that is new at every step, shrinking with k as a
// Newton residual does.
void newton_step(Laplacian const& base, int k, Laplacian& A, std::vector<double>& b) {
    long long const n = base.n;
    if (A.n != n) A = base;
    auto pair_phase = [](long long i, long long j) {
        unsigned long long h = static_cast<unsigned long long>(std::min(i, j)) * 0x9E3779B97F4A7C15ULL ^
                               static_cast<unsigned long long>(std::max(i, j)) * 0xC2B2AE3D27D4EB4FULL;
        return static_cast<double>(h >> 11) * 0x1.0p-53 * 6.283185307179586;
    };
    for (long long i = 0; i < n; ++i) {
        double s = 0;
        for (long long e = base.offsets[i]; e < base.offsets[i + 1]; ++e) {
            double const w = base.weights[e] * (1.0 + 0.2 * std::sin(pair_phase(i, base.cols[e]) + 0.6 * k));
            A.weights[e] = w;
            s += w;
        }
        A.diag[i] = s > 0 ? s : 1.0;
    }
    std::vector<double> const lasting = centred_rhs(n, 77);
    std::vector<double> const fresh = centred_rhs(n, 100 + k);
    double const scale = std::pow(0.3, k);
    b.resize(static_cast<size_t>(n));
    for (long long i = 0; i < n; ++i) b[i] = scale * (lasting[i] + 0.5 * fresh[i]);
}

constexpr int newton_steps = 10;

// Processor seconds of the whole process (every pool thread, spinning
// included) and of the calling thread alone: under a loaded machine the
// calling thread's figure is what a one-thread solve costs when it runs.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Seconds of the whole sequence in the solver's own clocks; the counters
// split them and count per solve: setup into hierarchy builds and
// refreshes, the iteration into seconds per conjugate-gradient iteration.
void run_newton(benchmark::State& state, LinearSolver& solver, long long m) {
    NewtonProblem const& P = newton_problem(m);
    long long const n = m * m;
    Laplacian A;
    std::vector<double> b, x;
    double first = 0, build = 0, refresh = 0, cpu = 0, caller_cpu = 0;
    // FNV-1a over the bits of every solution: equal hashes across builds of
    // the solver mean bit-identical solutions (read it from the JSON output).
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (int k = 0; k < newton_steps; ++k) {
        newton_step(P.base, k, A, b);
        double const before = solver.convert_seconds + solver.setup_seconds + solver.solve_seconds;
        double const setup_before = solver.setup_seconds;
        int const setups_before = solver.setup_count;
        double const cpu0 = process_cpu_seconds(), caller0 = thread_cpu_seconds();
        if (!solver.solve(A, b, x)) state.SkipWithError("the solve failed");
        cpu += process_cpu_seconds() - cpu0;
        caller_cpu += thread_cpu_seconds() - caller0;
        (solver.setup_count > setups_before ? build : refresh) += solver.setup_seconds - setup_before;
        for (double v : x) {
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            hash = (hash ^ bits) * 0x100000001b3ULL;
        }
        if (k == 0) first = solver.convert_seconds + solver.setup_seconds + solver.solve_seconds - before;
    }
    double const total = solver.convert_seconds + solver.setup_seconds + solver.solve_seconds;
    int const refreshes = newton_steps - solver.setup_count;
    state.SetIterationTime(total);
    common_counters(state, n);
    state.counters["total_s"] = total;
    state.counters["cpu_s"] = cpu;
    state.counters["caller_cpu_s"] = caller_cpu;
    state.counters["per_solve_s"] = total / newton_steps;
    state.counters["first_s"] = first;
    state.counters["convert_s"] = solver.convert_seconds;
    state.counters["setup_s"] = solver.setup_seconds;
    state.counters["per_build_s"] = solver.setup_count > 0 ? build / solver.setup_count : 0;
    state.counters["per_refresh_s"] = refreshes > 0 ? refresh / refreshes : 0;
    state.counters["solve_s"] = solver.solve_seconds;
    state.counters["setups"] = solver.setup_count;
    state.counters["iterations_per_solve"] = static_cast<double>(solver.iteration_count) / newton_steps;
    state.counters["per_iteration_s"] = solver.iteration_count > 0 ? solver.solve_seconds / solver.iteration_count : 0;
    state.counters["worst_residual"] = solver.worst_residual;
    state.counters["x_hash"] = static_cast<double>(hash >> 12);
}

// The hierarchy's shape: levels, entries per row of the two finest levels,
// and the operator complexity (entries and diagonals of all levels over level 0's).
void hierarchy_counters(benchmark::State& state, Mg const& mg) {
    double all = 0;
    for (MgLevel const& L : mg.levels) all += static_cast<double>(L.n + L.entry_count);
    MgLevel const& top = mg.levels.front();
    state.counters["levels"] = static_cast<double>(mg.levels.size());
    state.counters["op_complexity"] = all / static_cast<double>(top.n + top.entry_count);
    state.counters["row_entries_0"] = static_cast<double>(top.entry_count) / static_cast<double>(top.n);
    if (!top.slices.cols.empty())
        state.counters["lane_fill_0"] = static_cast<double>(top.entry_count) / static_cast<double>(top.slices.cols.size());
    if (mg.levels.size() > 1) {
        MgLevel const& L1 = mg.levels[1];
        state.counters["n_1"] = static_cast<double>(L1.n);
        state.counters["row_entries_1"] = static_cast<double>(L1.entry_count) / static_cast<double>(L1.n);
    }
}

void BM_NewtonMg(benchmark::State& state) {
    long long const m = state.range(0);
    NewtonProblem const& P = newton_problem(m);
    for (auto _ : state) {
        Mg mg;
        mg.set_order(P.order);
        run_newton(state, mg, m);
        hierarchy_counters(state, mg);
    }
}

// The same sequence under other multigrid settings: aggregate size,
// smoothing degree and tolerance (in units of 1e-9), as LinearOptions set them.
void BM_NewtonMgOptions(benchmark::State& state) {
    long long const m = state.range(0);
    NewtonProblem const& P = newton_problem(m);
    for (auto _ : state) {
        Mg mg;
        mg.aggregate_size = static_cast<std::int32_t>(state.range(1));
        mg.smoothing_degree = static_cast<std::int32_t>(state.range(2));
        mg.tolerance = 1e-9 * static_cast<double>(state.range(3));
        mg.set_order(P.order);
        run_newton(state, mg, m);
        hierarchy_counters(state, mg);
    }
}

void BM_NewtonCholesky(benchmark::State& state) {
    long long const m = state.range(0);
    newton_problem(m);
    for (auto _ : state) {
        Cholesky c;
        run_newton(state, c, m);
    }
}

void newton_sizes(benchmark::internal::Benchmark* b) {
    // 1e4, 4e4, 9e4, 2.5e5 and 1e6 seeds.
    for (long long m : {100, 200, 300, 500, 1000}) b->Arg(m);
    b->ArgNames({"m"})->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
}

BENCHMARK(BM_NewtonMg)->Apply(newton_sizes);
BENCHMARK(BM_NewtonCholesky)->Apply(newton_sizes);
BENCHMARK(BM_NewtonMgOptions)->Apply([](auto* b) {
    b->ArgNames({"m", "aggregate", "degree", "tol_e9"});
    for (long long m : {200, 500})
        for (long long agg : {4, 8, 16})
            for (long long degree : {2, 3, 4})
                for (long long tol : {1000, 100000}) b->Args({m, agg, degree, tol});
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
});

void sizes(benchmark::internal::Benchmark* b, std::initializer_list<long long> ns) {
    for (long long n : ns) b->Arg(n);
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

BENCHMARK(BM_Mg)->Apply([](auto* b) {
    sizes(b, {});
    b->ArgNames({"n", "tree_labels"});
    for (long long n : {1000, 10000, 100000, 1000000}) b->Args({n, 0});
    for (long long n : {100000, 1000000}) b->Args({n, 1});
});
BENCHMARK(BM_MgSequence)->Apply([](auto* b) { sizes(b, {10000, 100000, 1000000}); });
BENCHMARK(BM_Cholesky)->Apply([](auto* b) { sizes(b, {1000, 10000, 100000, 1000000}); });
BENCHMARK(BM_Cg)->Apply([](auto* b) { sizes(b, {1000, 10000, 100000, 1000000}); });

} // namespace

BENCHMARK_MAIN();
