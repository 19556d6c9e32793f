// Structure of the multigrid hierarchy against dense products, and the state
// the solve keeps between calls (recycled solutions, order handling).
#include "linear/multigrid/mg.hpp"
#include "platform/host/cpu_bsp.hpp"
#include "tests/bits.hpp"
#include "tests/linear/laplacian_graphs.hpp"
#include "tests/oracle/dense_laplacian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace {

using namespace zelk::zelkplan;
using namespace linear_test;

using Dense = std::vector<std::vector<double>>;

Dense dense_of(MgTransfer const& T, long long rows, long long cols) {
    Dense D(rows, std::vector<double>(cols, 0.0));
    for (long long i = 0; i < rows; ++i)
        for (long long e = T.offsets[i]; e < T.offsets[i + 1]; ++e) D[i][T.cols[e]] += T.values[e];
    return D;
}

Dense dense_of(MgLevel const& L) {
    Dense D(L.n, std::vector<double>(L.n, 0.0));
    for (long long i = 0; i < L.n; ++i) {
        D[i][i] += L.diag[i];
        for (long long e = L.offsets[i]; e < L.offsets[i + 1]; ++e) D[i][L.cols[e]] -= L.weights[e];
    }
    return D;
}

Dense product(Dense const& X, Dense const& Y) {
    size_t const r = X.size(), k = Y.size(), c = Y.empty() ? 0 : Y[0].size();
    Dense Z(r, std::vector<double>(c, 0.0));
    for (size_t i = 0; i < r; ++i)
        for (size_t l = 0; l < k; ++l)
            if (X[i][l] != 0)
                for (size_t j = 0; j < c; ++j) Z[i][j] += X[i][l] * Y[l][j];
    return Z;
}

// A tree-ordered graph of 600 random points, coarsened to three levels.
struct Hierarchy : testing::Test {
    long long n = 600;
    std::vector<double> pts = random_points(n, 31);
    Laplacian A = knn_graph(pts, 6, 32);
    Mg mg;
    void SetUp() override {
        mg.coarse_size = 10;
        mg.set_order(zelk::host::build_cpu_bsp(pts.data(), n).inverse);
        mg.setup(A);
    }
};

TEST_F(Hierarchy, EveryLevelHoldsWholeCompressedRows) {
    ASSERT_EQ(mg.levels.size(), 3u);
    EXPECT_EQ(mg.levels[0].n, n);
    EXPECT_EQ(mg.levels[1].n, 75);
    EXPECT_EQ(mg.levels[2].n, 10);
    EXPECT_EQ(mg.levels[0].entry_count, A.offsets[n]);
    for (MgLevel const& L : mg.levels) {
        ASSERT_EQ(static_cast<long long>(L.offsets.size()), L.n + 1);
        EXPECT_EQ(L.offsets.front(), 0);
        EXPECT_EQ(L.entry_count, L.offsets.back());
        EXPECT_EQ(static_cast<long long>(L.cols.narrow.size() + L.cols.wide.size()), L.entry_count);
        EXPECT_EQ(static_cast<long long>(L.weights.size()), L.entry_count);
        EXPECT_EQ(static_cast<long long>(L.diag.size()), L.n);
        for (long long e = 0; e < L.entry_count; ++e) {
            ASSERT_GE(L.cols[e], 0);
            ASSERT_LT(L.cols[e], L.n);
        }
    }
    EXPECT_TRUE(mg.coarsest_usable);
}

TEST_F(Hierarchy, ProlongationRowsSumToOneAndStartWithTheirAggregate) {
    for (size_t l = 0; l + 1 < mg.levels.size(); ++l) {
        MgTransfer const& P = mg.prolongations[l];
        for (long long i = 0; i < mg.levels[l].n; ++i) {
            ASSERT_GT(P.offsets[i + 1], P.offsets[i]);
            EXPECT_EQ(P.cols[P.offsets[i]], mg.aggregates[l][i]);
            double s = 0;
            for (long long e = P.offsets[i]; e < P.offsets[i + 1]; ++e) s += P.values[e];
            EXPECT_NEAR(s, 1.0, 1e-14) << "level " << l << " row " << i;
        }
    }
}

TEST_F(Hierarchy, TreeAggregatesAndRestrictionIsTheTranspose) {
    // Every level is numbered in tree order: level 0's row p is the variable
    // at tree position p, and block j of eight positions is coarse variable j.
    auto const order = zelk::host::build_cpu_bsp(pts.data(), n).inverse;
    for (long long i = 0; i < n; ++i) EXPECT_EQ(mg.order[i], order[i]);
    for (size_t l = 0; l + 1 < mg.levels.size(); ++l)
        for (long long i = 0; i < mg.levels[l].n; ++i) EXPECT_EQ(mg.aggregates[l][i], i >> 3);
    for (size_t l = 0; l + 1 < mg.levels.size(); ++l) {
        long long const nf = mg.levels[l].n, nc = mg.levels[l + 1].n;
        Dense const P = dense_of(mg.prolongations[l], nf, nc);
        Dense const R = dense_of(mg.restrictions[l], nc, nf);
        for (long long j = 0; j < nc; ++j)
            for (long long i = 0; i < nf; ++i) ASSERT_EQ(R[j][i], P[i][j]) << l << ": " << j << "," << i;
    }
}

TEST_F(Hierarchy, CoarseOperatorsAreGalerkinProducts) {
    for (size_t l = 0; l + 1 < mg.levels.size(); ++l) {
        MgLevel const& fine = mg.levels[l];
        MgLevel const& coarse = mg.levels[l + 1];
        Dense const P = dense_of(mg.prolongations[l], fine.n, coarse.n);
        Dense const R = dense_of(mg.restrictions[l], coarse.n, fine.n);
        Dense const G = product(R, product(dense_of(fine), P));
        Dense const C = dense_of(coarse);
        double scale = 0;
        for (auto const& row : G)
            for (double v : row) scale = std::max(scale, std::fabs(v));
        for (long long i = 0; i < coarse.n; ++i) {
            EXPECT_GT(coarse.diag[i], 0.0);
            for (long long j = 0; j < coarse.n; ++j) {
                double const want = (i == j && !(G[i][i] > 0)) ? 1.0 : G[i][j];
                ASSERT_NEAR(C[i][j], want, 1e-13 * scale) << l << ": " << i << "," << j;
            }
        }
    }
}

TEST(Prolongation, SmallEntriesAreDroppedAndTheRowRenormalised) {
    // Block size 2: variable 0 sits in aggregate 0 with variable 1 (not its
    // neighbour); its neighbours 2 (aggregate 1, weight 13) and 4 (aggregate
    // 2, weight 1) accumulate 0.7·13/14 = 0.65 and 0.05 against its own 0.3.
    // Variable 6 has no entries.
    Laplacian const A = from_edges(7, {{0, 2, 13}, {0, 4, 1}, {1, 3, 1}, {3, 5, 1}});
    Mg mg;
    mg.aggregate_size = 2;
    mg.coarse_size = 1;
    mg.setup(A);
    MgTransfer const& P = mg.prolongations[0];
    ASSERT_EQ(P.offsets[1] - P.offsets[0], 2);
    EXPECT_EQ(P.cols[0], 0);
    EXPECT_EQ(P.cols[1], 1);
    EXPECT_NEAR(P.values[0], 0.3 / 0.95, 1e-15);
    EXPECT_NEAR(P.values[1], 0.65 / 0.95, 1e-15);
    ASSERT_EQ(P.offsets[7] - P.offsets[6], 1);
    EXPECT_EQ(P.cols[P.offsets[6]], 3);
    EXPECT_EQ(P.values[P.offsets[6]], 1.0);
}

struct Sizes {
    long long n;
    int coarse_size;
    int aggregate_size;
    std::vector<long long> want;
};

class LevelSizes : public testing::TestWithParam<Sizes> {};

TEST_P(LevelSizes, CoarsenUntilTheCoarseSize) {
    Sizes const c = GetParam();
    Mg mg;
    mg.coarse_size = c.coarse_size;
    mg.aggregate_size = c.aggregate_size;
    mg.setup(path(c.n));
    std::vector<long long> got;
    for (MgLevel const& L : mg.levels) got.push_back(L.n);
    EXPECT_EQ(got, c.want);
    // A last level of one variable has nothing left after the gauge row.
    EXPECT_EQ(mg.coarsest_usable, got.back() > 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LevelSizes,
    testing::Values(Sizes{1000, 1000, 8, {1000}}, Sizes{1001, 1000, 8, {1001, 126}}, Sizes{1024, 1000, 8, {1024, 128}},
                    Sizes{4096, 1000, 8, {4096, 512}}, Sizes{4096, 1000, 9, {4096, 256}},
                    Sizes{2048, 1, 8, {2048, 256, 32, 4, 1}},
                    Sizes{1024, 1, 2, {1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
                    Sizes{100, 1, 100000, {100, 1}}));

TEST(BlockShift, SmallestPowerOfTwoAtLeastTheAggregateSize) {
    std::map<int, int> const cases = {{1, 1}, {2, 1}, {3, 2}, {8, 3}, {9, 4}, {65536, 16}, {100000, 16}};
    for (auto [size, k] : cases) {
        Mg mg;
        mg.aggregate_size = size;
        EXPECT_EQ(mg.block_shift(), k) << size;
    }
}

struct OrderCase {
    char const* what;
    std::vector<long long> order;
    bool used;
};

TEST(Order, OnlyAPermutationOfTheRightLengthIsUsed) {
    long long const n = 40;
    std::vector<long long> reversed(n);
    for (long long i = 0; i < n; ++i) reversed[i] = n - 1 - i;
    std::vector<long long> repeated = reversed;
    repeated[3] = repeated[4];
    std::vector<long long> outside = reversed;
    outside[0] = n;
    std::vector<long long> shorter(reversed.begin() + 1, reversed.end());
    std::vector<OrderCase> const cases = {{"permutation", reversed, true},
                                          {"repeated entry", repeated, false},
                                          {"entry out of range", outside, false},
                                          {"other length", shorter, false},
                                          {"empty", {}, false}};
    Laplacian const A = path(n);
    for (OrderCase const& c : cases) {
        Mg mg;
        mg.coarse_size = 4;
        mg.set_order(c.order);
        mg.setup(A);
        // Rows are renumbered by the order when it is used, by index otherwise;
        // blocks of eight rows aggregate either way.
        ASSERT_EQ(mg.order_applies(n), c.used) << c.what;
        if (c.used) {
            EXPECT_EQ(mg.order, reversed) << c.what;
        }
        for (long long i = 0; i < n; ++i) ASSERT_EQ(mg.aggregates[0][i], i >> 3) << c.what << " row " << i;
        std::vector<double> x;
        EXPECT_TRUE(mg.solve(A, centred_rhs(n, 1), x)) << c.what;
    }
}

TEST(Order, SetOrderDropsTheHierarchyAndTheRecycledSolutions) {
    Laplacian const A = grid(40, 40, 0.5, 1.5);
    Mg mg;
    std::vector<double> x;
    ASSERT_TRUE(mg.solve(A, centred_rhs(A.n, 1), x));
    ASSERT_FALSE(mg.levels.empty());
    ASSERT_EQ(mg.recycled.size(), 1u);
    mg.set_order(random_permutation(A.n, 3));
    EXPECT_TRUE(mg.levels.empty());
    EXPECT_TRUE(mg.recycled.empty());
    EXPECT_EQ(mg.solves_since_setup, 1);
    ASSERT_TRUE(mg.solve(A, centred_rhs(A.n, 2), x));
    EXPECT_EQ(mg.setup_count, 2);
}

TEST(Recycling, KeepsTheLatestSolutionsBeforeTheGaugeShift) {
    Laplacian const A = grid(40, 40, 0.5, 1.5, 4);
    Mg mg;
    std::vector<std::vector<double>> xs;
    for (int k = 0; k < 3; ++k) {
        std::vector<double> x;
        ASSERT_TRUE(mg.solve(A, centred_rhs(A.n, 10 + k), x));
        EXPECT_EQ(x[0], 0.0);
        // The stored solution differs from the returned one by its x[0].
        std::vector<double> const& stored = mg.recycled.back();
        for (long long i = 0; i < A.n; ++i) ASSERT_NEAR(stored[i] - x[i], stored[0], 1e-12);
        xs.push_back(stored);
    }
    ASSERT_EQ(mg.recycled.size(), 2u);
    EXPECT_EQ(mg.recycled[0], xs[1]);
    EXPECT_EQ(mg.recycled[1], xs[2]);

    // A system of another size empties the list before its own solution.
    Laplacian const B = grid(30, 40, 0.5, 1.5, 4);
    std::vector<double> x;
    ASSERT_TRUE(mg.solve(B, centred_rhs(B.n, 1), x));
    ASSERT_EQ(mg.recycled.size(), 1u);
    EXPECT_EQ(static_cast<long long>(mg.recycled[0].size()), B.n);
}

TEST(Recycling, CountZeroStoresNothingAndZeroSolutionsAreSkipped) {
    Laplacian const A = grid(40, 40, 0.5, 1.5, 6);
    std::vector<double> const b = centred_rhs(A.n, 3);
    Mg off;
    off.recycled_count = 0;
    std::vector<double> x;
    ASSERT_TRUE(off.solve(A, b, x));
    EXPECT_TRUE(off.recycled.empty());
    int const plain = off.iteration_count;

    // All-zero stored solutions give a Gram trace of 0: the guess is skipped
    // and the solve runs as without recycling.
    Mg zeros;
    zeros.recycled = {std::vector<double>(A.n, 0.0), std::vector<double>(A.n, 0.0)};
    ASSERT_TRUE(zeros.solve(A, b, x));
    EXPECT_EQ(zeros.iteration_count, plain);
}

TEST(Recycling, ConstantRightHandSideStoresNothing) {
    Laplacian const A = grid(40, 40, 0.5, 1.5, 7);
    Mg mg;
    std::vector<double> x;
    ASSERT_TRUE(mg.solve(A, std::vector<double>(A.n, -1.0), x));
    EXPECT_TRUE(mg.recycled.empty());
    EXPECT_EQ(mg.setup_count, 1);
}

// -- the smoother against direct computations -------------------------------

Dense dense_of_laplacian(Laplacian const& A) {
    Dense D(A.n, std::vector<double>(A.n, 0.0));
    for (long long i = 0; i < A.n; ++i) {
        D[i][i] += A.diag[i];
        for (long long e = A.offsets[i]; e < A.offsets[i + 1]; ++e) D[i][A.cols[e]] -= A.weights[e];
    }
    return D;
}

std::vector<double> times(Dense const& A, std::vector<double> const& v) {
    std::vector<double> y(A.size(), 0.0);
    for (size_t i = 0; i < A.size(); ++i)
        for (size_t j = 0; j < v.size(); ++j) y[i] += A[i][j] * v[j];
    return y;
}

// The weights d_i / (d_i^2 + sum w_ij^2) and the spectrum bound
// max_i m_i (d_i + sum |w_ij|), on a hand-made level whose weights have both
// signs as coarse Galerkin rows have them; a row without entries and d = 0
// gets the weight 0, and a level whose bound is 0 gets 2.
TEST(Smoother, RelaxationWeightsAndSpectrumBound) {
    MgLevel L;
    L.n = 5;
    L.offsets = {0, 2, 3, 5, 6, 6};
    L.cols.narrow = {1, 2, 0, 0, 3, 2};
    L.weights = {1.0, -0.5, 1.0, -0.5, 2.0, 2.0};
    L.diag = {3.0, 2.0, 4.0, 5.0, 0.0};
    L.entry_count = 6;
    Mg mg;
    mg.relax_coefficients(L);
    std::vector<double> const m = {3.0 / 10.25, 2.0 / 5.0, 4.0 / 20.25, 5.0 / 29.0, 0.0};
    ASSERT_EQ(L.relax.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(L.relax[i], m[i], 1e-16) << i;
    // Rows 0 and 2 count |-0.5|: 4.5 m_0 is the largest (with signed sums row 3 would be).
    EXPECT_NEAR(L.lambda_max, 4.5 * m[0], 1e-15);

    MgLevel Z;
    Z.n = 2;
    Z.offsets = {0, 0, 0};
    Z.diag = {0.0, 0.0};
    mg.relax_coefficients(Z);
    EXPECT_EQ(Z.relax, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(Z.lambda_max, 2.0);
}

// The relaxed operator A M with M = diag(d_i / (d_i^2 + sum w_ij^2)), and the
// interval [l1 / max(1.01, ratio), l1] with l1 the Gershgorin bound.
struct Relaxed {
    Dense AM;
    double theta, delta;
};

Relaxed relaxed(Laplacian const& A, double ratio) {
    long long const n = A.n;
    Dense D(n, std::vector<double>(n, 0.0));
    std::vector<double> m(n);
    double l1 = 0;
    for (long long i = 0; i < n; ++i) {
        double f = A.diag[i] * A.diag[i], row = A.diag[i];
        D[i][i] += A.diag[i];
        for (long long e = A.offsets[i]; e < A.offsets[i + 1]; ++e) {
            f += A.weights[e] * A.weights[e];
            row += std::abs(A.weights[e]);
            D[i][A.cols[e]] -= A.weights[e];
        }
        m[i] = A.diag[i] / f;
        l1 = std::max(l1, m[i] * row);
    }
    Relaxed r;
    r.AM = D;
    for (auto& rowv : r.AM)
        for (long long j = 0; j < n; ++j) rowv[j] *= m[j];
    double const l0 = l1 / std::max(1.01, ratio);
    r.theta = (l1 + l0) / 2;
    r.delta = (l1 - l0) / 2;
    return r;
}

// The residual T_g((theta - A M) / delta) v / T_g(theta / delta) of a
// Chebyshev semi-iteration of degree g started with the residual v, by the
// three-term recurrence of the Chebyshev polynomials.
std::vector<double> chebyshev_residual(Relaxed const& R, std::vector<double> const& v, int g) {
    auto Z = [&](std::vector<double> const& u) {
        std::vector<double> y = times(R.AM, u);
        for (size_t i = 0; i < u.size(); ++i) y[i] = (R.theta * u[i] - y[i]) / R.delta;
        return y;
    };
    std::vector<double> prev = v, cur = Z(v);
    double tau_prev = 1, tau = R.theta / R.delta;
    for (int k = 1; k < g; ++k) {
        std::vector<double> next = Z(cur);
        for (size_t i = 0; i < v.size(); ++i) next[i] = 2 * next[i] - prev[i];
        double const tau_next = 2 * (R.theta / R.delta) * tau - tau_prev;
        prev = std::move(cur);
        cur = std::move(next);
        tau_prev = tau;
        tau = tau_next;
    }
    for (double& c : cur) c /= tau;
    return cur;
}

double max_abs(std::vector<double> const& v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
}

// The V-cycle of a one-level hierarchy whose factorisation is unusable is
// the Chebyshev run of the coarsest degree from x = 0, so b - A x must be the
// Chebyshev residual of b; the ratios 3 and 0.5 (below 1.01) move the
// interval.
TEST(Smoother, RunFromZeroLeavesTheChebyshevResidual) {
    Laplacian const A = random_connected(12, 10, 0.5, 1.5, 41);
    std::vector<double> const b = centred_rhs(A.n, 42);
    Dense const D = dense_of_laplacian(A);
    for (double ratio : {10.0, 3.0, 0.5}) {
        Relaxed const R = relaxed(A, ratio);
        for (int g : {1, 2, 3, 6}) {
            Mg mg;
            mg.eigenvalue_ratio = ratio;
            mg.setup(A);
            ASSERT_EQ(mg.levels.size(), 1u);
            mg.coarsest_usable = false;
            mg.coarsest_degree = g;
            mg.cycle(0, b.data(), false);
            std::vector<double> residual = times(D, mg.levels[0].x);
            for (long long i = 0; i < A.n; ++i) residual[i] = b[i] - residual[i];
            std::vector<double> const want = chebyshev_residual(R, b, g);
            for (long long i = 0; i < A.n; ++i)
                EXPECT_NEAR(residual[i], want[i], 1e-13 * max_abs(b)) << "ratio " << ratio << " degree " << g << " row " << i;
        }
    }
}

// Two levels: pre-smoothing from zero, the coarse correction P x_c with x_c
// the solve of R r without row and column 0, post-smoothing from the
// corrected x, whose residual is the Chebyshev residual of the corrected x.
TEST(Smoother, VCycleSmoothsFromTheCorrectedIterate) {
    Laplacian const A = grid(4, 4, 0.5, 1.5, 43);
    std::vector<double> const b = centred_rhs(A.n, 44);
    Dense const D = dense_of_laplacian(A);
    Mg mg;
    mg.coarse_size = 4;
    mg.setup(A);
    ASSERT_EQ(mg.levels.size(), 2u);
    ASSERT_TRUE(mg.coarsest_usable);
    mg.cycle(0, b.data(), false);
    std::vector<double> const x = mg.levels[0].x;

    // Pre-smoothing: the same level run alone from zero.
    Mg one;
    one.setup(A);
    one.coarsest_usable = false;
    one.coarsest_degree = mg.smoothing_degree;
    one.cycle(0, b.data(), false);
    std::vector<double> x_mid = one.levels[0].x;

    std::vector<double> r = times(D, x_mid);
    for (long long i = 0; i < A.n; ++i) r[i] = b[i] - r[i];
    Dense const Rm = dense_of(mg.restrictions[0], mg.levels[1].n, A.n);
    Dense const Pm = dense_of(mg.prolongations[0], A.n, mg.levels[1].n);
    Dense const C = dense_of(mg.levels[1]);
    std::vector<double> const rc = times(Rm, r);
    ASSERT_EQ(rc.size(), 2u);
    std::vector<double> const xc = {0.0, rc[1] / C[1][1]};
    std::vector<double> const correction = times(Pm, xc);
    for (long long i = 0; i < A.n; ++i) x_mid[i] += correction[i];

    std::vector<double> r_mid = times(D, x_mid);
    for (long long i = 0; i < A.n; ++i) r_mid[i] = b[i] - r_mid[i];
    std::vector<double> const want = chebyshev_residual(relaxed(A, mg.eigenvalue_ratio), r_mid, mg.smoothing_degree);
    std::vector<double> got = times(D, x);
    for (long long i = 0; i < A.n; ++i) got[i] = b[i] - got[i];
    for (long long i = 0; i < A.n; ++i) EXPECT_NEAR(got[i], want[i], 1e-13 * max_abs(b)) << i;
}

// With the coarsest factorisation unusable the V-cycle runs the long
// Chebyshev smoother there and still preconditions well.
TEST(CoarsestLevel, ChebyshevFallbackConverges) {
    Laplacian const A = grid(40, 40, 0.5, 1.5, 8);
    std::vector<double> const b = centred_rhs(A.n, 5);
    Mg mg;
    mg.coarse_size = 30;
    std::vector<double> x;
    ASSERT_TRUE(mg.solve(A, b, x));
    int const direct = mg.iteration_count;
    Mg cheb;
    cheb.coarse_size = 30;
    cheb.setup(A);
    cheb.setup_count = 1;
    cheb.solves_since_setup = 1;
    cheb.coarsest_usable = false;
    ASSERT_TRUE(cheb.solve(A, b, x));
    EXPECT_LE(cheb.iteration_count, direct + 3);
    EXPECT_GE(cheb.iteration_count, 1);
}

// The direct coarsest solve writes every entry of the level's x: 0 for the
// gauge row, whatever x held before, and the reduced solution elsewhere.
TEST(CoarsestLevel, DirectSolveWritesTheGaugeEntry) {
    Laplacian const A = random_connected(40, 60, 0.5, 1.5, 16);
    std::vector<double> const b = centred_rhs(A.n, 17);
    Mg mg;
    mg.setup(A);
    ASSERT_EQ(mg.levels.size(), 1u);
    ASSERT_TRUE(mg.coarsest_usable);
    std::fill(mg.levels[0].x.begin(), mg.levels[0].x.end(), 7.0);
    mg.cycle(0, b.data(), false);
    std::vector<double> const want =
        oracle::reduced_solve(oracle::dense_laplacian(A.n, A.offsets, A.cols, A.weights, A.diag), b);
    EXPECT_EQ(mg.levels[0].x[0], 0.0);
    for (long long i = 1; i < A.n; ++i) EXPECT_NEAR(mg.levels[0].x[i], want[i], 1e-12 * max_abs(want)) << i;
}

// A solve stopped by its iteration cap above its tolerance is a failed
// solve; the iteration that meets the tolerance at the cap is not.
TEST(IterationCap, StoppingAboveTheToleranceFails) {
    Laplacian const A = grid(40, 40, 0.5, 1.5, 10);
    std::vector<double> const b = centred_rhs(A.n, 7);
    Mg free_run;
    free_run.tolerance = 1e-10;
    std::vector<double> x;
    ASSERT_TRUE(free_run.solve(A, b, x));
    int const k = free_run.iteration_count;
    ASSERT_GE(k, 3);
    for (int cap : {1, k - 1, k}) {
        Mg capped;
        capped.tolerance = 1e-10;
        capped.max_iterations = cap;
        x = {1, 2};
        EXPECT_EQ(capped.solve(A, b, x), cap == k) << "cap " << cap;
        EXPECT_EQ(capped.iteration_count, cap);
        ASSERT_EQ(static_cast<long long>(x.size()), A.n);
        EXPECT_EQ(x[0], 0.0);
    }
}

// The solve is a conjugate gradient preconditioned by the centred V-cycle:
// three iterations written out with the solver's own cycle and products
// reach its iterate, at smoothing degree 1 (whose run from zero the
// residual update opens) and 3.
TEST(IterationCap, ThreeIterationsOfThePreconditionedGradient) {
    Laplacian const A = grid(40, 40, 0.5, 1.5, 18);
    std::vector<double> const b = centred_rhs(A.n, 19);
    auto centred = [](std::vector<double> v) {
        double mean = 0;
        for (double a : v) mean += a;
        mean /= static_cast<double>(v.size());
        for (double& a : v) a -= mean;
        return v;
    };
    auto dot = [](std::vector<double> const& u, std::vector<double> const& v) {
        double s = 0;
        for (size_t i = 0; i < u.size(); ++i) s += u[i] * v[i];
        return s;
    };
    for (int degree : {1, 3}) {
        Mg mg;
        mg.smoothing_degree = degree;
        mg.tolerance = 1e-300;
        mg.max_iterations = 3;
        mg.recycled_count = 0;
        std::vector<double> x;
        EXPECT_FALSE(mg.solve(A, b, x));
        ASSERT_EQ(mg.iteration_count, 3);
        auto precondition = [&](std::vector<double> const& r) {
            mg.cycle(0, r.data(), false);
            return centred(mg.levels[0].x);
        };
        size_t const n = static_cast<size_t>(A.n);
        std::vector<double> r = centred(b), xr(n, 0.0), q(n);
        std::vector<double> z = precondition(r), p = z;
        double rho = dot(r, z);
        for (int k = 0; k < 3; ++k) {
            mg.matvec(mg.levels[0], p, q);
            double const alpha = rho / dot(p, q);
            for (size_t i = 0; i < n; ++i) {
                xr[i] += alpha * p[i];
                r[i] -= alpha * q[i];
            }
            z = precondition(r);
            double const rho_next = dot(r, z);
            for (size_t i = 0; i < n; ++i) p[i] = z[i] + rho_next / rho * p[i];
            rho = rho_next;
        }
        for (size_t i = 0; i < n; ++i)
            ASSERT_NEAR(x[i], xr[i] - xr[0], 1e-10 * max_abs(xr)) << "degree " << degree << " row " << i;
    }
}

// With a tolerance of 1 the centred right-hand side already meets the
// stopping rule's bound tolerance²·β² = β² with equality, so no iteration
// starts; the relative residual stays 1, which is not a solution.
TEST(IterationCap, ToleranceOneStartsNoIteration) {
    Laplacian const A = grid(40, 40, 0.5, 1.5, 14);
    Mg mg;
    mg.tolerance = 1.0;
    std::vector<double> x;
    EXPECT_FALSE(mg.solve(A, centred_rhs(A.n, 15), x));
    EXPECT_EQ(mg.iteration_count, 0);
    EXPECT_EQ(mg.worst_residual, 1.0);
    EXPECT_EQ(x, std::vector<double>(A.n, 0.0));
}

// The dense solve of b with its mean over G's rows removed: what the
// multigrid computes when the other rows carry no weight.
std::vector<double> mean_free_dense_solve(LoneRows const& L, std::vector<double> b) {
    double mean = 0;
    for (long long v : L.place) mean += b[v];
    mean /= static_cast<double>(L.place.size());
    for (long long v : L.place) b[v] -= mean;
    Laplacian const& A = L.A;
    return oracle::reduced_solve(oracle::dense_laplacian(A.n, A.offsets, A.cols, A.weights, A.diag), b);
}

double max_error(std::vector<double> const& x, std::vector<double> const& want) {
    double e = 0;
    for (size_t i = 0; i < want.size(); ++i) e = std::max(e, std::fabs(x[i] - want[i]));
    return e;
}

double max_abs_of(std::vector<double> const& v) {
    double m = 0;
    for (double a : v) m = std::max(m, std::fabs(a));
    return m;
}

// Rows without weight are set apart per system: a solve whose set of such
// rows differs from the hierarchy's rebuilds it and forgets the recycled
// solutions of the other rest, under a tree order that mixes them in.
TEST(LoneRows, AnotherSetRebuildsAndForgetsTheRecycledSolutions) {
    Laplacian const G = grid(40, 40, 0.5, 1.5, 11);
    LoneRows const first = with_lone_rows(G, {1600, 1601}, false);
    LoneRows const second = with_lone_rows(G, {3, 1601}, true);
    Mg mg;
    mg.tolerance = 1e-10;
    mg.set_order(random_permutation(first.A.n, 12));
    struct Step {
        LoneRows const* system;
        int setups;
        size_t recycled;
    };
    std::vector<Step> const steps = {{&first, 1, 1}, {&first, 1, 2}, {&second, 2, 1}, {&second, 2, 2}, {&first, 3, 1}};
    for (size_t k = 0; k < steps.size(); ++k) {
        LoneRows const& L = *steps[k].system;
        std::vector<double> const b = centred_rhs(L.A.n, 40 + k);
        std::vector<double> x;
        ASSERT_TRUE(mg.solve(L.A, b, x)) << "solve " << k;
        EXPECT_EQ(mg.setup_count, steps[k].setups) << "solve " << k;
        EXPECT_EQ(mg.recycled.size(), steps[k].recycled) << "solve " << k;
        std::vector<double> const want = mean_free_dense_solve(L, b);
        EXPECT_LE(max_error(x, want), 1e-7 * max_abs_of(want)) << "solve " << k;
    }
}

// When the gauge row itself has no weight it is 0, and the coupled rows take
// the gauge on their first row instead.
TEST(LoneRows, GaugeRowWithoutWeight) {
    Laplacian const G = grid(40, 40, 0.5, 1.5, 13);
    LoneRows const L = with_lone_rows(G, {0, 900}, false);
    std::vector<double> const b = centred_rhs(L.A.n, 14);
    Mg mg;
    mg.tolerance = 1e-10;
    std::vector<double> x;
    ASSERT_TRUE(mg.solve(L.A, b, x));
    ASSERT_EQ(static_cast<long long>(x.size()), L.A.n);
    EXPECT_EQ(x[0], 0.0);
    EXPECT_EQ(x[900], b[900]);
    std::vector<double> bg(static_cast<size_t>(G.n));
    for (long long v = 0; v < G.n; ++v) bg[v] = b[L.place[v]];
    double mean = 0;
    for (double v : bg) mean += v;
    for (double& v : bg) v -= mean / static_cast<double>(G.n);
    std::vector<double> const want = oracle::reduced_solve(oracle::dense_laplacian(G.n, G.offsets, G.cols, G.weights, G.diag), bg);
    double err = 0;
    for (long long v = 0; v < G.n; ++v) err = std::max(err, std::fabs(x[L.place[v]] - want[v]));
    EXPECT_LE(err, 1e-7 * max_abs_of(want));
}

// Products four rows at a time (where the build has vector lanes) and row by
// row agree to the bit: the 64-bit columns always run row by row. Sizes that
// leave rows outside whole groups of four, and task slices that start
// inside a group on the internals' three threads.
TEST(ColumnWidth, GroupedAndSingleRowProductsSolveIdentically) {
    std::vector<std::pair<char const*, Laplacian>> const systems = {
        {"knn5003", knn_graph(random_points(5003, 41), 6, 42)},
        {"grid37x41", grid(37, 41, 0.1, 10.0, 43)},
        {"random2051", random_connected(2051, 3000, 0.01, 1.0, 44)},
    };
    for (auto const& [name, A] : systems) {
        Mg grouped, single;
        single.wide_from = 0;
        for (Mg* mg : {&grouped, &single}) {
            mg->coarse_size = 40;
            mg->set_order(random_permutation(A.n, 45));
        }
        for (int k = 0; k < 3; ++k) {
            std::vector<double> const b = centred_rhs(A.n, 50 + k);
            std::vector<double> xg, xs;
            ASSERT_TRUE(grouped.solve(A, b, xg)) << name;
            ASSERT_TRUE(single.solve(A, b, xs)) << name;
            EXPECT_EQ(grouped.iteration_count, single.iteration_count) << name << " solve " << k;
            ASSERT_EQ(xg, xs) << name << " solve " << k;
        }
    }
}

// Column indices are 32-bit below a size and 64-bit from it on; both paths
// run the same arithmetic, so the solutions agree to the bit.
TEST(ColumnWidth, WideAndNarrowColumnsSolveIdentically) {
    Laplacian const A = grid(40, 40, 0.5, 1.5, 9);
    std::vector<long long> const order = random_permutation(A.n, 11);
    Mg narrow, wide;
    wide.wide_from = 0;
    narrow.set_order(order);
    wide.set_order(order);
    for (int k = 0; k < 2; ++k) {
        std::vector<double> const b = centred_rhs(A.n, 20 + k);
        std::vector<double> xn, xw;
        ASSERT_TRUE(narrow.solve(A, b, xn));
        ASSERT_TRUE(wide.solve(A, b, xw));
        EXPECT_FALSE(narrow.wide);
        EXPECT_TRUE(wide.wide);
        EXPECT_TRUE(wide.levels[0].cols.narrow.empty());
        EXPECT_EQ(narrow.iteration_count, wide.iteration_count) << "solve " << k;
        ASSERT_EQ(xn, xw) << "solve " << k;
    }
}

} // namespace

namespace {

// A row may run a later pass inside a sweep only when every column it reads
// lies in its own task's slice and within a block of it; a group of four
// rows is far exactly when one of its rows does not.
void expect_far_groups(MgLevel const& L, char const* what, size_t level) {
    MgWave const& W = L.wave;
    for (int t = 0; t < W.tasks; ++t) {
        long long const lo = W.slice[t], hi = W.slice[t + 1];
        for (long long g = lo / 4; 4 * g < hi; ++g) {
            bool far = false;
            for (long long i = 4 * g; i < std::min(hi, 4 * g + 4); ++i)
                for (long long e = L.offsets[i]; e < L.offsets[i + 1]; ++e) {
                    long long const j = L.cols[e];
                    far = far || j < lo || j >= hi || std::llabs(j - i) > W.block;
                }
            ASSERT_EQ(W.far[g] != 0, far) << what << " level " << level << " group " << g;
        }
    }
}

// Smoothing in sweeps of blocks (several passes per sweep, far groups before
// and after) gives every row the values of the pass-by-pass run, so the
// solutions agree to the bit. Small blocks give many far groups and blocks
// per task; tree-ordered seeds and a random order (mostly far groups),
// degrees that make sweeps of two and three passes and a single pass left
// over, and degree 1, which smooths pass by pass, on the internals' three
// threads.
TEST(Sweeps, SolveAsThePassByPassSmoother) {
    struct Case {
        char const* what;
        long long n;
        bool tree;
        int degree;
    };
    std::vector<Case> const cases = {
        {"tree order, degree 3", 6007, true, 3},
        {"tree order, degree 2", 6007, true, 2},
        {"tree order, degree 5", 6007, true, 5},
        {"tree order, degree 1", 6007, true, 1},
        {"random order, degree 3", 3001, false, 3},
    };
    for (Case const& c : cases) {
        std::vector<double> const pts = random_points(c.n, 61);
        Laplacian const A = knn_graph(pts, 6, 62);
        std::vector<long long> const order =
            c.tree ? zelk::host::build_cpu_bsp(pts.data(), c.n).inverse : random_permutation(c.n, 63);
        Mg swept, plain;
        swept.wave_rows = 64;
        swept.wave_entries = 80;
        plain.wave_rows = 1LL << 40;
        for (Mg* mg : {&swept, &plain}) {
            mg->coarse_size = 30;
            mg->smoothing_degree = c.degree;
            mg->set_order(order);
        }
        for (int k = 0; k < 3; ++k) {
            std::vector<double> const b = centred_rhs(c.n, 70 + k);
            std::vector<double> xs, xp;
            ASSERT_TRUE(swept.solve(A, b, xs)) << c.what;
            ASSERT_TRUE(plain.solve(A, b, xp)) << c.what;
            ASSERT_GT(swept.levels[0].wave.tasks, 0) << c.what;
            ASSERT_EQ(plain.levels[0].wave.tasks, 0) << c.what;
            EXPECT_EQ(swept.iteration_count, plain.iteration_count) << c.what << " solve " << k;
            ASSERT_EQ(xs, xp) << c.what << " solve " << k;
        }
        for (size_t l = 0; l < swept.levels.size(); ++l) expect_far_groups(swept.levels[l], c.what, l);
        MgWave const& W = swept.levels[0].wave;
        long long far = 0;
        for (unsigned char f : W.far) far += f;
        EXPECT_GT(far, 0) << c.what;
        if (c.tree) {
            EXPECT_LT(far, static_cast<long long>(W.far.size())) << c.what;
        }
    }
}

} // namespace

namespace {

// -- one coarsening, the smoother coefficients and one V-cycle, to the bit --
//
// The rules written out plainly, row by row, in the order they fix (a P row
// takes its own aggregate first and the others by first appearance, an R row
// walks its block's members and their neighbours, every accumulation of a
// product is a fused multiply-add), so that a change of a comparison, an
// order or a rounding moves some bit of the build.

// A level's compressed rows with 64-bit columns, as the rules read them.
struct Rows {
    long long n = 0;
    std::vector<long long> offsets, cols;
    std::vector<double> values, diag;
};

Rows rows_of(MgLevel const& L) {
    Rows R{L.n, L.offsets, {}, {L.weights.begin(), L.weights.end()}, L.diag};
    for (long long e = 0; e < L.entry_count; ++e) R.cols.push_back(L.cols[e]);
    return R;
}

Rows rows_of(MgTransfer const& T) {
    Rows R{static_cast<long long>(T.offsets.size()) - 1, T.offsets, {}, {T.values.begin(), T.values.end()}, {}};
    for (size_t e = 0; e < T.values.size(); ++e) R.cols.push_back(T.cols[e]);
    return R;
}

// One sparse row accumulated column by column in order of first touch.
struct RowSum {
    std::vector<std::pair<long long, double>> entries;
    double& at(long long c) {
        for (auto& [col, v] : entries)
            if (col == c) return v;
        return entries.emplace_back(c, 0.0).second;
    }
    void fma_add(long long c, double a, double v) {
        double& s = at(c);
        s = std::fma(a, v, s);
    }
};

void append(Rows& R, std::vector<std::pair<long long, double>> const& row) {
    if (R.offsets.empty()) R.offsets.push_back(0);
    for (auto const& [c, v] : row) {
        R.cols.push_back(c);
        R.values.push_back(v);
    }
    R.offsets.push_back(static_cast<long long>(R.cols.size()));
}

struct Coarsening {
    Rows P, R, AP, coarse;
};

Coarsening reference_coarsening(Rows const& F, int k, double omega, double drop) {
    long long const n = F.n, h = 1LL << k, nc = (n + h - 1) / h;
    Coarsening out;
    for (long long i = 0; i < n; ++i) {
        double s = 0;
        for (long long e = F.offsets[i]; e < F.offsets[i + 1]; ++e) s += F.values[e];
        RowSum row;
        row.at(i >> k) += 1 - omega;
        double const f = s > 0 ? omega / s : 0;
        for (long long e = F.offsets[i]; e < F.offsets[i + 1]; ++e) row.fma_add(F.cols[e] >> k, f, F.values[e]);
        double mu = 0;
        for (auto const& [c, v] : row.entries) mu = std::max(mu, std::fabs(v));
        std::vector<std::pair<long long, double>> kept;
        double S = 0;
        for (auto const& [c, v] : row.entries)
            if (std::fabs(v) >= drop * mu && v != 0) {
                kept.emplace_back(c, v);
                S += v;
            }
        if (S > 0)
            for (auto& [c, v] : kept) v /= S;
        append(out.P, kept);
    }
    for (long long j = 0; j < nc; ++j) {
        std::vector<long long> cand;
        auto touch = [&](long long c) {
            if (std::find(cand.begin(), cand.end(), c) == cand.end()) cand.push_back(c);
        };
        for (long long p = j * h; p < std::min(n, j * h + h); ++p) {
            touch(p);
            for (long long e = F.offsets[p]; e < F.offsets[p + 1]; ++e) touch(F.cols[e]);
        }
        std::vector<std::pair<long long, double>> row;
        for (long long c : cand)
            for (long long e = out.P.offsets[c]; e < out.P.offsets[c + 1]; ++e)
                if (out.P.cols[e] == j) {
                    row.emplace_back(c, out.P.values[e]);
                    break;
                }
        append(out.R, row);
    }
    for (long long i = 0; i < n; ++i) {
        RowSum row;
        for (long long e = out.P.offsets[i]; e < out.P.offsets[i + 1]; ++e)
            row.fma_add(out.P.cols[e], F.diag[i], out.P.values[e]);
        for (long long e = F.offsets[i]; e < F.offsets[i + 1]; ++e) {
            long long const j = F.cols[e];
            for (long long f = out.P.offsets[j]; f < out.P.offsets[j + 1]; ++f)
                row.fma_add(out.P.cols[f], -F.values[e], out.P.values[f]);
        }
        append(out.AP, row.entries);
    }
    out.coarse.n = nc;
    for (long long j = 0; j < nc; ++j) {
        RowSum row;
        for (long long e = out.R.offsets[j]; e < out.R.offsets[j + 1]; ++e) {
            long long const i = out.R.cols[e];
            for (long long f = out.AP.offsets[i]; f < out.AP.offsets[i + 1]; ++f)
                row.fma_add(out.AP.cols[f], out.R.values[e], out.AP.values[f]);
        }
        double raw = 0;
        std::vector<std::pair<long long, double>> off;
        for (auto const& [c, v] : row.entries) {
            if (c == j)
                raw = v;
            else
                off.emplace_back(c, -v);
        }
        append(out.coarse, off);
        out.coarse.diag.push_back(raw > 0 ? raw : 1.0);
    }
    return out;
}

// The smoother weights d_i / (d_i² + Σ w_ij²), the squares added by fused
// multiply-adds from d_i·d_i, and the bound max_i weight_i·(d_i + Σ |w_ij|).
std::pair<std::vector<double>, double> reference_relaxation(Rows const& L) {
    std::vector<double> m(static_cast<size_t>(L.n));
    double lambda = 0;
    for (long long i = 0; i < L.n; ++i) {
        double const d = L.diag[i];
        double f = d * d, s = d;
        for (long long e = L.offsets[i]; e < L.offsets[i + 1]; ++e) {
            f = std::fma(L.values[e], L.values[e], f);
            s += std::fabs(L.values[e]);
        }
        m[i] = f > 0 ? d / f : 0;
        if (m[i] * s > lambda) lambda = m[i] * s;
    }
    return {m, lambda > 0 ? lambda : 2.0};
}

using zelk::testing::bits;

void expect_rows(Rows const& got, Rows const& want, std::string const& what) {
    EXPECT_EQ(got.offsets, want.offsets) << what;
    EXPECT_EQ(got.cols, want.cols) << what;
    EXPECT_EQ(bits(got.values), bits(want.values)) << what;
    EXPECT_EQ(bits(got.diag), bits(want.diag)) << what;
}

TEST(ReferenceBuild, EveryLevelOfARandomGraph) {
    // 90 variables in blocks of four down to 2: coarse rows with weights of
    // both signs, prolongation rows with dropped entries.
    Laplacian const A = random_connected(90, 200, 0.01, 1.0, 51);
    Mg mg;
    mg.aggregate_size = 4;
    mg.coarse_size = 3;
    mg.setup(A);
    ASSERT_EQ(mg.levels.size(), 4u);
    for (size_t l = 0; l < mg.levels.size(); ++l) {
        Rows const L = rows_of(mg.levels[l]);
        auto const [m, lambda] = reference_relaxation(L);
        EXPECT_EQ(bits(mg.levels[l].relax), bits(m)) << "level " << l;
        EXPECT_EQ(mg.levels[l].lambda_max, lambda) << "level " << l;
        if (l + 1 == mg.levels.size()) break;
        Coarsening const want = reference_coarsening(L, 2, mg.damping, mg.drop_tolerance);
        std::string const at = "level " + std::to_string(l);
        expect_rows(rows_of(mg.prolongations[l]), want.P, at + " P");
        expect_rows(rows_of(mg.restrictions[l]), want.R, at + " R");
        expect_rows(rows_of(mg.levels[l + 1]), want.coarse, at + " coarse");
        if (l + 2 == mg.levels.size()) expect_rows(rows_of(mg.product), want.AP, at + " AP");
    }
}

// Hand-made levels (symmetric pattern, weights of either sign as coarse
// rows have them, any diagonal) coarsened once.
struct HandLevel {
    char const* what;
    long long n;
    std::vector<Edge> edges;
    std::vector<double> diag;
    double damping, drop;
};

TEST(ReferenceBuild, HandMadeLevels) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<HandLevel> const cases = {
        // Row 0: weights 0.7, −0.8, 0.15, −0.043 sum to 0.007, so f = 100
        // and the values are 70, −80, 15, −4.3 and 0.3 (own); the threshold
        // is 0.2 of the largest magnitude, 80, so only 70 and −80 stay, and
        // their negative sum leaves the row as it is. Row 1: weights 1 and
        // −2 sum to −1, so f = 0 and only the own aggregate stays.
        {"negative sums", 10,
         {{0, 2, 0.7}, {0, 4, -0.8}, {0, 6, 0.15}, {0, 8, -0.043}, {1, 3, 1}, {1, 5, -2}, {2, 3, 0.5}, {5, 7, 0.25}},
         {2, 4, 2, 2, 1, 3, 1, 1, 1, 1}, 0.7, 0.2},
        // ω = 0.5, drop 0.25: row 0 accumulates 0.5, 3/8 and 1/8; the last
        // sits exactly at 0.25·0.5 and is kept.
        {"value at the threshold", 6, {{0, 2, 3}, {0, 4, 1}}, {4, 1, 3, 1, 1, 1}, 0.5, 0.25},
        // ω = 1: a row without entries accumulates 0 for its own aggregate,
        // which is not kept.
        {"no damping", 4, {{0, 2, 1}}, {1, 1, 1, 1}, 1.0, 0.2},
        // Aggregates 1, 2 and 3 have no entries and Galerkin diagonals 0,
        // −3 and NaN: each becomes 1.
        {"non-positive coarse diagonals", 8, {{0, 1, 1}}, {1, 1, 0, 0, -2, -1, nan, 1}, 0.7, 0.2},
    };
    for (HandLevel const& c : cases) {
        Laplacian const G = from_edges(c.n, c.edges);
        Mg mg;
        mg.aggregate_size = 2;
        mg.damping = c.damping;
        mg.drop_tolerance = c.drop;
        MgLevel& L = mg.levels.emplace_back();
        L.n = c.n;
        L.entry_count = G.offsets[c.n];
        L.offsets = G.offsets;
        L.cols.narrow.assign(G.cols.begin(), G.cols.end());
        L.weights.assign(G.weights.begin(), G.weights.end());
        L.diag = c.diag;
        mg.coarsen(0);
        Coarsening const want = reference_coarsening(rows_of(L), 1, c.damping, c.drop);
        expect_rows(rows_of(mg.prolongations[0]), want.P, std::string(c.what) + " P");
        expect_rows(rows_of(mg.restrictions[0]), want.R, std::string(c.what) + " R");
        expect_rows(rows_of(mg.product), want.AP, std::string(c.what) + " AP");
        expect_rows(rows_of(mg.levels[1]), want.coarse, std::string(c.what) + " coarse");
    }
}

// The V-cycle written out pass by pass: Chebyshev from zero, the residual,
// restriction, the coarse cycle, prolongation added to x, Chebyshev from the
// corrected x; the coarsest level runs its own Chebyshev from zero. Every
// product of a level is a fused multiply-add per entry from d_i·x_i.
struct ReferenceCycle {
    Mg const& mg;

    double apply(MgLevel const& L, long long i, std::vector<double> const& x) const {
        double s = L.diag[i] * x[i];
        for (long long e = L.offsets[i]; e < L.offsets[i + 1]; ++e) s = std::fma(-L.weights[e], x[L.cols[e]], s);
        return s;
    }

    void chebyshev(MgLevel const& L, int g, bool zero, std::vector<double> const& b, std::vector<double>& x) const {
        long long const n = L.n;
        if (zero) x.assign(static_cast<size_t>(n), 0.0);
        if (g <= 0) return;
        double const l1 = L.lambda_max, l0 = l1 / std::max(1.01, mg.eigenvalue_ratio);
        double const theta = (l1 + l0) / 2, delta = (l1 - l0) / 2;
        std::vector<double> r(static_cast<size_t>(n)), d(r), next(r);
        for (long long i = 0; i < n; ++i) r[i] = zero ? b[i] : b[i] - apply(L, i, x);
        for (long long i = 0; i < n; ++i) d[i] = L.relax[i] * r[i] / theta;
        double const sigma = theta / delta;
        double rho = 1 / sigma;
        for (int s = 1; s <= g; ++s) {
            for (long long i = 0; i < n; ++i) x[i] += d[i];
            if (s == g) break;
            double const rho_next = 1 / (2 * sigma - rho);
            double const c1 = rho * rho_next, c2 = 2 * rho_next / delta;
            for (long long i = 0; i < n; ++i) {
                r[i] -= apply(L, i, d);
                next[i] = c1 * d[i] + r[i] * (c2 * L.relax[i]);
            }
            std::swap(d, next);
            rho = rho_next;
        }
    }

    std::vector<double> cycle(size_t l, std::vector<double> const& b) const {
        MgLevel const& L = mg.levels[l];
        std::vector<double> x;
        if (l + 1 == mg.levels.size()) {
            chebyshev(L, mg.coarsest_degree, true, b, x);
            return x;
        }
        chebyshev(L, mg.smoothing_degree, true, b, x);
        std::vector<double> r(static_cast<size_t>(L.n));
        for (long long i = 0; i < L.n; ++i) r[i] = b[i] - apply(L, i, x);
        MgTransfer const& R = mg.restrictions[l];
        std::vector<double> bc(static_cast<size_t>(mg.levels[l + 1].n));
        for (size_t j = 0; j < bc.size(); ++j) {
            double s = 0;
            for (long long e = R.offsets[j]; e < R.offsets[j + 1]; ++e) s += R.values[e] * r[R.cols[e]];
            bc[j] = s;
        }
        std::vector<double> const xc = cycle(l + 1, bc);
        MgTransfer const& P = mg.prolongations[l];
        for (long long i = 0; i < L.n; ++i) {
            double s = 0;
            for (long long e = P.offsets[i]; e < P.offsets[i + 1]; ++e) s += P.values[e] * xc[P.cols[e]];
            x[i] += s;
        }
        chebyshev(L, mg.smoothing_degree, false, b, x);
        return x;
    }
};

// The baseline build evaluates every expression as written, so the cycle
// matches the reference to the bit; the x86-64-v3 build contracts the
// transfers' multiply-adds and may differ in the last bits.
TEST(ReferenceBuild, VCycleOfThreeLevels) {
    Laplacian const A = knn_graph(random_points(300, 71), 6, 72);
    std::vector<double> const b = centred_rhs(A.n, 73);
    for (int degree : {0, 1, 2, 3}) {
        Mg mg;
        mg.coarse_size = 10;
        mg.smoothing_degree = degree;
        mg.setup(A);
        ASSERT_EQ(mg.levels.size(), 3u);
        mg.coarsest_usable = false;
        mg.coarsest_degree = 4;
        mg.cycle(0, b.data(), false);
        std::vector<double> const want = ReferenceCycle{mg}.cycle(0, b);
#if defined(__FMA__)
        for (long long i = 0; i < A.n; ++i) ASSERT_NEAR(mg.levels[0].x[i], want[i], 1e-12 * max_abs(want)) << degree;
#else
        EXPECT_EQ(bits(mg.levels[0].x), bits(want)) << "degree " << degree;
#endif
    }
}

// A refresh renews level 0 from the new matrix and its smoother weights,
// and keeps the coarse levels of the matrix that built them.
TEST(Reuse, RefreshRenewsLevelZeroOnly) {
    Laplacian const first = grid(40, 40, 0.5, 1.5, 81);
    Laplacian const second = grid(40, 40, 0.2, 3.0, 82);
    Mg mg;
    std::vector<double> x;
    ASSERT_TRUE(mg.solve(first, centred_rhs(first.n, 83), x));
    ASSERT_TRUE(mg.solve(second, centred_rhs(second.n, 84), x));
    ASSERT_EQ(mg.setup_count, 1);
    ASSERT_EQ(mg.solves_since_setup, 2);
    Mg of_first, of_second;
    of_first.setup(first);
    of_second.setup(second);
    ASSERT_EQ(mg.levels.size(), 2u);
    EXPECT_EQ(bits(mg.levels[0].weights), bits(second.weights));
    EXPECT_EQ(bits(mg.levels[0].relax), bits(of_second.levels[0].relax));
    EXPECT_EQ(mg.levels[0].lambda_max, of_second.levels[0].lambda_max);
    EXPECT_EQ(bits(mg.levels[1].diag), bits(of_first.levels[1].diag));
    EXPECT_EQ(bits(mg.levels[1].relax), bits(of_first.levels[1].relax));
}

// Every search direction is centred, so the iterate, and with it every
// stored solution, has mean zero: the gauge shift is the only constant.
TEST(Recycling, StoredSolutionsAreMeanFree) {
    struct Case {
        char const* what;
        Laplacian A;
        int coarse_size;
    };
    std::vector<Case> const cases = {{"two levels", grid(40, 40, 0.5, 1.5, 91), 1000},
                                     {"four levels", grid(40, 40, 0.5, 1.5, 92), 10},
                                     {"one level", grid(20, 20, 0.5, 1.5, 93), 1000}};
    for (Case const& c : cases) {
        Mg mg;
        mg.coarse_size = c.coarse_size;
        for (int k = 0; k < 3; ++k) {
            std::vector<double> x;
            ASSERT_TRUE(mg.solve(c.A, centred_rhs(c.A.n, 94 + k), x)) << c.what;
            std::vector<double> const& s = mg.recycled.back();
            double sum = 0, size = 0;
            for (double v : s) {
                sum += v;
                size += std::fabs(v);
            }
            EXPECT_LE(std::fabs(sum), 1e-12 * size) << c.what << " solve " << k;
        }
    }
}

// With rows set apart, level 0 holds the other rows in tree order.
TEST(LoneRows, RestIsInTreeOrder) {
    Laplacian const G = grid(40, 40, 0.5, 1.5, 95);
    LoneRows const L = with_lone_rows(G, {5, 700, 1601}, true);
    std::vector<long long> const order = random_permutation(L.A.n, 96);
    Mg mg;
    mg.set_order(order);
    std::vector<double> x;
    ASSERT_TRUE(mg.solve(L.A, centred_rhs(L.A.n, 97), x));
    std::vector<long long> inverse(order.size());
    for (size_t i = 0; i < order.size(); ++i) inverse[order[i]] = static_cast<long long>(i);
    std::vector<long long> want;
    for (long long v : inverse)
        if (v != 5 && v != 700 && v != 1601) want.push_back(v);
    EXPECT_EQ(mg.rest_variable, want);
    ASSERT_EQ(mg.levels[0].n, G.n);
    for (long long q = 0; q < G.n; ++q) ASSERT_EQ(mg.levels[0].diag[q], L.A.diag[want[q]]) << q;
}

// On a path only the two groups at each boundary between task slices read
// across it: the last row of a slice reads the first row of the next.
TEST(Sweeps, FarGroupsOfAPath) {
    Mg mg;
    mg.wave_rows = 64;
    mg.wave_entries = 80;
    mg.coarse_size = 30;
    mg.setup(path(6007));
    MgWave const& W = mg.levels[0].wave;
    ASSERT_EQ(W.tasks, 3);
    expect_far_groups(mg.levels[0], "path", 0);
    long long far = 0;
    for (unsigned char f : W.far) far += f;
    EXPECT_EQ(far, 2 * (W.tasks - 1));
}

} // namespace
