// The step bound against a serial brute-force bisection on exact cells and
// exact pixel integrals; the same limit for 1 to 8 threads; the bisection's
// ends (empty list, t_max 0, cells always above or below the floor); the
// capacity doubling and its limit of 8 attempts per step.
#include "tests/solve/trial_fixture.hpp"

#include "solve/newton/laplacian_assembly.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace zelk::zelkplan {
namespace {

using namespace testing;

// The limit of one cell by the bisection rule, every mass from the exact
// cell and the exact pixel integrals.
struct BruteLimit {
    double limit;
    int steps;
};

BruteLimit brute_limit(TrialProblem const& T, long long g, double t_max, double eps) {
    auto const image = oracle_image(T.problem.pixels);
    double lo = 0, hi = t_max;
    int steps = 0;
    while (steps < 12 && hi - lo > hi * 0.01) {
        double const mid = (lo + hi) * 0.5;
        ++steps;
        if (exact_mass(image, T.exact_cell(g, mid)) >= eps)
            lo = mid;
        else
            hi = mid;
    }
    return {lo, steps};
}

// A Newton-like situation: the cells of w, their Laplacian and floor, and the
// cells that the step t_max pushes below it.
struct Situation {
    Laplacian laplacian;
    double eps = 0;
    std::vector<long long> cells;
};

Situation situation(TrialProblem& T, double t_max) {
    Situation s;
    std::vector<double> masses;
    std::vector<Facet> facets;
    T.sweep.measures(masses, &facets);
    build_laplacian(s.laplacian, T.problem.n, facets);
    s.eps = 0.5 * *std::min_element(masses.begin(), masses.end());
    EXPECT_GT(s.eps, 0);
    T.sweep.set_weights(T.trial_weights(t_max));
    T.sweep.measures(masses, nullptr);
    for (long long i = 0; i < T.problem.n; ++i)
        if (masses[i] < s.eps) s.cells.push_back(i);
    T.sweep.set_weights(T.w);
    return s;
}

TEST(Bounds2D, LimitsAreTheBruteForceBisection) {
    std::mt19937_64 rng(21);
    CpuThreadPool pool(3);
    TrialProblem T(random_points(200, rng), unit_square(), square_ids(), random_image(6, 5, rng), &pool, rng, 5e-4,
                   0.005);
    double const t_max = 2.0;
    Situation const s = situation(T, t_max);
    ASSERT_GE(s.cells.size(), 4u);
    long long computed = 5;
    double const got = T.bounds.alpha_min(T.w, T.dw, s.cells, t_max, s.eps, s.laplacian, computed);
    double want = t_max;
    long long steps = 0;
    for (long long g : s.cells) {
        BruteLimit const b = brute_limit(T, g, t_max, s.eps);
        SeedMemo const& m = T.bounds.memo[g];
        EXPECT_EQ(m.limit, b.limit) << g;
        EXPECT_EQ(m.steps, b.steps) << g;
        EXPECT_EQ(m.state, 1);
        want = std::min(want, b.limit);
        steps += b.steps;
    }
    EXPECT_EQ(got, want);
    EXPECT_LT(got, t_max);
    EXPECT_EQ(computed, 5 + steps);
    // Seeds that were not listed keep fresh entries.
    ASSERT_EQ(static_cast<long long>(T.bounds.memo.size()), T.problem.n);
    int fresh = 0;
    for (auto const& m : T.bounds.memo) fresh += m.state == 4 && m.steps == 0 && m.limit == INFINITY;
    EXPECT_EQ(fresh, T.problem.n - static_cast<long long>(s.cells.size()));
}

TEST(Bounds2D, SameLimitForOneToEightThreads) {
    std::mt19937_64 rng(22);
    CpuThreadPool pool(1);
    TrialProblem T(random_points(600, rng), unit_square(), square_ids(), random_image(8, 8, rng), &pool, rng, 1e-6,
                   0.002);
    double const t_max = 1.5;
    Situation const s = situation(T, t_max);
    ASSERT_GE(s.cells.size(), 8u);
    long long computed = 0;
    double const one = T.bounds.alpha_min(T.w, T.dw, s.cells, t_max, s.eps, s.laplacian, computed);
    for (int threads = 2; threads <= 8; ++threads) {
        CpuThreadPool many(threads);
        T.problem.queue.pool = &many;
        SweepT sweep = T.problem.sweep();
        sweep.set_weights(T.w);
        BoundsT bounds(&sweep);
        long long c = 0;
        double const got = bounds.alpha_min(T.w, T.dw, s.cells, t_max, s.eps, s.laplacian, c);
        EXPECT_EQ(std::memcmp(&got, &one, sizeof got), 0) << threads << " threads: " << got << " vs " << one;
        EXPECT_EQ(c, computed);
        for (long long g : s.cells) {
            EXPECT_EQ(bounds.memo[g].limit, T.bounds.memo[g].limit);
            EXPECT_EQ(bounds.memo[g].steps, T.bounds.memo[g].steps);
        }
        EXPECT_EQ(bounds.direction, T.bounds.direction);
        EXPECT_EQ(bounds.slope, T.bounds.slope);
        EXPECT_EQ(bounds.offset, T.bounds.offset);
    }
}

// Limits of one bisection: after k steps that all stay above the floor the
// limit is t_max (1 - 2^-k), ending once 2^-k <= 0.01 (k = 7).
double above_limit(double t_max, int steps) {
    double lo = 0, hi = t_max;
    for (int k = 0; k < steps; ++k) lo = (lo + hi) * 0.5;
    return lo;
}

TEST(Bounds2D, EndsOfTheBisection) {
    std::mt19937_64 rng(23);
    CpuThreadPool pool(2);
    TrialProblem T(random_points(50, rng), unit_square(), square_ids(), random_image(3, 3, rng), &pool, rng, 0.004,
                   0.002);
    Laplacian const none;
    struct Case {
        char const* name;
        std::vector<long long> cells;
        double t_max, eps;
        double result;
        int steps; // of every listed cell
    } const cases[] = {
        {"no cells", {}, 0.7, 1e-3, 0.7, 0},
        {"t_max 0", {3, 9}, 0.0, 1e-3, 0.0, 0},
        {"always above", {3, 9, 17}, 0.25, 1e-300, above_limit(0.25, 7), 7},
        {"always below", {3, 9}, 1.0, 1e9, 0.0, 12},
        {"outside the seeds", {-1, 50}, 0.5, 1e9, 0.5, 0},
    };
    for (auto const& c : cases) {
        long long computed = 11;
        double const got = T.bounds.alpha_min(T.w, T.dw, c.cells, c.t_max, c.eps, none, computed);
        EXPECT_EQ(got, c.result) << c.name;
        long long listed = 0;
        for (long long g : c.cells) {
            if (g < 0 || g >= T.problem.n) continue;
            ++listed;
            EXPECT_EQ(T.bounds.memo[g].steps, c.steps) << c.name;
            EXPECT_EQ(T.bounds.memo[g].state, 1) << c.name;
            EXPECT_EQ(T.bounds.memo[g].limit, c.result) << c.name;
        }
        EXPECT_EQ(computed, 11 + listed * c.steps) << c.name;
    }
}

// Two seeds on the unit square of density 1 with dw = (0, 1/2): the cell of
// seed 0 is [0, 1/2 - s/2] x [0, 1] at the trial step s (all dyadic, so every
// mass is exact). With eps = 1/4 the first midpoint 1/2 leaves the cell
// exactly at the floor, which counts as above it: the limit is 1/2 itself,
// after seven more steps that close the interval from above.
TEST(Bounds2D, CellExactlyAtTheFloorCountsAsAbove) {
    CpuThreadPool pool(1);
    PixelSetup im;
    im.rows = im.cols = 4;
    im.values.assign(16, 1.0);
    im.axes[0][0] = im.axes[1][1] = 0.25;
    SweepProblem problem({0.25, 0.5, 0.75, 0.5}, unit_square(), square_ids(), im, &pool);
    SweepT sweep = problem.sweep();
    std::vector<double> const w = {0.0, 0.0}, dw = {0.0, 0.5};
    sweep.set_weights(w);
    std::vector<double> masses;
    std::vector<Facet> facets;
    sweep.measures(masses, &facets);
    ASSERT_EQ(masses, (std::vector<double>{0.5, 0.5}));
    Laplacian L;
    build_laplacian(L, 2, facets);
    BoundsT bounds(&sweep);
    long long computed = 0;
    double const got = bounds.alpha_min(w, dw, {0}, 1.0, 0.25, L, computed);
    EXPECT_EQ(got, 0.5);
    EXPECT_EQ(computed, 8);
    EXPECT_EQ(bounds.memo[0].steps, 8);
}

// A 20-gon domain does not fit 8 vertices: the task's records double twice
// and give the limits of records that were large enough from the start.
TEST(Bounds2D, CapacityDoublesUntilTheCellFits) {
    std::mt19937_64 rng(24);
    CpuThreadPool pool(1);
    DomainPolygon const domain = regular_polygon(20, 0.5);
    TrialProblem T(random_points(30, rng, 0.2, 0.8), domain.xy, domain.ids, random_image(4, 4, rng), &pool, rng, 0.004,
                   0.02);
    std::vector<long long> const cells = {0, 4, 8, 12, 16};
    Laplacian const none;
    long long small_count = 0, large_count = 0;
    double const small = T.bounds.alpha_min(T.w, T.dw, cells, 1.0, 2e-3, none, small_count);
    EXPECT_EQ(T.bounds.capacity[0], 32);
    EXPECT_EQ(T.bounds.scratch[0].size(), static_cast<std::size_t>(sweep_scratch_words(32) + 16));
    SweepT sweep = T.problem.sweep(64);
    sweep.set_weights(T.w);
    BoundsT large(&sweep);
    double const big = large.alpha_min(T.w, T.dw, cells, 1.0, 2e-3, none, large_count);
    EXPECT_EQ(large.capacity[0], 64);
    EXPECT_EQ(small, big);
    EXPECT_EQ(small_count, large_count);
    for (long long g : cells) EXPECT_EQ(T.bounds.memo[g].limit, large.memo[g].limit);
}

// The doubling stops at the sweep's memory guard: with half of the usable
// memory exactly the sweep's records and the step bound's first ones, the
// 20-gon's trial cells never get records that hold them, count as empty,
// and the bisection ends at 0 (without the guard: the limits of records
// that were large enough, as above).
TEST(Bounds2D, DoublingStopsAtTheMemoryGuard) {
    std::mt19937_64 rng(24);
    CpuThreadPool pool(1);
    DomainPolygon const domain = regular_polygon(20, 0.5);
    TrialProblem T(random_points(30, rng, 0.2, 0.8), domain.xy, domain.ids, random_image(4, 4, rng), &pool, rng, 0.004,
                   0.02);
    static double usable;
    usable = 2 * (sweep_scratch_bytes(T.sweep.scratch_words, 1) + sweep_scratch_bytes(sweep_scratch_words(8), 1));
    sweep_physical_memory = [] { return usable; };
    sweep_process_limit = [] { return 0.0; };
    std::vector<long long> const cells = {0, 4, 8, 12, 16};
    Laplacian const none;
    long long computed = 0;
    double const got = T.bounds.alpha_min(T.w, T.dw, cells, 1.0, 2e-3, none, computed);
    sweep_physical_memory = system_physical_memory;
    sweep_process_limit = process_memory_limit;
    EXPECT_EQ(T.bounds.capacity[0], 8);
    EXPECT_EQ(got, 0.0);
    EXPECT_EQ(computed, 12 * static_cast<long long>(cells.size())) << "every step of every bisection";
}

// A 1500-gon domain: the first step still does not fit after 8 attempts
// (capacity 8 -> 2048) and counts as an empty cell, so the bisection goes on
// below half the step; later steps fit.
TEST(Bounds2D, StepThatNeverFitsCountsAsEmpty) {
    std::mt19937_64 rng(25);
    CpuThreadPool pool(1);
    DomainPolygon const domain = regular_polygon(1500, 0.5);
    TrialProblem T(random_points(20, rng, 0.3, 0.7), domain.xy, domain.ids, random_image(4, 4, rng), &pool, rng, 0.0,
                   0.001);
    std::vector<long long> const cells = {7};
    Laplacian const none;
    long long computed = 0;
    double const got = T.bounds.alpha_min(T.w, T.dw, cells, 0.1, 1e-300, none, computed);
    EXPECT_EQ(T.bounds.capacity[0], 2048);
    EXPECT_EQ(computed, 8);
    EXPECT_EQ(got, above_limit(0.05, 7));
    SweepT sweep = T.problem.sweep(4096);
    sweep.set_weights(T.w);
    BoundsT large(&sweep);
    computed = 0;
    EXPECT_EQ(large.alpha_min(T.w, T.dw, cells, 0.1, 1e-300, none, computed), above_limit(0.1, 7));
    EXPECT_EQ(computed, 7);
}

} // namespace
} // namespace zelk::zelkplan
