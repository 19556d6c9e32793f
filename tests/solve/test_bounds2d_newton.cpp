// The damped Newton iteration through the real sweep and a library solver,
// with the step bound installed through its hook: a spread-out case still
// converges with the bound on, and seeds crowded into a corner from zero
// start weights converge with the bound and are refused without it.
#include "linear/linear_solver.hpp"
#include "solve/newton/bounds2d.hpp"
#include "solve/newton/newton.hpp"
#include "tests/solve/sweep_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

namespace zelk::zelkplan {
namespace {

using namespace testing;
using BoundsT = Bounds2D<SweepT>;

// The bound's settings over the given backtracking.
NewtonOptions options(int max_trials, double min_step, bool bound) {
    NewtonOptions o;
    o.max_iterations = 60;
    o.max_trials = max_trials;
    o.min_step = min_step;
    o.step_growth = 2;
    o.step_bound = bound ? 1 : 0;
    o.bound_factor = 0.9;
    o.alpha_start = 1;
    o.alpha_growth = 2;
    o.alpha_floor = 0.5;
    return o;
}

// One lin-mode stage from zero weights towards targets proportional to
// shares (scaled to the domain's mass), Cholesky solves.
struct Stage {
    SweepProblem problem;
    SweepT sweep;
    BoundsT bounds;
    std::unique_ptr<LinearSolver> solver;
    StepBoundHook hook;
    Newton<SweepT> newton;
    double mass = 0;

    Stage(std::vector<double> xy, PixelSetup im, CpuThreadPool* pool, std::vector<double> const& shares,
          NewtonOptions o, double rel_abs_tol)
        : problem(std::move(xy), unit_square(), square_ids(), std::move(im), pool), sweep(problem.sweep(16)),
          bounds(&sweep), solver(linear_solver(Lin::cholesky, problem.n, 2, LinearOptions{})),
          hook(step_bound_hook(bounds)) {
        long long const n = problem.n;
        solver->set_order(sweep.tree_position);
        std::vector<double> masses;
        sweep.set_weights(std::vector<double>(n, 0.0));
        sweep.measures(masses, nullptr);
        mass = std::accumulate(masses.begin(), masses.end(), 0.0);
        double const total = std::accumulate(shares.begin(), shares.end(), 0.0);
        newton.sweep = &sweep;
        newton.solver = solver.get();
        newton.options = o;
        newton.options.abs_tol = rel_abs_tol * mass;
        newton.alpha_cap = newton.options.alpha_start;
        newton.bound_hook = &hook;
        for (double s : shares) newton.targets.push_back(mass * s / total);
        newton.aggregation.n = n;
        newton.aggregation.abs_tol = newton.options.abs_tol;
    }

    bool run() { return newton.run(std::vector<double>(problem.n, 0.0), false); }
};

// The thousand seeds on a graded image of the Newton iteration's own
// sweep test, with the step bound on.
TEST(Bounds2DNewton, ThousandSeedsStillConvergeWithTheBound) {
    CpuThreadPool pool(4);
    std::mt19937_64 rng(2024);
    long long const n = 1000;
    PixelSetup im = random_image(64, 48, rng);
    for (long long i = 0; i < im.rows; ++i)
        for (long long j = 0; j < im.cols; ++j)
            im.values[i * im.cols + j] *= 0.4 + 3.0 * static_cast<double>(i * j) / static_cast<double>(im.rows * im.cols);
    auto const xy = random_points(n, rng);
    std::uniform_real_distribution<double> U(0.5, 1.5);
    std::vector<double> shares(n);
    for (double& v : shares) v = U(rng);
    Stage stage(xy, im, &pool, shares, options(40, 1e-12, true), 1e-10);
    EXPECT_TRUE(stage.run());
    EXPECT_EQ(stage.newton.status, 1);
    EXPECT_LE(stage.newton.max_error, 1e-10 * stage.mass);
    EXPECT_GT(stage.newton.bound_calls, 0);
    EXPECT_GT(stage.newton.bound_cells, 0);
}

TEST(Bounds2DNewton, CrowdedCornerNeedsTheBound) {
    std::mt19937_64 rng(32);
    CpuThreadPool pool(4);
    long long const n = 200;
    auto const xy = random_points(n, rng, 0.0, 0.02);
    auto const im = random_image(16, 16, rng);
    std::vector<double> const shares(n, 1.0);
    Stage bounded(xy, im, &pool, shares, options(12, 1e-9, true), 1e-9);
    EXPECT_TRUE(bounded.run());
    EXPECT_EQ(bounded.newton.status, 1);
    EXPECT_LE(bounded.newton.max_error, 1e-9 * bounded.mass);
    EXPECT_GT(bounded.newton.bound_calls, 0);
    // Every one of the twelve trials, halving from the full step, leaves
    // some cell below the floor.
    Stage free(xy, im, &pool, shares, options(12, 1e-9, false), 1e-9);
    EXPECT_FALSE(free.run());
    EXPECT_EQ(free.newton.status, 3);
    EXPECT_EQ(free.newton.bound_calls, 0);
}

} // namespace
} // namespace zelk::zelkplan
