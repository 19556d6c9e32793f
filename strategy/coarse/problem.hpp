// The coarse problem of a solve: each leaf of a tree of at most four seeds
// merged into one seed at its centroid, carrying the leaf's targets, over the
// image averaged down to about a pixel per seed, with options for a solve
// that only has to be close enough to fit.
#pragma once

#include "platform/host/solve_pack.hpp"

namespace zelk::strategy {

// The image of a coarse problem of `seeds` seeds: 2 x 2 blocks of pixels
// averaged into one pixel of twice the axes (the same mass over the same
// squares), again and again while both sides are even and the result keeps
// at least one pixel per seed. A coarse cell over many pixels costs more to
// integrate and tells the fit no more about the smooth potential: a million
// seeds on 1024 x 1024 pixels solve their levels of 16 384, 65 536 and
// 262 144 seeds on 128, 256 and 512 pixels a side.
host::PixelImage coarse_image(host::PixelImage const& image, long long seeds);

// The coarse problem of `problem` (at least one seed): its seeds merged leaf
// by leaf in tree order, on its coarse_image, to be solved to a tenth of its
// mean target with the multigrid stopping early.
host::SolveProblem coarse_problem(host::SolveProblem const& problem);

} // namespace zelk::strategy
