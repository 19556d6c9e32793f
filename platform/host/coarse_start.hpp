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

#include "platform/host/solve_pack.hpp"
#include "solve/options.hpp"

#include <vector>

namespace zelk::host {

// Seeds from which the host's solve starts from a coarser problem: at
// 250 000 seeds on the bump the solve takes 3 Newton iterations instead of
// 11; below 200 000 the coarse solves cost more than they save (90 000
// seeds on eight threads: 0.83 s against 0.60 s).
inline constexpr long long coarse_start_from = 200000;

// Seeds from which a coarse problem gets its own coarser start.
inline constexpr long long coarse_level_from = 40000;

// Quadratic fit of a scalar field given at points: at every query point,
// the least-squares quadratic through the values of its `neighbours` nearest
// points, evaluated there. points, values: m rows; queries: q rows of 2
// doubles. Returns q values. Points that do not determine a quadratic (fewer
// than six, or all on a line) fall back to a plane, then to the nearest
// value. Points that are not finite are left out; a query that is not
// finite, or with no finite point, gets NaN.
std::vector<double> fit_quadratics(std::vector<double> const& points, std::vector<double> const& values,
                                   std::vector<double> const& queries, int neighbours);

// The k nearest points of every query, nearest first, equal distances by
// index: q rows of k point indices, padded with -1 when there are fewer
// than k finite points (all -1 for a query that is not finite). Points that
// are not finite are left out. The search fit_quadratics makes.
std::vector<long long> nearest_points(std::vector<double> const& points, std::vector<double> const& queries, int k);

// The image of a coarse problem of `seeds` seeds: 2 x 2 blocks of pixels
// averaged into one pixel of twice the axes (the same mass over the same
// squares), again and again while both sides are even and the result keeps
// at least one pixel per seed. A coarse cell over many pixels costs more to
// integrate and tells the fit no more about the smooth potential: a million
// seeds on 1024 x 1024 pixels solve their levels of 16 384, 65 536 and
// 262 144 seeds on 128, 256 and 512 pixels a side.
PixelImage coarse_image(PixelImage const& image, long long seeds);

// True when a coarse start can pay for a problem: every pixel positive and
// within a factor of 20 of the brightest (the potential is then smooth
// enough to fit), and the seeds regular: the counts of squares of the box
// of about four seeds deviate from their neighbourhood's mean by a
// dispersion below one half (jittered and exact grids 0 to 0.16, seeds drawn
// at random from a density about 0.95). Milliseconds at a million seeds.
bool coarse_start_pays(SolveProblem const& problem);

// The weights a solve of `problem` starts from, in seed input order: the
// coarse problem solved (itself from a coarse start from coarse_level_from
// seeds on, when that pays) to a tenth of its mean target, on its
// coarse_image, its potentials fitted. Empty (zero weights) with given start weights or
// duplicates, or unless the coarse problem converged in one call and one
// stage from a start whose smallest cell held at least a tenth of the
// smallest target (a fit that missed would leave cells empty at the next
// level).
std::vector<double> coarse_start_weights(UnitEntry entry, SolveProblem const& problem);

// Solves as solve_with_fallback does (`staged` for its second solve), first
// from the coarse start when the problem has at least `from` seeds, no start
// weights, no duplicates and coarse_start_pays: the problem packed again on
// the same tree with those weights, the carried cap at the full step and the
// plain mass error as residual. When that solve does not converge, the
// problem is solved again from its own start. `pack` holds the last solve's
// pack; `seconds` are the wall seconds of the coarse start (clusters, coarse
// packs and solves, fits, the fine pack) and its fine solve, plus the unit's
// wall seconds of any later solve. Returns the number of solves of the
// problem itself, or 0 when the unit refused a pack.
int solve_with_coarse_start(UnitEntry entry, SolveProblem const& problem, SolvePack& pack,
                            zelkplan::SolverOptions const& staged, SolveResult& result, double& seconds,
                            long long from = coarse_start_from);

} // namespace zelk::host
