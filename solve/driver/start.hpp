// Start weights from a box inside the domain: with the map x -> l x + t
// (0 < l <= 1) that shrinks the seeds' bounding box into it and centres it,
// the weights w_p = |x_p|^2 - |l x_p + t|^2 / l make the power diagram of
// the seeds the Voronoi diagram of the mapped seeds l x_p + t, so every cell
// holds its mapped seed, a point of the box.
#pragma once

#include "solve/records.hpp"

#include <vector>

namespace zelk::zelkplan {

// Weights in seed input order for the box [lo, hi] with the given margin (a
// fraction of the box on each side). Empty when the box leaves no positive
// scale l (an empty or inverted box, or non-finite bounds) or a weight is
// not finite: there is then no box start.
std::vector<double> start_weights_from_box(Diagram const& diagram, double const lo[2], double const hi[2],
                                           double margin = 0.1);

} // namespace zelk::zelkplan
