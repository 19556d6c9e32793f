// The host's recommended solve through the shipped unit: one unblurred stage
// when the start leaves no cell nearly empty, blurred stages when it does,
// and a second solve with blurred stages after a single stage that fails.
// Every reported convergence is checked on the returned masses.
#include "common/cpu_thread_pool.hpp"
#include "strategy/recommended.hpp"
#include "strategy/solve.hpp"
#include "tests/solve/solve_unit_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zelk {
namespace {

namespace stat = zelkplan::stat;

// 150 seeds with varied targets on [0, 1.2] x [0, 1], the recommended options
// for them on the pool's threads; hole: radius of an empty disc.
host::SolveProblem problem(double hole) {
    host::SolveProblem p = test_support::smooth_problem(150, 24, 20, 1.2, 1.0, hole, 1e-9, 21);
    p.options = strategy::recommended_options(p.options.abs_tol, 150, cpu_thread_pool()->thread_count);
    return p;
}

using test_support::HostSolve;
using test_support::max_error;

HostSolve solve_recommended(host::SolveProblem const& p) {
    host::SolvePack pack = host::pack_solve(p);
    strategy::Outcome const o = strategy::solve(test_support::solve_unit().entry(), p, pack);
    return {o.result, o.solves, o.seconds};
}

TEST(RecommendedSolve, OneStageUnlessACellStartsEmpty) {
    struct Case {
        double hole;
        bool staged;
    };
    for (Case c : {Case{0.0, false}, Case{0.15, true}}) {
        host::SolveProblem const p = problem(c.hole);
        HostSolve const o = solve_recommended(p);
        SCOPED_TRACE(c.hole);
        EXPECT_EQ(o.solves, 1);
        EXPECT_EQ(o.r.statistics[stat::status], 1);
        EXPECT_LE(max_error(o.r, p.targets), p.options.abs_tol);
        EXPECT_EQ(o.r.statistics[stat::stages] > 1, c.staged);
        EXPECT_EQ(o.seconds, o.r.statistics[stat::wall_seconds]);
    }
}

// A single stage cut off after two iterations is solved again, from the same
// start, with stages; stage modes that do not ask for it report the failure.
TEST(RecommendedSolve, AFailedSingleStageIsSolvedAgainWithStages) {
    struct Case {
        int stage_mode;
        int solves;
    };
    for (Case c : {Case{1, 2}, Case{0, 1}}) {
        host::SolveProblem p = problem(0.0);
        p.options.stage_mode = c.stage_mode;
        p.options.max_iterations = 2;
        HostSolve const o = solve_recommended(p);
        SCOPED_TRACE(c.stage_mode);
        ASSERT_EQ(o.solves, c.solves);
        if (c.solves == 2) {
            EXPECT_EQ(o.r.statistics[stat::status], 1);
            EXPECT_LE(max_error(o.r, p.targets), p.options.abs_tol);
            EXPECT_GT(o.r.statistics[stat::stages], 1);
            EXPECT_EQ(o.r.statistics[stat::start_mode], 1);
            EXPECT_GT(o.seconds, o.r.statistics[stat::wall_seconds]);
        } else {
            EXPECT_EQ(o.r.statistics[stat::status], 2);
            EXPECT_GT(max_error(o.r, p.targets), p.options.abs_tol);
        }
    }
}

} // namespace
} // namespace zelk
