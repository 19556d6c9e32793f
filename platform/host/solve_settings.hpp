// Solver options that make a complete solve converge robustly: blurred
// stages from half the box diagonal down to a quarter pixel, a log residual
// that weighs small cells up until every cell is within 10 % of its target,
// then the plain mass error, steps bounded so that no cell empties, and
// sparse Cholesky (multigrid above 600 000 seeds).
#pragma once

#include "solve/options.hpp"

namespace zelk::host {

inline zelkplan::SolverOptions recommended_options(double abs_tol) {
    zelkplan::SolverOptions o;
    o.abs_tol = abs_tol;
    o.max_iterations = 60;
    o.max_trials = 30;
    o.min_step = 1e-9;
    o.step_growth = 2;
    o.step_bound = 1;
    o.bound_factor = 0.9;
    o.alpha_start = 1;
    o.alpha_growth = 2;
    o.alpha_floor = 0.5;
    o.residual_mode = 1;
    o.box_cox_power = 0.5;
    o.switch_rel_tol = 0.1;
    o.lin = zelkplan::Lin::automatic;
    o.vertices_per_cell = 16;
    o.stage_mode = 2;
    o.stage_trigger = 0.1;
    o.blur_ratio = 2;
    o.merge_factor = 1;
    return o;
}

} // namespace zelk::host
