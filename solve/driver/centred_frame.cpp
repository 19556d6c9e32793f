/*
 * Picks a shift that brings a far-off domain next to the origin and builds CentredFrame, whose
 * record copies point into its own shifted buffers. The solve runs on those copies; restore() then
 * returns barycentres to the caller's frame and recomputes node bounds from the caller's positions
 * and the solved weights. With no shift, or a shifted value that is not finite, the copies keep
 * the caller's data and restore() does nothing.
 */
#include "solve/driver/centred_frame.hpp"

#include "solve/sweep/node_majorant.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace zelk::zelkplan {

FrameShift frame_shift(double const* xy, long long count) {
    // Fewer than three vertices, a zero or non-finite extent, or a box centre within one extent of
    // the origin give the zero shift; a box over [0, 10] has centre 5 <= 10 and stays.
    if (count < 3) return {};
    double lo[2] = {xy[0], xy[1]}, hi[2] = {xy[0], xy[1]};
    for (long long k = 1; k < count; ++k)
        for (int a = 0; a < 2; ++a) {
            lo[a] = std::min(lo[a], xy[2 * k + a]);
            hi[a] = std::max(hi[a], xy[2 * k + a]);
        }
    double const extent = std::max(hi[0] - lo[0], hi[1] - lo[1]);
    if (!(extent > 0) || !std::isfinite(extent)) return {};
    double const centre[2] = {0.5 * lo[0] + 0.5 * hi[0], 0.5 * lo[1] + 0.5 * hi[1]};
    if (std::max(std::abs(centre[0]), std::abs(centre[1])) <= extent) return {};
    // q > extent is a power of two; a coordinate x within a few q of the
    // shift is a multiple of ulp(x) <= q, so x - shift is one too and fits
    // 53 bits: it moves exactly.
    double const q = std::ldexp(1.0, std::ilogb(extent) + 1);
    if (!std::isfinite(q)) return {};
    return {std::round(centre[0] / q) * q, std::round(centre[1] / q) * q};
}

namespace {

bool all_finite(std::vector<double> const& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

} // namespace

CentredFrame::CentredFrame(Diagram const& out, Domain const& dom, DensityImage const& img, StartBox const& start)
    : diagram(out), domain(dom), image(img), start_box(start) {
    long long const count = std::max<long long>(dom.vertex_count.value(), 0);
    FrameShift const s = frame_shift(dom.vertices.data, count);
    if (!s.moves()) return;
    double const c[2] = {s.x, s.y};

    long long const n = out.positions.template extent<0>();
    positions_.resize(static_cast<std::size_t>(2 * n));
    for (long long p = 0; p < n; ++p)
        for (int a = 0; a < 2; ++a) positions_[2 * p + a] = out.positions(p, a) - c[a];
    // The boxes of empty nodes stay all 0.
    long long const m = out.bsp.first.template extent<0>();
    boxes_.assign(static_cast<std::size_t>(4 * m), 0.0);
    for (long long k = 0; k < m; ++k) {
        if (out.bsp.first(k) >= out.bsp.end(k)) continue;
        for (int side = 0; side < 2; ++side)
            for (int a = 0; a < 2; ++a) boxes_[4 * k + 2 * side + a] = out.bsp.box(k, side, a) - c[a];
    }
    // Every row of the vertex tensor moves, not only the first count rows that chose the shift.
    long long const rows = dom.vertices.template extent<0>();
    vertices_.resize(static_cast<std::size_t>(2 * rows));
    for (long long k = 0; k < rows; ++k)
        for (int a = 0; a < 2; ++a) vertices_[2 * k + a] = dom.vertices(k, a) - c[a];
    long long const b = start.template extent<0>();
    start_values_.resize(static_cast<std::size_t>(b));
    // Entries 1 to 4 are the start box's corners, x at odd and y at even indices, each losing its
    // axis's shift; entry 0 is kept.
    for (long long k = 0; k < b; ++k) start_values_[k] = start(k) - (k >= 1 && k <= 4 ? c[(k - 1) % 2] : 0.0);
    std::vector<double> corners(6);
    for (int a = 0; a < 2; ++a) {
        corners[a] = box_lo_[a] = out.box_lo(a) - c[a];
        corners[2 + a] = box_hi_[a] = out.box_hi(a) - c[a];
        corners[4 + a] = origin_[a] = img.origin(a) - c[a];
    }
    // Coordinates far out on the other side of the origin could overflow;
    // the solve then stays where it is.
    if (!all_finite(positions_) || !all_finite(boxes_) || !all_finite(vertices_) || !all_finite(start_values_) ||
        !all_finite(corners))
        return;

    // Shift and pointers are set only after every check passes, so a failed check leaves the
    // copies on the caller's data and restore() a no-op. The copies point into this object's
    // buffers, which is why it cannot be copied.
    shift = s;
    diagram.positions.data = positions_.data();
    diagram.bsp.box.data = boxes_.data();
    diagram.box_lo.data = box_lo_;
    diagram.box_hi.data = box_hi_;
    domain.vertices.data = vertices_.data();
    image.origin.data = origin_;
    start_box.data = start_values_.data();
}

void CentredFrame::restore(Diagram const& out, Barycentres& barycentres, CpuThreadPool* pool) const {
    if (!shift.moves()) return;
    long long const n = out.positions.template extent<0>();
    for (long long p = 0; p < n; ++p) {
        long long const g = out.bsp.seed_order(p);
        double& x = barycentres(g, 0);
        double& y = barycentres(g, 1);
        // Tree position p writes the barycentre row seed_order gives; one equal bit for bit to its
        // centred seed takes the caller's seed directly, exact rather than through a rounded
        // addition.
        if (x == positions_[2 * p] && y == positions_[2 * p + 1]) {
            x = out.positions(p, 0);
            y = out.positions(p, 1);
        } else {
            x += shift.x;
            y += shift.y;
        }
    }
    // The bound w <= offset + slope . p over the caller's positions: the
    // bound the solve's weights give there, as if nothing had moved.
    long long const m = out.bsp.first.template extent<0>();
    int const T = pool ? std::max(pool->thread_count, 1) : 1;
    auto body = [&](int t) {
        // Nodes split into contiguous ranges per thread: m = 10, T = 4 gives 0-1, 2-4, 5-6, 7-9.
        // Empty nodes keep their old bounds.
        for (long long k = m * t / T; k < m * (t + 1) / T; ++k) {
            long long const first = out.bsp.first(k), end = out.bsp.end(k);
            if (first >= end) continue;
            NodeBound const b = node_majorant(out.positions.data, out.weights.data, first, end);
            out.bsp.weight_slope(k, 0) = b.slope_x;
            out.bsp.weight_slope(k, 1) = b.slope_y;
            out.bsp.weight_offset(k) = b.offset;
        }
    };
    if (pool)
        pool->run_threads(T, std::function<void(int)>(body));
    else
        body(0);
}

} // namespace zelk::zelkplan
