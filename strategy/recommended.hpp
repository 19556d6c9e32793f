// Solver options that make a complete solve fast and still converge, chosen
// by measurement over smooth densities, Gaussian mixtures, densities with
// empty and with nearly empty regions, seeds on grids and seeds drawn from
// the density, 1e3 to 1e6 seeds (bench/solve/bench_solve.cpp holds that
// table).
//
// One unblurred stage unless the start leaves a cell with almost nothing
// (below a thousandth of the smallest target): from a start with no empty
// cell a single stage converges in 5 to 17 Newton iterations where blurred
// stages, each solved to the final tolerance, take 30 to 60. A single stage
// can still stall where seeds start spread evenly over a sharply bounded
// region of low density (their cells must all travel out of it, and the
// step bound keeps every step small); such a stage is cut off after 30
// iterations and the caller solves again with blurred stages from half the
// box diagonal down to a quarter pixel, halving each time
// (staged_options, retry_with_stages). Stages do not pay off with fewer of
// them: a ratio of 4 or a smallest scale of 4 pixels leaves cells empty when
// the last blur is removed from sharp-edged empty regions.
//
// A log residual that weighs small cells up until every cell is within 10 %
// of its target, then the plain mass error; steps bounded so that no cell
// falls below half of the smallest start mass (the factor 0.9 changes the
// iteration counts by one at most: the floor holds the first steps short).
// The plain mass error from the first iteration is the better residual for
// a single stage from 250 000 seeds up (eight threads: the bump on a grid
// 2.1 s against 2.7 s at 250 000 and 15 s against 20 s at a million; seeds
// drawn from the density 2 % to 39 % faster) and the worse one in blurred
// stages (at a million, the empty regions on a grid 421 s against 173 s
// and the blob on a grid 139 s against 80 s; at 100 000 seeds 27 % more
// diagrams). The options cannot tell the two apart: the stages are planned
// inside the solve from the start masses, and every stage starts in the
// same mode. So the log residual stays for both.
// The carried cap, the step at which every step bound starts, only grows:
// from 1, each bounded step costs a diagram at the full step, its
// bisections and a second diagram at the bounded step. Seeds on a grid
// over a density far from uniform are held to steps near 0.15 at 250 000
// seeds and near 0.05 at a million (their cells travel further in cell
// widths), so the cap starts at 0.15 from 200 000 seeds: 14 to 16
// diagrams instead of 23 at 250 000, and 50 000 bounded cells instead of
// 15 million at a million. Seeds drawn from the density take full steps
// from the start and pay one or two iterations for that cap; below
// 200 000 seeds a smaller cap saves at most a diagram on grids and costs an
// iteration on seeds drawn from the density (the demo's among them), so
// the cap starts at 1 there.
//
// The multigrid-preconditioned CG takes less time than the sparse Cholesky
// from 10 000 seeds up, on one thread and on eight; the Cholesky keeps the
// small systems, where the two differ by hundredths of a second
// (multigrid_from).
#pragma once

#include "solve/options.hpp"

namespace zelk::strategy {

// Seeds from which the multigrid solver beats the sparse Cholesky in a
// complete solve (BM_BumpLin in bench/solve/bench_solve_bump.cpp, linear
// seconds of the whole solve): on one thread the multigrid takes 0.06 s
// against 0.08 s at 10 000 seeds, 0.41 s against 0.61 s at 40 000, 2.6 s
// against 4.6 s at 90 000 and 13.5 s against 44.8 s at 250 000; on eight
// threads 0.05 s against 0.07 s at 10 000 and 0.25 s against 0.59 s at
// 40 000. The multigrid's iteration is bound by memory bandwidth and runs
// only about twice as fast on eight threads as on one, so the thread count
// hardly moves the crossover. Below 20 000 seeds the gain is a few
// hundredths of a second and the Cholesky stays, as the table's problems
// of 1 000 and 10 000 seeds were tuned with it; every problem of the table
// at 100 000 seeds converges with the multigrid on one thread.
inline long long multigrid_from(int) { return 20000; }

// Relative residual at which the multigrid solver stops (its own default
// is 1e-6). A Newton direction that good is as good as the exact one: far
// from the solution the step bound or the backtracking shortens the step
// anyway, and near it the error still falls by two digits or more per
// iteration against the four to eight that the quadratic steps give: the
// single stages of the table reach their tolerances at the same iteration
// or one later, the blurred stages in up to 15 % more iterations, each of
// them cheaper. The multigrid then needs a third of its iterations: 250 000
// seeds on eight threads in 2.8 s instead of 3.6 s, a million in 23 s
// instead of 31.5 s, and every problem of the table at 100 000 seeds
// faster, all still converging. The sparse Cholesky ignores it.
inline constexpr double multigrid_tolerance = 1e-2;

// Seeds from which every step bound starts at capped_start rather than at
// the full step (the carried cap above).
inline constexpr long long capped_start_from = 200000;
inline constexpr double capped_start = 0.15;

inline zelkplan::SolverOptions recommended_options(double abs_tol, long long seeds, int threads) {
    zelkplan::SolverOptions o;
    o.abs_tol = abs_tol;
    o.max_iterations = 30;
    o.max_trials = 30;
    o.min_step = 1e-9;
    o.step_growth = 2;
    o.step_bound = 1;
    o.bound_factor = 0.9;
    o.alpha_start = seeds >= capped_start_from ? capped_start : 1;
    o.alpha_growth = 2;
    o.alpha_floor = 0.5;
    o.residual_mode = 1;
    o.box_cox_power = 0.5;
    o.switch_rel_tol = 0.1;
    o.lin = seeds >= multigrid_from(threads) ? zelkplan::Lin::mg : zelkplan::Lin::cholesky;
    o.linear.tolerance = multigrid_tolerance;
    o.vertices_per_cell = 16;
    o.stage_mode = 1;
    o.stage_trigger = 1e-3;
    o.blur_ratio = 2;
    o.merge_factor = 1;
    return o;
}

// The same options with blurred stages always, for the second solve; each
// stage starts close to its solution, so the cap starts at the full step.
inline zelkplan::SolverOptions staged_options(zelkplan::SolverOptions o) {
    o.stage_mode = 2;
    o.max_iterations = 60;
    o.alpha_start = 1;
    return o;
}

// Blurred stages always, the linear solver left to the unit's automatic
// choice: the options the solve tests certify, whatever the problem.
inline zelkplan::SolverOptions staged_options(double abs_tol) {
    zelkplan::SolverOptions o = staged_options(recommended_options(abs_tol, 0, 1));
    o.lin = zelkplan::Lin::automatic;
    o.linear = {};
    return o;
}

} // namespace zelk::strategy
