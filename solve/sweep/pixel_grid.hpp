// The pixel image as a grid in the plane: the map from plane points to pixel
// coordinates, and the pixel rows and columns that a cell's extent reaches.
#pragma once

#include "engine/local2.hpp"

#include <algorithm>
#include <cmath>

namespace zelk::zelkplan {

// Pixel coordinates (u0, u1) of a plane point X solve X = o + u0 A[0] + u1 A[1]:
// u_d = r_d . (X - o), evaluated as fma(r_dy, y, fma(r_dx, x, -P_d)).
struct InverseAxes {
    double r0x, r0y, r1x, r1y;
    double p0, p1;
};

// The geometry of a pixel image as the walk reads it: rows x cols doubles,
// `row_stride` bytes apart, pixel (i, j) the parallelogram
// origin + u0 axes[0] + u1 axes[1] with i <= u0 <= i + 1, j <= u1 <= j + 1.
// `inverse`, when `has_inverse` is set, holds inverse_axes(axes, origin), so
// that a walk need not solve for it again for every cell.
struct PixelGrid {
    double const* pixels;
    long long row_stride;
    long long rows;
    long long cols;
    double origin[2];
    double axes[2][2];
    bool has_inverse = false;
    InverseAxes inverse{};
};

// Gaussian elimination with partial pivoting on the rows A[0], A[1]; a zero
// pivot or a zero reduced coefficient gives zero entries instead of a division
// by zero, so a singular image maps every point to pixel coordinate 0.
InverseAxes inverse_axes(double const axes[2][2], double const origin[2]);

template <class Image>
PixelGrid pixel_grid(Image const& image) {
    auto const& px = image.pixels;
    PixelGrid g{px.data,
                px.template stride<0>(),
                px.template extent<0>(),
                px.template extent<1>(),
                {image.origin(0), image.origin(1)},
                {{image.axes(0, 0), image.axes(0, 1)}, {image.axes(1, 0), image.axes(1, 1)}}};
    g.inverse = inverse_axes(g.axes, g.origin);
    g.has_inverse = true;
    return g;
}

// The largest k in [0, n - 1] with k <= u (0 when u < 1), by bisection.
long long bisect(double u, long long n);

// The rows (or columns) [begin, end) of an n-pixel axis that the walk visits for
// a bounded cell whose pixel coordinate spans [lo, hi]: empty when the span
// misses [0, n], else [bisect(lo, n), bisect(hi, n) + 1).
struct IndexRange {
    long long begin;
    long long end;
};
IndexRange pixel_range(double lo, double hi, long long n);

// The pixel coordinates' extremes over the vertices of a bounded cell, and
// the pixel rows and columns they reach.
struct PixelWindow {
    double u0lo, u0hi, u1lo, u1hi;
    IndexRange rows, cols;
};

inline PixelWindow pixel_window(PixelGrid const& g, InverseAxes const& r, Local2<double> const& cell) {
    PixelWindow w{INFINITY, -INFINITY, INFINITY, -INFINITY, {}, {}};
    for (int k = 0; k < cell.n; ++k) {
        double const u0 = std::fma(r.r0y, cell.y[k], std::fma(r.r0x, cell.x[k], -r.p0));
        double const u1 = std::fma(r.r1y, cell.y[k], std::fma(r.r1x, cell.x[k], -r.p1));
        w.u0lo = std::min(w.u0lo, u0);
        w.u0hi = std::max(w.u0hi, u0);
        w.u1lo = std::min(w.u1lo, u1);
        w.u1hi = std::max(w.u1hi, u1);
    }
    w.rows = pixel_range(w.u0lo, w.u0hi, g.rows);
    w.cols = pixel_range(w.u1lo, w.u1hi, g.cols);
    return w;
}

// The grid's inverse axes, solved for here when the grid does not hold them.
inline InverseAxes grid_inverse(PixelGrid const& g) {
    return g.has_inverse ? g.inverse : inverse_axes(g.axes, g.origin);
}

} // namespace zelk::zelkplan
