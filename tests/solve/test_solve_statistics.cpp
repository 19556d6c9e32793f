// Every statistic and every history column of the shipped unit by its
// position, on solves whose values follow in closed form. The linear solver
// of the unit is replaced, for this executable, by a scripted one (a dense
// solve whose direction is scaled per call, with fixed timing and counters),
// defined here and found by the unit in place of the linear solvers'
// factory; the cells are the unit's own.
#include "tests/solve/newton_models.hpp"
#include "tests/solve/solve_unit_support.hpp"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "linear/linear_solver.hpp"

namespace zelk::zelkplan {
namespace {

// Direction factors of the calls in order (1 beyond the list), and the
// number of calls.
std::vector<double> script;
int calls = 0;

// Dense solve of A without row and column 0, x[0] = 0, times the scripted
// factor; per call 1 + 2 + 4 seconds of conversion, setup and solve, two
// setups, five iterations, and the worst residual 1/8 per call so far.
class ScriptedSolver : public LinearSolver {
public:
    bool solve(Laplacian const& A, std::vector<double> const& b, std::vector<double>& x) override {
        long long const n = A.n;
        Eigen::VectorXd const s = testing_models::dense_gauge_solve(A, b);
        double const f = calls < static_cast<int>(script.size()) ? script[calls] : 1.0;
        ++calls;
        x.assign(n, 0.0);
        for (long long i = 1; i < n; ++i) x[i] = f * s(i - 1);
        convert_seconds += 1;
        setup_seconds += 2;
        solve_seconds += 4;
        setup_count += 2;
        iteration_count += 5;
        worst_residual = 0.125 * calls;
        return true;
    }
    char const* name() const override { return "scripted"; }
};

} // namespace

LinearSolver* linear_solver(Lin, long long, int, LinearOptions const&) { return new ScriptedSolver; }

namespace {

using test_support::Solved;

Solved scripted_solve(host::SolveProblem const& p, std::vector<double> factors) {
    script = std::move(factors);
    calls = 0;
    return test_support::solve(p);
}

// Five seeds on the line x = 1/2 over a density 1 on x < 1/2 and 2 beyond,
// constant along y: every cell is a horizontal strip of mass 3/2 times its
// height, affine in the weights while no strip closes, so a lin step of the
// dense direction times f leaves the error (1 - f t) times what it was, and
// the ratio residual scales alike. The pixels are 1/2 wide and 1/64 high:
// the stage scales 4e-4, 2e-4, 1e-4 blur only along y, where the density is
// constant, so all four stages see the same masses.
std::vector<double> const strip_y = {0.55, 0.12, 0.81, 0.33, 0.68};
// Voronoi strips of heights 0.175, 0.225, 0.255, 0.215, 0.13.
std::vector<double> const voronoi = {0.2625, 0.3375, 0.3825, 0.3225, 0.195};
// Targets sum to 3, twice the domain mass: every stage halves them.
std::vector<double> const strip_targets = {0.6, 0.5, 0.7, 0.8, 0.4};

host::SolveProblem strip_problem() {
    host::SolveProblem p;
    for (double y : strip_y) p.positions.insert(p.positions.end(), {0.5, y});
    p.targets = strip_targets;
    p.image.rows = 2;
    p.image.cols = 64;
    p.image.axes = {0.5, 0, 0, 1.0 / 64};
    p.image.pixels.assign(64, 1.0);
    p.image.pixels.insert(p.image.pixels.end(), 64, 2.0);
    zelkplan::SolverOptions& o = p.options;
    o.abs_tol = 0.005;
    o.max_iterations = 20;
    o.max_trials = 8;
    o.min_step = 1e-6;
    o.step_growth = 2;
    o.step_bound = 1;
    o.bound_factor = 0.5;
    o.alpha_start = 1;
    o.alpha_growth = 2;
    o.alpha_floor = 0.5;
    o.residual_mode = 3; // ratio: its direction is the lin direction
    o.switch_rel_tol = 0.2;
    o.lin = Lin::cholesky;
    o.vertices_per_cell = 8;
    o.stage_mode = 2;
    o.blur_start = 4e-4;
    o.blur_ratio = 2;
    o.blur_min = 1e-4;
    return p;
}

double max_abs_of(std::vector<double> const& v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
}

// The stage of the strips, step by step (e0 = targets / 2 - Voronoi masses):
//  it 0, ratio residual, max |e|/nu = 0.0875 / 0.25 = 0.35 > 0.2: the
//    direction 3 times the Newton step; the step bound's first pass at t = 1
//    leaves seed 1 at 3/4 - 2 * 0.3375 = 0.075, below eps = 0.0975; its
//    bisection on 0.3375 - 0.2625 s >= eps takes 7 steps to 0.9140625, the
//    second pass at half of it (bound_factor) finds no cell below eps and is
//    reused: the error becomes g1 = 1 - 3 * 0.45703125 times e0.
//  it 1, max |e|/nu = 0.35 |g1| <= 0.2: switch to lin. Three times the step
//    again: the pass at t = 1 (error -2 g1 e0, no cell below eps) is refused,
//    1/2 is accepted (one halving): g2 = -g1 / 2.
//  it 2: 3/4 of the step, accepted at 1: g3 = g2 / 4, max |e| = 0.0875 g3
//    <= abs_tol: converged at it 3.
// Stages 2 to 4 start converged (switching at their iteration 0).
TEST(SolveStatistics, StripStagesByPosition) {
    Solved const s = scripted_solve(strip_problem(), {3.0, 3.0, 0.75});
    ASSERT_EQ(s.text, nullptr);
    EXPECT_EQ(calls, 3);
    std::vector<double> nu(5), e0(5);
    for (int i = 0; i < 5; ++i) {
        nu[i] = strip_targets[i] / 2;
        e0[i] = nu[i] - voronoi[i];
    }
    double const bisected = 0.9140625, t_bounded = bisected / 2;
    {
        double lo = 0, hi = 1;
        int steps = 0;
        while (steps < 12 && hi - lo > hi * 0.01) {
            double const mid = (lo + hi) * 0.5;
            ++steps;
            (voronoi[1] + 3 * mid * e0[1] >= 0.0975 ? lo : hi) = mid;
        }
        ASSERT_EQ(lo, bisected);
        ASSERT_EQ(steps, 7);
    }
    double const g1 = 1 - 3 * t_bounded, g2 = -g1 / 2, g3 = g2 / 4;
    ASSERT_LE(0.35 * std::abs(g1), 0.2);
    ASSERT_GT(0.0875 * std::abs(g2), 0.005);
    ASSERT_LE(0.0875 * std::abs(g3), 0.005);

    // History: per row the masses are nu - g e0 with the step's g.
    struct Row {
        double iteration, t, g, diag, evaluations, scale;
    };
    std::vector<Row> const rows{
        {0, 0, 1, 1, 1, 4e-4},        {1, t_bounded, g1, 3, 2, 4e-4}, {2, 0.5, g2, 5, 2, 4e-4},
        {3, 1, g3, 6, 1, 4e-4},       {4, 0, g3, 7, 1, 2e-4},         {5, 0, g3, 8, 1, 1e-4},
        {6, 0, g3, 9, 1, 0},
    };
    ASSERT_EQ(s.r.step_count, 7);
    ASSERT_EQ(s.r.history.size(), 7u);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        Row const& w = rows[k];
        auto const& h = s.r.history[k];
        std::vector<double> m(5), err(5);
        double squares = 0;
        for (int i = 0; i < 5; ++i) {
            m[i] = nu[i] - w.g * e0[i];
            err[i] = m[i] - nu[i];
            squares += err[i] * err[i];
        }
        EXPECT_EQ(h[0], w.iteration) << "row " << k;
        EXPECT_EQ(h[1], w.t) << "row " << k;
        EXPECT_NEAR(h[2], std::sqrt(squares), 1e-14) << "row " << k;
        EXPECT_NEAR(h[3], *std::min_element(m.begin(), m.end()), 1e-14) << "row " << k;
        EXPECT_NEAR(h[4], max_abs_of(err), 1e-14) << "row " << k;
        EXPECT_EQ(h[5], w.diag) << "row " << k;
        EXPECT_EQ(h[6], w.evaluations) << "row " << k;
        EXPECT_EQ(h[7], w.scale) << "row " << k;
    }

    std::vector<double> const& st = s.r.statistics;
    ASSERT_EQ(st.size(), 31u);
    double const final_error = 0.0875 * std::abs(g3);
    EXPECT_EQ(st[0], 1);
    EXPECT_NEAR(st[1], final_error, 1e-14);
    EXPECT_NEAR(st[2], 0.0875, 1e-14);
    EXPECT_EQ(st[3], 3);
    EXPECT_EQ(st[4], 9);
    EXPECT_EQ(st[5], 1);
    for (int k : {6, 7, 8, 10, 20}) EXPECT_GT(st[k], 0) << k;
    EXPECT_EQ(st[9], 3 * 7.0);
    EXPECT_NEAR(st[11], 0.5 * 0.195, 1e-15);
    EXPECT_NEAR(st[12], 1.5, 1e-14);
    EXPECT_EQ(st[13], 0);
    EXPECT_EQ(st[14], 7);
    EXPECT_EQ(st[15], 1);
    EXPECT_EQ(st[16], 6);
    EXPECT_EQ(st[17], 15);
    EXPECT_EQ(st[18], 0.375);
    EXPECT_EQ(st[19], 1);
    EXPECT_EQ(st[21], 4);
    EXPECT_NEAR(st[22], 0.195, 1e-15);
    EXPECT_EQ(st[23], 1);
    for (int k : {24, 25, 26, 27, 28, 30}) EXPECT_EQ(st[k], 0) << k;
    EXPECT_EQ(st[29], st[1]);
    // The wall time covers the sweeps' and the assembly's; the diag seconds
    // (every measure of five strips on 128 pixels, and the final moments)
    // and the majorant seconds are separate phases within it.
    EXPECT_GE(st[20], st[6] + st[7] + st[8]);

    // The outputs agree: final masses nu - g3 e0.
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(s.r.masses[i], nu[i] - g3 * e0[i], 1e-14) << i;
}

// Twenty grid seeds on a uniform density (their Voronoi cells are the grid
// cells, of mass 1/16 each) and seed 20, a duplicate of seed 7 at its
// position held 1e-3 below it: its cell is empty, seed 7 carries both
// targets. The pair's targets exceed seed 7's cell by 1.5 abs_tol: judged
// as a cluster the stages converge at iteration 0, de-aggregated the error
// misses (status 7). The smallest mass of the history is the duplicate's 0,
// the start's smallest root mass the grid cell's.
TEST(SolveStatistics, DuplicateByPosition) {
    double const share = 0.0625, tol = 1e-6 * share;
    host::SolveProblem p;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) p.positions.insert(p.positions.end(), {0.25 * i + 0.125, 0.25 * j + 0.125});
    p.positions.insert(p.positions.end(), {p.positions[14], p.positions[15]});
    p.image.rows = 20;
    p.image.cols = 16;
    p.image.pixels.assign(320, 1.0);
    p.image.axes = {1.0 / 16, 0, 0, 1.0 / 16};
    p.box_hi = {1.25, 1.0};
    p.targets.assign(21, share);
    p.targets[7] = p.targets[20] = 0.5 * (share + 1.5 * tol);
    p.duplicates = {20, 7};
    p.options = strategy::staged_options(tol);
    p.options.duplicate_step = 1e-3;
    p.options.blur_start = 0.5;
    p.options.blur_min = 0.1;
    Solved const s = scripted_solve(p, {});
    ASSERT_EQ(s.text, nullptr);
    EXPECT_EQ(calls, 0);
    std::vector<double> const& st = s.r.statistics;
    EXPECT_EQ(st[0], 7);
    EXPECT_LE(st[1], tol);
    EXPECT_EQ(st[3], 0);
    // Per stage one re-splitting evaluation: the cluster misses de-aggregated,
    // but its one free member (the duplicate follows seed 7) leaves no
    // correction, and the trial is undone. Measures: the start, the
    // re-splitting of each stage, the starts of stages 2 to 4.
    EXPECT_EQ(st[30], 4);
    EXPECT_EQ(st[4], 8);
    EXPECT_EQ(st[21], 4);
    double const sum = 20 * share + 1.5 * tol, pair = p.targets[7] * (1.25 / sum);
    EXPECT_NEAR(st[11], 0.5 * pair, 1e-17); // half the smallest target, the pair's
    EXPECT_NEAR(st[12], 1.25, 1e-14);
    EXPECT_NEAR(st[22], share, 1e-15);
    EXPECT_EQ(st[26], 1);
    EXPECT_EQ(st[27], 2);
    EXPECT_EQ(st[28], 1);
    // De-aggregated, seed 7 carries 1/16 against both targets, scaled to the
    // domain mass.
    EXPECT_NEAR(st[29], 2 * pair - share, 1e-3 * tol);
    EXPECT_EQ(s.r.masses[20], 0.0);
    ASSERT_EQ(s.r.history.size(), 4u);
    double const scales[4] = {0.5, 0.25, 0.125, 0.0};
    for (int k = 0; k < 4; ++k) {
        auto const& h = s.r.history[k];
        EXPECT_EQ(h[0], k);
        EXPECT_EQ(h[3], 0.0) << "the duplicate's empty cell";
        // The largest plain error is the duplicate's: 0 against its target.
        EXPECT_NEAR(h[4], pair, 1e-9 * tol) << k;
        EXPECT_EQ(h[5], 2 * k + 1);
        EXPECT_EQ(h[7], scales[k]);
    }
}

// One seed in a regular 12-gon: its cell is the whole domain, which does not
// fit 8 vertices, so the first pass grows the capacity once; the target is
// scaled to the domain mass and met at once.
TEST(SolveStatistics, RegrowthByPosition) {
    host::SolveProblem p;
    p.positions = {0.5, 0.5};
    p.targets = {2.0};
    for (int k = 0; k < 12; ++k) {
        double const a = 2 * 3.141592653589793 * k / 12;
        p.domain.insert(p.domain.end(), {0.5 + 0.4 * std::cos(a), 0.5 + 0.4 * std::sin(a)});
        p.domain_ids.push_back(-1 - k);
    }
    p.image.rows = p.image.cols = 8;
    p.image.pixels.assign(64, 1.0);
    p.image.axes = {0.125, 0, 0, 0.125};
    p.options = strategy::staged_options(1e-12);
    p.options.vertices_per_cell = 8;
    p.options.stage_mode = 0;
    p.options.switch_rel_tol = 0;
    Solved const s = scripted_solve(p, {});
    ASSERT_EQ(s.text, nullptr);
    std::vector<double> const& st = s.r.statistics;
    double const area = 0.5 * 12 * 0.4 * 0.4 * std::sin(2 * 3.141592653589793 / 12);
    EXPECT_EQ(st[0], 1);
    EXPECT_EQ(st[13], 1);
    EXPECT_EQ(st[21], 1);
    EXPECT_NEAR(st[12], area, 1e-14);
    EXPECT_NEAR(st[22], area, 1e-14);
    EXPECT_NEAR(st[11], 0.5 * area, 1e-14);
    for (int k : {3, 5, 8, 9, 10, 14, 15, 16, 17, 18, 24, 25, 26, 27, 28, 30}) EXPECT_EQ(st[k], 0) << k;
    EXPECT_EQ(st[23], -1);
    EXPECT_EQ(st[4], 1);
}

} // namespace
} // namespace zelk::zelkplan
