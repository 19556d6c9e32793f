// Bounded phase of a cell: continues the walk of the seed tree where it
// stands and cuts the polygon by every leaf seed that leaves some vertex
// strictly outside, until the walk is exhausted.
#pragma once

#include "engine/cut.hpp"
#include "engine/walk.hpp"

namespace zelk::engine {

// The arrays state: the polygon lives in the record's arrays, candidates
// come from next_cutting_seed (pruning on: the cell is bounded) and each is
// cut by the arrays cut. Returns 0 when the walk is exhausted or the cell is
// emptied, 3 when a cut exceeds the capacity (the cell is as before it).
template <class A, class T, class Ctx, class Walk>
VORN_HD inline int clip_arrays(Local2<T>& cell, Ctx const& ctx, Walk& walk) {
    for (;;) {
        CellArrays<T> const view{cell.n, cell.x, cell.y, !cell.unbounded};
        CutPlane<T> plane;
        if (!next_cutting_seed<A>(ctx, view, walk, plane)) return 0;
        CutResult const r = cell.eq_valid ? clip_half_plane_eq<A>(cell, plane) : clip_half_plane<A>(cell, plane);
        if (r == CutResult::emptied) {
            cell.n = 0;
            return 0;
        }
        if (r == CutResult::over_capacity) return 3;
    }
}

// Entry checks shared by every form of the bounded phase: nothing to do for
// an empty cell; a bounded polygon of 1 or 2 vertices is no cell and is left
// untouched (its edges lie on one line); the lane kernel loads 8 entries, so
// a smaller capacity is reported as too small before anything is read.
// Returns -1 when the cell is to be clipped.
template <class T>
VORN_HD inline int clip_entry_result(Local2<T> const& cell) {
    if (cell.n < 1) return 0;
    if (cell.n < 3) return 0;
    if (cell.capacity < 8) return 3;
    return -1;
}

// The bounded phase in the record's arrays only.
template <class A, class T, class Ctx, class Walk>
VORN_HD inline int clip_kernel_arrays(Local2<T>& cell, Ctx const& ctx, Walk& walk) {
    int const early = clip_entry_result(cell);
    if (early >= 0) return early;
    return clip_arrays<A>(cell, ctx, walk);
}

}  // namespace zelk::engine
