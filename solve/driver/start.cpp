/*
 * Builds start weights from a box. It finds the seeds' bounding box, picks the scale l and shift t
 * that fit it, centred, into the inner part of the box, and writes each seed's weight into its
 * input slot. It returns an empty vector on a degenerate scale or a non-finite weight.
 */
#include "solve/driver/start.hpp"

#include <algorithm>
#include <cmath>

namespace zelk::zelkplan {

std::vector<double> start_weights_from_box(Diagram const& d, double const lo[2], double const hi[2], double margin) {
    long long const n = d.positions.template extent<0>();
    if (n <= 0) return {};
    double min_x = d.positions(0, 0), max_x = min_x, min_y = d.positions(0, 1), max_y = min_y;
    for (long long p = 1; p < n; ++p) {
        min_x = std::min(min_x, d.positions(p, 0));
        max_x = std::max(max_x, d.positions(p, 0));
        min_y = std::min(min_y, d.positions(p, 1));
        max_y = std::max(max_y, d.positions(p, 1));
    }
    double const keep = 1 - 2 * margin;
    // The 1e-300 floor keeps seeds that share a coordinate from dividing by zero; a box 10 wide,
    // seeds spanning 20 and margin 0.1 give lx = 0.8 * 10 / 20 = 0.4.
    double const lx = keep * (hi[0] - lo[0]) / std::max(1e-300, max_x - min_x);
    double const ly = keep * (hi[1] - lo[1]) / std::max(1e-300, max_y - min_y);
    // l is capped at 1, so the seeds are only shrunk, never spread.
    double const l = std::min({1.0, lx, ly});
    if (!(l > 0) || !std::isfinite(lx) || !std::isfinite(ly)) return {};
    double const tx = (lo[0] + hi[0]) / 2 - l * (min_x + max_x) / 2;
    double const ty = (lo[1] + hi[1]) / 2 - l * (min_y + max_y) / 2;

    std::vector<double> w(static_cast<std::size_t>(n), 0.0);
    for (long long p = 0; p < n; ++p) {
        double const x = d.positions(p, 0), y = d.positions(p, 1);
        double const mx = l * x + tx, my = l * y + ty;
        double const v = (x * x + y * y) - (mx * mx + my * my) / l;
        if (!std::isfinite(v)) return {};
        // Positions are read in diagram order; seed_order gives each one's input slot, and a slot
        // outside [0, n) is skipped, leaving that weight at 0.
        long long const g = d.bsp.seed_order(p);
        if (g >= 0 && g < n) w[g] = v;
    }
    return w;
}

} // namespace zelk::zelkplan
