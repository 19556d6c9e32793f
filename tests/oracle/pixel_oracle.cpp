/*
 * Computes the exact rational integrals of a piecewise-constant pixel density over a convex
 * polygon: mass, first moment, the integral of |X|^2, and one line integral per edge. Vertices are
 * mapped to pixel coordinates u by inverting the axes. The polygon is cut into per-pixel pieces by
 * clipping against row strips and then column strips. Each piece's moments are mapped back to the
 * plane through the affine change of variables. Edge integrals split each edge at its grid
 * crossings and take the pixel under each sub-segment's midpoint.
 */
#include "tests/oracle/pixel_oracle.hpp"

#include <gmpxx.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zelk::oracle {
namespace {

using Q = mpq_class;

// Vertex in pixel coordinates: c[0] is u0, which selects the row i, and c[1] is u1, which selects
// the column j.
struct U {
    Q c[2];
};
using Poly = std::vector<U>;

// mpz_fdiv_q rounds toward minus infinity, so -1/2 floors to -1. The clamp comes before get_si, so
// the conversion only sees values in [lo, hi].
long floor_clamped(Q const& q, long lo, long hi) {
    mpz_class f;
    mpz_fdiv_q(f.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
    if (f < lo) return lo;
    if (f > hi) return hi;
    return f.get_si();
}

// mpq_class keeps fractions canonical, so a denominator of 1 means q is an integer.
bool is_integer(Q const& q) { return q.get_den() == 1; }

// Sutherland-Hodgman: keeps the part of a convex polygon where
// sign * (u[axis] - bound) >= 0.
Poly clip(Poly const& poly, int axis, Q const& bound, int sign) {
    Poly out;
    std::size_t n = poly.size();
    for (std::size_t k = 0; k < n; ++k) {
        U const& p = poly[k];
        U const& q = poly[(k + 1) % n];
        Q dp = (p.c[axis] - bound) * sign;
        Q dq = (q.c[axis] - bound) * sign;
        // A vertex on the line (dp == 0) is kept once and adds no intersection, because a crossing
        // needs strict signs on both sides. Pieces of zero area can come out with fewer than 3
        // vertices, and callers skip those.
        if (dp >= 0) out.push_back(p);
        if ((dp > 0 && dq < 0) || (dp < 0 && dq > 0)) {
            // t lies in (0, 1) because dp and dq have opposite signs; dp = 1 and dq = -3 give t =
            // 1/4.
            Q t = dp / (dp - dq);
            out.push_back({{p.c[0] + t * (q.c[0] - p.c[0]), p.c[1] + t * (q.c[1] - p.c[1])}});
        }
    }
    return out;
}

// Signed integrals over a polygon in pixel coordinates (Green's theorem):
// area, integral of u0 and u1, and of u0^2, u0 u1, u1^2.
struct Moments {
    Q area, u[2], uu[3];
};

// Each edge contributes through its cross term c; the divisors 2, 6, 12 and 24 turn the sums into
// the moments. For the unit square (0,0), (1,0), (1,1), (0,1), the c values are 0, 1, 1, 0, so the
// area is 2/2 = 1 and the u0 integral is (2 + 1)/6 = 1/2.
Moments moments(Poly const& p) {
    Moments m;
    std::size_t n = p.size();
    for (std::size_t k = 0; k < n; ++k) {
        Q const& a0 = p[k].c[0];
        Q const& a1 = p[k].c[1];
        Q const& b0 = p[(k + 1) % n].c[0];
        Q const& b1 = p[(k + 1) % n].c[1];
        Q c = a0 * b1 - b0 * a1;
        m.area += c;
        m.u[0] += (a0 + b0) * c;
        m.u[1] += (a1 + b1) * c;
        m.uu[0] += (a0 * a0 + a0 * b0 + b0 * b0) * c;
        m.uu[1] += (a0 * b1 + 2 * a0 * a1 + 2 * b0 * b1 + b0 * a1) * c;
        m.uu[2] += (a1 * a1 + a1 * b1 + b1 * b1) * c;
    }
    m.area /= 2;
    m.u[0] /= 6;
    m.u[1] /= 6;
    m.uu[0] /= 12;
    m.uu[1] /= 24;
    m.uu[2] /= 12;
    return m;
}

} // namespace

PixelIntegrals pixel_integrals(PixelImage const& image, std::vector<double> const& x,
                               std::vector<double> const& y) {
    std::size_t n = x.size();
    // Throws on fewer than 3 vertices or on x and y of different sizes.
    if (n < 3 || y.size() != n) throw std::invalid_argument("pixel oracle: polygon needs 3 vertices");
    Q a00(image.axes[0][0]), a01(image.axes[0][1]), a10(image.axes[1][0]), a11(image.axes[1][1]);
    Q ox(image.origin[0]), oy(image.origin[1]);
    Q det = a00 * a11 - a10 * a01;
    if (det == 0) throw std::invalid_argument("pixel oracle: singular axes");
    // |det| is the Jacobian of u to X: plane area = |det| times area in u.
    Q abs_det = abs(det);

    // X - o = u0 A[0] + u1 A[1], solved by Cramer's rule.
    Poly poly(n);
    for (std::size_t k = 0; k < n; ++k) {
        Q dx = Q(x[k]) - ox, dy = Q(y[k]) - oy;
        // Cramer's rule with A[0] = (a00, a01) and A[1] = (a10, a11).
        poly[k].c[0] = (a11 * dx - a10 * dy) / det;
        poly[k].c[1] = (a00 * dy - a01 * dx) / det;
    }
    // A counter-clockwise polygon in the plane becomes clockwise in u when det < 0. The signed
    // area in u records which case holds, so weights can be multiplied by it to stay positive.
    int orientation = sgn(moments(poly).area);

    long const R = image.rows, C = image.cols;
    // Pixels outside the image read as density 0, so clamping loops and indices to just outside
    // the image changes no result.
    auto value = [&](long i, long j) {
        return (i >= 0 && i < R && j >= 0 && j < C) ? image.values[i * C + j] : 0.0;
    };

    Q lo[2] = {poly[0].c[0], poly[0].c[1]}, hi[2] = {lo[0], lo[1]};
    for (auto const& p : poly)
        for (int d = 0; d < 2; ++d) {
            if (p.c[d] < lo[d]) lo[d] = p.c[d];
            if (p.c[d] > hi[d]) hi[d] = p.c[d];
        }

    // |X|^2 as a quadratic in (u0, u1).
    Q oo = ox * ox + oy * oy;
    Q oa0 = ox * a00 + oy * a01, oa1 = ox * a10 + oy * a11;
    Q aa00 = a00 * a00 + a01 * a01, aa01 = a00 * a10 + a01 * a11, aa11 = a10 * a10 + a11 * a11;

    Q mass, fx, fy, second;
    if (R > 0 && C > 0) {
        // Floors of the u bounding box, clamped to the image, give the only rows and columns that
        // can hold a piece with density.
        long i0 = floor_clamped(lo[0], 0, R - 1), i1 = floor_clamped(hi[0], 0, R - 1);
        long j0 = floor_clamped(lo[1], 0, C - 1), j1 = floor_clamped(hi[1], 0, C - 1);
        for (long i = i0; i <= i1; ++i) {
            // Clipping keeps vertex order, so every strip and piece has the same orientation as
            // poly.
            Poly strip = clip(clip(poly, 0, Q(i), 1), 0, Q(i + 1), -1);
            if (strip.size() < 3) continue;
            for (long j = j0; j <= j1; ++j) {
                Poly piece = clip(clip(strip, 1, Q(j), 1), 1, Q(j + 1), -1);
                if (piece.size() < 3) continue;
                Moments m = moments(piece);
                // Density times |det| times orientation, so w * m.area is the piece's plane mass
                // with a positive sign.
                Q w = Q(value(i, j)) * abs_det * orientation;
                mass += w * m.area;
                Q iu0 = m.u[0], iu1 = m.u[1];
                // X = o + u0 A[0] + u1 A[1], so the integral of X is o·area + A[0]·(integral of
                // u0) + A[1]·(integral of u1), taken component by component.
                fx += w * (ox * m.area + a00 * iu0 + a10 * iu1);
                fy += w * (oy * m.area + a01 * iu0 + a11 * iu1);
                // Expands |X|^2 as |o|^2 + 2 u0 o·A[0] + 2 u1 o·A[1] + u0^2 |A[0]|^2 + 2 u0 u1
                // A[0]·A[1] + u1^2 |A[1]|^2, using the dot products prepared above.
                second += w * (oo * m.area + 2 * oa0 * iu0 + 2 * oa1 * iu1 + aa00 * m.uu[0] +
                               2 * aa01 * m.uu[1] + aa11 * m.uu[2]);
            }
        }
    }

    PixelIntegrals out;
    out.mass = mass.get_d();
    out.first[0] = fx.get_d();
    out.first[1] = fy.get_d();
    out.second = second.get_d();
    out.flux.assign(n, 0.0);

    for (std::size_t k = 0; k < n; ++k) {
        U const& p = poly[k];
        U const& q = poly[(k + 1) % n];
        Q d[2] = {q.c[0] - p.c[0], q.c[1] - p.c[1]};
        // Parameters along the edge where it crosses an integer line of either axis, plus both
        // endpoints.
        std::vector<Q> ts = {Q(0), Q(1)};
        for (int a = 0; a < 2; ++a) {
            if (d[a] == 0) continue;
            Q l = std::min(p.c[a], q.c[a]), h = std::max(p.c[a], q.c[a]);
            // Clamping to [-1, max(R, C) + 1] bounds the loop. Crossings beyond that range are
            // merged away, but those merged sub-segments still have midpoints outside the image,
            // where density is 0.
            long m0 = floor_clamped(l, -1, std::max(R, C) + 1);
            long m1 = floor_clamped(h, -1, std::max(R, C) + 1);
            for (long m = m0; m <= m1 + 1; ++m) {
                Q t = (Q(m) - p.c[a]) / d[a];
                if (t > 0 && t < 1) ts.push_back(t);
            }
        }
        std::sort(ts.begin(), ts.end());
        // A crossing through a grid corner shows up once per axis, so duplicates are removed.
        ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
        // Inner normal in pixel coordinates: left of the edge when the
        // polygon runs counter-clockwise there.
        Q inner[2] = {-d[1] * orientation, d[0] * orientation};
        Q weighted;
        for (std::size_t s = 0; s + 1 < ts.size(); ++s) {
            Q mid = (ts[s] + ts[s + 1]) / 2;
            long cell[2];
            for (int a = 0; a < 2; ++a) {
                Q u = p.c[a] + mid * d[a];
                long lim = (a == 0 ? R : C) + 1;
                // A sub-segment's midpoint is inside one pixel unless the edge runs along a grid
                // line of axis a. In that case floor picks the pixel on the positive side, and the
                // step below moves it to the negative side when the inner normal points there.
                cell[a] = floor_clamped(u, -2, lim);
                if (d[a] == 0 && is_integer(u) && inner[a] < 0) cell[a] -= 1;
            }
            // Integral of density over t. The map to u is affine, so each t interval is the same
            // fraction of the plane length.
            weighted += Q(value(cell[0], cell[1])) * (ts[s + 1] - ts[s]);
        }
        // The length comes from the original doubles: the squared length is exact and rounds once
        // when converted, then again in sqrt.
        Q ex = Q(x[(k + 1) % n]) - Q(x[k]), ey = Q(y[(k + 1) % n]) - Q(y[k]);
        Q len2 = ex * ex + ey * ey;
        out.flux[k] = weighted.get_d() * std::sqrt(len2.get_d());
    }
    return out;
}

} // namespace zelk::oracle
