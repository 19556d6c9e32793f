/*
 * Holds the out-of-line parts of the pixel walk: one pixel-line cut, copying a piece into a work
 * record and cutting it, the strip store's allocation, and a cell's column range. Capacity
 * failures are reported through scratch.failed, which callers read after the walk.
 */
#include "solve/sweep/pixel_walk.hpp"

#include "engine/cut.hpp"
#include "engine/push_out.hpp"

namespace zelk::zelkplan {

using Fused = engine::FusedArith;

engine::CutResult cut_piece(Local2<double>& piece, engine::CutPlane<double> const& plane) {
    // An unbounded piece is pushed out against the plane first, then cut with its edge equations
    // kept current.
    if (piece.unbounded) {
        engine::push_out_unbounded<Fused>(piece, plane);
        return engine::clip_half_plane_eq<Fused>(piece, plane);
    }
    if (piece.eq_valid) return engine::clip_half_plane_eq<Fused>(piece, plane);
    return engine::clip_half_plane<Fused>(piece, plane);
}

bool clip_copy(ClipScratch& scratch, Local2<double> const& source, double a, double b, double c) {
    return copy_and_cut(scratch, *scratch.clip, source, a, b, c);
}

bool copy_and_cut(ClipScratch& scratch, Local2<double>& d, Local2<double> const& source, double a, double b,
                  double c) {
    // Checked before any write, so a copy that cannot fit leaves d unchanged.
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
    // Edge equations are copied only when current, so records without equation arrays, like
    // strip-store rooms, are not touched there.
    if (source.eq_valid) {
        for (int k = 0; k < n; ++k) {
            d.nx[k] = source.nx[k];
            d.ny[k] = source.ny[k];
            d.off[k] = source.off[k];
        }
    }
    // New edges get the id cut_pixel_line, which is negative, so the flux sums skip them.
    if (cut_piece(d, {a, b, c, engine::cut_pixel_line}) == engine::CutResult::over_capacity) {
        scratch.failed = true;
        return false;
    }
    return true;
}

void StripStoreDeleter::operator()(StripStore* store) const { delete store; }

StripStorePtr make_strip_store() { return StripStorePtr(new StripStore); }

IndexRange cell_columns(PixelGrid const& image, Local2<double> const& cell) {
    if (cell.n <= 0 || cell.unbounded) return {0, 0};
    PixelWindow const w = pixel_window(image, grid_inverse(image), cell);
    // A cell that reaches no row visits no column.
    return w.rows.end <= w.rows.begin ? IndexRange{0, 0} : w.cols;
}

} // namespace zelk::zelkplan
