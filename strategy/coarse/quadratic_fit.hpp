// A smooth field through scattered values: a least-squares quadratic at
// every point through the values of its nearest points, and at every query
// the fits of its nearest points blended with weights that vanish where a
// point enters or leaves the blend.
#pragma once

#include <vector>

namespace zelk::strategy {

// Quadratic fit of a scalar field given at points: at every query point,
// the least-squares quadratic through the values of its `neighbours` nearest
// points, evaluated there. points, values: m rows; queries: q rows of 2
// doubles. Returns q values. Points that do not determine a quadratic (fewer
// than six, or all on a line) fall back to a plane, then to the nearest
// value. Points that are not finite are left out; a query that is not
// finite, or with no finite point, gets NaN.
std::vector<double> fit_quadratics(std::vector<double> const& points, std::vector<double> const& values,
                                   std::vector<double> const& queries, int neighbours);

} // namespace zelk::strategy
