// When a solve starts from a coarser problem, and when the coarse solve is
// fit to start from. Seeds on a grid over a density far from uniform start
// with cells far from their targets, and a coarse start puts every cell
// within a small factor of its target; it needs a potential smooth enough
// to fit (a positive density of bounded contrast) and seeds that lie
// regularly, so that the fit foresees their cells.
#pragma once

#include "platform/host/solve_pack.hpp"

#include <functional>
#include <vector>

namespace zelk::strategy {

// Seeds from which a solve starts from a coarser problem: below, the coarse
// solves cost more than the iterations they save.
inline constexpr long long coarse_start_from = 200000;

// Seeds from which a coarse problem gets its own coarser start.
inline constexpr long long coarse_level_from = 40000;

// How clumped the seeds lie: the squared deviations of the seed counts of
// squares of the box of about four seeds from a sixteenth of the count of
// their block of 4 x 4 squares, over the sum of those sixteenths. About 1
// for seeds drawn at random from a smooth density, far below for a grid.
double seed_dispersion(host::SolveProblem const& problem);

// Calls body(value, x, y) for every pixel of the problem's image that
// overlaps the domain (its box, cut to the bounding box of the domain
// polygon when one is given) with (x, y) the pixel's centre. The gates read
// the density there only: pixels outside the domain carry no mass of the
// problem.
void for_each_pixel_inside(host::SolveProblem const& problem,
                           std::function<void(double, double, double)> const& body);

// How far the seeds' targets lie from the image's mass at large scales:
// half the sum over square blocks of the box (about 64 seeds each) of
// |share of the targets of the block's seeds - share of the image mass
// over the block's pixels|. Below 0.07 when the seeds follow the density
// (drawn from it: the blocks' counting noise), 0.15 to 0.43 for grids and
// uniform seeds over every non-uniform density of the table, whose cells
// must travel far from the zero start.
double large_scale_misfit(host::SolveProblem const& problem);

// True when a coarse start can pay for a problem that seems smooth: every
// pixel inside the domain positive and within a factor of 20 of the
// brightest (the potential is then smooth enough to fit), and the seeds
// regular: the counts of squares of the box of about four seeds deviate
// from their neighbourhood's mean by a dispersion below one half (jittered
// and exact grids 0 to 0.16, seeds drawn at random from a density about
// 0.95).
bool coarse_start_pays(host::SolveProblem const& problem);

// True when a problem of at least coarse_from seeds (see coarse_start_from)
// takes a coarse start: no start weights, no duplicates, and
// coarse_start_pays.
bool takes_coarse_start(host::SolveProblem const& problem, long long coarse_from);

// True when the solve of a coarse problem (solves: the solves it took, its
// statistics, the coarse targets) is fit to start from: one call, converged
// in one stage, from a start whose smallest cell held at least a tenth of
// the smallest target (a fit that missed would leave cells empty at the
// next level).
bool coarse_solve_fits(int solves, std::vector<double> const& statistics, std::vector<double> const& targets);

} // namespace zelk::strategy
