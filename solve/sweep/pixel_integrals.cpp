#include "solve/sweep/pixel_integrals.hpp"

#include "engine/arith.hpp"
#include "engine/cut.hpp"
#include "engine/push_out.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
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

// The bisection's result in closed form: every integer below 2^53 is a
// double, so for u in [1, n - 1) the largest k <= u is floor(u); u below 1
// (or NaN, which no comparison admits) gives 0, u from n - 1 on gives n - 1.
long long bisect(double u, long long n) {
    if (n <= 1 || !(u >= 1)) return 0;
    if (u >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<long long>(std::floor(u));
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
    // Pieces hold a handful of vertices: a loop beats a call to memmove.
    for (int k = 0; k < n; ++k) {
        d.x[k] = source.x[k];
        d.y[k] = source.y[k];
        d.cuts[k] = source.cuts[k];
    }
    if (source.eq_valid) {
        for (int k = 0; k < n; ++k) {
            d.nx[k] = source.nx[k];
            d.ny[k] = source.ny[k];
            d.off[k] = source.off[k];
        }
    }
    if (cut_piece(d, {a, b, c, engine::cut_pixel_line}) == engine::CutResult::over_capacity) {
        scratch.failed = true;
        return false;
    }
    return true;
}

namespace walk_detail {

enum class PieceState { kept, empty, failed };

// The polygon of the moment in the walk: the cell, a row strip in the strip
// store, or the clip record (the only one cut in place). While the polygon is
// the one that [lo, hi] was taken over, lo and hi bound the dot products
// fma(a, x, b y) of its vertices with the normal (a, b) of the lines about to
// cut it, which is what the cut compares with c.
struct Piece {
    Local2<double> const* poly;
    bool ranged;
    double lo, hi;
};

} // namespace walk_detail

// Row strips of a cell that stay current while the walk passes column by
// column: x, y and cut ids only, so strips with current edge equations (from
// unbounded cells) are cut again for every pixel.
struct StripStore {
    static constexpr int rows = 128;
    static constexpr int vertices = 2048;
    double x[vertices];
    double y[vertices];
    std::int32_t cuts[vertices];
    Local2<double> strip[rows];
    walk_detail::Piece across[rows];  // the strip ranged across the columns
    walk_detail::PieceState state[rows];
    bool held[rows];
    int used = 0;

    // Copies a bounded strip without current equations; false when it does
    // not fit.
    bool hold(int row, Local2<double> const& s) {
        if (row >= rows || s.eq_valid || s.unbounded || used + s.n > vertices) return false;
        Local2<double>& d = strip[row];
        d = Local2<double>{s.n, s.n, false, false, x + used, y + used, cuts + used,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
        for (int k = 0; k < s.n; ++k) {
            d.x[k] = s.x[k];
            d.y[k] = s.y[k];
            d.cuts[k] = s.cuts[k];
        }
        used += s.n;
        return true;
    }
};

void StripStoreDeleter::operator()(StripStore* store) const { delete store; }

StripStorePtr make_strip_store() { return StripStorePtr(new StripStore); }

namespace {

using walk_detail::Piece;
using walk_detail::PieceState;

// The extremes of fma(a, x, b y) over the vertices, evaluated as the cut
// evaluates its distances; not ranged when the polygon is unbounded (its
// cuts push it out first) or some product is not finite.
Piece ranged_piece(Local2<double> const& poly, double a, double b) {
    Piece p{&poly, false, INFINITY, -INFINITY};
    if (poly.unbounded || poly.n < 1) return p;
    bool finite = true;
    for (int k = 0; k < poly.n; ++k) {
        double const q = Fused::dot2(a, poly.x[k], b, poly.y[k]);
        finite = finite && std::isfinite(q);
        p.lo = std::min(p.lo, q);
        p.hi = std::max(p.hi, q);
    }
    p.ranged = finite;
    return p;
}

// What the cut by a pixel line and the sliver test after it decide, read off
// the range of a polygon that the line need not touch: the line keeps
// q <= c (upper) or, with the normal negated, q >= c. sd = q - c (or its
// exact negation) has the sign of the comparison, so the decisions agree bit
// for bit with those of the cut: every vertex outside empties the piece, none
// outside leaves it as it is, and a piece without a vertex strictly inside
// the line is a sliver on it.
enum class Foresight { empty, kept, cut };
Foresight foresee(Piece const& p, double c, bool upper) {
    if (!p.ranged || !std::isfinite(c)) return Foresight::cut;
    double const lo = upper ? p.lo : -p.hi, hi = upper ? p.hi : -p.lo, cc = upper ? c : -c;
    if (lo > cc) return Foresight::empty;
    if (hi <= cc) return lo < cc ? Foresight::kept : Foresight::empty;
    return Foresight::cut;
}

// The pixel coordinates' extremes over the vertices of a bounded cell, and
// the pixel rows and columns they reach.
struct PixelWindow {
    double u0lo, u0hi, u1lo, u1hi;
    IndexRange rows, cols;
};

PixelWindow pixel_window(PixelGrid const& g, InverseAxes const& r, Local2<double> const& cell) {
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

InverseAxes grid_inverse(PixelGrid const& g) { return g.has_inverse ? g.inverse : inverse_axes(g.axes, g.origin); }

// The walk of every column, or of the columns within [begin, end) only:
// each piece is made from the whole cell in its own pixel, so a column's
// pieces do not depend on the columns walked before it.
constexpr IndexRange every_column{LLONG_MIN, LLONG_MAX};

// The walk shared by the three integrals: the piece of the cell in every
// pixel its extent reaches, handed to contribute(piece, value), which returns
// false to end the walk. Each piece is the one that at most four pixel-line
// cuts of a fresh copy of the cell make: u0 <= i + 1, u0 >= i, u1 <= j + 1,
// u1 >= j in this order. The first two depend on the row alone, so the strip
// they leave is made once per row (in the first column, in the order the
// pieces come) and kept for the other columns; a cut that the strip's range
// shows to leave the piece unchanged or empty is not made, and a piece that
// no cut changes is not copied.
template <class Contribute>
void pixel_walk(PixelGrid const& g, Local2<double> const& cell, ClipScratch& scratch,
                Contribute&& contribute, IndexRange within = every_column) {
    if (cell.n <= 0) return;
    InverseAxes const r = grid_inverse(g);
    double u0lo, u0hi, u1lo, u1hi;
    IndexRange rows, cols;
    if (cell.unbounded) {
        if (g.rows < 1 || g.cols < 1) return;
        rows = {0, g.rows};
        cols = {0, g.cols};
        u0lo = u1lo = -DBL_MAX;
        u0hi = u1hi = DBL_MAX;
    } else {
        PixelWindow const w = pixel_window(g, r, cell);
        u0lo = w.u0lo, u0hi = w.u0hi, u1lo = w.u1lo, u1hi = w.u1hi;
        rows = w.rows;
        if (rows.end <= rows.begin) return;
        cols = w.cols;
        if (cols.end <= cols.begin) return;
    }
    cols = {std::max(cols.begin, within.begin), std::min(cols.end, within.end)};
    if (cols.end <= cols.begin) return;

    Local2<double>& clip = *scratch.clip;
    // A piece none of whose vertices lies strictly inside a pixel line is a
    // sliver of zero area on that line; it is dropped, or a cell edge along
    // the line would be counted in the pixels on both of its sides. The test
    // reads the distances of the cut itself, so it agrees with the cut.
    auto cut = [&](Piece& piece, double a, double b, double c) {
        int const before = piece.poly->n;
        if (piece.poly != &clip) {
            if (!clip_copy(scratch, *piece.poly, a, b, c)) return PieceState::failed;
            piece.poly = &clip;
        } else if (cut_piece(clip, {a, b, c, engine::cut_pixel_line}) == engine::CutResult::over_capacity) {
            scratch.failed = true;
            return PieceState::failed;
        }
        piece.ranged = false;
        if (clip.n == 0) return PieceState::empty;
        for (int k = 0; k < before; ++k)
            if (clip.sd[k] < 0) return PieceState::kept;
        return PieceState::empty;
    };
    // The cut by the upper line a X + b Y <= c or the lower one -a X - b Y <= -c,
    // unless the piece's range decides it.
    auto cut_line = [&](Piece& piece, double a, double b, double c, bool upper) {
        switch (foresee(piece, c, upper)) {
            case Foresight::empty: return PieceState::empty;
            case Foresight::kept: return PieceState::kept;
            case Foresight::cut: break;
        }
        return upper ? cut(piece, a, b, c) : cut(piece, -a, -b, -c);
    };
    // The far line is cut whenever the next row (column) is visited,
    // u >= i + 1, not only when u > i + 1: two neighbouring pieces then
    // share one line with exactly opposite signed distances, so no part
    // of the cell lands in both when the vertices' pixel coordinates
    // and the cut's distances round differently.
    Piece const whole = ranged_piece(cell, r.r0x, r.r0y);
    auto make_strip = [&](double di, Piece& piece) {
        piece = whole;
        PieceState state = PieceState::kept;
        if (u0hi >= di + 1) state = cut_line(piece, r.r0x, r.r0y, r.p0 + (di + 1), true);
        if (state == PieceState::kept && u0lo < di) state = cut_line(piece, r.r0x, r.r0y, r.p0 + di, false);
        return state;
    };

    // Without a store every strip is cut again for every pixel: the same
    // cuts of the same polygons, so the same pieces.
    StripStore* const store = scratch.strips;
    if (store) store->used = 0;
    for (long long j = cols.begin; j < cols.end; ++j) {
        double const dj = static_cast<double>(j);
        for (long long i = rows.begin; i < rows.end; ++i) {
            double const di = static_cast<double>(i);
            long long const row = i - rows.begin;
            bool const storable = store && row < StripStore::rows;
            Piece piece;
            PieceState state;
            if (storable && j > cols.begin && store->held[row]) {
                state = store->state[row];
                piece = store->across[row];
            } else {
                state = make_strip(di, piece);
                if (state == PieceState::failed) return;
                if (state == PieceState::kept) piece = ranged_piece(*piece.poly, r.r1x, r.r1y);
                if (storable && j == cols.begin) {
                    store->state[row] = state;
                    store->held[row] = state == PieceState::empty;
                    if (state == PieceState::kept && piece.poly != &clip) {
                        store->strip[row] = *piece.poly;
                        store->held[row] = true;
                    } else if (state == PieceState::kept && store->hold(static_cast<int>(row), clip)) {
                        store->held[row] = true;
                        piece.poly = &store->strip[row];
                    }
                    store->across[row] = piece;
                    if (store->held[row] && state == PieceState::kept) store->across[row].poly = &store->strip[row];
                }
            }
            if (state == PieceState::empty) continue;
            if (u1hi >= dj + 1) state = cut_line(piece, r.r1x, r.r1y, r.p1 + (dj + 1), true);
            if (state == PieceState::kept && u1lo < dj) state = cut_line(piece, r.r1x, r.r1y, r.p1 + dj, false);
            if (state == PieceState::failed) return;
            if (state == PieceState::empty) continue;
            double const v = *reinterpret_cast<double const*>(
                reinterpret_cast<char const*>(g.pixels) + i * g.row_stride + j * sizeof(double));
            if (!contribute(*piece.poly, v)) return;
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

IndexRange cell_columns(PixelGrid const& image, Local2<double> const& cell) {
    if (cell.n <= 0 || cell.unbounded) return {0, 0};
    PixelWindow const w = pixel_window(image, grid_inverse(image), cell);
    return w.rows.end <= w.rows.begin ? IndexRange{0, 0} : w.cols;
}

bool cell_mass_terms(PixelGrid const& image, Local2<double> const& cell, ClipScratch& scratch, IndexRange within,
                     std::vector<MassTerm>& out) {
    if (cell.unbounded) return false;
    pixel_walk(
        image, cell, scratch,
        [&](Local2<double> const& piece, double v) {
            out.push_back({v, bounded_area(piece)});
            return true;
        },
        within);
    return !scratch.failed;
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
