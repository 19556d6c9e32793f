// The first solve of a problem without a coarse start, and the second solve
// with blurred stages after a single stage that did not converge (a single
// stage can stall where seeds must travel far over a sharply bounded region
// of low density; see recommended.hpp).
#pragma once

#include "common/tensor_arg.hpp"
#include "platform/host/solve_pack.hpp"
#include "solve/options.hpp"

#include <vector>

namespace zelk::strategy {

// Newton iterations at which a first single stage over seeds that do not
// follow the density is cut off: such a stage that converges does so within
// 17 iterations at 1e5 seeds (the mixture under a grid), one that stalls
// runs to any limit, and the staged second solve does not start from it.
inline constexpr int misfit_stage_iterations = 20;

// Large-scale misfit (coarse/gate.hpp) from which seeds do not follow the
// density: seeds drawn from it score below 0.07 at every size, grids and
// uniform seeds over every non-uniform density of the table 0.15 to 0.43.
inline constexpr double seeds_misfit = 0.1;

// Tolerance, over the mean target, to which a first solve over seeds that
// do not follow the density (and its staged retry) is solved before one
// unblurred solve from its weights reaches the asked tolerance: every
// blurred stage solved to the final tolerance spends about six iterations
// where this one needs two to four, and the exact solve from the last
// stage's weights converges in two or three (a whole share as tolerance
// leaves the empty regions' cells behind).
inline constexpr double loose_tolerance = 0.1;

// Seeds from which a first solve over seeds that do not follow the density
// is loose (measured at 1e5 seeds; the smaller problems of the table keep
// their measured path).
inline constexpr long long loose_start_from = 20000;

// Newton iterations of that exact solve: it converges in two or three, or
// the problem is solved again from its own start.
inline constexpr int exact_iterations = 10;

// The options of the first solve of `problem`: its own, and with stage mode
// 1, no duplicates and seeds that do not follow the density
// (large_scale_misfit at least seeds_misfit) at most misfit_stage_iterations
// per stage, from loose_from seeds on to a tolerance of at least
// loose_tolerance of the mean target.
zelkplan::SolverOptions first_options(host::SolveProblem const& problem, long long loose_from = loose_start_from);

// True when a first solve with options `first` (the problem's own:
// `asked`) did not converge and is solved again from the same start with
// staged_options: stage mode 1 ran a single stage, or its stages were cut
// off at fewer iterations than asked (status 2).
bool retry_with_stages(zelkplan::SolverOptions const& asked, zelkplan::SolverOptions const& first,
                       std::vector<double> const& statistics);

// Calls the unit on `pack` (the problem packed with its options), packed
// again on the same tree with first_options when they differ; when
// retry_with_stages holds, packs the problem again with `staged` (to the
// first solve's tolerance) and calls once more. When the first solve was
// loose, a converged loose solve is followed by one with fit_options (at
// most exact_iterations) from its weights to the asked tolerance; when
// either fails, the problem is solved from its own start with `staged`.
// Says so on standard output when the options are verbose. `result` holds
// the last solve and `seconds` the wall seconds of all; returns the number
// of calls, or 0 when the unit refused a pack.
int solve_with_fallback(UnitEntry entry, host::SolveProblem problem, host::SolvePack& pack,
                        zelkplan::SolverOptions const& staged, host::SolveResult& result, double& seconds,
                        long long loose_from = loose_start_from);

} // namespace zelk::strategy
