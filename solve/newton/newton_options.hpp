// What the damped Newton iteration of one stage is given, its options and
// the step-bound hook, and how the stage ends.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "linear/linear_solver.hpp"

namespace zelk::zelkplan {

enum class SolveStatus : std::int32_t {
    converged = 1,
    iterations_exhausted = 2,
    step_refused = 3,
    linear_failed = 4,
    // The masses of the stage's start are not finite or add up to more than
    // the density holds over the domain: the cells do not partition the
    // domain (power distances that overflow, say), and no target rescaling
    // may pass that off as converged.
    masses_unsound = 5,
    aggregated_miss = 7, // converged while aggregated, de-aggregated errors miss both tolerances
};

// The solver options the iteration reads, in the order of the solve options.
struct NewtonOptions {
    double abs_tol = 0;
    double rel_tol = 0;
    std::int32_t max_iterations = 0;
    std::int32_t max_trials = 0;
    double min_step = 0;
    double step_growth = 0;
    bool verbose = false;
    std::int32_t step_bound = 0;
    double bound_factor = 0;
    double alpha_start = 0;
    double alpha_growth = 0;
    double alpha_floor = 0;
    std::int32_t residual_mode = 0;
    double box_cox_power = 0;
    double switch_rel_tol = 0;
};

// Copies the first fifteen members of a solve-options record.
template <class Options>
NewtonOptions newton_options(Options const& o) {
    NewtonOptions r;
    r.abs_tol = o.abs_tol;
    r.rel_tol = o.rel_tol;
    r.max_iterations = o.max_iterations;
    r.max_trials = o.max_trials;
    r.min_step = o.min_step;
    r.step_growth = o.step_growth;
    r.verbose = o.verbose;
    r.step_bound = o.step_bound;
    r.bound_factor = o.bound_factor;
    r.alpha_start = o.alpha_start;
    r.alpha_growth = o.alpha_growth;
    r.alpha_floor = o.alpha_floor;
    r.residual_mode = o.residual_mode;
    r.box_cox_power = o.box_cox_power;
    r.switch_rel_tol = o.switch_rel_tol;
    return r;
}

// (w, dw, cells, t_max, eps, L, computed) -> the largest step in [0, t_max]
// that keeps every listed cell at or above eps.
using StepBoundHook = std::function<double(std::vector<double> const&, std::vector<double> const&,
                                           std::vector<long long> const&, double, double, Laplacian const&,
                                           long long&)>;

} // namespace zelk::zelkplan
