// Internals of the linear solvers, built with the unit's own floating-point
// flags: the factory's choice with any memory figure, the meminfo parse, the
// row partition of the parallel loops, the Gram solve and the CG count.
#include "linear/cg.hpp"
#include "linear/factory.hpp"
#include "linear/multigrid/mg.hpp"
#include "linear/parallel.hpp"
#include "tests/linear/laplacian_graphs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

namespace {

using namespace zelk::zelkplan;
using namespace linear_test;

struct Pick {
    int kind;
    long long n;
    int dim;
    double bytes; // what the memory probe reports
    SolverPick want;
    bool probed;  // the choice had to look at the memory
};

class PickSolver : public testing::TestWithParam<Pick> {};

TEST_P(PickSolver, FollowsTheRules) {
    Pick const c = GetParam();
    bool asked = false;
    SolverPick const got = pick_solver(static_cast<Lin>(c.kind), c.n, c.dim, [&] {
        asked = true;
        return c.bytes;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(asked, c.probed);
}

double const plenty = 1e15;
// 0.5·bytes equal to the estimate of n = 1024 in 2-D: 40·1024·10 bytes.
double const exact_1024 = 2 * 409600.0;

INSTANTIATE_TEST_SUITE_P(
    Table, PickSolver,
    testing::Values(
        Pick{0, 600000, 2, plenty, SolverPick::cholesky, true}, Pick{0, 600001, 2, plenty, SolverPick::mg, false},
        Pick{0, 600000, 3, plenty, SolverPick::mg, false}, Pick{0, 10, 3, plenty, SolverPick::mg, false},
        Pick{0, 1, 1, plenty, SolverPick::cholesky, true}, Pick{1, 600000, 2, 1e3, SolverPick::mg, true},
        Pick{1, 1000000000, 2, 0, SolverPick::cholesky, true}, // meminfo unreadable or without the line
        Pick{1, 1000, 2, -5, SolverPick::cholesky, true},
        Pick{1, 1000, 2, std::numeric_limits<double>::quiet_NaN(), SolverPick::cholesky, true},
        Pick{1, 1024, 2, exact_1024, SolverPick::cholesky, true},
        Pick{1, 1024, 2, std::nextafter(exact_1024, 0.0), SolverPick::mg, true},
        Pick{1, 1, 2, 80, SolverPick::cholesky, true}, Pick{1, 1, 2, 79, SolverPick::mg, true},
        Pick{1, 1000, 3, 2 * 60.0 * std::pow(1000.0, 1.3333333333333333), SolverPick::cholesky, true},
        Pick{1, 2147483646, 2, 0, SolverPick::cholesky, true}, Pick{1, 2147483647, 2, 0, SolverPick::mg, false},
        Pick{1, 1LL << 40, 2, 0, SolverPick::mg, false}, Pick{2, 10, 2, plenty, SolverPick::mg, false},
        Pick{4, 10, 2, plenty, SolverPick::mg, false}, Pick{3, 10, 2, plenty, SolverPick::cg, false},
        Pick{5, 10, 2, plenty, SolverPick::cg, false}, Pick{-1, 10, 2, plenty, SolverPick::cg, false}));

TEST(MemoryEstimate, MatchesTheFormula) {
    EXPECT_EQ(cholesky_memory_estimate(1, 2), 40.0);
    EXPECT_EQ(cholesky_memory_estimate(2, 2), 80.0);
    EXPECT_EQ(cholesky_memory_estimate(1024, 1), 409600.0);
    EXPECT_DOUBLE_EQ(cholesky_memory_estimate(1000, 3), 60.0 * std::pow(1000.0, 4.0 / 3.0));
}

class MeminfoFile : public testing::Test {
protected:
    std::string path = testing::TempDir() + "linear_meminfo_" + std::to_string(::getpid());
    void write(std::string const& text) { std::ofstream(path) << text; }
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(MeminfoFile, ParsesMemAvailableInKibibytes) {
    write("MemTotal:       24000000 kB\nMemFree:        100 kB\nMemAvailable:   1234 kB\nBuffers: 1 kB\n");
    EXPECT_EQ(available_memory_bytes(path.c_str()), 1234.0 * 1024.0);
}

TEST_F(MeminfoFile, LongLinesAreReadInPieces) {
    write(std::string(600, 'x') + "\nMemAvailable: 7 kB\n");
    EXPECT_EQ(available_memory_bytes(path.c_str()), 7.0 * 1024.0);
}

TEST_F(MeminfoFile, NoLineOrNoFileGivesZero) {
    write("MemTotal: 100 kB\nMemAvailable: lots\n");
    EXPECT_EQ(available_memory_bytes(path.c_str()), 0.0);
    EXPECT_EQ(available_memory_bytes("/nonexistent/meminfo"), 0.0);
}

TEST(BuildSolver, AppliesOptionsInRange) {
    auto mg = [](int dim, LinearOptions const& o) {
        return std::unique_ptr<Mg>(static_cast<Mg*>(build_solver(SolverPick::mg, dim, o)));
    };
    LinearOptions o;
    auto d = mg(2, o);
    EXPECT_EQ(d->tolerance, 1e-6);
    EXPECT_EQ(d->aggregate_size, 8);
    EXPECT_EQ(d->recycled_count, 2);
    EXPECT_EQ(d->smoothing_degree, 3);
    EXPECT_EQ(d->coarse_size, 1000);
    EXPECT_EQ(d->reuse_count, 4);
    EXPECT_EQ(d->eigenvalue_ratio, 10.0);
    EXPECT_EQ(d->damping, 0.7);
    EXPECT_EQ(d->drop_tolerance, 0.2);
    EXPECT_EQ(d->coarsest_degree, 120);
    EXPECT_EQ(d->max_iterations, 20000);
    EXPECT_EQ(mg(3, o)->smoothing_degree, 1);

    o.smoothing_degree = 5;
    o.recycled_count = 0;
    o.tolerance = 1e-8;
    o.aggregate_size = 16;
    o.coarse_size = 50;
    o.reuse_count = 1;
    auto e = mg(3, o);
    EXPECT_EQ(e->smoothing_degree, 5);
    EXPECT_EQ(e->recycled_count, 0);
    EXPECT_EQ(e->tolerance, 1e-8);
    EXPECT_EQ(e->aggregate_size, 16);
    EXPECT_EQ(e->coarse_size, 50);
    EXPECT_EQ(e->reuse_count, 1);

    // The smallest value in range of each option is applied.
    LinearOptions least;
    least.tolerance = std::numeric_limits<double>::denorm_min();
    least.aggregate_size = 1;
    least.recycled_count = 0;
    least.smoothing_degree = 1;
    least.coarse_size = 1;
    least.reuse_count = 1;
    auto l = mg(2, least);
    EXPECT_EQ(l->tolerance, std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(l->aggregate_size, 1);
    EXPECT_EQ(l->recycled_count, 0);
    EXPECT_EQ(l->smoothing_degree, 1);
    EXPECT_EQ(l->coarse_size, 1);
    EXPECT_EQ(l->reuse_count, 1);

    LinearOptions bad;
    bad.tolerance = -1;
    bad.aggregate_size = -4;
    bad.recycled_count = -7;
    bad.smoothing_degree = -2;
    bad.coarse_size = 0;
    bad.reuse_count = -1;
    auto f = mg(2, bad);
    EXPECT_EQ(f->tolerance, 1e-6);
    EXPECT_EQ(f->aggregate_size, 8);
    EXPECT_EQ(f->recycled_count, 2);
    EXPECT_EQ(f->smoothing_degree, 3);
    EXPECT_EQ(f->coarse_size, 1000);
    EXPECT_EQ(f->reuse_count, 4);

    auto cg = [](LinearOptions const& op) { return std::unique_ptr<Cg>(static_cast<Cg*>(build_solver(SolverPick::cg, 2, op))); };
    EXPECT_EQ(cg(LinearOptions{})->tolerance, 1e-12);
    EXPECT_EQ(cg(LinearOptions{})->max_iterations, 20000);
    LinearOptions half;
    half.tolerance = 0.5;
    EXPECT_EQ(cg(half)->tolerance, 0.5);
}

struct Partition {
    int threads;
    long long n;
    std::vector<long long> first_rows; // first row of each task; one entry: serial
};

class RowPartition : public testing::TestWithParam<Partition> {};

TEST_P(RowPartition, ContiguousSlicesPerTask) {
    Partition const c = GetParam();
    zelk::CpuThreadPool pool(c.threads);
    std::vector<int> task(static_cast<size_t>(c.n), -1);
    detail::mg_for_on(&pool, pool.thread_count, c.n, [&](long long i, int t) { task[i] = t; });
    long long const tasks = static_cast<long long>(c.first_rows.size());
    for (long long t = 0; t < tasks; ++t) {
        long long const end = t + 1 < tasks ? c.first_rows[t + 1] : c.n;
        for (long long i = c.first_rows[t]; i < end; ++i) ASSERT_EQ(task[i], t) << "row " << i;
    }
    // By maximum a NaN never wins, so all-NaN rows leave init.
    EXPECT_EQ(detail::mg_reduce_on(&pool, pool.thread_count, c.n, 0.0,
                                   [](long long) { return std::numeric_limits<double>::quiet_NaN(); }, true),
              0.0);
    EXPECT_EQ(detail::mg_reduce_on(&pool, pool.thread_count, c.n, 0.0, [](long long i) { return double(i); }, false),
              double(c.n) * double(c.n - 1) / 2);
    EXPECT_EQ(detail::mg_reduce_on(&pool, pool.thread_count, c.n, 0.0, [](long long i) { return double(i % 977); }, true),
              976.0);
}

INSTANTIATE_TEST_SUITE_P(Table, RowPartition,
                         testing::Values(Partition{1, 2048, {0}}, Partition{1, 5000, {0}}, Partition{3, 2047, {0}},
                                         Partition{8, 2047, {0}}, Partition{2, 2048, {0, 1024}},
                                         Partition{3, 2048, {0, 682, 1365}},
                                         Partition{8, 2048, {0, 256, 512, 768, 1024, 1280, 1536, 1792}},
                                         Partition{3, 10000, {0, 3333, 6666}}));

// CTest runs this program with VORN_CPU_THREADS=3: the loops use the process pool.
TEST(RowPartition, ProcessPoolIsReadAtEveryCall) {
    ASSERT_EQ(zelk::cpu_thread_pool()->thread_count, 3);
    std::vector<int> task(2048, -1);
    mg_for(2048, [&](long long i, int t) { task[i] = t; });
    EXPECT_EQ(task[681], 0);
    EXPECT_EQ(task[682], 1);
    EXPECT_EQ(task[1365], 2);
    EXPECT_EQ(mg_reduce(2048, 0.0, [](long long) { return 1.0; }, false), 2048.0);
}

TEST(DenseCholesky, SolvesAndRefuses) {
    // G = L Lᵀ with L = [[2,0,0],[1,3,0],[0.5,1,1]], c = G·(1, -2, 3).
    std::vector<double> G = {4, 2, 1, 2, 10, 3.5, 1, 3.5, 2.25};
    std::vector<double> c = {4 * 1 + 2 * -2 + 1 * 3.0, 2 * 1 + 10 * -2 + 3.5 * 3, 1 * 1 + 3.5 * -2 + 2.25 * 3};
    ASSERT_TRUE(dense_cholesky_solve(G, c, 3));
    // The ridge moves the solution by about 1e-11.
    EXPECT_NEAR(c[0], 1, 1e-9);
    EXPECT_NEAR(c[1], -2, 1e-9);
    EXPECT_NEAR(c[2], 3, 1e-9);

    std::vector<double> zero(4, 0.0), c2 = {1, 1};
    EXPECT_FALSE(dense_cholesky_solve(zero, c2, 2));
    std::vector<double> indefinite = {1, 2, 2, 1}, c3 = {1, 1};
    EXPECT_FALSE(dense_cholesky_solve(indefinite, c3, 2));
    std::vector<double> none, c4;
    EXPECT_FALSE(dense_cholesky_solve(none, c4, 0));

    // The ridge is 1e-12 times the mean diagonal: diag(2, 2) becomes
    // diag(2 + 2e-12, 2 + 2e-12), so c = (2, 2) solves to 1 / (1 + 1e-12).
    std::vector<double> two = {2, 0, 0, 2}, c5 = {2, 2};
    ASSERT_TRUE(dense_cholesky_solve(two, c5, 2));
    EXPECT_NEAR(c5[0], 1 - 1e-12, 1e-15);
    EXPECT_NEAR(c5[1], 1 - 1e-12, 1e-15);

    // A NaN pivot is not positive either.
    double const nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> unknown = {1, nan, nan, 1}, c6 = {1, 1};
    EXPECT_FALSE(dense_cholesky_solve(unknown, c6, 2));
}

// The pass that meets the tolerance is not counted: capping the iterations at
// the count of a loose solve stops one pass short of the tolerance, and a
// solve stopped by its cap above its tolerance is a failed solve.
TEST(CgCount, PassMeetingTheToleranceIsNotCounted) {
    Laplacian const A = path(80, 1.0);
    std::vector<double> const b = centred_rhs(A.n, 2);
    auto rel = [&](std::vector<double> const& x) {
        double rr = 0, bb = 0;
        for (long long i = 1; i < A.n; ++i) {
            double s = A.diag[i] * x[i];
            for (long long e = A.offsets[i]; e < A.offsets[i + 1]; ++e) s -= A.weights[e] * x[A.cols[e]];
            rr += (b[i] - s) * (b[i] - s);
            bb += b[i] * b[i];
        }
        return std::sqrt(rr / bb);
    };
    Cg loose;
    loose.tolerance = 0.5;
    std::vector<double> x;
    ASSERT_TRUE(loose.solve(A, b, x));
    int const k = loose.iteration_count;
    ASSERT_GE(k, 1);
    EXPECT_LE(rel(x), 0.5 + 1e-12);
    EXPECT_LE(loose.worst_residual, 0.5);

    Cg capped;
    capped.tolerance = 1e-300;
    capped.max_iterations = k;
    EXPECT_FALSE(capped.solve(A, b, x));
    ASSERT_EQ(static_cast<long long>(x.size()), A.n);
    EXPECT_EQ(capped.iteration_count, k);
    EXPECT_GT(rel(x), 0.5);
}

// The tolerance is met when it is at least the relative residual: a first
// pass whose residual equals the tolerance stops there, uncounted, while a
// cap of one pass runs and counts that pass.
TEST(CgCount, ResidualEqualToTheToleranceStops) {
    Laplacian const A = path(80, 1.0);
    std::vector<double> const b = centred_rhs(A.n, 2);
    Cg one;
    one.tolerance = 1e-300;
    one.max_iterations = 1;
    std::vector<double> x;
    EXPECT_FALSE(one.solve(A, b, x));
    EXPECT_EQ(one.iteration_count, 1);
    double const first = one.worst_residual;
    ASSERT_GT(first, 0.0);
    ASSERT_LT(first, 1.0);

    Cg exact;
    exact.tolerance = first;
    EXPECT_TRUE(exact.solve(A, b, x));
    EXPECT_EQ(exact.iteration_count, 0);
    EXPECT_EQ(exact.worst_residual, first);
}

// The reduced Laplacian of the complete graph on 20 vertices is 20·I − J:
// two eigenvalues, so the conjugate gradient is exact after two passes and
// counts one.
TEST(CgCount, TwoEigenvaluesTakeTwoPasses) {
    std::vector<Edge> edges;
    for (long long i = 0; i < 20; ++i)
        for (long long j = i + 1; j < 20; ++j) edges.push_back({i, j, 1.0});
    Laplacian const A = from_edges(20, edges);
    Cg cg;
    std::vector<double> x;
    ASSERT_TRUE(cg.solve(A, centred_rhs(A.n, 3), x));
    EXPECT_EQ(cg.iteration_count, 1);
    EXPECT_LE(cg.worst_residual, 1e-12);
}

} // namespace
