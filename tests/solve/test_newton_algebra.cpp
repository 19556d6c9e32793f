// Residual functionals, right-hand sides and the Laplacian assembly of the
// Newton iteration, checked against closed forms and a direct Jacobian.
#include "solve/newton/laplacian_assembly.hpp"
#include "solve/newton/residual.hpp"

#include "common/cpu_thread_pool.hpp"

#include <gtest/gtest.h>

#include "tests/bits.hpp"
#include "tests/solve/case_name.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zelk::zelkplan {
namespace {

struct NormCase {
    char const* name;
    int mode;
    double power;
    std::vector<double> targets, split;
    double expected;
};

class ResidualNorm : public ::testing::TestWithParam<NormCase> {};

TEST_P(ResidualNorm, MatchesClosedForm) {
    NormCase const& c = GetParam();
    EXPECT_NEAR(residual_norm(c.mode, c.power, c.targets, c.split), c.expected, 1e-13 * (1 + c.expected)) << c.name;
}

double const e = std::exp(1.0);
double const ln_floor = std::log(1e-300);

INSTANTIATE_TEST_SUITE_P(
    Modes, ResidualNorm,
    ::testing::Values(
        NormCase{"lin", 0, 0, {1, 2}, {0.5, 2.5}, std::sqrt(0.5)},
        NormCase{"empty", 1, 0, {}, {}, 0.0},
        NormCase{"log", 1, 0, {1, 2}, {e, 2 / e}, std::sqrt(2.0)},
        // A common factor of all masses costs nothing in the ratio modes.
        NormCase{"log scaled", 1, 0, {1, 2, 3}, {1.5, 3, 4.5}, 0.0},
        NormCase{"log empty cell", 1, 0, {1, 1}, {0, 1}, -ln_floor / std::sqrt(2.0)},
        NormCase{"log zero target", 1, 0, {0, 1}, {0, 1}, -ln_floor / std::sqrt(2.0)},
        NormCase{"box-cox 0.5", 2, 0.5, {1, 1}, {4, 1}, std::sqrt(2.0)},
        NormCase{"box-cox 0", 2, 0.0, {1, 2}, {e, 2 / e}, std::sqrt(2.0)},
        NormCase{"ratio", 3, 0, {1, 1}, {2, 0.5}, std::sqrt(1.125)},
        NormCase{"other value is ratio", -4, 0, {1, 1}, {2, 0.5}, std::sqrt(1.125)}),
    testing_models::CaseName());

TEST(ResidualNorm, BoxCoxPowerZeroIsLogBitForBit) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> U(0.01, 2);
    std::vector<double> nu(50), m(50), b_log, b_bc;
    for (int i = 0; i < 50; ++i) nu[i] = U(rng), m[i] = i % 7 ? U(rng) : 0.0;
    EXPECT_EQ(residual_norm(1, 0, nu, m), residual_norm(2, 0, nu, m));
    right_hand_side(1, 0, m, nu, b_log);
    right_hand_side(2, 0, m, nu, b_bc);
    EXPECT_EQ(b_log, b_bc);
}

struct RhsCase {
    char const* name;
    int mode;
    double power;
    std::vector<double> masses, targets, expected;
};

class RightHandSide : public ::testing::TestWithParam<RhsCase> {};

TEST_P(RightHandSide, MatchesClosedForm) {
    RhsCase const& c = GetParam();
    std::vector<double> b;
    right_hand_side(c.mode, c.power, c.masses, c.targets, b);
    ASSERT_EQ(b.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_NEAR(b[i], c.expected[i], 1e-14) << c.name << " entry " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RightHandSide,
    ::testing::Values(
        // Zero targets (folded duplicates) get no correction in any mode.
        RhsCase{"lin", 0, 0, {0.5, 0.3, 1}, {1, 0, 2}, {0.5, 0, 1}},
        // log: c = nu rho = m, f = (1, 0), mu = e / (e + 1).
        RhsCase{"log", 1, 0, {e, 1, 0.4}, {1, 1, 0}, {-e / (e + 1), e / (e + 1), 0}},
        // ratio: c = nu, f = rho - 1 = (1, -0.5), mu = 0.25.
        RhsCase{"ratio", 3, 0, {2, 0.5}, {1, 1}, {-0.75, 0.75}},
        // Box-Cox p = 2: f = (rho^2 - 1)/2, f' = rho; rho = (2, 1): f = (1.5, 0),
        // c = (0.5, 1), mu = 0.5; b = (0.5 (0.5 - 1.5), 0.5).
        RhsCase{"box-cox 2", 2, 2, {2, 1}, {1, 1}, {-0.5, 0.5}}),
    testing_models::CaseName());

// The nonlinear right-hand side is the linearised correction: b_i / m_i moves
// log(m_i / nu_i) onto its weighted mean, so for masses near the targets a
// log step m + b removes the log residual to second order.
TEST(RightHandSide, LogStepRemovesResidualToSecondOrder) {
    std::vector<double> nu = {0.2, 0.3, 0.5}, b;
    for (double h : {1e-2, 1e-3}) {
        std::vector<double> m = {0.2 * (1 + h), 0.3 * (1 - 2 * h), 0.5 * (1 + 0.5 * h)};
        right_hand_side(1, 0, m, nu, b);
        std::vector<double> next(3);
        for (int i = 0; i < 3; ++i) next[i] = m[i] + b[i];
        EXPECT_LT(residual_norm(1, 0, nu, next), 4 * h * h);
    }
}

// The transforms of a large vector run on the pool and the sums on the
// calling thread in index order: every thread count gives the same bits.
TEST(Residuals, PoolGivesTheBitsOfOneThread) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> U(0.0, 2.0);
    std::size_t const n = 100003;
    std::vector<double> nu(n), m(n);
    for (std::size_t i = 0; i < n; ++i) {
        nu[i] = i % 997 == 0 ? 0.0 : U(rng) + 0.01;
        m[i] = i % 1009 == 0 ? 0.0 : U(rng) * nu[i] * 3;
    }
    for (auto [mode, power] : {std::pair{1, 0.0}, {2, 0.5}, {3, 0.0}}) {
        double const r = residual_norm(mode, power, nu, m);
        std::vector<double> b;
        right_hand_side(mode, power, m, nu, b);
        for (int threads : {2, 3, 8}) {
            CpuThreadPool pool(threads);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(residual_norm(mode, power, nu, m, &pool)),
                      std::bit_cast<std::uint64_t>(r))
                << "mode " << mode << ", " << threads << " threads";
            std::vector<double> got;
            right_hand_side(mode, power, m, nu, got, &pool);
            ASSERT_EQ(got.size(), n);
            std::size_t differ = 0;
            for (std::size_t i = 0; i < n; ++i)
                differ += std::bit_cast<std::uint64_t>(got[i]) != std::bit_cast<std::uint64_t>(b[i]);
            EXPECT_EQ(differ, 0u) << "mode " << mode << ", " << threads << " threads";
        }
    }
}

TEST(Centre, SubtractsPlainMean) {
    std::vector<double> b = {1, 2, 6};
    centre(b);
    EXPECT_DOUBLE_EQ(b[0], -2);
    EXPECT_DOUBLE_EQ(b[1], -1);
    EXPECT_DOUBLE_EQ(b[2], 3);
    std::vector<double> none;
    centre(none);
    EXPECT_TRUE(none.empty());
}

TEST(BuildLaplacian, RowsKeepFacetOrderAndRepeatedPairs) {
    std::vector<Facet> facets = {
        {1, 2, 3.0}, {0, 1, 2.0}, {1, 0, 2.0}, {2, 1, 3.0}, {1, 2, 0.5}, {2, 1, 0.5},
        {4, 3, 0.0}, {3, 4, 0.0}, // a boundary with no density: rows 3 and 4 sum to 0
        {7, 0, 1.0}, {0, -1, 1.0}, // outside [0, n): dropped
    };
    Laplacian L;
    build_laplacian(L, 6, facets);
    EXPECT_EQ(L.n, 6);
    EXPECT_EQ(L.offsets, (std::vector<long long>{0, 1, 4, 6, 7, 8, 8}));
    EXPECT_EQ(L.cols, (std::vector<long long>{1, 2, 0, 2, 1, 1, 4, 3}));
    EXPECT_EQ(L.weights, (std::vector<double>{2, 3, 2, 0.5, 3, 0.5, 0, 0}));
    EXPECT_EQ(L.diag, (std::vector<double>{2, 5.5, 3.5, 1, 1, 1}));
}

using zelk::testing::bits;

void expect_same(Laplacian const& a, Laplacian const& b, char const* what) {
    EXPECT_EQ(a.n, b.n) << what;
    EXPECT_EQ(a.offsets, b.offsets) << what;
    EXPECT_EQ(a.cols, b.cols) << what;
    EXPECT_EQ(bits(a.weights), bits(b.weights)) << what;
    EXPECT_EQ(bits(a.diag), bits(b.diag)) << what;
}

// Facets as a sweep lists them: each cell's in one run, the cells in a
// shuffled order, about six per cell with repeated pairs, zero and negative
// values, rows without a Facet, runs of a row outside [0, n) and Facets
// naming a neighbour outside it.
std::vector<Facet> sweep_like_facets(long long n, std::mt19937_64& rng) {
    std::vector<long long> rows(n + 40);
    for (long long k = 0; k < n + 40; ++k) rows[k] = k - 20;
    std::shuffle(rows.begin(), rows.end(), rng);
    std::uniform_int_distribution<long long> J(-3, n + 2);
    std::uniform_real_distribution<double> V(-0.1, 1.0);
    std::vector<Facet> facets;
    for (long long i : rows) {
        int const count = static_cast<int>(rng() % 11);
        for (int c = 0; c < count; ++c) {
            long long const j = J(rng);
            double const v = c == 3 ? 0.0 : V(rng);
            facets.push_back({i, j, v});
            if (c == 5) facets.push_back({i, j, v});
        }
    }
    return facets;
}

// The threads' assembly gives the list scan's Laplacian bit for bit, on a
// list a sweep makes and on one whose rows come in several runs, and with
// storage left from a larger system.
TEST(BuildLaplacian, ThreadsGiveTheSameBitsAsTheListScan) {
    std::mt19937_64 rng(5);
    long long const n = 30000;
    std::vector<Facet> const grouped = sweep_like_facets(n, rng);
    std::vector<Facet> const split = [&] {
        std::vector<Facet> s = grouped;
        auto const again = std::find_if(s.begin(), s.end(), [&](Facet const& f) { return f.i >= 0 && f.i < n; });
        s.push_back(*again);
        return s;
    }();
    ASSERT_GT(grouped.size(), 8192u * 8);
    for (auto const* facets : {&grouped, &split}) {
        Laplacian want;
        build_laplacian(want, n, *facets);
        for (int threads : {1, 2, 3, 8}) {
            CpuThreadPool pool(threads);
            Laplacian got;
            build_laplacian(got, 2 * n, sweep_like_facets(2 * n, rng), &pool);
            build_laplacian(got, n, *facets, &pool);
            expect_same(got, want, facets == &grouped ? "grouped" : "split");
        }
    }
}

TEST(BuildLaplacian, NoSeedsNoFacets) {
    Laplacian L;
    build_laplacian(L, 0, {});
    EXPECT_EQ(L.offsets, std::vector<long long>{0});
    EXPECT_TRUE(L.diag.empty());
    build_laplacian(L, 3, {});
    EXPECT_EQ(L.offsets, (std::vector<long long>{0, 0, 0, 0}));
    EXPECT_EQ(L.diag, (std::vector<double>{1, 1, 1}));
}

} // namespace
} // namespace zelk::zelkplan
