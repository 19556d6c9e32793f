#include "solve/domain_mass.hpp"

#include "solve/sweep_scratch.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace zelk::zelkplan {

double domain_mass(PixelGrid const& grid, double const* xy, std::int32_t const* cuts, long long count) {
    // A piece of the polygon cut by the four lines of a pixel has at most
    // count + 4 vertices, so the first capacity fits; the doubling is a
    // safeguard only.
    for (long long v = std::max(count + 8, 8LL); v <= INT_MAX; v *= 2) {
        std::vector<std::int32_t> buffer(static_cast<std::size_t>(sweep_scratch_words(v) + 16), 0);
        CellRecords rec = carve_cell_records(buffer, v);
        Local2<double>& cell = rec.cell;
        cell.n = static_cast<std::int32_t>(count);
        for (long long k = 0; k < count; ++k) {
            cell.x[k] = xy[2 * k];
            cell.y[k] = xy[2 * k + 1];
            cell.cuts[k] = cuts[k];
            cell.unbounded = cell.unbounded || cuts[k] == engine::cut_at_infinity;
        }
        ClipScratch clip{&rec.clip, false};
        double mass = 0;
        cell_mass(grid, cell, clip, mass);
        if (!clip.failed) return mass;
    }
    return INFINITY;
}

} // namespace zelk::zelkplan
