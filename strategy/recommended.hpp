// Solver options that make a complete solve fast and still converge, chosen
// by measurement over smooth densities, Gaussian mixtures, densities with
// empty and with nearly empty regions, seeds on grids and seeds drawn from
// the density, 1e3 to 1e6 seeds (bench/solve/bench_solve.cpp holds that
// table, the README its figures).
//
// One unblurred stage unless the start leaves a cell with almost nothing
// (below a thousandth of the smallest target): from a start with no empty
// cell a single stage converges in a fraction of the Newton iterations that
// blurred stages take, each solved to the final tolerance. A single stage
// can still stall where seeds start spread evenly over a sharply bounded
// region of low density (their cells must all travel out of it, and the
// step bound keeps every step small); such a stage is cut off after 30
// iterations and the caller solves again with blurred stages from half the
// box diagonal down to a quarter pixel, halving each time (staged_options,
// retry_with_stages). Stages do not pay off with fewer of them: a ratio of
// 4 or a smallest scale of 4 pixels leaves cells empty when the last blur
// is removed from sharp-edged empty regions.
//
// A log residual that weighs small cells up until every cell is within 10 %
// of its target, then the plain mass error; steps bounded so that no cell
// falls below half of the smallest start mass (the factor 0.9 hardly moves
// the iteration counts: the floor holds the first steps short). The plain
// mass error from the first iteration is the better residual for a large
// single stage and the worse one in blurred stages. The options cannot tell
// the two apart: the stages are planned inside the solve from the start
// masses, and every stage starts in the same mode. So the log residual
// stays for both.
//
// The carried cap, the step at which every step bound starts, only grows:
// from 1, each bounded step costs a diagram at the full step, its
// bisections and a second diagram at the bounded step. Seeds on a grid over
// a density far from uniform are held to ever shorter steps the more seeds
// there are (their cells travel further in cell widths), so the cap starts
// short for large problems (capped_start_from), which saves diagrams and
// bounded cells. Seeds drawn from the density take full steps from the start
// and pay an iteration or two for that cap; on smaller problems a short cap
// saves at most a diagram on grids and costs an iteration on seeds drawn
// from the density (the demo's among them), so the cap starts at 1 there.
//
// The multigrid-preconditioned CG beats the sparse Cholesky on large
// systems, on one thread and on many; the Cholesky keeps the small systems,
// where the two hardly differ (multigrid_from).
#pragma once

#include "solve/options.hpp"

#include <algorithm>

namespace zelk::strategy {

// Seeds from which the multigrid solver beats the sparse Cholesky in a
// complete solve (BM_BumpLin in bench/solve/bench_solve_bump.cpp). The
// multigrid's iteration is bound by memory bandwidth and gains little from
// more threads, so the thread count hardly moves the crossover. The
// multigrid is ahead somewhat below this count too, but by little, and the
// Cholesky stays there, as the table's problems of 1 000 and 10 000 seeds
// were tuned with it; every problem of the table at 100 000 seeds converges
// with the multigrid on one thread.
inline long long multigrid_from(int) { return 20000; }

// Relative residual at which the multigrid solver stops (its own default
// is 1e-6). A Newton direction that good is as good as the exact one: far
// from the solution the step bound or the backtracking shortens the step
// anyway, and near it the error still falls by two digits or more per
// iteration against the four to eight that the quadratic steps give: the
// single stages of the table reach their tolerances at the same iteration
// or one later, the blurred stages in a few more iterations, each of them
// cheaper, and the multigrid needs far fewer of its own iterations, all
// still converging. The sparse Cholesky ignores it.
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

// The options of every solve from fitted start weights (a coarse start): the
// weights kept whatever the start's smallest cell (the unit's restart from
// zero would throw a fit with one nearly empty cell away, and stage mode 1
// would blur from half the box diagonal and lose it too), one unblurred
// stage, the carried cap at the full step (every cell starts within a small
// factor of its target), and the plain mass error as residual: the log
// residual's first step leaves a few small cells squeezed by close
// neighbours far below their targets, which costs an iteration that the
// plain error does without. At most fit_iterations Newton iterations: a
// solve from a fit that starts clean converges in 3 to 7; one from a fit
// that left cells empty fails in its first iterations (no step keeps every
// cell) or crawls, and is cut off before it costs what the solve from the
// problem's own start then costs again.
inline constexpr int fit_iterations = 10;

inline zelkplan::SolverOptions fit_options(zelkplan::SolverOptions o) {
    o.max_iterations = std::min(o.max_iterations, fit_iterations);
    o.keep_start_weights = true;
    o.stage_mode = 0;
    o.alpha_start = 1;
    o.residual_mode = 0;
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
