// Translated problems through the shipped unit: power distances do not change
// when the seeds, the domain and the image move together, so neither may the
// solve. Every coordinate of the problems here is a multiple of 2^-20 that
// stays exact when moved by up to 10^9, so a translated problem is the same
// problem exactly; its returned weights are certified in the untranslated
// frame by exact rational power cells and the exact pixel clipper, and its
// barycentres, cost and node bounds are those of the untranslated solve, in
// the caller's frame.
#include "tests/solve/solve_unit_support.hpp"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/oracle/exact_cell.hpp"
#include "tests/oracle/pixel_oracle.hpp"

namespace zelk {
namespace {

namespace stat = zelkplan::stat;
using test_support::Solved;

double on_grid(double v) { return std::round(std::ldexp(v, 20)) / 0x1p20; }

// n seeds with varied targets on a 20 x 16 smooth image over [0, 1.25] x [0, 1];
// abs_tol 1e-7 of the mean share.
host::SolveProblem base_problem(long long n, unsigned seed) {
    host::SolveProblem p = test_support::smooth_problem(n, 20, 16, 1.25, 1.0, 0.0, 1e-7, seed);
    for (double& v : p.positions) v = on_grid(v);
    p.box_hi = {1.25, 1.0};
    return p;
}

// Two seeds, the second straight above the first, on a uniform 4 x 4 image.
host::SolveProblem two_seeds() {
    host::SolveProblem p;
    p.positions = {0.0, 0.5, 0.5, 0.75};
    p.box_lo = {-0.5, 0.0};
    p.box_hi = {1.0, 1.0};
    p.image.rows = 4;
    p.image.cols = 4;
    p.image.origin = {-0.5, 0.0};
    p.image.axes = {0.375, 0, 0, 0.25};
    p.image.pixels.assign(16, 1.0);
    p.targets = {0.6, 0.9};
    p.options = strategy::staged_options(1e-9);
    p.options.lin = zelkplan::Lin::cholesky;
    return p;
}

host::SolveProblem moved(host::SolveProblem p, double tx, double ty) {
    for (std::size_t i = 0; i < p.positions.size(); i += 2) p.positions[i] += tx, p.positions[i + 1] += ty;
    p.box_lo = {p.box_lo[0] + tx, p.box_lo[1] + ty};
    p.box_hi = {p.box_hi[0] + tx, p.box_hi[1] + ty};
    p.image.origin = {p.image.origin[0] + tx, p.image.origin[1] + ty};
    for (std::size_t i = 0; i < p.domain.size(); i += 2) p.domain[i] += tx, p.domain[i + 1] += ty;
    return p;
}

oracle::PixelImage oracle_image(host::PixelImage const& im) {
    oracle::PixelImage o;
    o.rows = static_cast<int>(im.rows);
    o.cols = static_cast<int>(im.cols);
    o.values = im.pixels;
    o.origin[0] = im.origin[0], o.origin[1] = im.origin[1];
    o.axes[0][0] = im.axes[0], o.axes[0][1] = im.axes[1], o.axes[1][0] = im.axes[2], o.axes[1][1] = im.axes[3];
    return o;
}

// The exact masses of the cells of these weights, in the frame of p.
std::vector<double> exact_masses(host::SolveProblem const& p, std::vector<double> const& w) {
    double const box[8] = {p.box_lo[0], p.box_lo[1], p.box_hi[0], p.box_lo[1],
                           p.box_hi[0], p.box_hi[1], p.box_lo[0], p.box_hi[1]};
    int const ids[4] = {-1, -2, -3, -4};
    oracle::ExactPolygon const domain = oracle::exact_polygon(box, ids, 4);
    oracle::PixelImage const im = oracle_image(p.image);
    long long const n = static_cast<long long>(p.targets.size());
    std::vector<double> m(static_cast<std::size_t>(n), 0.0);
    for (long long i = 0; i < n; ++i) {
        oracle::ExactPolygon const cell = oracle::exact_power_cell(p.positions.data(), w.data(), n, i, domain);
        if (cell.size() < 3) continue;
        std::vector<double> x, y;
        for (int k = 0; k < cell.size(); ++k) x.push_back(cell.x[k].get_d()), y.push_back(cell.y[k].get_d());
        m[i] = oracle::pixel_integrals(im, x, y).mass;
    }
    return m;
}

// weight <= offset + slope . position for every seed of every node, in
// rational arithmetic, with the caller's positions.
void expect_node_bounds_hold(Solved const& s) {
    host::CpuBsp const& tree = s.pack.tree;
    double const* xy = s.pack.data<double>(zelkplan::slot::positions);
    for (long long k = 0; k < tree.node_count(); ++k)
        for (long long q = tree.first[k]; q < tree.end[k]; ++q) {
            mpq_class const rhs = mpq_class(s.r.weight_offset[k]) + mpq_class(s.r.weight_slope[2 * k]) * mpq_class(xy[2 * q]) +
                                  mpq_class(s.r.weight_slope[2 * k + 1]) * mpq_class(xy[2 * q + 1]);
            ASSERT_LE(mpq_class(s.r.tree_weights[q]), rhs) << "node " << k << ", tree position " << q;
        }
}

struct Translation {
    std::string name;
    double tx, ty;
    friend void PrintTo(Translation const& t, std::ostream* os) { *os << t.name; }
};

class Translated : public ::testing::TestWithParam<Translation> {};

TEST_P(Translated, SolveIsTheUntranslatedOneAndMeetsTheToleranceExactly) {
    Translation const& c = GetParam();
    for (host::SolveProblem const& base : {base_problem(40, 3), two_seeds()}) {
        long long const n = static_cast<long long>(base.targets.size());
        SCOPED_TRACE(std::to_string(n) + " seeds");
        host::SolveProblem const p = moved(base, c.tx, c.ty);
        for (std::size_t i = 0; i < p.positions.size(); i += 2)
            ASSERT_EQ(p.positions[i] - c.tx, base.positions[i]) << "a position that does not move exactly";
        Solved const ref = test_support::solve(base);
        Solved const s = test_support::solve(p);
        ASSERT_EQ(ref.text, nullptr) << ref.text;
        ASSERT_EQ(s.text, nullptr) << s.text;
        ASSERT_EQ(ref.stat(stat::status), 1);
        ASSERT_EQ(s.stat(stat::status), 1);

        // Status 1 in exact arithmetic: the cells of the returned weights
        // carry their stage targets within abs_tol (and the round-off of
        // the oracle's vertices).
        double const D = s.stat(stat::domain_mass);
        EXPECT_NEAR(D, ref.stat(stat::domain_mass), 1e-13 * D);
        double S = 0;
        for (double v : p.targets) S += v;
        std::vector<double> const m = exact_masses(base, s.r.weights);
        double const abs_tol = p.options.abs_tol, roundoff = 1e-12 * D;
        for (long long i = 0; i < n; ++i) {
            EXPECT_LE(std::abs(m[i] - p.targets[i] * D / S), abs_tol + roundoff) << "cell " << i;
            EXPECT_NEAR(s.r.masses[i], m[i], roundoff) << "cell " << i;
        }

        // Barycentres in the caller's frame, and the cost, as untranslated.
        double const ulp = std::max(std::abs(c.tx), std::abs(c.ty)) * 0x1p-52;
        for (long long i = 0; i < n; ++i) {
            EXPECT_NEAR(s.r.barycentres[2 * i] - c.tx, ref.r.barycentres[2 * i], 1e-7 + 4 * ulp) << "cell " << i;
            EXPECT_NEAR(s.r.barycentres[2 * i + 1] - c.ty, ref.r.barycentres[2 * i + 1], 1e-7 + 4 * ulp) << "cell " << i;
        }
        EXPECT_NEAR(s.r.cost, ref.r.cost, 1e-9 * ref.r.cost);
        expect_node_bounds_hold(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Translated,
                         ::testing::Values(Translation{"by_1e4", 12345.375, 6789.5},
                                           Translation{"by_1e6", 1e6 + 0.25, -1e6 - 0.75},
                                           Translation{"by_1e8_along_x", 1e8 + 1, 0.0},
                                           Translation{"by_1e9_along_y", 0.0, 1e9 + 3},
                                           Translation{"by_1e9", -1e9 - 1, 1e9 + 0.5}),
                         [](auto const& info) { return info.param.name; });

// Problems that already sit near the origin are solved where they are: a
// domain whose centre lies within its extent of the origin gives the same
// bits whether or not a shift is considered (the untranslated solve of the
// table above is such a one); moved by a multiple of a power of two above
// its extent, as the unit moves it, the problem gives those bits again.
TEST(Translated, AShiftByThePowerOfTwoGridGivesTheBitsOfTheCentredProblem) {
    host::SolveProblem const base = base_problem(40, 3);
    Solved const ref = test_support::solve(base);
    Solved const s = test_support::solve(moved(base, 3 * 1024.0, -5 * 1024.0));
    ASSERT_EQ(s.stat(stat::status), 1);
    EXPECT_EQ(s.r.weights, ref.r.weights);
    EXPECT_EQ(s.r.masses, ref.r.masses);
    EXPECT_EQ(s.r.cost, ref.r.cost);
    EXPECT_EQ(s.r.history, ref.r.history);
}

} // namespace
} // namespace zelk
