// Start weights from a coarser problem. Seeds on a grid over a density far
// from uniform start with cells far from their targets: a single stage from
// zero weights spends most of its iterations on short, bounded steps while
// the cells travel. The same problem with a quarter of the seeds (each
// cluster of a binary tree of at most four seeds merged into one seed at its
// centroid, carrying the cluster's targets) is solved first, itself from its
// own coarser problem; its potential phi_c = (|y_c|^2 - w_c) / 2 is smooth
// up to each seed's response to its neighbours. A quadratic fitted by least
// squares to the potentials of the 24 coarse seeds nearest to each coarse
// seed smooths that response out; at every fine seed the fits of its six
// nearest coarse seeds, blended with weights that vanish at the seventh,
// give its potential and so its weight. A single fit or a plain nearest fit
// leaves steps in the potential where the nearest seeds change, and those
// empty cells. The fine solve then starts with every cell within a factor
// of about two of its target and takes full steps.
#pragma once

#include "common/tensor_arg.hpp"
#include "platform/host/solve_pack.hpp"

#include <array>
#include <vector>

namespace zelk::strategy {

// The weights of seeds at `positions` fitted to the potentials of a solve of
// seeds at coarse_positions with coarse_weights, all in coordinates centred
// on `centre` (the domain's): phi = (|y - centre|^2 - w) / 2 keeps its digits
// wherever the problem sits, while |y|^2 far from the origin cancels them.
// Power distances do not change when seeds and points move together, so the
// weights hold in the caller's frame as they are.
std::vector<double> fitted_weights(std::vector<double> const& coarse_positions,
                                   std::vector<double> const& coarse_weights, std::vector<double> const& positions,
                                   std::array<double, 2> centre);

// The weights a solve of `problem` starts from, in seed input order: the
// coarse_problem solved as the strategy solves (its own coarse start from
// coarse_level_from seeds on), its potentials fitted in coordinates centred
// on the problem's box. Empty (zero weights) with given start weights or
// duplicates, or unless coarse_solve_fits.
std::vector<double> coarse_start_weights(UnitEntry entry, host::SolveProblem const& problem);

// One solve of `problem` from its coarse_start_weights with fit_options, the
// problem packed again on the tree of `pack`. True when it converged: `pack`
// then holds its pack and `result` its result. False when there was no
// coarse start, the unit refused the pack or the solve did not converge
// (`result` then holds that solve); `pack` is left as it was.
bool solve_from_coarse_start(UnitEntry entry, host::SolveProblem const& problem, host::SolvePack& pack,
                             host::SolveResult& result);

} // namespace zelk::strategy
