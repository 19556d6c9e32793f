// Integrals of a pixel image over a convex cell polygon, pixel by pixel: the
// cell is cut to every pixel parallelogram that its extent reaches, and each
// piece contributes through its pixel's constant density.
#pragma once

namespace zelk::zelkplan {

// Pixel coordinates (u0, u1) of a plane point X solve X = o + u0 A[0] + u1 A[1]:
// u_d = r_d . (X - o), evaluated as fma(r_dy, y, fma(r_dx, x, -P_d)).
struct InverseAxes {
    double r0x, r0y, r1x, r1y;
    double p0, p1;
};

// Gaussian elimination with partial pivoting on the rows A[0], A[1]; a zero
// pivot or a zero reduced coefficient gives zero entries instead of a division
// by zero, so a singular image maps every point to pixel coordinate 0.
InverseAxes inverse_axes(double const axes[2][2], double const origin[2]);

// The largest k in [0, n - 1] with k <= u (0 when u < 1), by bisection.
long long bisect(double u, long long n);

// The rows (or columns) [begin, end) of an n-pixel axis that the walk visits for
// a bounded cell whose pixel coordinate spans [lo, hi]. A pixel that the cell
// only touches on its far line (hi an integer) is not visited: a cell edge on
// that line belongs to the pixel on the cell's own side and is counted once.
struct IndexRange {
    long long begin;
    long long end;
};
IndexRange pixel_range(double lo, double hi, long long n);

} // namespace zelk::zelkplan
