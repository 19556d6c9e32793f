// The host's coarse start: the quadratic fit of scattered potentials, and
// complete solves through the shipped unit that start from a solve with a
// quarter of the seeds.
#include "platform/host/coarse_start.hpp"
#include "platform/runtime/cpu_thread_pool.hpp"
#include "tests/solve/solve_unit_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace zelk {
namespace {

namespace stat = zelkplan::stat;

// All six terms are nonzero, including the x * y term, so only a full quadratic fit reproduces
// these values.
double quadratic(double x, double y) { return 0.3 - 1.1 * x + 0.7 * y + 2.0 * x * x - 0.4 * x * y + 0.9 * y * y; }

// Returns n points as 2n interleaved x, y coordinates, uniform in [-1, 1].
std::vector<double> scattered(long long n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> U(-1, 1);
    std::vector<double> xy(static_cast<std::size_t>(2 * n));
    for (double& v : xy) v = U(rng);
    return xy;
}

TEST(FitQuadratics, ReproducesQuadraticsAndStaysFiniteOnDegeneratePoints) {
    struct Case {
        char const* name;
        std::vector<double> points;
        bool exact; // values of a quadratic come back exactly
    };
    std::vector<double> line;
    // Forty points on y = x / 2, with x running from -1 to 0.95. No quadratic is determined by
    // them.
    for (int k = 0; k < 40; ++k) line.insert(line.end(), {0.05 * k - 1, 0.5 * (0.05 * k - 1)});
    Case const cases[] = {
        {"scattered", scattered(500, 3), true},
        {"grid", [] {
             std::vector<double> g;
             for (int i = 0; i < 20; ++i)
                 for (int j = 0; j < 20; ++j) g.insert(g.end(), {-1 + 0.1 * i, -1 + 0.1 * j});
             return g;
         }(), true},
        {"two points", {0.1, 0.2, -0.3, 0.4}, false},
        {"collinear", line, false},
    };
    std::vector<double> const queries = scattered(300, 7);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> values;
        for (std::size_t k = 0; k < c.points.size(); k += 2) values.push_back(quadratic(c.points[k], c.points[k + 1]));
        // The result has one value per query point, so 300 values here.
        std::vector<double> const out = host::fit_quadratics(c.points, values, queries, 24);
        ASSERT_EQ(out.size(), queries.size() / 2);
        double const lo = *std::min_element(values.begin(), values.end());
        double const hi = *std::max_element(values.begin(), values.end());
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out[i]));
            if (c.exact) {
                EXPECT_NEAR(out[i], quadratic(queries[2 * i], queries[2 * i + 1]), 1e-9);
            }
        }
        // A vector of four coordinates is the two-point case. Each output must equal one of the
        // two input values.
        if (c.points.size() == 4) { // a constant: the nearest point's value
            for (double v : out) EXPECT_TRUE(v == lo || v == hi);
        }
    }
    // No point, or a query that is not a number: NaN, not a crash.
    for (double v : host::fit_quadratics({}, {}, queries, 24)) EXPECT_TRUE(std::isnan(v));
    std::vector<double> const some = scattered(50, 9);
    std::vector<double> const values(50, 1.0);
    // The queries are (NaN, 0) and (0.1, 0.2). The first must give NaN. The second must give 1,
    // since every value is 1.
    std::vector<double> const odd = host::fit_quadratics(some, values, {std::nan(""), 0.0, 0.1, 0.2}, 24);
    EXPECT_TRUE(std::isnan(odd[0]));
    EXPECT_NEAR(odd[1], 1.0, 1e-12);
}

// k x k seeds on a jittered grid of [0, 1]^2 over a bump on a floor (0.1:
// cells must change their areas tenfold); equal targets.
host::SolveProblem bump_on_grid(long long k, double floor = 0.1) {
    host::SolveProblem p;
    long long const side = 96;
    p.image.rows = p.image.cols = side;
    p.image.axes = {1.0 / side, 0, 0, 1.0 / side};
    // With a floor of 0.1, the centre pixel is about 1.1 and a corner pixel is about 0.1
    // (exp(-0.49 / 0.03) is about 8e-8), which is the tenfold change in area. With a floor of
    // 0.02, the ratio is about 55.
    for (long long i = 0; i < side; ++i)
        for (long long j = 0; j < side; ++j) {
            double const x = (i + 0.5) / side - 0.5, y = (j + 0.5) / side - 0.5;
            p.image.pixels.push_back(floor + std::exp(-(x * x + y * y) / 0.03));
        }
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> U(-0.25, 0.25);
    // Each seed is jittered up to a quarter of its grid cell in each direction. The fixed
    // generator makes every call give the same positions for the same k.
    for (long long a = 0; a < k; ++a)
        for (long long b = 0; b < k; ++b)
            p.positions.insert(p.positions.end(), {(a + 0.5 + U(rng)) / k, (b + 0.5 + U(rng)) / k});
    double const mass = test_support::image_mass(p.image);
    // Equal targets that add up to the image's mass.
    p.targets.assign(static_cast<std::size_t>(k * k), mass / static_cast<double>(k * k));
    // The tolerance is 1e-7 of one target.
    p.options = host::recommended_options(1e-7 * mass / static_cast<double>(k * k), k * k,
                                          cpu_thread_pool()->thread_count);
    p.history_rows = 512;
    return p;
}

using test_support::HostSolve;
using test_support::max_error;

HostSolve solve(host::SolveProblem const& p, long long from) {
    HostSolve o;
    host::SolvePack pack = host::pack_solve(p);
    auto const entry = test_support::solve_unit().entry();
    // A negative from selects the plain solve. Any other value is passed to
    // solve_with_coarse_start unchanged.
    if (from < 0)
        o.solves = host::solve_with_fallback(entry, p, pack, host::staged_options(p.options), o.r, o.seconds);
    else
        o.solves = host::solve_with_coarse_start(entry, p, pack, host::staged_options(p.options), o.r, o.seconds, from);
    return o;
}

TEST(CoarseStart, StartsEveryCellNearItsTargetAndSavesIterations) {
    host::SolveProblem const p = bump_on_grid(80);
    std::vector<double> const w = host::coarse_start_weights(test_support::solve_unit().entry(), p);
    ASSERT_EQ(w.size(), p.targets.size());

    // The start's own masses, measured without a Newton step, against those
    // of zero weights: nearly every cell within a factor of two of its target
    // (a third of them are not from zero weights), none nearly empty.
    auto start_masses = [&](std::vector<double> const& weights) {
        host::SolveProblem start = p;
        start.start_weights = weights;
        // Zero iterations with keep_start_weights means the result's masses are those of the given
        // weights themselves.
        start.options.max_iterations = 0;
        start.options.keep_start_weights = true;
        test_support::Solved const s = test_support::solve(start);
        EXPECT_EQ(s.text, nullptr);
        return s.r.masses;
    };
    auto within_two = [&](std::vector<double> const& m) {
        long long c = 0;
        for (std::size_t i = 0; i < m.size(); ++i) c += m[i] >= 0.5 * p.targets[i] && m[i] <= 2 * p.targets[i];
        return static_cast<double>(c) / static_cast<double>(m.size());
    };
    // Empty weights stand for zero weights here.
    std::vector<double> const from_fit = start_masses(w), from_zero = start_masses({});
    EXPECT_GT(within_two(from_fit), 0.99);
    EXPECT_LT(within_two(from_zero), 0.8);
    for (std::size_t i = 0; i < w.size(); ++i) ASSERT_GT(from_fit[i], 0.05 * p.targets[i]) << i;

    // 6400 seeds, above the 1000 given to the coarse solve.
    HostSolve const plain = solve(p, -1), coarse = solve(p, 1000);
    for (HostSolve const* o : {&plain, &coarse}) {
        EXPECT_EQ(o->solves, 1);
        EXPECT_EQ(o->r.statistics[stat::status], 1);
        EXPECT_LE(max_error(o->r, p.targets), p.options.abs_tol);
    }
    EXPECT_LT(coarse.r.statistics[stat::iterations], plain.r.statistics[stat::iterations]);
    // The host's seconds include the coarse solves, so they exceed the final solve's own wall
    // time.
    EXPECT_GT(coarse.seconds, coarse.r.statistics[stat::wall_seconds]); // the coarse solves are counted
}

TEST(CoarseStart, PaysOnlyForSmoothDensitiesFarFromTheStart) {
    host::SolveProblem const grid = bump_on_grid(60);
    host::SolveProblem contrast = bump_on_grid(60, 0.02), dark = grid, drawn = grid, lost = grid;
    dark.image.pixels[100] = 0;
    lost.positions[7] = std::nan("");
    std::mt19937_64 rng(5);
    // Pixels are drawn with probability proportional to their values. Each seed is then placed
    // uniformly inside its pixel: row q / cols, column q % cols, scaled by the pixel side h.
    std::discrete_distribution<long long> pixel(grid.image.pixels.begin(), grid.image.pixels.end());
    std::uniform_real_distribution<double> U(0, 1);
    double const h = grid.image.axes[0];
    drawn.positions.clear();
    // 3600 seeds, the same count as the 60 x 60 grid.
    for (long long k = 0; k < 3600; ++k) {
        long long const q = pixel(rng);
        drawn.positions.insert(drawn.positions.end(),
                               {(static_cast<double>(q / grid.image.cols) + U(rng)) * h,
                                (static_cast<double>(q % grid.image.cols) + U(rng)) * h});
    }
    struct Case {
        char const* name;
        host::SolveProblem const* p;
        bool pays;
    };
    for (Case c : {Case{"grid over a bump", &grid, true}, Case{"contrast above 20", &contrast, false},
                   Case{"an empty pixel", &dark, false}, Case{"seeds drawn from the density", &drawn, false},
                   Case{"a position that is not a number", &lost, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::coarse_start_pays(*c.p), c.pays);
    }
}

// Given start weights, duplicates and problems below the threshold are
// solved exactly as solve_with_fallback solves them.
TEST(CoarseStart, LeavesOtherProblemsToThePlainSolve) {
    host::SolveProblem const base = bump_on_grid(30);
    host::SolveProblem given = base;
    given.start_weights.assign(base.targets.size(), 0.0);
    given.start_weights[5] = 1e-4;
    host::SolveProblem dup = base;
    // Seed 1 is moved onto seed 0's position.
    dup.positions[2] = dup.positions[0];
    dup.positions[3] = dup.positions[1];
    dup.duplicates = {1, 0};
    struct Case {
        char const* name;
        host::SolveProblem const* p;
        long long from;
    };
    // The "below" case has 30 x 30 = 900 seeds, fewer than 1000. The other two cases pass 1.
    for (Case c : {Case{"below", &base, 1000}, Case{"given weights", &given, 1}, Case{"duplicates", &dup, 1}}) {
        SCOPED_TRACE(c.name);
        HostSolve const plain = solve(*c.p, -1), coarse = solve(*c.p, c.from);
        EXPECT_EQ(coarse.solves, plain.solves);
        // The weights must match bit for bit, not just within a tolerance.
        EXPECT_EQ(coarse.r.weights, plain.r.weights);
        EXPECT_EQ(coarse.r.statistics[stat::iterations], plain.r.statistics[stat::iterations]);
    }
}

} // namespace
} // namespace zelk
