// The pixel walk: a convex cell cut to every pixel parallelogram that its
// extent reaches, each piece handed on with its pixel's constant density.
// Every integral of the image over a cell is a sum over these pieces.
#pragma once

#include "engine/arith.hpp"
#include "engine/local2.hpp"
#include "engine/records.hpp"
#include "solve/sweep/pixel_grid.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

namespace zelk::zelkplan {

// Row strips that the pixel walk keeps while it passes a cell column by
// column (about 75 KB): per task, reused for every cell, and kept off the
// stack, since the pool also runs tasks on the host's calling thread.
struct StripStore;
struct StripStoreDeleter {
    void operator()(StripStore* store) const;
};
using StripStorePtr = std::unique_ptr<StripStore, StripStoreDeleter>;
StripStorePtr make_strip_store();

// The caller's second work record, of the cell record's capacity, which the
// pieces are cut in; `failed` is set when a piece does not fit it, and the
// integral is then incomplete. Without `strips` the walk cuts every row strip
// again for every pixel: the same pieces, more cutting.
struct ClipScratch {
    Local2<double>* clip;
    bool failed;
    StripStore* strips = nullptr;
};

// One cut of a piece in place by a pixel line (id INT_MIN + 1): pushed out
// first when it has an edge at infinity, with or without upkeep of the edge
// equations as the record holds them. The fused-multiply-add instance of the
// engine's cut templates.
engine::CutResult cut_piece(Local2<double>& piece, engine::CutPlane<double> const& plane);

// Copies source into the clip record and cuts it by a X + b Y - c <= 0; false
// (with the flag set) when the clip record cannot hold the copy or the cut.
bool clip_copy(ClipScratch& scratch, Local2<double> const& source, double a, double b, double c);

// The same into another record of the walk (its equations are copied only
// when the source's are current, which `into` must then have room for).
bool copy_and_cut(ClipScratch& scratch, Local2<double>& into, Local2<double> const& source, double a, double b,
                  double c);

// The columns that the walk of a bounded cell visits (empty when it visits
// no pixel).
IndexRange cell_columns(PixelGrid const& image, Local2<double> const& cell);

namespace walk_detail {

using Fused = engine::FusedArith;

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

// The extremes of fma(a, x, b y) over the vertices, evaluated as the cut
// evaluates its distances; not ranged when the polygon is unbounded (its
// cuts push it out first) or some product is not finite.
inline Piece ranged_piece(Local2<double> const& poly, double a, double b) {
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
inline Foresight foresee(Piece const& p, double c, bool upper) {
    if (!p.ranged || !std::isfinite(c)) return Foresight::cut;
    double const lo = upper ? p.lo : -p.hi, hi = upper ? p.hi : -p.lo, cc = upper ? c : -c;
    if (lo > cc) return Foresight::empty;
    if (hi <= cc) return lo < cc ? Foresight::kept : Foresight::empty;
    return Foresight::cut;
}

// The walk of every column, or of the columns within [begin, end) only:
// each piece is made from the whole cell in its own pixel, so a column's
// pieces do not depend on the columns walked before it.
inline constexpr IndexRange every_column{LLONG_MIN, LLONG_MAX};

} // namespace walk_detail

// Row strips of a cell that stay current while the walk passes column by
// column. Each strip of a bounded cell without edge equations is cut in its
// own room here: room for four more vertices than the cell has (no pixel
// line adds more than one), of which the record may use as many as the clip
// record holds, so that a cut fails here exactly when it would fail there.
struct StripStore {
    static constexpr int rows = 128;
    static constexpr int vertices = 2048;
    double x[vertices];
    double y[vertices];
    double sd[vertices];
    std::int32_t cuts[vertices];
    Local2<double> strip[rows];
    walk_detail::Piece across[rows];  // the strip ranged across the columns
    walk_detail::PieceState state[rows];
    int used = 0;

    // An empty record for the strip of `row` over the next `room` vertices.
    Local2<double>& room(int row, int room, int capacity) {
        Local2<double>& d = strip[row];
        d = Local2<double>{0, std::min(room, capacity), false, false, x + used, y + used, cuts + used,
                           nullptr, nullptr, nullptr, sd + used, nullptr, nullptr};
        used += room;
        return d;
    }
};

// The walk shared by the three integrals: the piece of the cell in every
// pixel its extent reaches, handed to contribute(piece, value), which returns
// false to end the walk. Each piece is the one that at most four pixel-line
// cuts of a fresh copy of the cell make: u0 <= i + 1, u0 >= i, u1 <= j + 1,
// u1 >= j in this order. The first two depend on the row alone, so the strip
// they leave is made once per row (in the first column, in the order the
// pieces come) and kept for the other columns; the pieces of the last column
// are cut from the kept strip itself. A cut that the strip's range shows to
// leave the piece unchanged or empty is not made, and a piece that no cut
// changes is not copied.
template <class Contribute>
void pixel_walk(PixelGrid const& g, Local2<double> const& cell, ClipScratch& scratch,
                Contribute&& contribute, IndexRange within = walk_detail::every_column) {
    using walk_detail::Foresight;
    using walk_detail::Piece;
    using walk_detail::PieceState;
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
    // The cut of the piece by one line, made in `into`: in place when the
    // piece is already there, else on a copy of it. A piece none of whose
    // vertices lies strictly inside a pixel line is a sliver of zero area on
    // that line; it is dropped, or a cell edge along the line would be
    // counted in the pixels on both of its sides. The test reads the
    // distances of the cut itself, so it agrees with the cut.
    auto cut = [&](Piece& piece, Local2<double>& into, double a, double b, double c) {
        int const before = piece.poly->n;
        if (piece.poly != &into) {
            if (!copy_and_cut(scratch, into, *piece.poly, a, b, c)) return PieceState::failed;
            piece.poly = &into;
        } else if (cut_piece(into, {a, b, c, engine::cut_pixel_line}) == engine::CutResult::over_capacity) {
            scratch.failed = true;
            return PieceState::failed;
        }
        piece.ranged = false;
        if (into.n == 0) return PieceState::empty;
        for (int k = 0; k < before; ++k)
            if (into.sd[k] < 0) return PieceState::kept;
        return PieceState::empty;
    };
    // The cut by the upper line a X + b Y <= c or the lower one -a X - b Y <= -c,
    // unless the piece's range decides it.
    auto cut_line = [&](Piece& piece, Local2<double>& into, double a, double b, double c,
                        bool upper) VORN_INLINE_LAMBDA {
        switch (walk_detail::foresee(piece, c, upper)) {
            case Foresight::empty: return PieceState::empty;
            case Foresight::kept: return PieceState::kept;
            case Foresight::cut: break;
        }
        return upper ? cut(piece, into, a, b, c) : cut(piece, into, -a, -b, -c);
    };
    // The far line is cut whenever the next row (column) is visited,
    // u >= i + 1, not only when u > i + 1: two neighbouring pieces then
    // share one line with exactly opposite signed distances, so no part
    // of the cell lands in both when the vertices' pixel coordinates
    // and the cut's distances round differently.
    Piece const whole = walk_detail::ranged_piece(cell, r.r0x, r.r0y);
    auto make_strip = [&](double di, Piece& piece, Local2<double>& into) VORN_INLINE_LAMBDA {
        piece = whole;
        PieceState state = PieceState::kept;
        if (u0hi >= di + 1) state = cut_line(piece, into, r.r0x, r.r0y, r.p0 + (di + 1), true);
        if (state == PieceState::kept && u0lo < di)
            state = cut_line(piece, into, r.r0x, r.r0y, r.p0 + di, false);
        return state;
    };

    // Rows from `kept_rows` on, and every row of a cell that the store does
    // not take, have their strip cut again for every pixel: the same cuts of
    // the same polygons, so the same pieces.
    StripStore* const store = cell.unbounded || cell.eq_valid ? nullptr : scratch.strips;
    int const room = cell.n + 4;
    long long const kept_rows =
        store ? std::min<long long>({rows.end - rows.begin, StripStore::rows, StripStore::vertices / room}) : 0;
    if (store) store->used = 0;
    for (long long j = cols.begin; j < cols.end; ++j) {
        double const dj = static_cast<double>(j);
        bool const last = j + 1 == cols.end;
        for (long long i = rows.begin; i < rows.end; ++i) {
            double const di = static_cast<double>(i);
            int const row = static_cast<int>(std::min<long long>(i - rows.begin, StripStore::rows));
            bool const kept = row < kept_rows;
            Piece piece;
            PieceState state;
            if (kept && j > cols.begin) {
                state = store->state[row];
                piece = store->across[row];
            } else {
                state = make_strip(di, piece, kept ? store->room(row, room, clip.capacity) : clip);
                if (state == PieceState::failed) return;
                if (state == PieceState::kept) piece = walk_detail::ranged_piece(*piece.poly, r.r1x, r.r1y);
                if (kept) {
                    store->state[row] = state;
                    store->across[row] = piece;
                }
            }
            if (state == PieceState::empty) continue;
            Local2<double>& into = kept && last && piece.poly == &store->strip[row] ? store->strip[row] : clip;
            if (u1hi >= dj + 1) state = cut_line(piece, into, r.r1x, r.r1y, r.p1 + (dj + 1), true);
            if (state == PieceState::kept && u1lo < dj) state = cut_line(piece, into, r.r1x, r.r1y, r.p1 + dj, false);
            if (state == PieceState::failed) return;
            if (state == PieceState::empty) continue;
            double const v = *reinterpret_cast<double const*>(
                reinterpret_cast<char const*>(g.pixels) + i * g.row_stride + j * sizeof(double));
            if (!contribute(*piece.poly, v)) return;
        }
    }
}

} // namespace zelk::zelkplan
