#include "solve/pixel_integrals.hpp"

#include "engine/arith.hpp"
#include "engine/cut.hpp"
#include "engine/push_out.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace zelk::zelkplan {

using Fused = engine::FusedArith;

InverseAxes inverse_axes(double const axes[2][2], double const origin[2]) {
    bool const second = std::fabs(axes[1][0]) > std::fabs(axes[0][0]);
    double const* piv = second ? axes[1] : axes[0];
    double const* oth = second ? axes[0] : axes[1];
    double r[2][2];
    for (int d = 0; d < 2; ++d) {
        double piv_rhs = second ? (d == 1) : (d == 0);
        double oth_rhs = second ? (d == 0) : (d == 1);
        double oth2 = oth[1];
        if (piv[0] != 0) {
            double const t = (-1 / piv[0]) * oth[0];
            oth2 = std::fma(t, piv[1], oth[1]);
            oth_rhs = std::fma(t, piv_rhs, oth_rhs);
        }
        double const r1 = oth2 != 0 ? oth_rhs / oth2 : 0.0;
        double const r0 = piv[0] != 0 ? (piv_rhs - r1 * piv[1]) / piv[0] : 0.0;
        r[d][0] = r0;
        r[d][1] = r1;
    }
    InverseAxes inv{r[0][0], r[0][1], r[1][0], r[1][1], 0, 0};
    inv.p0 = std::fma(inv.r0y, origin[1], std::fma(inv.r0x, origin[0], 0.0));
    inv.p1 = std::fma(inv.r1y, origin[1], std::fma(inv.r1x, origin[0], 0.0));
    return inv;
}

long long bisect(double u, long long n) {
    long long lo = 0, hi = n;
    while (hi - lo > 1) {
        long long const mid = lo + (hi - lo) / 2;
        if (u >= static_cast<double>(mid))
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

IndexRange pixel_range(double lo, double hi, long long n) {
    if (n < 1 || hi < 0 || lo > static_cast<double>(n)) return {0, 0};
    return {bisect(lo, n), bisect(hi, n) + 1};
}

engine::CutResult cut_piece(Local2<double>& piece, engine::CutPlane<double> const& plane) {
    if (piece.unbounded) {
        engine::push_out_unbounded<Fused>(piece, plane);
        return engine::clip_half_plane_eq<Fused>(piece, plane);
    }
    if (piece.eq_valid) return engine::clip_half_plane_eq<Fused>(piece, plane);
    return engine::clip_half_plane<Fused>(piece, plane);
}

bool clip_copy(ClipScratch& scratch, Local2<double> const& source, double a, double b, double c) {
    Local2<double>& d = *scratch.clip;
    if (d.capacity < source.n) {
        scratch.failed = true;
        return false;
    }
    int const n = std::max(source.n, 0);
    d.n = source.n;
    d.unbounded = source.unbounded;
    d.eq_valid = source.eq_valid;
    std::copy_n(source.x, n, d.x);
    std::copy_n(source.y, n, d.y);
    std::copy_n(source.cuts, n, d.cuts);
    if (source.eq_valid) {
        std::copy_n(source.nx, n, d.nx);
        std::copy_n(source.ny, n, d.ny);
        std::copy_n(source.off, n, d.off);
    }
    if (cut_piece(d, {a, b, c, engine::cut_pixel_line}) == engine::CutResult::over_capacity) {
        scratch.failed = true;
        return false;
    }
    return true;
}

namespace {

// The walk shared by the three integrals: the piece of the cell in every
// pixel its extent reaches, made by at most four pixel-line cuts of a fresh
// copy, handed to contribute(piece, value), which returns false to end the walk.
template <class Contribute>
void pixel_walk(PixelGrid const& g, Local2<double> const& cell, ClipScratch& scratch,
                Contribute&& contribute) {
    if (cell.n <= 0) return;
    InverseAxes const r = inverse_axes(g.axes, g.origin);
    double u0lo, u0hi, u1lo, u1hi;
    IndexRange rows, cols;
    if (cell.unbounded) {
        if (g.rows < 1 || g.cols < 1) return;
        rows = {0, g.rows};
        cols = {0, g.cols};
        u0lo = u1lo = -DBL_MAX;
        u0hi = u1hi = DBL_MAX;
    } else {
        u0lo = u1lo = INFINITY;
        u0hi = u1hi = -INFINITY;
        for (int k = 0; k < cell.n; ++k) {
            double const u0 = std::fma(r.r0y, cell.y[k], std::fma(r.r0x, cell.x[k], -r.p0));
            double const u1 = std::fma(r.r1y, cell.y[k], std::fma(r.r1x, cell.x[k], -r.p1));
            u0lo = std::min(u0lo, u0);
            u0hi = std::max(u0hi, u0);
            u1lo = std::min(u1lo, u1);
            u1hi = std::max(u1hi, u1);
        }
        rows = pixel_range(u0lo, u0hi, g.rows);
        if (rows.end <= rows.begin) return;
        cols = pixel_range(u1lo, u1hi, g.cols);
        if (cols.end <= cols.begin) return;
    }

    enum { kept, empty, failed };
    for (long long j = cols.begin; j < cols.end; ++j) {
        double const dj = static_cast<double>(j);
        for (long long i = rows.begin; i < rows.end; ++i) {
            double const di = static_cast<double>(i);
            bool copied = false;
            // A piece none of whose vertices lies strictly inside a pixel line
            // is a sliver of zero area on that line; it is dropped, or a cell
            // edge along the line would be counted in the pixels on both of
            // its sides. The test reads the distances of the cut itself, so
            // it agrees with the cut.
            auto cut = [&](double a, double b, double c) {
                Local2<double>& piece = *scratch.clip;
                int const before = copied ? piece.n : cell.n;
                if (!copied) {
                    copied = true;
                    if (!clip_copy(scratch, cell, a, b, c)) return failed;
                } else if (cut_piece(piece, {a, b, c, engine::cut_pixel_line}) ==
                           engine::CutResult::over_capacity) {
                    scratch.failed = true;
                    return failed;
                }
                if (piece.n == 0) return empty;
                for (int k = 0; k < before; ++k)
                    if (piece.sd[k] < 0) return kept;
                return empty;
            };
            // The far line is cut whenever the next row (column) is visited,
            // u >= i + 1, not only when u > i + 1: two neighbouring pieces then
            // share one line with exactly opposite signed distances, so no part
            // of the cell lands in both when the vertices' pixel coordinates
            // and the cut's distances round differently.
            int state = kept;
            if (u0hi >= di + 1) state = cut(r.r0x, r.r0y, r.p0 + (di + 1));
            if (state == kept && u0lo < di) state = cut(-r.r0x, -r.r0y, -(r.p0 + di));
            if (state == kept && u1hi >= dj + 1) state = cut(r.r1x, r.r1y, r.p1 + (dj + 1));
            if (state == kept && u1lo < dj) state = cut(-r.r1x, -r.r1y, -(r.p1 + dj));
            if (state == failed) return;
            if (state == empty) continue;
            double const v = *reinterpret_cast<double const*>(
                reinterpret_cast<char const*>(g.pixels) + i * g.row_stride + j * sizeof(double));
            if (!contribute(copied ? *scratch.clip : cell, v)) return;
        }
    }
}

double bounded_area(Local2<double> const& p) {
    double sum = 0;
    for (int k = 0; k < p.n; ++k) {
        int const k1 = k + 1 == p.n ? 0 : k + 1;
        sum += std::fma(p.x[k], p.y[k1], -(p.x[k1] * p.y[k]));
    }
    return 0.5 * sum;
}

// Every neighbour edge of the piece adds value * length to the first edge of
// the cell with the same id.
void add_piece_fluxes(Local2<double> const& cell, Local2<double> const& piece, double v, double* flux) {
    for (int k = 0; k < piece.n; ++k) {
        int const id = piece.cuts[k];
        if (id < 0) continue;
        int const k1 = k + 1 == piece.n ? 0 : k + 1;
        double const dx = piece.x[k1] - piece.x[k], dy = piece.y[k1] - piece.y[k];
        double const length = std::sqrt(std::fma(dx, dx, dy * dy));
        for (int e = 0; e < cell.n; ++e)
            if (cell.cuts[e] == id) {
                flux[e] += v * length;
                break;
            }
    }
}

double squared_norm(double x, double y) { return std::fma(y, y, std::fma(x, x, 0.0)); }

} // namespace

void polygon_moments(Local2<double> const& piece, double value, double& mass, double first[2],
                     double& second) {
    int const n = piece.n;
    if (n < 3) return;
    double const x0 = piece.x[0], y0 = piece.y[0];
    double const n0 = squared_norm(x0, y0);
    for (int k = 1; k + 1 < n; ++k) {
        double const xk = piece.x[k], yk = piece.y[k], xl = piece.x[k + 1], yl = piece.y[k + 1];
        double const cross = std::fma(-(xl - x0), yk - y0, std::fma(xk - x0, yl - y0, 0.0));
        double const w = std::fabs(cross) * 0.5 * value;
        mass += w;
        double const sx = x0 + xk + xl, sy = y0 + yk + yl;
        first[0] += sx * w / 3;
        first[1] += sy * w / 3;
        second += (squared_norm(sx, sy) + (n0 + squared_norm(xk, yk) + squared_norm(xl, yl))) * w / 12;
    }
}

// A piece that keeps an edge at infinity has infinite area: the cell's mass is
// then DBL_MAX, whatever the other pieces hold.
void cell_mass(PixelGrid const& image, Local2<double> const& cell, ClipScratch& scratch, double& mass) {
    double m = mass;
    bool infinite = false;
    pixel_walk(image, cell, scratch, [&](Local2<double> const& piece, double v) {
        if (piece.unbounded) {
            infinite = true;
            return false;
        }
        m = std::fma(v, bounded_area(piece), m);
        return true;
    });
    mass = infinite ? DBL_MAX : m;
}

void cell_facet_integrals(PixelGrid const& image, Local2<double> const& cell, ClipScratch& scratch,
                          double* flux) {
    pixel_walk(image, cell, scratch, [&](Local2<double> const& piece, double v) {
        add_piece_fluxes(cell, piece, v, flux);
        return true;
    });
}

void cell_mass_and_facet_integrals(PixelGrid const& image, Local2<double> const& cell,
                                   ClipScratch& scratch, double& mass, double* flux) {
    double m = mass;
    bool infinite = false;
    pixel_walk(image, cell, scratch, [&](Local2<double> const& piece, double v) {
        if (piece.unbounded)
            infinite = true;
        else if (!infinite)
            m = std::fma(v, bounded_area(piece), m);
        add_piece_fluxes(cell, piece, v, flux);
        return true;
    });
    mass = infinite ? DBL_MAX : m;
}

void cell_moments(PixelGrid const& image, Local2<double> const& cell, ClipScratch& scratch,
                  double& mass, double first[2], double& second) {
    double m = mass;
    bool infinite = false;
    pixel_walk(image, cell, scratch, [&](Local2<double> const& piece, double v) {
        if (piece.unbounded)
            infinite = true;
        else
            polygon_moments(piece, v, m, first, second);
        return true;
    });
    mass = infinite ? DBL_MAX : m;
}

} // namespace zelk::zelkplan
