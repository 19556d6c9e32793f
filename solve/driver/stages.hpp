// The blur scales of the continuation stages: a geometric sequence from the
// first scale down to the smallest, then the unblurred density.
#pragma once

#include <vector>

namespace zelk::zelkplan {

// Blurred stages beyond this count are not planned, so that a smallest
// scale of 0 or a ratio barely above 1 cannot make the list unbounded.
inline constexpr int max_blurred_stages = 64;

// s0, s0 / r, s0 / r^2, ... while at least 0.999999999999 s_min (and
// positive, at most max_blurred_stages of them), then 0; {0} unless s0 > 0,
// r > 1 and s0 reaches that threshold.
std::vector<double> stage_scales(double s0, double ratio, double s_min);

} // namespace zelk::zelkplan
