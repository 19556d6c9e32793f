// The step rules of the damped Newton iteration, each on a fixture where the
// rule alone decides the outcome: the first trial step, the acceptance test,
// the stall test, the passes of the step bound, the carried step cap and the
// seeds that the step bound is asked about. Most fixtures script the masses
// of every trial step exactly (dyadic values, so no residual is rounded).
#include "solve/newton/newton.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/solve/case_name.hpp"
#include "tests/solve/newton_models.hpp"

namespace zelk::zelkplan {
namespace {

using testing_models::ScaledSolver;
using testing_models::ScriptedModel;
using testing_models::StripModel;
using testing_models::UnitDirection;

// One lin iteration (then the iteration limit), first trial step 1.
NewtonOptions one_iteration() {
    NewtonOptions o;
    o.abs_tol = 1e-12;
    o.max_iterations = 1;
    o.max_trials = 12;
    o.min_step = 1e-6;
    o.step_growth = 2;
    o.bound_factor = 0.5;
    o.alpha_start = 1;
    o.alpha_growth = 2;
    o.alpha_floor = 0.5;
    return o;
}

struct Accepted {
    int iteration;
    double t;
    int evaluations;
};

// A stage on scripted masses, from the weights 0.
struct Scripted {
    ScriptedModel model;
    UnitDirection solver;
    Newton<ScriptedModel> newton;
    std::vector<Accepted> accepted;

    Scripted(std::vector<double> targets, NewtonOptions o, std::function<std::vector<double>(double)> masses_at) {
        model.masses_at = std::move(masses_at);
        newton.sweep = &model;
        newton.solver = &solver;
        newton.options = o;
        newton.alpha_cap = o.alpha_start;
        newton.targets = std::move(targets);
        newton.aggregation.n = static_cast<long long>(newton.targets.size());
        newton.aggregation.abs_tol = o.abs_tol;
        newton.step_hook = [this](int it, double t, int ev) {
            if (it > 0) accepted.push_back({it, t, ev});
        };
    }
    bool run() { return newton.run(std::vector<double>(newton.targets.size(), 0.0), false); }
};

// Two seeds with targets 1/2; seed 0 carries 1/2 + g/8 at the step t, so the
// lin residual of a trial is g(t) times the start residual 1/8. Steps that
// the map does not list keep g = 1.
std::function<std::vector<double>(double)> residual_factors(std::map<double, double> g) {
    return [g](double t) {
        auto const it = g.find(t);
        double const f = t == 0 ? 1.0 : it == g.end() ? 1.0 : it->second;
        return std::vector<double>{0.5 + f / 8, 0.5};
    };
}

// -- the first trial step ------------------------------------------------------

// Strips whose masses are affine in the weights: a lin step t of the dense
// direction times f leaves the error (1 - f t) times what it was. Three times
// the direction is refused at t = 1 (the error doubles) and accepted at 1/2;
// the following steps start from min(growth * last step, 1).
TEST(NewtonSteps, FirstTrialStepGrowsFromTheLastAcceptedStep) {
    struct Case {
        std::string name;
        double growth, factor;
        int iterations;
        std::vector<double> steps;
    };
    std::vector<Case> const cases{
        {"growth_1_5_after_a_halving", 1.5, 3.0, 3, {0.5, 0.75, 1.0}},
        {"growth_0_5_shrinks_every_step", 0.5, 1.0, 3, {0.5, 0.25, 0.125}},
        {"growth_3_capped_at_1", 3.0, 3.0, 2, {0.5, 1.0}},
    };
    std::vector<double> const x = {0.62, 0.1, 0.35, 0.8, 0.5};
    // Voronoi start masses 0.3, 0.45, 0.4, 0.58, 0.27 (column integral 2):
    // every cell keeps a positive width up to three times the Newton step.
    std::vector<double> const nu = {0.35, 0.4, 0.45, 0.5, 0.3};
    for (Case const& c : cases) {
        NewtonOptions o = one_iteration();
        o.max_iterations = c.iterations;
        o.step_growth = c.growth;
        StripModel model(x, 2.0);
        ScaledSolver solver(c.factor, 1);
        Newton<StripModel> newton;
        newton.sweep = &model;
        newton.solver = &solver;
        newton.options = o;
        newton.targets = nu;
        newton.aggregation.n = 5;
        std::vector<double> steps;
        newton.step_hook = [&](int it, double t, int) {
            if (it > 0) steps.push_back(t);
        };
        newton.run(std::vector<double>(5, 0.0), false);
        EXPECT_EQ(steps, c.steps) << c.name;
    }
}

// -- the acceptance test -------------------------------------------------------

struct AcceptCase {
    std::string name;
    std::map<double, double> g;
    double growth;
    double want_step; // 0: refused
    int want_halvings;
};

class Acceptance : public ::testing::TestWithParam<AcceptCase> {};

// Accepted when r_new <= r (1 - t/2) and r_new < r: the factor 1/2 sits
// between 9/16 (refused at t = 1) and 1/2 (accepted, equality included); a
// step so small that 1 - t/2 rounds to 1 is refused when the residual does
// not move. (Two trials that leave the residual unchanged in a row stall.)
TEST_P(Acceptance, DecidesTheStep) {
    AcceptCase const& c = GetParam();
    NewtonOptions o = one_iteration();
    o.step_growth = c.growth;
    Scripted s({0.5, 0.5}, o, residual_factors(c.g));
    s.run();
    if (c.want_step > 0) {
        ASSERT_EQ(s.accepted.size(), 1u);
        EXPECT_EQ(s.accepted[0].t, c.want_step);
        EXPECT_EQ(s.newton.status, 2);
    } else {
        EXPECT_TRUE(s.accepted.empty());
        EXPECT_EQ(s.newton.status, 3);
    }
    EXPECT_EQ(s.newton.halvings, c.want_halvings);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Acceptance,
    ::testing::Values(AcceptCase{"half_the_residual_at_a_full_step", {{1.0, 0.5}}, 2, 1.0, 0},
                      AcceptCase{"nine_sixteenths_at_a_full_step", {{1.0, 0.5625}}, 2, 0, 3},
                      AcceptCase{"three_quarters_at_half_a_step", {{1.0, 0.5625}, {0.5, 0.75}}, 2, 0.5, 1},
                      AcceptCase{"unchanged_residual_at_a_step_below_rounding", {}, 0x1p-60, 0, 1}),
    testing_models::CaseName{});

// A trial whose smallest root mass equals the floor eps is accepted.
TEST(NewtonSteps, TrialAtTheFloorIsAccepted) {
    // Start masses 9/8 and 1/2: eps = 1/2 min(1/2, 1/2) = 1/4. The full step
    // brings seed 0 to its target and seed 1 to exactly 1/4.
    Scripted s({0.5, 0.5}, one_iteration(), [](double t) {
        return t == 0 ? std::vector<double>{1.125, 0.5} : std::vector<double>{0.5, 0.25};
    });
    s.run();
    EXPECT_EQ(s.newton.eps, 0.25);
    ASSERT_EQ(s.accepted.size(), 1u);
    EXPECT_EQ(s.accepted[0].t, 1.0);
}

// -- the stall test ------------------------------------------------------------

struct StallCase {
    std::string name;
    double g1, g_half;
    bool stall;
};

class Stall : public ::testing::TestWithParam<StallCase> {};

// Trials at 1 and 1/2 are both refused by the acceptance test; the slopes, in
// units of the start residual r, are s_p = 1 - g(1) and s = 2 (1 - g(1/2)).
// A stall (r/4 > s, r/4 > s_p, |s - s_p| <= |s_p|/4, r/4 > 2s - s_p) refuses
// the step after the second trial; otherwise the third trial at 1/4, which
// halves the residual, is accepted. Each case but the first fails exactly one
// condition.
TEST_P(Stall, EndsTheBacktracking) {
    StallCase const& c = GetParam();
    Scripted s({0.5, 0.5}, one_iteration(), residual_factors({{1.0, c.g1}, {0.5, c.g_half}, {0.25, 0.5}}));
    s.run();
    EXPECT_EQ(s.newton.halvings, 2);
    if (c.stall) {
        EXPECT_EQ(s.newton.status, 3);
        EXPECT_TRUE(s.accepted.empty());
    } else {
        ASSERT_EQ(s.accepted.size(), 1u);
        EXPECT_EQ(s.accepted[0].t, 0.25);
    }
    EXPECT_EQ(s.model.evaluated, (c.stall ? std::vector<double>{0, 1, 0.5} : std::vector<double>{0, 1, 0.5, 0.25}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Stall,
                         ::testing::Values(StallCase{"every_condition_holds", 0.875, 0.9375, true},       // s = s_p = 1/8
                                           StallCase{"previous_slope_too_steep", 0.6875, 0.87890625, false}, // s_p = 5/16
                                           StallCase{"slopes_too_different", 0.875, 0.96875, false},        // s = s_p / 2
                                           StallCase{"slope_growing_too_fast", 0.796875, 0.8828125, false}), // 2s - s_p = 17/64
                         testing_models::CaseName{});

// -- the step bound ------------------------------------------------------------

struct BoundRecord {
    double t;
    std::vector<long long> cells;
};

// Seed 1 drops below the floor 1/4 at every step above `above`; at or below
// it, seed 0 carries 1/2 + g/8 with the given g.
std::function<std::vector<double>(double)> floor_breach(double above, double g) {
    return [above, g](double t) {
        if (t == 0) return std::vector<double>{0.625, 0.5};
        if (t > above) return std::vector<double>{0.5, 0.125};
        return std::vector<double>{0.5 + g / 8, 0.5};
    };
}

struct Bounded : Scripted {
    StepBoundHook hook;
    std::vector<BoundRecord> calls;

    Bounded(std::vector<double> targets, NewtonOptions o, std::function<std::vector<double>(double)> masses_at,
            std::function<double(double)> limit)
        : Scripted(std::move(targets), o, std::move(masses_at)) {
        newton.options.step_bound = 1;
        hook = [this, limit](std::vector<double> const&, std::vector<double> const&, std::vector<long long> const& cells,
                             double t, double, Laplacian const&, long long& count) {
            calls.push_back({t, cells});
            ++count;
            return limit(t);
        };
        newton.bound_hook = &hook;
    }
};

// Every pass finds seed 1 below the floor and the hook does not cut the step:
// each pass takes 0.9 of the last, and the eighth pass ends the bound.
TEST(NewtonSteps, StepBoundMakesAtMostEightPasses) {
    NewtonOptions o = one_iteration();
    o.bound_factor = 0.9;
    Bounded s({0.5, 0.5}, o, floor_breach(0.3, 0.0), [](double t) { return t; });
    s.run();
    std::vector<double> want{0.0};
    double t = 1.0;
    for (int pass = 0; pass < 8; ++pass) {
        want.push_back(t);
        t *= 0.9;
    }
    // Backtracking from 0.9^8 (below the floor), then half of it (converged).
    want.push_back(t);
    want.push_back(t / 2);
    EXPECT_EQ(s.model.evaluated, want);
    EXPECT_EQ(s.calls.size(), 8u);
    EXPECT_EQ(s.newton.bound_calls, 8);
    ASSERT_EQ(s.accepted.size(), 1u);
    EXPECT_EQ(s.accepted[0].t, t / 2);
    EXPECT_EQ(s.accepted[0].evaluations, 10);
}

// Where the bound ends below the smallest step, backtracking starts from half
// the last step tried: after a limit below min_step / bound_factor, and after
// a pass without cells below the floor at a step below min_step.
TEST(NewtonSteps, StepBoundBelowTheSmallestStepHalvesTheLastTrial) {
    NewtonOptions o = one_iteration();
    o.bound_factor = 0.9;
    Bounded cut({0.5, 0.5}, o, floor_breach(0.75, 0.0), [](double) { return 1e-9; });
    cut.run();
    EXPECT_EQ(cut.model.evaluated, (std::vector<double>{0, 1, 0.5}));
    ASSERT_EQ(cut.accepted.size(), 1u);
    EXPECT_EQ(cut.accepted[0].t, 0.5);
    EXPECT_EQ(cut.accepted[0].evaluations, 2);
    EXPECT_EQ(cut.newton.halvings, 0); // 1/2 is the first trial, not a halving of 1

    o.alpha_start = 0x1p-24; // below min_step 1e-6
    Bounded tiny({0.5, 0.5}, o, floor_breach(0.75, 1.0), [](double t) { return t; });
    tiny.run();
    EXPECT_TRUE(tiny.calls.empty());
    // The pass at 2^-24 is not reused: backtracking evaluates 2^-25, which
    // leaves the residual unchanged and is refused.
    EXPECT_EQ(tiny.model.evaluated, (std::vector<double>{0, 0x1p-24, 0x1p-25}));
    EXPECT_EQ(tiny.newton.status, 3);
}

struct CapCase {
    std::string name;
    double start, growth, floor;
    double want_cap;
};

class StepCap : public ::testing::TestWithParam<CapCase> {};

// Seed 1 falls below the floor above the step 1/4, and the hook limits any
// step to 3/8 (times bound_factor 1/2: 3/16). A cap of 1/2 is cut to the step
// 3/16 and is not grown; a cap of 1/8 meets no cell and is grown; either way
// the cap is at least alpha_floor times the bounded step and at most 1.
TEST_P(StepCap, FollowsTheBoundedStep) {
    CapCase const& c = GetParam();
    NewtonOptions o = one_iteration();
    o.alpha_start = c.start;
    o.alpha_growth = c.growth;
    o.alpha_floor = c.floor;
    Bounded s({0.5, 0.5}, o, floor_breach(0.25, 0.0), [](double t) { return std::min(t, 0.375); });
    s.run();
    EXPECT_EQ(s.newton.alpha_cap, c.want_cap);
    ASSERT_EQ(s.accepted.size(), 1u);
    EXPECT_EQ(s.accepted[0].t, c.start > 0.25 ? 0.1875 : c.start);
}

INSTANTIATE_TEST_SUITE_P(Cases, StepCap,
                         ::testing::Values(CapCase{"cut_step_keeps_the_cap", 0.5, 2, 0.5, 0.5},
                                           CapCase{"cut_step_floor_lifts_the_cap", 0.5, 2, 4, 0.75},
                                           CapCase{"step_at_the_cap_grows_it", 0.125, 2, 0.5, 0.25},
                                           CapCase{"step_at_the_cap_floor_above_growth", 0.125, 2, 3, 0.375},
                                           CapCase{"grown_cap_stops_at_1", 0.125, 16, 0.5, 1.0}),
                         testing_models::CaseName{});

// Seed 2 is a duplicate of seed 1: its cell is always empty, below any floor,
// but only root seeds are handed to the step bound. The first pass finds
// root seed 1 below the floor; the second pass finds only the duplicate.
TEST(NewtonSteps, StepBoundIsAskedAboutRootSeedsOnly) {
    NewtonOptions o = one_iteration();
    Bounded s({0.5, 0.25, 0.25}, o,
              [](double t) {
                  if (t == 0) return std::vector<double>{0.625, 0.5, 0.0};
                  if (t > 0.5) return std::vector<double>{0.5, 0.0625, 0.0};
                  return std::vector<double>{0.5, 0.5, 0.0};
              },
              [](double t) { return t; });
    s.newton.aggregation.duplicate_step = 0.01;
    s.newton.aggregation.add_duplicates({2}, {1});
    s.run();
    // eps = 1/2 min(smallest root mass 1/2, smallest target 1/4).
    EXPECT_EQ(s.newton.eps, 0.125);
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].t, 1.0);
    EXPECT_EQ(s.calls[0].cells, (std::vector<long long>{1}));
    ASSERT_EQ(s.accepted.size(), 1u);
    EXPECT_EQ(s.accepted[0].t, 0.5);
}

// -- thresholds met exactly ----------------------------------------------------

// Start masses 5/8 and 3/8 for targets 1/2: max |m - nu| = 1/8 and
// max |m - nu| / nu = 1/4, both exact. A tolerance equal to the error ends
// the stage at iteration 0; a switch tolerance equal to the ratio switches
// the log residual to lin at iteration 0.
TEST(NewtonSteps, ToleranceEqualToTheErrorDecides) {
    struct Case {
        std::string name;
        double abs_tol, rel_tol, switch_rel_tol;
        bool converged;
        int switch_iteration;
    };
    std::vector<Case> const cases{
        {"absolute_tolerance_met", 0.125, 0, 0, true, -1},
        {"relative_tolerance_met", 1e-12, 0.25, 0, true, -1},
        {"switch_tolerance_met", 1e-12, 0, 0.25, false, 0},
        {"switch_tolerance_missed", 1e-12, 0, 0x1.fffffffffffffp-3, false, -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        NewtonOptions o = one_iteration();
        o.abs_tol = c.abs_tol;
        o.rel_tol = c.rel_tol;
        o.switch_rel_tol = c.switch_rel_tol;
        o.residual_mode = 1;
        Scripted s({0.5, 0.5}, o, [](double t) {
            return t == 0 ? std::vector<double>{0.625, 0.375} : std::vector<double>{0.5, 0.5};
        });
        EXPECT_EQ(s.run(), c.converged);
        EXPECT_EQ(s.newton.iterations, c.converged ? 0 : 1);
        EXPECT_EQ(s.newton.switch_iteration, c.switch_iteration);
    }
}

// The step bound at its boundaries: a next step equal to min_step is still
// tried; a hook that answers more than the step tried is cut to that step;
// a cell whose mass equals the floor is not handed to the hook.
TEST(NewtonSteps, StepBoundAtItsBoundaries) {
    struct Case {
        std::string name;
        double min_step, above, limit;
        std::vector<double> evaluated;
        double accepted;
    };
    std::vector<Case> const cases{
        // limit 1/8 times bound_factor 1/2 is min_step: the second pass is at 1/16.
        {"next_step_equal_to_min_step", 0.0625, 0.25, 0.125, {0, 1, 0.0625}, 0.0625},
        // The hook's 4 becomes the step 1: the second pass is at 1/2.
        {"hook_above_the_step", 1e-6, 0.75, 4.0, {0, 1, 0.5}, 0.5},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        NewtonOptions o = one_iteration();
        o.min_step = c.min_step;
        double const limit = c.limit;
        Bounded s({0.5, 0.5}, o, floor_breach(c.above, 0.0), [limit](double) { return limit; });
        s.run();
        EXPECT_EQ(s.model.evaluated, c.evaluated);
        EXPECT_EQ(s.calls.size(), 1u);
        ASSERT_EQ(s.accepted.size(), 1u);
        EXPECT_EQ(s.accepted[0].t, c.accepted);
    }

    // Start masses 5/4 and 1/2: eps = 1/4. At the full step seed 1 holds
    // exactly 1/4 and the residual falls from 3/4 to 1/4.
    Bounded floor({0.5, 0.5}, one_iteration(),
                  [](double t) {
                      if (t == 0) return std::vector<double>{1.25, 0.5};
                      if (t == 1) return std::vector<double>{0.5, 0.25};
                      return std::vector<double>{0.5, 0.5};
                  },
                  [](double t) { return t / 2; });
    floor.run();
    EXPECT_EQ(floor.newton.eps, 0.25);
    EXPECT_TRUE(floor.calls.empty());
    EXPECT_EQ(floor.model.evaluated, (std::vector<double>{0, 1}));
    ASSERT_EQ(floor.accepted.size(), 1u);
    EXPECT_EQ(floor.accepted[0].t, 1.0);
}

// -- re-splitting ----------------------------------------------------------------

// Seeds 0 and 1 form a cluster whose members miss their targets by +e and -e
// with e = 1/16 - w_1 / 2. On the chain Laplacian the group solve moves w_1
// by e, so every pass halves the error: four passes are accepted and the
// fifth is not tried.
TEST(NewtonSteps, ResplittingStopsAfterFourAcceptedPasses) {
    Scripted s({0.25, 0.25, 0.5}, one_iteration(), [](double t) {
        double const e = 0.0625 - t / 2;
        return std::vector<double>{0.25 + e, 0.25 - e, 0.5};
    });
    s.newton.aggregation.unite(0, 1);
    s.newton.aggregation.rebuild_members();
    ASSERT_TRUE(s.run());
    EXPECT_EQ(s.newton.iterations, 0);
    EXPECT_EQ(s.newton.resplit_evaluations, 4);
    EXPECT_EQ(s.model.evaluated, (std::vector<double>{0, 0.0625, 0.09375, 0.109375, 0.1171875}));
    EXPECT_EQ(s.newton.masses[0], 0.25 + 0.00390625);
}

// The first k seeds of a chain of k + 1 form one cluster; seeds 0 and 1 miss
// their targets as above. The group solve again moves w_1 by the error (the
// chain beyond seed 1 carries no flux), for clusters of up to 64 free
// members; a larger cluster is left alone, and its pass, which changes
// nothing, is rejected.
TEST(NewtonSteps, ResplittingSolvesClustersOfUpTo64FreeMembers) {
    for (long long k : {64LL, 65LL}) {
        SCOPED_TRACE(k);
        std::vector<double> const nu(static_cast<std::size_t>(k + 1), 1.0 / 128);
        Scripted s(nu, one_iteration(), [nu](double t) {
            double const e = 1.0 / 1024 - t / 2;
            std::vector<double> m = nu;
            m[0] += e;
            m[1] -= e;
            return m;
        });
        for (long long i = 1; i < k; ++i) s.newton.aggregation.unite(0, i);
        s.newton.aggregation.rebuild_members();
        ASSERT_TRUE(s.run());
        ASSERT_GE(s.model.evaluated.size(), 2u);
        EXPECT_EQ(s.model.evaluated[1], k <= 64 ? 1.0 / 1024 : 0.0);
        EXPECT_EQ(s.newton.resplit_evaluations, k <= 64 ? 4 : 1);
    }
}

// Seeds 1 and 2 start off their targets by +1/8 and -1/8, their joint mass
// right, and a coupling of 2^20 between them: at weights near 1 one unit in
// the last place moves more mass than abs_tol, so the iteration merges them
// before its step. Split, their errors vanish, and the residual the trials
// must beat falls from sqrt(3)/8 to seed 0's 1/8. The trial at t = 1 leaves
// 3/32 (above 1/8 * (1 - 1/2), refused: it would pass against sqrt(3)/8),
// the one at 1/2 leaves 1/32 and is accepted.
TEST(NewtonSteps, TheResidualAfterAMergeIsTheSplitOne) {
    NewtonOptions const o = one_iteration();
    Scripted s({0.5, 0.25, 0.25}, o, [](double w1) {
        if (w1 == 1) return std::vector<double>{0.625, 0.375, 0.125};
        double const e = w1 == 2 ? 0.09375 : w1 == 1.5 ? 0.03125 : 0.25;
        return std::vector<double>{0.5 + e, 0.25, 0.25};
    });
    s.model.couplings = {1.0, 1048576.0};
    s.newton.aggregation.merge_factor = 1;
    ASSERT_FALSE(s.newton.run({0.0, 1.0, 1.0}, false));
    EXPECT_EQ(s.newton.aggregation.members, (std::vector<long long>{1, 2}));
    EXPECT_EQ(s.model.evaluated, (std::vector<double>{1, 2, 1.5}));
    ASSERT_EQ(s.accepted.size(), 1u);
    EXPECT_EQ(s.accepted[0].t, 0.5);
    EXPECT_EQ(s.newton.halvings, 1);
    EXPECT_EQ(s.newton.masses[0], 0.53125);
}

// A cluster of seeds 1 and 2, converged as a cluster, its members 1/64 off.
// The group solve meets both members' targets, but the trial empties seed
// 3's cell, whose target 1/1024 lies within abs_tol: better members, the
// aggregated tolerance kept, and still rejected, the start state restored.
TEST(NewtonSteps, AResplittingPassThatEmptiesARootCellIsUndone) {
    NewtonOptions o = one_iteration();
    o.abs_tol = 1.0 / 256;
    double const small = 1.0 / 1024, off = 1.0 / 64;
    std::vector<double> const nu = {0.5, 0.25, 0.25 - small, small};
    std::vector<double> const start = {0.5, 0.25 + off, 0.25 - small - off, small};
    Scripted s(nu, o, [&](double w1) {
        return w1 == 0 ? start : std::vector<double>{0.5, 0.25, 0.25 - small, 0.0};
    });
    s.newton.aggregation.unite(1, 2);
    s.newton.aggregation.rebuild_members();
    ASSERT_TRUE(s.run());
    EXPECT_EQ(s.newton.resplit_evaluations, 1);
    ASSERT_EQ(s.model.evaluated.size(), 2u);
    EXPECT_NE(s.model.evaluated[1], 0.0);
    EXPECT_EQ(s.newton.masses, start);
    EXPECT_EQ(s.newton.weights, std::vector<double>(4, 0.0));
    EXPECT_EQ(s.model.w, s.newton.weights);
}

} // namespace
} // namespace zelk::zelkplan
