// Settings of one CPU transport solve, converted by the entry from its option
// tensors; the driver and the Newton iteration read them.
#pragma once

#include "linear/linear_solver.hpp"

#include <cstdint>
#include <functional>

namespace zelk::zelkplan {

struct SolverOptions {
    double abs_tol = 0;      // converged when max |m - nu| <= abs_tol
    double rel_tol = 0;      // when > 0, converged also when max |m - nu| / nu <= rel_tol
    std::int32_t max_iterations = 0; // Newton iterations per stage
    std::int32_t max_trials = 0;     // backtracking trials per iteration
    double min_step = 0;     // smallest step tried
    double step_growth = 0;  // first trial step = min(step_growth * last accepted step, 1)
    bool verbose = false;    // progress lines on standard output
    std::int32_t step_bound = 0; // 1: bound every step with Bounds2D::alpha_min
    double bound_factor = 0; // factor applied to each local step limit
    double alpha_start = 0;  // first value of the carried step cap
    double alpha_growth = 0; // growth of the step cap
    double alpha_floor = 0;  // lower bound of the step cap relative to the bounded step
    std::int32_t residual_mode = 0; // ResidualMode at the start of each stage
    double box_cox_power = 0;
    double switch_rel_tol = 0; // when > 0, switch to the lin residual once max |m - nu| / nu <= it
    std::function<void(int, double, int)> step_hook; // per-iteration hook; the entry leaves it empty
    Lin lin = Lin::automatic;
    LinearOptions linear;
    std::int64_t vertices_per_cell = 0; // first vertex capacity of the cell scratch
    std::int32_t stage_mode = 0; // 2: always blur stages; 1: stages only when needed; other: one stage
    double stage_trigger = 0;
    double blur_start = 0;   // <= 0: half the box diagonal
    double blur_ratio = 0;
    double blur_min = 0;     // not > 0: a quarter of the smaller pixel size
    double merge_factor = 0; // no merging unless > 0
    double duplicate_step = 0;
    std::int64_t num_duplicates = 0; // pairs in the duplicate list
    bool keep_start_weights = false;
};

} // namespace zelk::zelkplan
