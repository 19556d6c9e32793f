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
#include "tests/strategy/call_log.hpp"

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

// The image of `p` grown by `margin` pixels of value `v` on every side: pixels
// outside the domain, which carry none of the problem's mass.
host::SolveProblem with_margin(host::SolveProblem p, long long margin, double v) {
    host::PixelImage im;
    im.rows = p.image.rows + 2 * margin;
    im.cols = p.image.cols + 2 * margin;
    im.axes = p.image.axes;
    im.origin = {p.image.origin[0] - static_cast<double>(margin) * im.axes[0],
                 p.image.origin[1] - static_cast<double>(margin) * im.axes[3]};
    im.pixels.assign(static_cast<std::size_t>(im.rows * im.cols), v);
    for (long long i = 0; i < p.image.rows; ++i)
        for (long long j = 0; j < p.image.cols; ++j)
            im.pixels[static_cast<std::size_t>((i + margin) * im.cols + j + margin)] =
                p.image.pixels[static_cast<std::size_t>(i * p.image.cols + j)];
    p.image = std::move(im);
    return p;
}

// The gate reads the pixels that overlap the domain only: a margin outside
// it, empty or dark, does not change it (one that is not a number the unit
// refuses); an empty pixel inside
// the domain does, and one in the box beside a domain polygon does not.
TEST(CoarseStart, GatesReadThePixelsInsideTheDomain) {
    host::SolveProblem const grid = bump_on_grid(60);
    host::SolveProblem inner_dark = with_margin(grid, 4, 0.0);
    inner_dark.image.pixels[static_cast<std::size_t>(50 * inner_dark.image.cols + 50)] = 0;
    // A domain polygon over the middle of the box: the box's pixels beside it
    // are outside the domain, those under its edges inside.
    host::SolveProblem polygon = grid;
    polygon.domain = {0.25, 0.25, 0.75, 0.25, 0.75, 0.75, 0.25, 0.75};
    host::SolveProblem outside_polygon = polygon, under_edge = polygon;
    outside_polygon.image.pixels[5 * 96 + 5] = 0;           // around (0.057, 0.057)
    under_edge.image.pixels[24 * 96 + 40] = 0;              // [0.25, 0.26] x [0.417, 0.427]
    struct Case {
        char const* name;
        host::SolveProblem p;
        bool pays;
    };
    Case const cases[] = {{"no margin", grid, true},
                          {"empty margin", with_margin(grid, 4, 0.0), true},
                          {"dark margin (contrast 1e3)", with_margin(grid, 3, 1e-3), true},
                          {"margin that is not a number (refused)", with_margin(grid, 1, std::nan("")), false},
                          {"an infinite margin (refused)", with_margin(grid, 1, INFINITY), false},
                          {"an empty pixel inside", inner_dark, false},
                          {"an empty pixel outside the polygon", outside_polygon, true},
                          {"an empty pixel under the polygon's edge", under_edge, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strategy::coarse_start_pays(c.p), c.pays);
    }
}

// Fitted weights in coordinates centred on the domain: the same problem
// moved by up to 1e8 gets the weights of a potential that the fit
// reproduces exactly (a quadratic), up to a constant; in absolute
// coordinates |y|^2 cancels their digits.
TEST(CoarseStart, FittedWeightsDoNotDependOnWhereTheProblemSits) {
    std::vector<double> const coarse = scattered(400, 12), fine = scattered(900, 13);
    auto exact = [](std::vector<double> const& xy) {
        std::vector<double> w;
        for (std::size_t k = 0; k < xy.size(); k += 2)
            w.push_back(xy[k] * xy[k] + xy[k + 1] * xy[k + 1] - 2 * quadratic(xy[k], xy[k + 1]));
        return w;
    };
    std::vector<double> const wc = exact(coarse);
    auto moved = [](std::vector<double> xy, double t) {
        for (double& v : xy) v += t;
        return xy;
    };
    // Largest error of the weights, each against the first, from the exact
    // ones at the moved points (their own rounding taken back).
    auto worst = [&](double t, std::array<double, 2> centre) {
        std::vector<double> const f = moved(fine, t);
        std::vector<double> const w = strategy::fitted_weights(moved(coarse, t), wc, f, centre);
        std::vector<double> const e = exact(moved(f, -t));
        double err = 0;
        for (std::size_t i = 0; i < w.size(); ++i) err = std::max(err, std::abs((w[i] - w[0]) - (e[i] - e[0])));
        return err;
    };
    for (double t : {0.0, 1e4, 1e6, 1e8}) {
        SCOPED_TRACE(t);
        EXPECT_LT(worst(t, {t, t}), 1e-7);
    }
    EXPECT_GT(worst(1e8, {0, 0}), 1e-2); // the absolute frame
}

// The contrast gate at its factor of 20 (the bump's peak over its floor), and
// the calls of a coarse start: the coarse problems first, smaller each, then
// one solve of the problem from the fit with fit_options.
TEST(CoarseStart, ContrastOf20AndTheSolveFromTheFit) {
    struct Case {
        double floor;
        bool pays;
    };
    for (Case c : {Case{1 / 18.5, true}, Case{1 / 19.5, false}}) {
        SCOPED_TRACE(c.floor);
        host::SolveProblem const p = bump_on_grid(60, c.floor);
        auto const [lo, hi] = std::minmax_element(p.image.pixels.begin(), p.image.pixels.end());
        ASSERT_EQ(*hi / *lo < 20, c.pays);
        ASSERT_GT(std::abs(*hi / *lo - 20), 0.4);
        EXPECT_EQ(strategy::coarse_start_pays(p), c.pays);
    }
    host::SolveProblem const p = bump_on_grid(60);
    host::SolvePack pack = host::pack_solve(p);
    strategy::Outcome const o =
        strategy::solve(test_support::logging(test_support::solve_unit().entry()), p, pack, {.coarse_from = 1000});
    ASSERT_EQ(o.solves, 1);
    auto const& calls = test_support::logged_calls;
    ASSERT_GE(calls.size(), 2u);
    for (std::size_t k = 0; k + 1 < calls.size(); ++k) EXPECT_LT(calls[k].seeds, 3600);
    test_support::LoggedCall const& fine = calls.back();
    EXPECT_EQ(fine.seeds, 3600);
    EXPECT_TRUE(fine.keep_start_weights);
    EXPECT_EQ(fine.stage_mode, 0);
    EXPECT_EQ(fine.alpha_start, 1);
    EXPECT_EQ(fine.residual_mode, 0);
    EXPECT_EQ(fine.max_iterations, 10);
    EXPECT_EQ(fine.statistics[stat::status], 1);
    EXPECT_LE(max_error(o.result, p.targets), p.options.abs_tol);
}

// A solve from the fit that does not converge (here: cut at one iteration)
// falls back to the problem's own start, whose failed single stage is solved
// again with stages; the last converges.
TEST(CoarseStart, AFitThatDoesNotConvergeFallsBackToThePlainSolve) {
    host::SolveProblem p = bump_on_grid(60);
    p.options.max_iterations = 1;
    host::SolvePack pack = host::pack_solve(p);
    strategy::Outcome const o =
        strategy::solve(test_support::logging(test_support::solve_unit().entry()), p, pack, {.coarse_from = 1000});
    std::vector<test_support::LoggedCall> fine;
    for (auto const& c : test_support::logged_calls)
        if (c.seeds == 3600) fine.push_back(c);
    ASSERT_EQ(fine.size(), 3u);
    EXPECT_TRUE(fine[0].keep_start_weights);
    EXPECT_EQ(fine[0].stage_mode, 0);
    EXPECT_EQ(fine[0].statistics[stat::status], 2);
    EXPECT_FALSE(fine[1].keep_start_weights);
    EXPECT_EQ(fine[1].stage_mode, 1);
    EXPECT_EQ(fine[1].statistics[stat::status], 2);
    EXPECT_EQ(fine[2].stage_mode, 2);
    EXPECT_EQ(fine[2].max_iterations, 60);
    EXPECT_EQ(o.solves, 2);
    EXPECT_EQ(o.result.statistics[stat::status], 1);
    EXPECT_LE(max_error(o.result, p.targets), p.options.abs_tol);
}

// The coarse problem: a quarter of the seeds (leaves of four), every target
// carried, solved to a tenth of its mean target by the multigrid stopping
// at 5e-2, on the image halved while a pixel per seed stays.
TEST(CoarseStart, TheCoarseProblemIsLooseAndSmall) {
    host::SolveProblem const p = bump_on_grid(64);
    host::SolveProblem const c = strategy::coarse_problem(p);
    ASSERT_EQ(c.targets.size(), 1024u);
    // 2 304 seeds split at medians into leaves of at most four (of two to
    // four): no coarse target above four fine ones.
    host::SolveProblem const odd = strategy::coarse_problem(bump_on_grid(48));
    EXPECT_GE(odd.targets.size(), 2304u / 4);
    for (double t : odd.targets) EXPECT_LE(t, 4 * bump_on_grid(48).targets[0] * (1 + 1e-12));
    double total = 0, fine_total = 0;
    for (double t : c.targets) total += t;
    for (double t : p.targets) fine_total += t;
    EXPECT_NEAR(total, fine_total, 1e-12 * fine_total);
    EXPECT_NEAR(c.options.abs_tol, 0.1 * total / 1024, 1e-15 * total);
    EXPECT_EQ(c.options.lin, zelkplan::Lin::mg);
    EXPECT_EQ(c.options.linear.tolerance, 5e-2);
    EXPECT_EQ(c.image.rows, 48); // 96 halved once: 48^2 >= 1024 > 24^2
}

// A coarse start needs coarse_from seeds, no start weights and no duplicates;
// a coarse solve that needed stages (an empty disc under the seeds) gives
// no start weights.
TEST(CoarseStart, TakenOnlyFromItsThresholdWithoutGivenWeightsOrDuplicates) {
    host::SolveProblem const base = bump_on_grid(30);
    host::SolveProblem given = base, dup = base;
    given.start_weights.assign(base.targets.size(), 0.0);
    dup.duplicates = {1, 0};
    struct Case {
        char const* name;
        host::SolveProblem const* p;
        long long from;
        bool takes;
    };
    for (Case c : {Case{"at the threshold", &base, 900, true}, Case{"below", &base, 901, false},
                   Case{"given weights", &given, 1, false}, Case{"duplicates", &dup, 1, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strategy::takes_coarse_start(*c.p, c.from), c.takes);
    }
    host::SolveProblem hole = bump_on_grid(40);
    for (long long i = 0; i < 96; ++i)
        for (long long j = 0; j < 96; ++j)
            if (std::hypot(i - 30.0, j - 60.0) < 20) hole.image.pixels[static_cast<std::size_t>(i * 96 + j)] = 0;
    EXPECT_TRUE(strategy::coarse_start_weights(test_support::solve_unit().entry(), hole).empty());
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
