// The multigrid-preconditioned conjugate gradient of unit_linear (Mg, built
// by the unit's factory) side by side with hypre's BoomerAMG-preconditioned
// PCG on the same systems: the Laplacians and right-hand sides of a Newton
// solve of the bump problem at a million seeds, recorded once by
// newton_systems into build/newton_systems_1000000.bin. Both solve to the
// relative residual of the recommended options (strategy::multigrid_tolerance);
// hypre gets the system without row and column 0, the gauge x[0] = 0 that
// Mg's solution carries. Setup and solve in seconds, iterations, and the
// relative residual of each solution in one measure for both,
// |b - A x| / |b| over rows 1..n-1. Mg's cases add the minor page faults
// inside its solves and, as the label, a hash of every bit of its
// solutions: two builds of the solver with equal labels (at one thread
// count) gave bit-identical solutions.
//
//   BM_Mg/system:k          a fresh solver per system (no recycled guess)
//   BM_MgSequence           every system in order through one solver, as
//                           the Newton iteration calls it
//   BM_Hypre/system:k/amg:v one setup and solve per system
//   BM_HypreSequence/amg:v  every system in order, a setup for each
//
// BoomerAMG settings (amg:v): every variant one V(1,1)-cycle per PCG
// iteration, strong threshold 0.25, extended+i interpolation with at most 4
// entries per row, Gaussian elimination on the coarsest level (hypre's
// default coarse size);
//   0: HMIS coarsening, l1-scaled hybrid symmetric Gauss-Seidel
//   1: PMIS coarsening, l1-Jacobi
//   2: HMIS with one level of aggressive coarsening (multipass
//      interpolation there), l1-scaled hybrid symmetric Gauss-Seidel.
//
// Debian's hypre is built with MPI and without OpenMP, so its eight-core
// figure takes eight MPI ranks (contiguous row blocks of the seeds' input
// order, a jittered grid row by row); Mg's thread count is the process
// pool's (VORN_CPU_THREADS). Mg's cases run only on one rank:
//
//   VORN_CPU_THREADS=1 build/bin/bench_linear_hypre
//   VORN_CPU_THREADS=8 build/bin/bench_linear_hypre --benchmark_filter=BM_Mg
//   mpirun -np 8 build/bin/bench_linear_hypre --benchmark_filter=BM_Hypre
#include "bench/linear/newton_systems.hpp"
#include "common/bit_hash.hpp"
#include "common/cpu_thread_pool.hpp"
#include "linear/linear_solver.hpp"
#include "strategy/recommended.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>
#include <mpi.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zelk;
using namespace zelk::zelkplan;

int mpi_rank = 0, mpi_size = 1;

bench::NewtonSystemsReader& systems() {
    static bench::NewtonSystemsReader reader(std::string(VORN_BUILD_DIR) + "/newton_systems_1000000.bin");
    return reader;
}

// Rows [lo, hi) of the reduced system (row r is row r + 1 of the Laplacian)
// that this rank holds.
long long reduced_lo(long long m) { return m * mpi_rank / mpi_size; }
long long reduced_hi(long long m) { return m * (mpi_rank + 1) / mpi_size; }

// System k, whole on one rank, only this rank's rows on several; the last
// one read is kept.
bench::NewtonSystem const* system_of(benchmark::State& state, long long k) {
    static long long held = -1;
    static bench::NewtonSystem s;
    bench::NewtonSystemsReader& r = systems();
    if (!r.good()) {
        state.SkipWithError("no recorded systems: run newton_systems first");
        return nullptr;
    }
    if (k >= r.count()) {
        state.SkipWithError("the solve recorded fewer systems");
        return nullptr;
    }
    if (held != k) {
        long long const m = r.n() - 1;
        bool const read = mpi_size == 1 ? r.read(k, s) : r.read(k, s, reduced_lo(m) + 1, reduced_hi(m) + 1);
        if (!read) {
            state.SkipWithError("the systems file is incomplete");
            return nullptr;
        }
        held = k;
    }
    return &s;
}

// |b - A x| / |b| over rows 1..n-1 (x[0] = 0).
double reduced_residual(Laplacian const& A, std::vector<double> const& b, std::vector<double> const& x) {
    double rr = 0, bb = 0;
    for (long long i = 1; i < A.n; ++i) {
        double ax = A.diag[i] * x[i];
        for (long long e = A.offsets[i]; e < A.offsets[i + 1]; ++e) ax -= A.weights[e] * x[A.cols[e]];
        double const r = b[i] - ax;
        rr += r * r;
        bb += b[i] * b[i];
    }
    return std::sqrt(rr / bb);
}

LinearOptions mg_options() {
    LinearOptions o;
    o.tolerance = strategy::multigrid_tolerance;
    return o;
}

struct MgFigures {
    double wall = 0, convert = 0, setup = 0, solve = 0, iterations = 0, residual = 0;
    int setups = 0;
    long long faults = 0; // minor page faults of the process inside the solves
    // Every bit of every solution: equal hashes of two builds of the solver
    // (at one thread count) mean bit-identical solutions.
    BitHash bits;
};

long long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

void add_bits(MgFigures& f, std::vector<double> const& x) {
    for (double v : x) f.bits.add_double(v);
}

void mg_counters(benchmark::State& state, MgFigures const& f, double systems) {
    state.counters["threads"] = cpu_thread_pool()->thread_count;
    state.counters["wall_s"] = f.wall;
    state.counters["convert_s"] = f.convert;
    state.counters["setup_s"] = f.setup;
    state.counters["solve_s"] = f.solve;
    state.counters["setups"] = f.setups;
    state.counters["iterations"] = f.iterations / systems;
    state.counters["residual"] = f.residual;
    state.counters["faults"] = static_cast<double>(f.faults);
    char label[32];
    std::snprintf(label, sizeof label, "x %016llx", static_cast<unsigned long long>(f.bits.h));
    state.SetLabel(label);
}

void BM_Mg(benchmark::State& state) {
    if (mpi_size > 1) {
        state.SkipWithError("one rank only");
        return;
    }
    bench::NewtonSystem const* s = system_of(state, state.range(0));
    if (!s) return;
    MgFigures f;
    for (auto _ : state) {
        std::unique_ptr<LinearSolver> mg(linear_solver(Lin::mg, s->A.n, 2, mg_options()));
        mg->set_order(systems().order());
        std::vector<double> x;
        long long const faults = minor_faults();
        auto const t0 = std::chrono::steady_clock::now();
        bool const ok = mg->solve(s->A, s->b, x);
        f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        f.faults = minor_faults() - faults;
        state.SetIterationTime(f.wall);
        if (!ok) state.SkipWithError("the multigrid solve failed");
        f.convert = mg->convert_seconds;
        f.setup = mg->setup_seconds;
        f.solve = mg->solve_seconds;
        f.setups = mg->setup_count;
        f.iterations = mg->iteration_count;
        f.residual = reduced_residual(s->A, s->b, x);
        f.bits = {};
        add_bits(f, x);
    }
    mg_counters(state, f, 1);
}

void BM_MgSequence(benchmark::State& state) {
    if (mpi_size > 1) {
        state.SkipWithError("one rank only");
        return;
    }
    if (!system_of(state, 0)) return;
    long long const count = systems().count();
    MgFigures f;
    for (auto _ : state) {
        std::unique_ptr<LinearSolver> mg(linear_solver(Lin::mg, systems().n(), 2, mg_options()));
        mg->set_order(systems().order());
        std::vector<double> x;
        f = {};
        for (long long k = 0; k < count; ++k) {
            bench::NewtonSystem const* s = system_of(state, k);
            if (!s) return;
            long long const faults = minor_faults();
            auto const t0 = std::chrono::steady_clock::now();
            if (!mg->solve(s->A, s->b, x)) state.SkipWithError("the multigrid solve failed");
            f.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            f.faults += minor_faults() - faults;
            f.residual = std::max(f.residual, reduced_residual(s->A, s->b, x));
            add_bits(f, x);
            std::string const at = "_" + std::to_string(k);
            state.counters["iterations" + at] = mg->iteration_count - f.iterations;
            state.counters["setup_s" + at] = mg->setup_seconds - f.setup;
            state.counters["solve_s" + at] = mg->solve_seconds - f.solve;
            f.iterations = mg->iteration_count;
            f.setup = mg->setup_seconds;
            f.solve = mg->solve_seconds;
        }
        state.SetIterationTime(f.wall);
        f.convert = mg->convert_seconds;
        f.setup = mg->setup_seconds;
        f.solve = mg->solve_seconds;
        f.setups = mg->setup_count;
        f.iterations = mg->iteration_count;
    }
    mg_counters(state, f, static_cast<double>(count));
    state.counters["systems"] = static_cast<double>(count);
}

// The reduced system as hypre's IJ matrix and vectors, this rank's rows.
struct HypreSystem {
    HYPRE_IJMatrix ij_A = nullptr;
    HYPRE_IJVector ij_b = nullptr, ij_x = nullptr, ij_r = nullptr;
    HYPRE_ParCSRMatrix A = nullptr;
    HYPRE_ParVector b = nullptr, x = nullptr, r = nullptr;

    explicit HypreSystem(bench::NewtonSystem const& s) {
        Laplacian const& L = s.A;
        HYPRE_BigInt const m = static_cast<HYPRE_BigInt>(L.n - 1);
        HYPRE_BigInt const lo = static_cast<HYPRE_BigInt>(reduced_lo(m)), hi = static_cast<HYPRE_BigInt>(reduced_hi(m));
        HYPRE_IJMatrixCreate(MPI_COMM_WORLD, lo, hi - 1, lo, hi - 1, &ij_A);
        HYPRE_IJMatrixSetObjectType(ij_A, HYPRE_PARCSR);
        std::vector<HYPRE_Int> diag_sizes, off_sizes;
        for (HYPRE_BigInt r = lo; r < hi; ++r) {
            long long const i = r + 1;
            HYPRE_Int in = 1, out = 0;
            for (long long e = L.offsets[i]; e < L.offsets[i + 1]; ++e) {
                long long const c = L.cols[e] - 1;
                if (c < 0) continue;
                (c >= lo && c < hi ? in : out) += 1;
            }
            diag_sizes.push_back(in);
            off_sizes.push_back(out);
        }
        HYPRE_IJMatrixSetDiagOffdSizes(ij_A, diag_sizes.data(), off_sizes.data());
        HYPRE_IJMatrixInitialize(ij_A);
        std::vector<HYPRE_BigInt> cols;
        std::vector<double> values;
        for (HYPRE_BigInt r = lo; r < hi; ++r) {
            long long const i = r + 1;
            cols.assign(1, r);
            values.assign(1, L.diag[i]);
            for (long long e = L.offsets[i]; e < L.offsets[i + 1]; ++e) {
                long long const c = L.cols[e] - 1;
                if (c < 0) continue;
                cols.push_back(static_cast<HYPRE_BigInt>(c));
                values.push_back(-L.weights[e]);
            }
            HYPRE_Int count = static_cast<HYPRE_Int>(cols.size());
            HYPRE_BigInt row = r;
            HYPRE_IJMatrixSetValues(ij_A, 1, &count, &row, cols.data(), values.data());
        }
        HYPRE_IJMatrixAssemble(ij_A);
        HYPRE_IJMatrixGetObject(ij_A, reinterpret_cast<void**>(&A));
        std::vector<HYPRE_BigInt> rows;
        std::vector<double> rhs, zero;
        for (HYPRE_BigInt r = lo; r < hi; ++r) {
            rows.push_back(r);
            rhs.push_back(s.b[static_cast<std::size_t>(r + 1)]);
            zero.push_back(0.0);
        }
        auto vector = [&](HYPRE_IJVector& v, HYPRE_ParVector& p, std::vector<double> const& init) {
            HYPRE_IJVectorCreate(MPI_COMM_WORLD, lo, hi - 1, &v);
            HYPRE_IJVectorSetObjectType(v, HYPRE_PARCSR);
            HYPRE_IJVectorInitialize(v);
            HYPRE_IJVectorSetValues(v, static_cast<HYPRE_Int>(rows.size()), rows.data(), init.data());
            HYPRE_IJVectorAssemble(v);
            HYPRE_IJVectorGetObject(v, reinterpret_cast<void**>(&p));
        };
        vector(ij_b, b, rhs);
        vector(ij_x, x, zero);
        vector(ij_r, r, zero);
    }
    ~HypreSystem() {
        HYPRE_IJMatrixDestroy(ij_A);
        HYPRE_IJVectorDestroy(ij_b);
        HYPRE_IJVectorDestroy(ij_x);
        HYPRE_IJVectorDestroy(ij_r);
    }
    HypreSystem(HypreSystem const&) = delete;
    HypreSystem& operator=(HypreSystem const&) = delete;

    // |b - A x| / |b| of the current x.
    double residual() {
        HYPRE_ParVectorCopy(b, r);
        HYPRE_ParCSRMatrixMatvec(-1.0, A, x, 1.0, r);
        double rr = 0, bb = 0;
        HYPRE_ParVectorInnerProd(r, r, &rr);
        HYPRE_ParVectorInnerProd(b, b, &bb);
        return std::sqrt(rr / bb);
    }
};

void set_amg(HYPRE_Solver amg, int variant, int print) {
    HYPRE_BoomerAMGSetPrintLevel(amg, print);
    HYPRE_BoomerAMGSetMaxIter(amg, 1);
    HYPRE_BoomerAMGSetTol(amg, 0.0);
    HYPRE_BoomerAMGSetCycleType(amg, 1);
    HYPRE_BoomerAMGSetNumSweeps(amg, 1);
    HYPRE_BoomerAMGSetStrongThreshold(amg, 0.25);
    HYPRE_BoomerAMGSetInterpType(amg, 6);
    HYPRE_BoomerAMGSetPMaxElmts(amg, 4);
    HYPRE_BoomerAMGSetCoarsenType(amg, variant == 1 ? 8 : 10);
    HYPRE_BoomerAMGSetRelaxType(amg, variant == 1 ? 18 : 8);
    HYPRE_BoomerAMGSetCycleRelaxType(amg, 9, 3);
    if (variant == 2) {
        HYPRE_BoomerAMGSetAggNumLevels(amg, 1);
        HYPRE_BoomerAMGSetAggInterpType(amg, 4);
    }
}

struct HypreFigures {
    double convert = 0, setup = 0, solve = 0, iterations = 0, residual = 0, reported = 0;
};

// One system: conversion, PCG setup (the BoomerAMG hierarchy) and solve
// from x = 0, each closed by a barrier so that every rank's share counts.
HypreFigures hypre_solve(bench::NewtonSystem const& s, int variant, int print = 0) {
    HypreFigures f;
    MPI_Barrier(MPI_COMM_WORLD);
    double const t0 = MPI_Wtime();
    HypreSystem h(s);
    MPI_Barrier(MPI_COMM_WORLD);
    double const t1 = MPI_Wtime();
    HYPRE_Solver pcg, amg;
    HYPRE_ParCSRPCGCreate(MPI_COMM_WORLD, &pcg);
    HYPRE_PCGSetMaxIter(pcg, 1000);
    HYPRE_PCGSetTol(pcg, strategy::multigrid_tolerance);
    HYPRE_PCGSetTwoNorm(pcg, 1);
    HYPRE_PCGSetPrintLevel(pcg, 0);
    HYPRE_PCGSetLogging(pcg, 1);
    HYPRE_BoomerAMGCreate(&amg);
    set_amg(amg, variant, print);
    HYPRE_PCGSetPrecond(pcg, reinterpret_cast<HYPRE_PtrToSolverFcn>(HYPRE_BoomerAMGSolve),
                        reinterpret_cast<HYPRE_PtrToSolverFcn>(HYPRE_BoomerAMGSetup), amg);
    HYPRE_ParCSRPCGSetup(pcg, h.A, h.b, h.x);
    MPI_Barrier(MPI_COMM_WORLD);
    double const t2 = MPI_Wtime();
    HYPRE_ParCSRPCGSolve(pcg, h.A, h.b, h.x);
    MPI_Barrier(MPI_COMM_WORLD);
    double const t3 = MPI_Wtime();
    HYPRE_Int its = 0;
    HYPRE_PCGGetNumIterations(pcg, &its);
    HYPRE_PCGGetFinalRelativeResidualNorm(pcg, &f.reported);
    f.convert = t1 - t0;
    f.setup = t2 - t1;
    f.solve = t3 - t2;
    f.iterations = its;
    f.residual = h.residual();
    HYPRE_BoomerAMGDestroy(amg);
    HYPRE_ParCSRPCGDestroy(pcg);
    return f;
}

void hypre_counters(benchmark::State& state, HypreFigures const& f, double systems) {
    state.counters["ranks"] = mpi_size;
    state.counters["convert_s"] = f.convert;
    state.counters["setup_s"] = f.setup;
    state.counters["solve_s"] = f.solve;
    state.counters["iterations"] = f.iterations / systems;
    state.counters["residual"] = f.residual;
}

void BM_Hypre(benchmark::State& state) {
    bench::NewtonSystem const* s = system_of(state, state.range(0));
    if (!s) return;
    HypreFigures f;
    for (auto _ : state) {
        f = hypre_solve(*s, static_cast<int>(state.range(1)));
        state.SetIterationTime(f.setup + f.solve);
    }
    hypre_counters(state, f, 1);
}

void BM_HypreSequence(benchmark::State& state) {
    if (!system_of(state, 0)) return;
    long long const count = systems().count();
    HypreFigures all;
    for (auto _ : state) {
        all = {};
        for (long long k = 0; k < count; ++k) {
            bench::NewtonSystem const* s = system_of(state, k);
            if (!s) return;
            HypreFigures const f = hypre_solve(*s, static_cast<int>(state.range(0)));
            all.convert += f.convert;
            all.setup += f.setup;
            all.solve += f.solve;
            all.iterations += f.iterations;
            all.residual = std::max(all.residual, f.residual);
        }
        state.SetIterationTime(all.setup + all.solve);
    }
    hypre_counters(state, all, static_cast<double>(count));
    state.counters["systems"] = static_cast<double>(count);
}

// hypre's own account of the hierarchy (levels, sizes, operator
// complexity) for system 0 and each variant, on standard output.
void BM_HypreHierarchy(benchmark::State& state) {
    bench::NewtonSystem const* s = system_of(state, 0);
    if (!s) return;
    for (auto _ : state) {
        HypreFigures const f = hypre_solve(*s, static_cast<int>(state.range(0)), 1);
        state.SetIterationTime(f.setup + f.solve);
    }
}

// Systems 0.. of the recorded solve (a case past the recorded count is
// skipped).
constexpr long long system_cases = 6;

// Every case once per repetition, timed by its own clocks.
void once(benchmark::internal::Benchmark* b) { b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond); }

BENCHMARK(BM_Mg)->DenseRange(0, system_cases - 1)->ArgName("system")->Apply(once);
BENCHMARK(BM_MgSequence)->Apply(once);
BENCHMARK(BM_Hypre)
    ->ArgsProduct({benchmark::CreateDenseRange(0, system_cases - 1, 1), {0, 1, 2}})
    ->ArgNames({"system", "amg"})
    ->Apply(once);
BENCHMARK(BM_HypreSequence)->DenseRange(0, 2)->ArgName("amg")->Apply(once);
BENCHMARK(BM_HypreHierarchy)->DenseRange(0, 2)->ArgName("amg")->Apply(once);

class QuietReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(Context const&) override { return true; }
    void ReportRuns(std::vector<Run> const&) override {}
};

} // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &mpi_rank);
    MPI_Comm_size(MPI_COMM_WORLD, &mpi_size);
    HYPRE_Init();
    benchmark::Initialize(&argc, argv);
    if (mpi_rank == 0) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        QuietReporter quiet;
        benchmark::RunSpecifiedBenchmarks(&quiet);
    }
    benchmark::Shutdown();
    HYPRE_Finalize();
    MPI_Finalize();
    return 0;
}
