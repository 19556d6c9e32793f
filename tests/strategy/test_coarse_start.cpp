// The host's coarse start: the quadratic fit of scattered potentials, and
// complete solves through the shipped unit that start from a solve with a
// quarter of the seeds.
#include "common/cpu_thread_pool.hpp"
#include "strategy/coarse/gate.hpp"
#include "strategy/coarse/nearest_points.hpp"
#include "strategy/coarse/problem.hpp"
#include "strategy/coarse/quadratic_fit.hpp"
#include "strategy/coarse/start.hpp"
#include "strategy/recommended.hpp"
#include "strategy/solve.hpp"
#include "tests/solve/solve_unit_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace zelk {
namespace {

namespace stat = zelkplan::stat;

double quadratic(double x, double y) { return 0.3 - 1.1 * x + 0.7 * y + 2.0 * x * x - 0.4 * x * y + 0.9 * y * y; }

std::vector<double> scattered(long long n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> U(-1, 1);
    std::vector<double> xy(static_cast<std::size_t>(2 * n));
    for (double& v : xy) v = U(rng);
    return xy;
}

// The bucketed search against a scan of every point, ties by index: points
// scattered, clustered in a corner of their box, on a coarse lattice (many
// equal distances), with repeated and non-finite points; queries inside and
// far outside the box; k up to more than the points.
TEST(NearestPoints, AreTheNearestByDistanceThenIndex) {
    struct Case {
        char const* name;
        std::vector<double> points;
        int k;
    };
    std::vector<double> clustered = scattered(400, 5);
    for (std::size_t i = 0; i < 600; ++i) clustered[i] = -1 + 0.01 * (clustered[i] + 1);
    std::vector<double> lattice;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) lattice.insert(lattice.end(), {-1 + 0.25 * i, -1 + 0.25 * j});
    std::vector<double> repeated = scattered(50, 9);
    repeated.insert(repeated.end(), repeated.begin(), repeated.begin() + 40);
    repeated.insert(repeated.end(), {NAN, 0.5, 0.2, INFINITY});
    Case const cases[] = {{"scattered", scattered(1000, 4), 7},  {"scattered, 24", scattered(1000, 4), 24},
                          {"clustered", clustered, 24},          {"lattice", lattice, 12},
                          {"repeated", repeated, 7},             {"more than the points", scattered(5, 2), 9}};
    std::vector<double> queries = scattered(300, 8);
    queries.insert(queries.end(), {5, 5, -40, 0.3, 0.25, -0.5, -1, -1, NAN, 0});
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<long long> const got = strategy::nearest_points(c.points, queries, c.k);
        long long const m = static_cast<long long>(c.points.size() / 2);
        ASSERT_EQ(got.size(), queries.size() / 2 * c.k);
        for (std::size_t i = 0; i < queries.size() / 2; ++i) {
            std::vector<std::pair<double, long long>> all;
            double const x = queries[2 * i], y = queries[2 * i + 1];
            if (std::isfinite(x) && std::isfinite(y))
                for (long long p = 0; p < m; ++p) {
                    if (!std::isfinite(c.points[2 * p]) || !std::isfinite(c.points[2 * p + 1])) continue;
                    double const dx = c.points[2 * p] - x, dy = c.points[2 * p + 1] - y;
                    all.emplace_back(dx * dx + dy * dy, p);
                }
            std::sort(all.begin(), all.end());
            for (int r = 0; r < c.k; ++r)
                ASSERT_EQ(got[i * c.k + r], r < static_cast<int>(all.size()) ? all[r].second : -1) << i << " " << r;
        }
    }
}

TEST(FitQuadratics, ReproducesQuadraticsAndStaysFiniteOnDegeneratePoints) {
    struct Case {
        char const* name;
        std::vector<double> points;
        bool exact; // values of a quadratic come back exactly
    };
    std::vector<double> line;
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
        std::vector<double> const out = strategy::fit_quadratics(c.points, values, queries, 24);
        ASSERT_EQ(out.size(), queries.size() / 2);
        double const lo = *std::min_element(values.begin(), values.end());
        double const hi = *std::max_element(values.begin(), values.end());
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out[i]));
            if (c.exact) {
                EXPECT_NEAR(out[i], quadratic(queries[2 * i], queries[2 * i + 1]), 1e-9);
            }
        }
        if (c.points.size() == 4) { // a constant: the nearest point's value
            for (double v : out) EXPECT_TRUE(v == lo || v == hi);
        }
    }
    // No point, or a query that is not a number: NaN, not a crash.
    for (double v : strategy::fit_quadratics({}, {}, queries, 24)) EXPECT_TRUE(std::isnan(v));
    std::vector<double> const some = scattered(50, 9);
    std::vector<double> const values(50, 1.0);
    std::vector<double> const odd = strategy::fit_quadratics(some, values, {std::nan(""), 0.0, 0.1, 0.2}, 24);
    EXPECT_TRUE(std::isnan(odd[0]));
    EXPECT_NEAR(odd[1], 1.0, 1e-12);
}

// k x k seeds on a jittered grid of [0, 1]^2 over a bump on a floor (0.1:
// cells must change their areas tenfold); equal targets.
host::SolveProblem bump_on_grid(long long k, double floor = 0.1, double width = 0.03) {
    host::SolveProblem p;
    long long const side = 96;
    p.image.rows = p.image.cols = side;
    p.image.axes = {1.0 / side, 0, 0, 1.0 / side};
    for (long long i = 0; i < side; ++i)
        for (long long j = 0; j < side; ++j) {
            double const x = (i + 0.5) / side - 0.5, y = (j + 0.5) / side - 0.5;
            p.image.pixels.push_back(floor + std::exp(-(x * x + y * y) / width));
        }
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> U(-0.25, 0.25);
    for (long long a = 0; a < k; ++a)
        for (long long b = 0; b < k; ++b)
            p.positions.insert(p.positions.end(), {(a + 0.5 + U(rng)) / k, (b + 0.5 + U(rng)) / k});
    double const mass = test_support::image_mass(p.image);
    p.targets.assign(static_cast<std::size_t>(k * k), mass / static_cast<double>(k * k));
    p.options = strategy::recommended_options(1e-7 * mass / static_cast<double>(k * k), k * k,
                                              cpu_thread_pool()->thread_count);
    p.history_rows = 512;
    return p;
}

using test_support::HostSolve;
using test_support::max_error;

// A solve through the strategy's entry, from a coarse start from `from` seeds
// on (never for a negative `from`).
HostSolve solve(host::SolveProblem const& p, long long from) {
    host::SolvePack pack = host::pack_solve(p);
    strategy::Outcome const o =
        strategy::solve(test_support::solve_unit().entry(), p, pack, {.coarse_from = from < 0 ? strategy::never : from});
    return {o.result, o.solves, o.seconds};
}

// Coarse images: 2 x 2 averages over twice the axes, the same mass, halved
// while at least one pixel per seed stays and both sides are even.
TEST(CoarseImage, AveragesBlocksWhileAPixelPerSeedStays) {
    host::PixelImage im;
    im.rows = 8;
    im.cols = 12;
    im.origin = {-1, 0.5};
    im.axes = {0.25, 0.01, -0.02, 0.125};
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> U(0.1, 2);
    for (long long k = 0; k < im.rows * im.cols; ++k) im.pixels.push_back(U(rng));
    auto mass = [](host::PixelImage const& m) {
        double s = 0;
        for (double v : m.pixels) s += v;
        return s * std::abs(m.axes[0] * m.axes[3] - m.axes[1] * m.axes[2]);
    };
    host::PixelImage odd = im;
    odd.cols = 11;
    odd.pixels.resize(8 * 11);
    struct Case {
        char const* name;
        host::PixelImage const* image;
        long long seeds, rows, cols;
    };
    for (Case c : {Case{"halved twice", &im, 6, 2, 3}, Case{"halved once", &im, 7, 4, 6},
                   Case{"once, exactly a pixel each", &im, 24, 4, 6}, Case{"too few pixels", &im, 25, 8, 12},
                   Case{"an odd side", &odd, 1, 8, 11}}) {
        SCOPED_TRACE(c.name);
        host::PixelImage const out = strategy::coarse_image(*c.image, c.seeds);
        ASSERT_EQ(out.rows, c.rows);
        ASSERT_EQ(out.cols, c.cols);
        ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(c.rows * c.cols));
        double const f = static_cast<double>(c.image->rows / c.rows);
        EXPECT_EQ(out.origin, c.image->origin);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(out.axes[k], f * c.image->axes[k]);
        EXPECT_NEAR(mass(out), mass(*c.image), 1e-14 * mass(*c.image));
        if (c.rows == 4) {
            double const first = 0.25 * ((im.pixels[0] + im.pixels[1]) + (im.pixels[12] + im.pixels[13]));
            EXPECT_EQ(out.pixels[0], first);
            auto px = [&](long long r, long long c) { return im.pixels[static_cast<std::size_t>(r * 12 + c)]; };
            double const last = 0.25 * ((px(6, 10) + px(6, 11)) + (px(7, 10) + px(7, 11)));
            EXPECT_EQ(out.pixels[3 * 6 + 5], last);
        }
    }
}

TEST(CoarseStart, StartsEveryCellNearItsTargetAndSavesIterations) {
    host::SolveProblem const p = bump_on_grid(80);
    std::vector<double> const w = strategy::coarse_start_weights(test_support::solve_unit().entry(), p);
    ASSERT_EQ(w.size(), p.targets.size());

    // The start's own masses, measured without a Newton step, against those
    // of zero weights: nearly every cell within a factor of two of its target
    // (a third of them are not from zero weights), none nearly empty.
    auto start_masses = [&](std::vector<double> const& weights) {
        host::SolveProblem start = p;
        start.start_weights = weights;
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
    std::vector<double> const from_fit = start_masses(w), from_zero = start_masses({});
    EXPECT_GT(within_two(from_fit), 0.99);
    EXPECT_LT(within_two(from_zero), 0.8);
    for (std::size_t i = 0; i < w.size(); ++i) ASSERT_GT(from_fit[i], 0.05 * p.targets[i]) << i;

    HostSolve const plain = solve(p, -1), coarse = solve(p, 1000);
    for (HostSolve const* o : {&plain, &coarse}) {
        EXPECT_EQ(o->solves, 1);
        EXPECT_EQ(o->r.statistics[stat::status], 1);
        EXPECT_LE(max_error(o->r, p.targets), p.options.abs_tol);
    }
    EXPECT_LT(coarse.r.statistics[stat::iterations], plain.r.statistics[stat::iterations]);
    EXPECT_GT(coarse.seconds, coarse.r.statistics[stat::wall_seconds]); // the coarse solves are counted
}

// count seeds drawn at random from the image: a pixel by its value, then a
// uniform point in it.
std::vector<double> drawn_from(host::PixelImage const& im, long long count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::discrete_distribution<long long> pixel(im.pixels.begin(), im.pixels.end());
    std::uniform_real_distribution<double> U(0, 1);
    std::vector<double> xy;
    for (long long k = 0; k < count; ++k) {
        long long const q = pixel(rng);
        xy.insert(xy.end(), {(static_cast<double>(q / im.cols) + U(rng)) * im.axes[0],
                             (static_cast<double>(q % im.cols) + U(rng)) * im.axes[3]});
    }
    return xy;
}

// Regular seeds (jittered or exact grids) over smooth positive densities
// within a contrast of 20, whatever the density's shape; never seeds drawn
// at random, a dark pixel or a position that is not a number.
TEST(CoarseStart, PaysForRegularSeedsOverSmoothDensities) {
    host::SolveProblem const grid = bump_on_grid(60);
    host::SolveProblem narrow = bump_on_grid(60, 0.1, 0.002), flat = bump_on_grid(60, 1, 0.03);
    host::SolveProblem contrast = bump_on_grid(60, 0.02), dark = grid, drawn = grid, drawn_flat = flat, lost = grid,
                       exact = grid;
    for (double& v : flat.image.pixels) v = 1;
    drawn_flat.image = flat.image;
    dark.image.pixels[100] = 0;
    lost.positions[7] = std::nan("");
    drawn.positions = drawn_from(grid.image, 3600, 5);
    drawn_flat.positions = drawn_from(flat.image, 3600, 6);
    exact.positions.clear();
    for (long long a = 0; a < 60; ++a)
        for (long long b = 0; b < 60; ++b) exact.positions.insert(exact.positions.end(), {(a + 0.5) / 60, (b + 0.5) / 60});
    struct Case {
        char const* name;
        host::SolveProblem const* p;
        bool pays;
    };
    for (Case c : {Case{"grid over a bump", &grid, true}, Case{"grid over a narrow bump", &narrow, true},
                   Case{"grid over a uniform image", &flat, true}, Case{"exact grid", &exact, true},
                   Case{"contrast above 20", &contrast, false}, Case{"an empty pixel", &dark, false},
                   Case{"seeds drawn from the bump", &drawn, false},
                   Case{"seeds drawn from a uniform image", &drawn_flat, false},
                   Case{"a position that is not a number", &lost, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strategy::coarse_start_pays(*c.p), c.pays);
    }
}

// Given start weights, duplicates and problems below the threshold are
// solved exactly as without a coarse start.
TEST(CoarseStart, LeavesOtherProblemsToThePlainSolve) {
    host::SolveProblem const base = bump_on_grid(30);
    host::SolveProblem given = base;
    given.start_weights.assign(base.targets.size(), 0.0);
    given.start_weights[5] = 1e-4;
    host::SolveProblem dup = base;
    dup.positions[2] = dup.positions[0];
    dup.positions[3] = dup.positions[1];
    dup.duplicates = {1, 0};
    dup.options.duplicate_step = 1e-3; // held below its representative, as a duplicate at its point must be
    struct Case {
        char const* name;
        host::SolveProblem const* p;
        long long from;
    };
    for (Case c : {Case{"below", &base, 1000}, Case{"given weights", &given, 1}, Case{"duplicates", &dup, 1}}) {
        SCOPED_TRACE(c.name);
        HostSolve const plain = solve(*c.p, -1), coarse = solve(*c.p, c.from);
        EXPECT_EQ(coarse.solves, plain.solves);
        EXPECT_EQ(coarse.r.weights, plain.r.weights);
        EXPECT_EQ(coarse.r.statistics[stat::iterations], plain.r.statistics[stat::iterations]);
    }
}

} // namespace
} // namespace zelk
