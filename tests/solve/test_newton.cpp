// The damped Newton iteration over seeds whose cells are strips (masses affine
// in the weights): closed-form weights, every end status, backtracking, the
// step-bound hook, duplicates, stuck seeds and the re-splitting.
#include "solve/newton/newton.hpp"
#include "solve/options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/solve/newton_models.hpp"

namespace zelk::zelkplan {
namespace {

using testing_models::DenseSolver;
using testing_models::FailingSolver;
using testing_models::ScaledSolver;
using testing_models::StripModel;

NewtonOptions lin_options() {
    NewtonOptions o;
    o.abs_tol = 1e-12;
    o.max_iterations = 30;
    o.max_trials = 12;
    o.min_step = 1e-6;
    o.step_growth = 2;
    o.bound_factor = 0.5;
    o.alpha_start = 1;
    o.alpha_growth = 2;
    o.alpha_floor = 0.5;
    return o;
}

struct Step {
    int iteration;
    double t;
    int evaluations;
    double min_root_mass;
};

// One stage on a strip model; owns the model, the solver and the record.
struct Stage {
    StripModel model;
    std::unique_ptr<LinearSolver> solver;
    Newton<StripModel> newton;
    std::vector<Step> steps;

    Stage(std::vector<double> x, std::vector<double> targets, NewtonOptions o, double column = 1.0,
          LinearSolver* s = new DenseSolver)
        : model(std::move(x), column), solver(s) {
        newton.sweep = &model;
        newton.solver = solver.get();
        newton.options = o;
        newton.alpha_cap = o.alpha_start;
        newton.targets = std::move(targets);
        newton.aggregation.n = static_cast<long long>(model.x.size());
        newton.aggregation.abs_tol = o.abs_tol;
        newton.aggregation.rel_tol = o.rel_tol;
        newton.step_hook = [this](int it, double t, int ev) {
            steps.push_back({it, t, ev, newton.aggregation.min_root_mass(newton.masses)});
        };
    }
    bool run(std::vector<double> w) { return newton.run(w, false); }
    bool run() { return run(std::vector<double>(model.x.size(), 0.0)); }
};

TEST(Newton, OptionsCopiedFromSolveOptions) {
    SolverOptions so;
    so.abs_tol = 1;
    so.rel_tol = 2;
    so.max_iterations = 3;
    so.max_trials = 4;
    so.min_step = 5;
    so.step_growth = 6;
    so.verbose = true;
    so.step_bound = 1;
    so.bound_factor = 8;
    so.alpha_start = 9;
    so.alpha_growth = 10;
    so.alpha_floor = 11;
    so.residual_mode = 12;
    so.box_cox_power = 13;
    so.switch_rel_tol = 14;
    NewtonOptions const o = newton_options(so);
    EXPECT_EQ(std::make_tuple(o.abs_tol, o.rel_tol, o.max_iterations, o.max_trials, o.min_step, o.step_growth),
              std::make_tuple(1.0, 2.0, 3, 4, 5.0, 6.0));
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(std::make_tuple(o.step_bound, o.bound_factor, o.alpha_start, o.alpha_growth, o.alpha_floor),
              std::make_tuple(1, 8.0, 9.0, 10.0, 11.0));
    EXPECT_EQ(std::make_tuple(o.residual_mode, o.box_cox_power, o.switch_rel_tol), std::make_tuple(12, 13.0, 14.0));
}

std::vector<double> const strip_x = {0.62, 0.1, 0.35, 0.8, 0.5};
std::vector<double> const strip_nu = {0.3, 0.5, 0.4, 0.2, 0.6}; // sum 2 = column integral

TEST(Newton, OneLinStepReachesClosedFormWeights) {
    Stage s(strip_x, strip_nu, lin_options(), 2.0);
    ASSERT_TRUE(s.run());
    for (Lin kind : {Lin::cholesky, Lin::cg, Lin::mg}) {
        Stage library(strip_x, strip_nu, lin_options(), 2.0, linear_solver(kind, 5, 2, LinearOptions{}));
        library.solver->set_order({1, 3, 0, 4, 2});
        ASSERT_TRUE(library.run()) << library.solver->name();
        EXPECT_EQ(library.newton.iterations, 1) << library.solver->name();
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_NEAR(library.newton.weights[i], s.newton.weights[i], 1e-13) << library.solver->name();
    }
    EXPECT_EQ(s.newton.status, 1);
    EXPECT_EQ(s.newton.iterations, 1);
    EXPECT_EQ(s.newton.halvings, 0);
    EXPECT_EQ(s.newton.switch_iteration, -1);
    std::vector<double> const exact = s.model.exact_weights(strip_nu);
    for (std::size_t i = 0; i < exact.size(); ++i) EXPECT_NEAR(s.newton.weights[i], exact[i], 1e-13) << i;
    EXPECT_LE(s.newton.max_error, 1e-12);
    // Start row, one accepted full step with one evaluation.
    ASSERT_EQ(s.steps.size(), 2u);
    EXPECT_EQ(std::tie(s.steps[0].iteration, s.steps[0].t, s.steps[0].evaluations), std::make_tuple(0, 0.0, 1));
    EXPECT_EQ(std::tie(s.steps[1].iteration, s.steps[1].t, s.steps[1].evaluations), std::make_tuple(1, 1.0, 1));
    // The Voronoi strips of the start: seed 3 owns [0.71, 1], mass 0.58; seed
    // 4 owns [0.425, 0.56], mass 0.27.
    EXPECT_NEAR(s.newton.first_error, 0.38, 1e-15);
    EXPECT_NEAR(s.newton.eps, 0.5 * 0.2, 1e-15);
    // The diagram ends at the accepted weights.
    EXPECT_EQ(s.model.w, s.newton.weights);
}

TEST(Newton, StartMassesAlreadyConverged) {
    Stage s(strip_x, strip_nu, lin_options(), 2.0);
    std::vector<double> w = s.model.exact_weights(strip_nu);
    for (double& v : w) v += 3.0; // the gauge is restored: w_0 = 0
    s.model.set_weights(w);
    s.model.measures(s.newton.masses, &s.newton.facets);
    ASSERT_TRUE(s.newton.run(w, true));
    EXPECT_EQ(s.newton.iterations, 0);
    EXPECT_EQ(static_cast<DenseSolver*>(s.solver.get())->calls, 0);
    EXPECT_EQ(s.newton.weights[0], 0.0);
    EXPECT_EQ(s.model.diag_count, 1);
}

TEST(Newton, LogModeConvergesAndSwitchesByTolerance) {
    NewtonOptions o = lin_options();
    o.residual_mode = 1;
    Stage plain(strip_x, strip_nu, o, 2.0);
    ASSERT_TRUE(plain.run());
    EXPECT_EQ(plain.newton.switch_iteration, -1);
    EXPECT_GT(plain.newton.iterations, 1); // the log step is not exact on affine masses
    EXPECT_EQ(plain.newton.mode, 1);

    o.switch_rel_tol = 0.05;
    Stage switching(strip_x, strip_nu, o, 2.0);
    ASSERT_TRUE(switching.run());
    EXPECT_GE(switching.newton.switch_iteration, 1);
    EXPECT_EQ(switching.newton.mode, 0);
    EXPECT_EQ(switching.newton.iterations, switching.newton.switch_iteration + 1);
}

TEST(Newton, IterationLimits) {
    NewtonOptions o = lin_options();
    o.max_iterations = 0;
    Stage none(strip_x, strip_nu, o, 2.0);
    EXPECT_FALSE(none.run());
    EXPECT_EQ(none.newton.status, 2);
    EXPECT_EQ(none.steps.size(), 1u);
    EXPECT_NEAR(none.newton.max_error, 0.38, 1e-15);
    o.max_iterations = 1;
    o.residual_mode = 1;
    Stage one(strip_x, strip_nu, o, 2.0);
    EXPECT_FALSE(one.run());
    EXPECT_EQ(one.newton.status, 2);
    EXPECT_EQ(one.newton.iterations, 1);
    EXPECT_GT(one.newton.max_error, o.abs_tol);
    EXPECT_LT(one.newton.max_error, one.newton.first_error);
}

TEST(Newton, LinearFailureEndsTheStage) {
    Stage s(strip_x, strip_nu, lin_options(), 2.0, new FailingSolver);
    std::vector<double> w = {0.0, 0.01, -0.02, 0.03, 0.0};
    EXPECT_FALSE(s.run(w));
    EXPECT_EQ(s.newton.status, 4);
    EXPECT_EQ(s.newton.iterations, 1);
    EXPECT_EQ(s.newton.weights, w);
    EXPECT_EQ(s.model.diag_count, 1);
}

// A direction pointing uphill, or one so short that every halving gains the
// same small decrease per unit step (a stall after two trials), is refused: in
// lin mode that ends the stage with the diagram restored to the current
// weights; in a ratio mode the iteration is repeated in lin mode.
TEST(Newton, RefusedSteps) {
    struct Case {
        double factor;
        int trials, halvings;
    };
    for (Case c : {Case{-0.01, 0, 0}, Case{-0.01, 1, 1}, Case{-0.01, 12, 2}, Case{1e-3, 12, 2}}) {
        NewtonOptions o = lin_options();
        o.max_trials = c.trials;
        Stage s(strip_x, strip_nu, o, 2.0, new ScaledSolver(c.factor, 1000));
        EXPECT_FALSE(s.run());
        EXPECT_EQ(s.newton.status, 3) << c.factor << " " << c.trials;
        EXPECT_EQ(s.newton.weights, std::vector<double>(5, 0.0));
        EXPECT_EQ(s.model.w, s.newton.weights);
        EXPECT_EQ(s.newton.halvings, c.halvings) << c.factor << " " << c.trials;
        EXPECT_EQ(s.model.diag_count, 1 + c.halvings) << c.factor << " " << c.trials;
    }
    NewtonOptions o = lin_options();
    o.residual_mode = 1;
    o.max_trials = 1;
    Stage s(strip_x, strip_nu, o, 2.0, new ScaledSolver(-1.0, 1));
    ASSERT_TRUE(s.run());
    EXPECT_EQ(s.newton.switch_iteration, 0);
    EXPECT_EQ(s.newton.mode, 0);
    EXPECT_EQ(s.newton.iterations, 1);
    EXPECT_EQ(s.newton.halvings, 1);
}

// Three times the Newton step overshoots: trials are halved, and no accepted
// state has a root cell below the floor.
TEST(Newton, BacktrackingKeepsCellsAboveFloor) {
    NewtonOptions o = lin_options();
    o.max_iterations = 80;
    std::vector<double> nu = {0.9, 0.1, 0.1, 0.8, 0.1};
    Stage s(strip_x, nu, o, 2.0, new ScaledSolver(3.0, 1000));
    ASSERT_TRUE(s.run());
    EXPECT_GT(s.newton.halvings, 0);
    for (Step const& st : s.steps) EXPECT_GE(st.min_root_mass, s.newton.eps) << st.iteration;
    std::vector<double> const exact = s.model.exact_weights(nu);
    for (std::size_t i = 0; i < exact.size(); ++i) EXPECT_NEAR(s.newton.weights[i], exact[i], 1e-11);
}

struct BoundCall {
    std::vector<double> w;
    std::vector<long long> cells;
    double t_max, eps;
    std::vector<double> diagram;
};

TEST(Newton, StepBoundReusesFirstPassAndGrowsCap) {
    NewtonOptions o = lin_options();
    o.step_bound = 1;
    o.alpha_start = 0.25;
    Stage s(strip_x, strip_nu, o, 2.0);
    int hook_calls = 0;
    StepBoundHook hook = [&](auto const&, auto const&, auto const&, double t, double, Laplacian const&,
                             long long&) {
        ++hook_calls;
        return t;
    };
    s.newton.bound_hook = &hook;
    ASSERT_TRUE(s.run());
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(s.newton.bound_calls, 0);
    // Steps 0.25, 0.5, 1: one evaluation each (the bound's pass is reused).
    ASSERT_EQ(s.steps.size(), 4u);
    double expected_t[] = {0.25, 0.5, 1.0};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(s.steps[k + 1].t, expected_t[k]);
        EXPECT_EQ(s.steps[k + 1].evaluations, 1);
    }
    EXPECT_EQ(s.model.diag_count, 4);
    EXPECT_EQ(s.newton.alpha_cap, 1.0);
}

TEST(Newton, StepBoundLimitsTrialsBelowFloor) {
    NewtonOptions o = lin_options();
    o.step_bound = 1;
    o.max_iterations = 80;
    std::vector<double> nu = {0.9, 0.1, 0.1, 0.8, 0.1};
    Stage s(strip_x, nu, o, 2.0, new ScaledSolver(3.0, 1000));
    std::vector<BoundCall> calls;
    StepBoundHook hook = [&](std::vector<double> const& w, std::vector<double> const&, std::vector<long long> const& cells,
                             double t, double eps, Laplacian const&, long long& count) {
        calls.push_back({w, cells, t, eps, s.model.w});
        count += 7;
        return 0.9 * t;
    };
    s.newton.bound_hook = &hook;
    ASSERT_TRUE(s.run());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(s.newton.bound_calls, static_cast<int>(calls.size()));
    EXPECT_EQ(s.newton.bound_cells, 7 * static_cast<long long>(calls.size()));
    for (BoundCall const& c : calls) {
        EXPECT_FALSE(c.cells.empty());
        EXPECT_TRUE(std::is_sorted(c.cells.begin(), c.cells.end()));
        EXPECT_EQ(c.eps, s.newton.eps);
        EXPECT_EQ(c.diagram, c.w); // the bound works from the diagram of w
    }
    for (Step const& st : s.steps) EXPECT_GE(st.min_root_mass, s.newton.eps);
}

// Seeds 2 and 4 duplicate seed 1 (same position): their cells stay empty,
// seed 1 carries all three targets, and their weights sit k steps below.
TEST(Newton, DuplicatesFollowTheirRepresentative) {
    NewtonOptions o = lin_options();
    std::vector<double> x = {0.2, 0.5, 0.5, 0.8, 0.5};
    std::vector<double> nu = {0.3, 0.2, 0.1, 0.3, 0.1};
    Stage s(x, nu, o);
    s.newton.aggregation.duplicate_step = 0.01;
    s.newton.aggregation.add_duplicates({2, 4}, {1, 1});
    ASSERT_TRUE(s.run());
    EXPECT_EQ(s.newton.masses[2], 0.0);
    EXPECT_EQ(s.newton.masses[4], 0.0);
    EXPECT_NEAR(s.newton.masses[1], 0.4, 1e-12);
    EXPECT_EQ(s.newton.weights[2], s.newton.weights[1] - 0.01);
    EXPECT_EQ(s.newton.weights[4], s.newton.weights[1] - 0.02);
    for (long long k : {1, 2, 4}) EXPECT_EQ(s.newton.aggregation.group_id(k), 1);
    EXPECT_EQ(s.newton.aggregation.group_id(3), 3);
    double max_abs, max_rel;
    s.newton.aggregation.max_errors(s.newton.masses, s.newton.targets, max_abs, max_rel);
    EXPECT_LE(max_abs, 1e-12);
}

// Seeds 3 and 5 copy seed 1, declared directly or as a chain 5 -> 3 -> 1 in
// either pair order: the same single lin step balances every root cell, the
// copies stay empty and the de-aggregated errors meet the tolerance.
TEST(Newton, ChainedDuplicatesBalanceLikeDirectOnes) {
    std::vector<double> const x = {0.2, 0.5, 0.8, 0.5, 0.65, 0.5};
    std::vector<double> const nu = {0.2, 0.2, 0.2, 0.1, 0.2, 0.1};
    struct Case {
        std::vector<long long> duplicate, representative;
    };
    for (Case const& c : {Case{{3, 5}, {1, 1}}, Case{{5, 3}, {3, 1}}, Case{{3, 5}, {1, 3}}}) {
        Stage s(x, nu, lin_options());
        s.newton.aggregation.duplicate_step = 0.01;
        s.newton.aggregation.add_duplicates(c.duplicate, c.representative);
        std::string const pairs = std::to_string(c.duplicate[0]) + "->" + std::to_string(c.representative[0]) + " " +
                                  std::to_string(c.duplicate[1]) + "->" + std::to_string(c.representative[1]);
        ASSERT_TRUE(s.run()) << pairs;
        EXPECT_EQ(s.newton.iterations, 1) << pairs;
        std::vector<double> const m = {0.2, 0.4, 0.2, 0.0, 0.2, 0.0};
        for (std::size_t i = 0; i < m.size(); ++i) EXPECT_NEAR(s.newton.masses[i], m[i], 1e-12) << pairs << " " << i;
        double max_abs, max_rel;
        s.newton.aggregation.max_errors(s.newton.masses, s.newton.targets, max_abs, max_rel);
        EXPECT_LE(max_abs, 1e-12) << pairs;
    }
}

// Two seeds 1e-9 apart: one unit in the last place of their weights moves
// about 5e-9 of mass across their boundary, far above abs_tol, so they merge
// and the iteration converges on their joint mass.
TEST(Newton, NearCoincidentSeedsMerge) {
    NewtonOptions o = lin_options();
    o.abs_tol = 1e-10;
    std::vector<double> x = {0.2, 0.5, 0.5 + 1e-9, 0.8};
    std::vector<double> nu = {0.3, 0.2, 0.2, 0.3};
    Stage s(x, nu, o);
    s.newton.aggregation.merge_factor = 1.0;
    s.newton.aggregation.abs_tol = o.abs_tol;
    ASSERT_TRUE(s.run());
    EXPECT_EQ(s.newton.aggregation.cluster_count(), 1);
    EXPECT_EQ(s.newton.aggregation.members, (std::vector<long long>{1, 2}));
    EXPECT_LE(s.newton.max_error, o.abs_tol);
    EXPECT_NEAR(s.newton.masses[1] + s.newton.masses[2], 0.4, 1e-10);
}

// A cluster whose joint mass is right but whose split is off: converged as a
// cluster at once; the dense member solve then fixes the split when that
// leaves the other cells alone (the last two strips), and is undone when it
// moves a neighbour's boundary (two middle strips).
TEST(Newton, ResplitAcceptsOrUndoes) {
    std::vector<double> x = {0.1, 0.3, 0.6, 0.9};
    std::vector<double> nu = {0.2, 0.3, 0.25, 0.25};
    struct Case {
        long long a, b;
        std::vector<int> shifted;
        bool accepted;
    };
    for (Case const& c : {Case{2, 3, {3}, true}, Case{1, 2, {2, 3}, false}}) {
        Stage s(x, nu, lin_options());
        s.newton.aggregation.unite(c.a, c.b);
        s.newton.aggregation.rebuild_members();
        std::vector<double> w = s.model.exact_weights(nu);
        for (int k : c.shifted) w[k] += 0.01;
        ASSERT_TRUE(s.run(w));
        EXPECT_EQ(s.newton.iterations, 0);
        EXPECT_EQ(s.newton.resplit_evaluations, 1);
        double max_abs, max_rel;
        s.newton.aggregation.max_errors(s.newton.masses, s.newton.targets, max_abs, max_rel);
        if (c.accepted) {
            EXPECT_LE(max_abs, 1e-15);
            std::vector<double> const exact = s.model.exact_weights(nu);
            for (int i = 0; i < 4; ++i) EXPECT_NEAR(s.newton.weights[i], exact[i], 1e-15);
        } else {
            EXPECT_NEAR(max_abs, 0.01 / (2 * 0.3), 1e-12);
            EXPECT_EQ(s.newton.weights, w);
        }
        EXPECT_EQ(s.model.w, s.newton.weights);
    }
    // Members already inside the tolerance: no re-splitting evaluation.
    Stage s(x, {0.3, 0.2, 0.25, 0.25}, lin_options());
    s.newton.aggregation.unite(1, 2);
    s.newton.aggregation.rebuild_members();
    ASSERT_TRUE(s.run());
    EXPECT_EQ(s.newton.resplit_evaluations, 0);
}

// Every progress line, with the assembly seconds (wall time) masked; the
// Facets are overstated so that no printed figure is at rounding level.
TEST(Newton, VerboseOutput) {
    // A refused log step under the step bound, then its repeat in lin mode.
    NewtonOptions o = lin_options();
    o.verbose = true;
    o.abs_tol = 1e-3;
    o.residual_mode = 1;
    o.step_bound = 1;
    o.max_trials = 2;
    Stage bounded(strip_x, {0.9, 0.1, 0.1, 0.8, 0.1}, o, 2.0, new ScaledSolver(-1.0, 1));
    bounded.model.facet_scale = 1.25;
    StepBoundHook hook = [](auto const&, auto const&, std::vector<long long> const& cells, double t, double,
                            Laplacian const&, long long& count) {
        count += 3 * static_cast<long long>(cells.size());
        return 0.9 * t;
    };
    bounded.newton.bound_hook = &hook;

    // A merge of two seeds 1e-9 apart once the weights are nonzero.
    NewtonOptions p = lin_options();
    p.verbose = true;
    p.abs_tol = 1e-10;
    p.max_iterations = 2;
    Stage stuck({0.2, 0.5, 0.5 + 1e-9, 0.8}, {0.3, 0.2, 0.2, 0.3}, p);
    stuck.model.facet_scale = 1.25;
    stuck.newton.aggregation.merge_factor = 1;
    stuck.newton.aggregation.abs_tol = p.abs_tol;

    // Converged as a cluster of the last two strips, whose split is off by
    // 1/60; one re-splitting pass brings it inside the tolerance.
    NewtonOptions q = lin_options();
    q.verbose = true;
    q.abs_tol = 2e-3;
    std::vector<double> const nu = {0.2, 0.3, 0.25, 0.25};
    Stage split({0.1, 0.3, 0.6, 0.9}, nu, q);
    split.model.facet_scale = 1.25;
    split.newton.aggregation.unite(2, 3);
    split.newton.aggregation.rebuild_members();
    std::vector<double> w = split.model.exact_weights(nu);
    w[3] += 0.01;
    w[1] -= 0.0006;

    ::testing::internal::CaptureStdout();
    bounded.run();
    stuck.run();
    split.run(w);
    std::string out = ::testing::internal::GetCapturedStdout();
    out = std::regex_replace(out, std::regex("asm [0-9]+\\.[0-9][0-9]"), "asm 0.00");
    char const* expected =
        "      trial t 1.000e+00 : 1 cells below eps, local limit 9.000e-01 ( 3 cells computed )\n"
        "    it  0  |r|_2 2.295e+00  max|a-nu| 6.000e-01  0 empty  step 1.13e-01  3 diag  "
        "[majorant 0.00  diag 0.00  asm 0.00  lin 0.25]  alpha* 4.50e-01 REFUSED\n"
        "      switch: residual -> lin ( the step of the log residual is refused )\n"
        "    it  0  |r|_2 8.061e-01  max|a-nu| 6.000e-01  0 empty  step 1.00e+00  1 diag  "
        "[majorant 0.00  diag 0.00  asm 0.00  lin 0.50]  alpha* 1.00e+00\n"
        "    it  1  |r|_2 1.612e-01  max|a-nu| 1.200e-01  0 empty  step 1.00e+00  1 diag  "
        "[majorant 0.00  diag 0.00  asm 0.00  lin 0.75]  alpha* 1.00e+00\n"
        "    it  2  |r|_2 3.224e-02  max|a-nu| 2.400e-02  0 empty  step 1.00e+00  1 diag  "
        "[majorant 0.00  diag 0.00  asm 0.00  lin 1.00]  alpha* 1.00e+00\n"
        "    it  3  |r|_2 6.449e-03  max|a-nu| 4.800e-03  0 empty  step 1.00e+00  1 diag  "
        "[majorant 0.00  diag 0.00  asm 0.00  lin 1.25]  alpha* 1.00e+00\n"
        "    it  4  |r|_2 1.290e-03  max|a-nu| 9.600e-04  CONVERGED\n"
        "    it  0  |r|_2 1.000e-01  max|a-nu| 5.000e-02  0 empty  step 1.00e+00  1 diag  "
        "[majorant 0.00  diag 0.00  asm 0.00  lin 0.25]\n"
        "      aggregation: 1 clusters, 2 seeds ( |r|_2 2.000e-02 )\n"
        "    it  1  |r|_2 2.000e-02  max|a-nu| 1.000e-02  0 empty  step 1.00e+00  1 diag  "
        "[majorant 0.00  diag 0.00  asm 0.00  lin 0.50]\n"
        "    it  0  |r|_2 3.000e-03  max|a-nu| 2.500e-03  0 empty  step 1.00e+00  1 diag  "
        "[majorant 0.00  diag 0.00  asm 0.00  lin 0.25]\n"
        "    it  1  |r|_2 6.000e-04  max|a-nu| 5.000e-04  CONVERGED ( aggregated )\n"
        "      re-splitting: members' residual 3.333e-03 -> 6.667e-04, aggregated 3.400e-04\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(bounded.newton.bound_cells, 3);
    EXPECT_EQ(split.newton.resplit_evaluations, 1);
}

} // namespace
} // namespace zelk::zelkplan
