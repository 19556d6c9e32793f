// The rules of the host's strategy, each at its threshold: the large-scale
// misfit against a density whose block masses are known exactly, the cut of
// a first single stage over seeds that do not follow the density, the
// staged retry, the options of a solve from a fit and the test of a coarse
// solve, and the calls they make through the shipped unit.
#include "common/cpu_thread_pool.hpp"
#include "solve/driver_statistics.hpp"
#include "strategy/coarse/gate.hpp"
#include "strategy/recommended.hpp"
#include "strategy/solve.hpp"
#include "strategy/staged_retry.hpp"
#include "tests/solve/solve_unit_support.hpp"
#include "tests/strategy/call_log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zelk {
namespace {

namespace stat = zelkplan::stat;

enum class Seeds { grid, following };

// 32 x 32 pixels on [0, 1]^2, `left` for x < 1/2 and `right` beyond; 256
// seeds with equal targets (blocks of the misfit: 2 x 2 squares of 64 seeds
// on the grid), on a 16 x 16 grid or laid out as the density when it is
// 1 : 3 (64 seeds on the left, 192 on the right, 32 and 96 per block).
host::SolveProblem halves(double left, double right, Seeds seeds) {
    host::SolveProblem p;
    p.image.rows = p.image.cols = 32;
    p.image.axes = {1.0 / 32, 0, 0, 1.0 / 32};
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) p.image.pixels.push_back(i < 16 ? left : right);
    auto lattice = [&](int nx, int ny, double x0, double wx) {
        for (int a = 0; a < nx; ++a)
            for (int b = 0; b < ny; ++b)
                p.positions.insert(p.positions.end(), {x0 + (a + 0.5) * wx / nx, (b + 0.5) / ny});
    };
    if (seeds == Seeds::grid) {
        lattice(16, 16, 0, 1);
    } else {
        lattice(8, 8, 0, 0.5);
        lattice(12, 16, 0.5, 0.5);
    }
    double const mass = test_support::image_mass(p.image);
    p.targets.assign(256, mass / 256);
    p.options = strategy::recommended_options(1e-9 * mass / 256, 256, cpu_thread_pool()->thread_count);
    p.history_rows = 512;
    return p;
}

// Stripes of 1 and 3 a quarter of the box wide under the 16 x 16 grid: each
// block of the misfit (a quarter of the box) holds one of each, so only
// blocks of 64 seeds see no misfit.
host::SolveProblem stripes() {
    host::SolveProblem p = halves(1, 1, Seeds::grid);
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) p.image.pixels[static_cast<std::size_t>(i * 32 + j)] = (i / 8) % 2 == 0 ? 1 : 3;
    double const mass = test_support::image_mass(p.image);
    p.targets.assign(256, mass / 256);
    return p;
}

// Half the total variation between the block shares of targets and image:
// on the grid 2 |share left / 2 - 1/4| + 2 |share right / 2 - 1/4| over 2.
TEST(StrategyRules, MisfitIsTheLargeScaleVariationOfTargetsAgainstTheImage) {
    host::SolveProblem outside = halves(1, 3, Seeds::grid);
    // A bright margin outside the box changes nothing.
    outside.image.origin = {-1.0 / 32, 0};
    outside.image.rows = 34;
    std::vector<double> px(32, 50.0);
    px.insert(px.end(), outside.image.pixels.begin(), outside.image.pixels.end());
    px.insert(px.end(), 32, 50.0);
    outside.image.pixels = px;
    struct Case {
        char const* name;
        host::SolveProblem p;
        double misfit;
    };
    Case const cases[] = {{"uniform under a grid", halves(1, 1, Seeds::grid), 0},
                          {"1 : 3 under a grid", halves(1, 3, Seeds::grid), 0.25},
                          {"1 : 3 under seeds that follow it", halves(1, 3, Seeds::following), 0},
                          {"0.59 : 0.41 under a grid", halves(0.59, 0.41, Seeds::grid), 0.09},
                          {"a bright margin outside the box", outside, 0.25},
                          {"stripes within each block", stripes(), 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(strategy::large_scale_misfit(c.p), c.misfit, 1e-12);
    }
}

// The first solve: at most 20 iterations per stage in stage mode 1 for seeds
// whose misfit is at least 0.1, the asked options otherwise.
TEST(StrategyRules, AFirstSingleStageOverSeedsThatDoNotFollowTheDensityIsCutAt20) {
    struct Case {
        char const* name;
        host::SolveProblem p;
        int stage_mode, asked, first;
    };
    Case const cases[] = {{"misfit 0.25", halves(1, 3, Seeds::grid), 1, 30, 20},
                          {"misfit 0.11", halves(0.61, 0.39, Seeds::grid), 1, 30, 20},
                          {"misfit 0.09", halves(0.59, 0.41, Seeds::grid), 1, 30, 30},
                          {"seeds that follow", halves(1, 3, Seeds::following), 1, 30, 30},
                          {"stage mode 2", halves(1, 3, Seeds::grid), 2, 60, 60},
                          {"stage mode 0", halves(1, 3, Seeds::grid), 0, 30, 30},
                          {"asked 21", halves(1, 3, Seeds::grid), 1, 21, 20},
                          {"asked 12", halves(1, 3, Seeds::grid), 1, 12, 12}};
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.p.options.stage_mode = c.stage_mode;
        c.p.options.max_iterations = c.asked;
        zelkplan::SolverOptions const o = strategy::first_options(c.p);
        EXPECT_EQ(o.max_iterations, c.first);
        EXPECT_EQ(o.stage_mode, c.stage_mode);
    }
}

std::vector<double> statistics(double status, double stages) {
    std::vector<double> s(31, 0.0);
    s[stat::status] = status;
    s[stat::stages] = stages;
    return s;
}

TEST(StrategyRules, TheStagedRetryFollowsAFailedSingleStageOrACutOne) {
    zelkplan::SolverOptions asked = strategy::recommended_options(1e-9, 1000, 1);
    zelkplan::SolverOptions cut = asked, staged = asked;
    cut.max_iterations = 20;
    staged.stage_mode = 2;
    struct Case {
        char const* name;
        zelkplan::SolverOptions const* first;
        double status, stages;
        bool retry;
    };
    Case const cases[] = {{"one stage, limit", &asked, 2, 1, true},   {"one stage, status 3", &asked, 3, 1, true},
                          {"converged", &asked, 1, 1, false},         {"stages, limit", &asked, 2, 13, false},
                          {"cut, one stage", &cut, 2, 1, true},       {"cut stages, limit", &cut, 2, 13, true},
                          {"cut stages, status 3", &cut, 3, 13, false}, {"cut, converged", &cut, 1, 13, false},
                          {"stage mode 2", &staged, 2, 1, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strategy::retry_with_stages(asked, *c.first, statistics(c.status, c.stages)), c.retry);
    }
    zelkplan::SolverOptions const o = strategy::staged_options(asked);
    EXPECT_EQ(o.stage_mode, 2);
    EXPECT_EQ(o.max_iterations, 60);
    EXPECT_EQ(o.alpha_start, 1);
}

// Every solve from a fit: the weights kept, one unblurred stage, the full
// step, the plain mass error, at most 10 iterations.
TEST(StrategyRules, ASolveFromAFitKeepsItsWeightsInOneStage) {
    zelkplan::SolverOptions asked = strategy::recommended_options(1e-9, 300000, 8);
    for (int limit : {30, 10, 4}) {
        SCOPED_TRACE(limit);
        asked.max_iterations = limit;
        zelkplan::SolverOptions const o = strategy::fit_options(asked);
        EXPECT_TRUE(o.keep_start_weights);
        EXPECT_EQ(o.stage_mode, 0);
        EXPECT_EQ(o.alpha_start, 1);
        EXPECT_EQ(o.residual_mode, 0);
        EXPECT_EQ(o.max_iterations, std::min(limit, 10));
    }
}

// A coarse solve is fit to start from when it converged in one call and one
// stage from a start whose smallest cell held a tenth of the smallest target.
TEST(StrategyRules, ACoarseSolveFitsFromACleanSingleStage) {
    std::vector<double> const targets{2.0, 1.0, 3.0};
    auto stats = [](double status, double stages, double m0) {
        std::vector<double> s = statistics(status, stages);
        s[stat::start_min_mass] = m0;
        return s;
    };
    struct Case {
        char const* name;
        int solves;
        std::vector<double> s;
        bool fits;
    };
    Case const cases[] = {{"clean", 1, stats(1, 1, 0.1), true},
                          {"a smaller start cell", 1, stats(1, 1, 0.0999), false},
                          {"two solves", 2, stats(1, 1, 0.5), false},
                          {"stages", 1, stats(1, 2, 0.5), false},
                          {"not converged", 1, stats(2, 1, 0.5), false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strategy::coarse_solve_fits(c.solves, c.s, targets), c.fits);
    }
}

// Through the unit: the cut first stage, and seeds that follow the density
// on the asked options, every solve converged on its returned masses.
TEST(StrategyRules, TheFirstCallCarriesTheCut) {
    struct Case {
        char const* name;
        host::SolveProblem p;
        int first;
    };
    Case const cases[] = {{"grid", halves(1, 3, Seeds::grid), 20},
                          {"seeds that follow", halves(1, 3, Seeds::following), 30}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        host::SolvePack pack = host::pack_solve(c.p);
        strategy::Outcome const o =
            strategy::solve(test_support::logging(test_support::solve_unit().entry()), c.p, pack);
        ASSERT_EQ(o.solves, 1);
        ASSERT_EQ(test_support::logged_calls.size(), 1u);
        test_support::LoggedCall const& call = test_support::logged_calls[0];
        EXPECT_EQ(call.max_iterations, c.first);
        EXPECT_EQ(call.stage_mode, 1);
        EXPECT_EQ(o.result.statistics[stat::status], 1);
        EXPECT_LE(test_support::max_error(o.result, c.p.targets), c.p.options.abs_tol);
    }
}

// The options and thresholds chosen on bench/solve's table: a change to any
// of them must be measured there again (README, Performance).
TEST(StrategyRules, RecommendedOptionsAndThresholdsAreTheMeasuredOnes) {
    struct Case {
        long long seeds;
        double alpha_start;
        zelkplan::Lin lin;
    };
    for (Case c : {Case{19999, 1, zelkplan::Lin::cholesky}, Case{20000, 1, zelkplan::Lin::mg},
                   Case{199999, 1, zelkplan::Lin::mg}, Case{200000, 0.15, zelkplan::Lin::mg}}) {
        SCOPED_TRACE(c.seeds);
        zelkplan::SolverOptions const o = strategy::recommended_options(1e-9, c.seeds, 8);
        EXPECT_EQ(o.abs_tol, 1e-9);
        EXPECT_EQ(o.alpha_start, c.alpha_start);
        EXPECT_EQ(o.lin, c.lin);
        EXPECT_EQ(o.linear.tolerance, 1e-2);
        EXPECT_EQ(o.max_iterations, 30);
        EXPECT_EQ(o.stage_mode, 1);
        EXPECT_EQ(o.stage_trigger, 1e-3);
        EXPECT_EQ(o.blur_ratio, 2);
        EXPECT_EQ(o.step_bound, 1);
        EXPECT_EQ(o.bound_factor, 0.9);
        EXPECT_EQ(o.alpha_floor, 0.5);
        EXPECT_EQ(o.alpha_growth, 2);
        EXPECT_EQ(o.residual_mode, 1);
        EXPECT_EQ(o.switch_rel_tol, 0.1);
        EXPECT_EQ(o.box_cox_power, 0.5);
        EXPECT_EQ(o.merge_factor, 1);
        EXPECT_EQ(o.max_trials, 30);
        EXPECT_EQ(o.min_step, 1e-9);
        EXPECT_EQ(o.step_growth, 2);
        EXPECT_EQ(o.vertices_per_cell, 16);
    }
    EXPECT_EQ(strategy::coarse_start_from, 200000);
    EXPECT_EQ(strategy::coarse_level_from, 40000);
    EXPECT_EQ(strategy::seeds_misfit, 0.1);
    EXPECT_EQ(strategy::misfit_stage_iterations, 20);
    EXPECT_EQ(strategy::fit_iterations, 10);
    EXPECT_EQ(strategy::loose_start_from, 20000);
    EXPECT_EQ(strategy::loose_tolerance, 0.1);
    EXPECT_EQ(strategy::exact_iterations, 10);
}

// From loose_from seeds, the first solve over seeds that do not follow the
// density is loose: a tenth of the mean target (at least the asked
// tolerance); not below loose_from, not with duplicates, not for seeds that
// follow the density.
TEST(StrategyRules, AFirstSolveOverSeedsThatDoNotFollowTheDensityIsLoose) {
    host::SolveProblem const grid = halves(1, 3, Seeds::grid);
    double const mean = grid.targets[0];
    host::SolveProblem dup = grid, tight = grid;
    dup.duplicates = {1, 0};
    tight.options.abs_tol = 0.2 * mean;
    struct Case {
        char const* name;
        host::SolveProblem const* p;
        long long loose_from;
        double abs_tol;
        int max_iterations;
    };
    host::SolveProblem const follow = halves(1, 3, Seeds::following);
    Case const cases[] = {{"grid", &grid, 256, 0.1 * mean, 20},
                          {"below loose_from", &grid, 257, grid.options.abs_tol, 20},
                          {"a looser asked tolerance", &tight, 1, 0.2 * mean, 20},
                          {"duplicates", &dup, 1, grid.options.abs_tol, 30},
                          {"seeds that follow", &follow, 1, follow.options.abs_tol, 30}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        zelkplan::SolverOptions const o = strategy::first_options(*c.p, c.loose_from);
        EXPECT_NEAR(o.abs_tol, c.abs_tol, 1e-15 * mean);
        EXPECT_EQ(o.max_iterations, c.max_iterations);
    }
}

// Through the unit: the loose solve, then one unblurred solve from its
// weights that keeps them, to the asked tolerance; when that exact solve
// fails (here: cut at one iteration), blurred stages from the problem's own
// start to the asked tolerance.
TEST(StrategyRules, TheLooseSolveIsFollowedByAnExactOne) {
    struct Case {
        char const* name;
        int max_iterations;
        std::vector<int> stage_modes;
        int solves;
    };
    for (Case const& c : {Case{"loose, exact", 30, {1, 0}, 2}, Case{"loose one stage cut, staged loose, exact cut, staged", 1, {1, 2, 0, 2}, 4}}) {
        SCOPED_TRACE(c.name);
        host::SolveProblem p = halves(1, 3, Seeds::grid);
        p.options.max_iterations = c.max_iterations;
        host::SolvePack pack = host::pack_solve(p);
        strategy::Outcome const o = strategy::solve(test_support::logging(test_support::solve_unit().entry()), p,
                                                    pack, {.loose_from = 1});
        auto const& calls = test_support::logged_calls;
        ASSERT_EQ(calls.size(), c.stage_modes.size());
        EXPECT_EQ(o.solves, c.solves);
        for (std::size_t k = 0; k < calls.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(calls[k].stage_mode, c.stage_modes[k]);
            bool const exact = k + 1 == calls.size() || c.stage_modes[k] == 0;
            EXPECT_NEAR(calls[k].abs_tol, exact ? p.options.abs_tol : 0.1 * p.targets[0], 1e-15 * p.targets[0]);
            if (c.stage_modes[k] == 0) {
                EXPECT_TRUE(calls[k].keep_start_weights);
                EXPECT_EQ(calls[k].max_iterations, std::min(c.max_iterations, 10));
                EXPECT_EQ(calls[k - 1].statistics[stat::status], 1);
                EXPECT_EQ(calls[k].start_weights.size(), p.targets.size());
                EXPECT_NE(calls[k].start_weights, std::vector<double>(p.targets.size(), 0.0));
            }
            if (c.stage_modes[k] == 2) {
                EXPECT_EQ(calls[k].max_iterations, 60);
            }
        }
        if (c.solves == 4) {
            EXPECT_EQ(calls.back().start_weights, std::vector<double>(p.targets.size(), 0.0));
        }
        EXPECT_EQ(o.result.statistics[stat::status], 1);
        EXPECT_LE(test_support::max_error(o.result, p.targets), p.options.abs_tol);
    }
}

} // namespace
} // namespace zelk
