// Union-find clusters, duplicates, the unit-in-the-last-place merge test and
// the dense re-splitting solves, the latter against Eigen's dense solvers.
#include "solve/newton/aggregation.hpp"
#include "solve/newton/laplacian_assembly.hpp"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "tests/solve/case_name.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

namespace zelk::zelkplan {
namespace {

Aggregation with_seeds(long long n) {
    Aggregation a;
    a.n = n;
    a.duplicate_step = 0.25;
    a.abs_tol = 1e-10;
    return a;
}

TEST(UnionFind, SmallestIndexIsRootAndPathsHalve) {
    Aggregation a = with_seeds(10);
    EXPECT_EQ(a.find(7), 7); // no union yet: no table
    a.unite(7, 3);
    EXPECT_EQ(a.find(7), 3);
    a.unite(3, 1);
    for (long long s : {1, 3, 7}) EXPECT_EQ(a.find(s), 1);
    a.rebuild_members();
    EXPECT_EQ(a.cluster_count(), 1);
    EXPECT_EQ(a.members, (std::vector<long long>{1, 3, 7}));
    for (long long s : {1, 3, 7}) EXPECT_EQ(a.group_id(s), 1);
    EXPECT_EQ(a.group_id(4), 4);
    EXPECT_EQ(a.cluster_of[4], -1);

    // A chain 9 -> 8 -> ... -> 0 built by hand: one find halves it.
    Aggregation c = with_seeds(10);
    c.parent.resize(10);
    c.parent[0] = 0;
    for (long long i = 1; i < 10; ++i) c.parent[i] = i - 1;
    EXPECT_EQ(c.find(9), 0);
    EXPECT_EQ(c.parent[9], 7);
    EXPECT_EQ(c.parent[7], 5);
    EXPECT_EQ(c.parent[8], 7); // off the visited path: unchanged
}

TEST(Duplicates, OffsetsFoldedTargetsAndGroups) {
    Aggregation a = with_seeds(10);
    // Three duplicates of seed 5, one of seed 0, and pairs that are no pairs.
    a.add_duplicates({7, 9, 2, 4, 12, 6, 3}, {5, 5, 5, 0, 1, -1, 3});
    EXPECT_EQ(a.duplicates, (std::vector<long long>{7, 9, 2, 4}));
    EXPECT_EQ(a.offsets, (std::vector<double>{0.25, 0.5, 0.75, 0.25}));
    EXPECT_EQ(a.cluster_count(), 2);
    for (long long s : {2, 5, 7, 9}) EXPECT_EQ(a.group_id(s), 2);
    EXPECT_EQ(a.group_id(4), 0);
    EXPECT_FALSE(a.is_root(7));
    EXPECT_TRUE(a.is_root(5));
    EXPECT_EQ(a.free_members(a.cluster_of[5]), std::vector<long long>{5});

    std::vector<double> w(10, 0.0);
    w[5] = 2.0;
    w[0] = -1.0;
    a.apply_offsets(w);
    EXPECT_EQ(w[7], 1.75);
    EXPECT_EQ(w[9], 1.5);
    EXPECT_EQ(w[2], 1.25);
    EXPECT_EQ(w[4], -1.25);

    std::vector<double> nu(10);
    for (int i = 0; i < 10; ++i) nu[i] = 1 + i;
    a.fold_targets(nu);
    EXPECT_EQ(a.folded_targets[5], 6 + 8 + 10 + 3);
    EXPECT_EQ(a.folded_targets[0], 1 + 5);
    for (long long d : {2, 4, 7, 9}) EXPECT_EQ(a.folded_targets[d], 0.0);

    // De-aggregated errors: folded targets, root seeds only. The duplicates'
    // cells are empty and their representatives carry both targets.
    std::vector<double> m = a.folded_targets;
    m[5] += 0.5;
    m[8] -= 0.25;
    double max_abs, max_rel;
    a.max_errors(m, nu, max_abs, max_rel);
    EXPECT_EQ(max_abs, 0.5);
    EXPECT_DOUBLE_EQ(max_rel, 0.25 / 9);
    EXPECT_EQ(a.min_root_mass(m), 2.0);
}

// A representative that is itself a duplicate: whatever the pair order, the
// targets of the whole chain end on its root seed and none is lost, as if
// every duplicate named the root; a duplicate declared twice counts once.
// De-aggregated errors then judge the root by the whole chain's targets.
struct ChainCase {
    char const* name;
    std::vector<long long> duplicate, representative;
};

void PrintTo(ChainCase const& c, std::ostream* os) { *os << c.name; }

class FoldedTargets : public ::testing::TestWithParam<ChainCase> {};

TEST_P(FoldedTargets, ChainsEndOnTheirRootSeed) {
    ChainCase const& c = GetParam();
    std::vector<double> const nu = {1, 2, 4, 8, 16, 32, 64};
    Aggregation a = with_seeds(7);
    a.add_duplicates(c.duplicate, c.representative);
    a.fold_targets(nu);
    // Seeds 3 and 5 fold into seed 1, seed 6 into seed 4.
    EXPECT_EQ(a.folded_targets, (std::vector<double>{1, 2 + 8 + 32, 4, 0, 16 + 64, 0, 0})) << c.name;
    std::vector<double> m = a.folded_targets;
    double max_abs, max_rel;
    a.max_errors(m, nu, max_abs, max_rel);
    EXPECT_EQ(max_abs, 0.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FoldedTargets,
                         ::testing::Values(ChainCase{"direct", {3, 5, 6}, {1, 1, 4}},
                                           ChainCase{"chain from the far end", {5, 3, 6}, {3, 1, 4}},
                                           ChainCase{"chain from the root", {3, 5, 6}, {1, 3, 4}},
                                           ChainCase{"chain named last", {6, 5, 3}, {4, 3, 1}},
                                           ChainCase{"declared twice", {3, 5, 6, 3}, {1, 1, 4, 1}}),
                         testing_models::CaseName());

// A chain that closes on itself has no root seed: folding ends (each
// duplicate keeps its direct representative).
TEST(FoldedTargets, ClosedChainTerminates) {
    Aggregation a = with_seeds(3);
    a.add_duplicates({1, 2}, {2, 1});
    a.fold_targets({1, 2, 4});
    EXPECT_EQ(a.folded_targets, (std::vector<double>{1, 4, 0}));
}

TEST(Aggregation, MinRootMassSkipsDuplicates) {
    Aggregation a = with_seeds(4);
    EXPECT_EQ(a.min_root_mass({}), 0.0);
    EXPECT_EQ(a.min_root_mass({3, 0.5, 2, 1}), 0.5);
    a.add_duplicates({1}, {2});
    EXPECT_EQ(a.min_root_mass({3, 0.0, 2, 1}), 1.0);
    Aggregation only = with_seeds(2);
    only.add_duplicates({1}, {0});
    EXPECT_EQ(only.min_root_mass({}), 1e300);
}

TEST(Aggregation, SplitMassesFollowTargets) {
    Aggregation a = with_seeds(4);
    a.unite(3, 1);
    a.rebuild_members();
    std::vector<double> Y;
    a.split_masses({1.0, 0.5, 7.0, 2.5}, {1, 1, 1, 3}, Y);
    EXPECT_EQ(Y, (std::vector<double>{1.0, 0.75, 7.0, 2.25}));
    a.split_masses({1.0, 0.5, 7.0, 2.5}, {1, 0, 1, 0}, Y);
    EXPECT_EQ(Y, (std::vector<double>{1.0, 0.0, 7.0, 0.0}));
}

TEST(Aggregation, LinkMembersCouplesDuplicateToRepresentative) {
    Aggregation a = with_seeds(4);
    a.add_duplicates({3, 2}, {1, 0});
    std::vector<Facet> in = {{0, 1, 2.0}, {1, 0, 2.0}, {1, 0, 0.5}}, out;
    a.link_members(in, out);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[3].i, 3);
    EXPECT_EQ(out[3].j, 1);
    EXPECT_EQ(out[3].value, 2.5);
    EXPECT_EQ(out[4].i, 1);
    EXPECT_EQ(out[4].j, 3);
    EXPECT_EQ(out[5].value, 2.0);
    // A representative without boundary gets coupling 1.
    Aggregation b = with_seeds(2);
    b.add_duplicates({1}, {0});
    b.link_members({}, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].value, 1.0);
}

// Two seeds 0 and 1 with coupling g and weights around h: merged exactly when
// ulp(h) g merge_factor exceeds the local tolerance.
struct MergeCase {
    char const* name;
    double merge_factor, weight, coupling, abs_tol;
    bool merged;
    double target = 1.0;
};

class MergeStuck : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeStuck, UlpTest) {
    MergeCase const& c = GetParam();
    Aggregation a = with_seeds(3);
    a.merge_factor = c.merge_factor;
    a.abs_tol = c.abs_tol;
    a.scale = c.abs_tol;
    Laplacian L;
    build_laplacian(L, 3, {{0, 1, c.coupling}, {1, 0, c.coupling}, {1, 2, 1.0}, {2, 1, 1.0}});
    std::vector<double> w = {c.weight, c.weight, 0.0};
    std::vector<double> nu(3, c.target);
    EXPECT_EQ(a.merge_stuck_seeds(L, w, nu), c.merged) << c.name;
    EXPECT_EQ(a.cluster_count(), c.merged ? 1 : 0) << c.name;
    if (c.merged) {
        EXPECT_EQ(a.members, (std::vector<long long>{0, 1}));
    }
}

double const ulp1 = std::nextafter(1.0, 2.0) - 1.0;
double const subnormal = std::numeric_limits<double>::denorm_min();

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeStuck,
    ::testing::Values(
        MergeCase{"above", 1.0, 1.0, 1e-10 / ulp1 * 1.01, 1e-10, true},
        MergeCase{"below", 1.0, 1.0, 1e-10 / ulp1 * 0.99, 1e-10, false},
        MergeCase{"factor scales", 2.0, 1.0, 1e-10 / ulp1 * 0.6, 1e-10, true},
        MergeCase{"factor zero", 0.0, 1.0, 1e300, 1e-10, false},
        MergeCase{"factor negative", -1.0, 1.0, 1e300, 1e-10, false},
        MergeCase{"zero weights", 1.0, 0.0, 1e10, 1e-10, false},
        // One unit in the last place of 0 is the smallest subnormal.
        MergeCase{"zero weights enormous", 1.0, 0.0, 2e-300 / subnormal, 1e-300, true, 1e-290},
        MergeCase{"no scale", 1.0, 1.0, 1e300, 0.0, false}),
    testing_models::CaseName());

// The local tolerance is the smaller target's relative tolerance, so the same
// coupling merges a pair of small cells and leaves a pair of large ones.
TEST(MergeStuck, LocalToleranceFromSmallerTarget) {
    Aggregation a = with_seeds(4);
    a.merge_factor = 1;
    a.abs_tol = 0;
    a.rel_tol = 1e-8;
    a.scale = 1e-12;
    double const g = 1e-8 * 1e-3 / ulp1 * 1.5;
    Laplacian L;
    build_laplacian(L, 4, {{0, 1, g}, {1, 0, g}, {2, 3, g}, {3, 2, g}});
    EXPECT_TRUE(a.merge_stuck_seeds(L, {1, 1, 1, 1}, {1e-3, 5, 2, 2}));
    EXPECT_EQ(a.members, (std::vector<long long>{0, 1}));
}

// The pair test at its edges: a product equal to the tolerance does not
// merge (seed 2's weight 4 lowers the row threshold below the coupling), and
// without absolute or relative tolerance the floor 1e-12 times the smaller
// target still holds a pair apart (seed 2's small target lowers the scale).
TEST(MergeStuck, ToleranceEdges) {
    struct Case {
        char const* name;
        double abs_tol, coupling;
        std::vector<double> w, nu;
    };
    double const floor_coupling = 0.5e-12 / ulp1;
    std::vector<Case> const cases{
        {"product_equal_to_the_tolerance", 0x1p-20, 0x1p32, {1, 1, 4}, {1, 1, 1}},
        {"floor_of_the_smaller_target", 0, floor_coupling, {1, 1, 0}, {1, 1, 1e-3}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Aggregation a = with_seeds(3);
        a.merge_factor = 1;
        a.abs_tol = c.abs_tol;
        a.rel_tol = 0;
        a.scale = std::max(1e-12 * *std::min_element(c.nu.begin(), c.nu.end()), c.abs_tol);
        Laplacian L;
        build_laplacian(L, 3, {{0, 1, c.coupling}, {1, 0, c.coupling}, {1, 2, 1.0}, {2, 1, 1.0}});
        EXPECT_FALSE(a.merge_stuck_seeds(L, c.w, c.nu));
        EXPECT_EQ(a.cluster_count(), 0);
    }
}

Eigen::VectorXd dense_solve(long long k, std::vector<double> const& M, std::vector<double> const& b) {
    Eigen::MatrixXd A(k, k);
    for (long long i = 0; i < k; ++i)
        for (long long j = 0; j < k; ++j) A(i, j) = M[i * k + j];
    return A.fullPivLu().solve(Eigen::Map<Eigen::VectorXd const>(b.data(), k));
}

TEST(GroupCholesky, MatchesDenseSolve) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> U(-1, 1);
    for (long long k : {1, 2, 5, 17, 64}) {
        Eigen::MatrixXd B = Eigen::MatrixXd::NullaryExpr(k, k, [&] { return U(rng); });
        Eigen::MatrixXd A = B * B.transpose() + 0.1 * Eigen::MatrixXd::Identity(k, k);
        std::vector<double> M(A.data(), A.data() + k * k), b(k);
        for (double& v : b) v = U(rng);
        Eigen::VectorXd x = dense_solve(k, M, b);
        ASSERT_TRUE(group_cholesky(k, M.data(), b.data()));
        for (long long i = 0; i < k; ++i) EXPECT_NEAR(b[i], x[i], 1e-9 * (1 + std::abs(x[i]))) << k;
    }
    std::vector<double> none;
    EXPECT_TRUE(group_cholesky(0, none.data(), none.data()));
    std::vector<double> indefinite = {1, 2, 2, 1}, rhs = {1, 1};
    EXPECT_FALSE(group_cholesky(2, indefinite.data(), rhs.data()));
    std::vector<double> singular = {1, -1, -1, 1};
    EXPECT_FALSE(group_cholesky(2, singular.data(), rhs.data()));
}

// Path graph 0 - 1 - ... - (n-1) with unit couplings.
Laplacian path(long long n) {
    std::vector<Facet> f;
    for (long long i = 0; i + 1 < n; ++i) {
        f.push_back({i, i + 1, 1.0 + 0.1 * i});
        f.push_back({i + 1, i, 1.0 + 0.1 * i});
    }
    Laplacian L;
    build_laplacian(L, n, f);
    return L;
}

// The group correction solves the free members' rows of L with every other
// weight held fixed: the Laplacian restricted to the members (dense oracle).
TEST(SolveGroups, MembersRowsAgainstDenseSolve) {
    long long const n = 8;
    Laplacian L = path(n);
    Aggregation a = with_seeds(n);
    a.add_duplicates({7}, {4}); // 7 is not free: it gets no correction
    a.unite(2, 4);
    a.unite(3, 4);
    a.rebuild_members();
    ASSERT_EQ(a.members, (std::vector<long long>{2, 3, 4, 7}));
    std::vector<double> nu(n, 1.0), m = {1, 1, 1.3, 0.6, 1.2, 1, 1, 0};
    a.fold_targets(nu);
    std::vector<double> dw;
    double const before = a.solve_groups(L, m, nu, dw);
    EXPECT_NEAR(before, 0.8, 1e-15); // seed 4: folded target 2, mass 1.2

    std::vector<long long> F = {2, 3, 4};
    std::vector<double> M(9, 0.0), b(3);
    for (int r = 0; r < 3; ++r) {
        b[r] = a.folded_targets[F[r]] - m[F[r]];
        for (int c = 0; c < 3; ++c) {
            long long i = F[r], j = F[c];
            if (i == j) M[r * 3 + c] = L.diag[i];
            for (long long e = L.offsets[i]; e < L.offsets[i + 1]; ++e)
                if (L.cols[e] == j) M[r * 3 + c] -= L.weights[e];
        }
    }
    Eigen::VectorXd x = dense_solve(3, M, b);
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(dw[F[r]], x[r], 1e-13);
    for (long long i : {0, 1, 5, 6, 7}) EXPECT_EQ(dw[i], 0.0);
}

TEST(SolveGroups, SizeLimitAndSingularCluster) {
    for (long long size : {64, 65}) {
        long long const n = size + 2;
        Laplacian L = path(n);
        Aggregation a = with_seeds(n);
        for (long long i = 2; i < 1 + size; ++i) a.unite(1, i);
        a.rebuild_members();
        std::vector<double> nu(n, 1.0), m(n, 1.0), dw;
        m[1] = 1.5;
        a.solve_groups(L, m, nu, dw);
        EXPECT_EQ(dw[1] != 0.0, size == 64) << size;
    }
    // A cluster holding every seed has a singular matrix: zero correction.
    Laplacian L;
    build_laplacian(L, 3, {{0, 1, 1.0}, {1, 0, 1.0}, {1, 2, 1.0}, {2, 1, 1.0}});
    Aggregation a = with_seeds(3);
    a.unite(0, 1);
    a.unite(1, 2);
    a.rebuild_members();
    std::vector<double> dw;
    double const before = a.solve_groups(L, {1.5, 1, 0.5}, {1, 1, 1}, dw);
    EXPECT_EQ(before, 0.5);
    EXPECT_EQ(dw, (std::vector<double>{0, 0, 0}));
}

} // namespace
} // namespace zelk::zelkplan
