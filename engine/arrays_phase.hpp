// The arrays form of the bounded phase of a cell: continues the walk of the
// seed tree where it stands and cuts the polygon, held in the record's
// arrays, by every candidate of the pruned walk until the walk is
// exhausted. The lane kernel (engine/clip_kernel.hpp) falls back to it for
// polygons of more than 8 vertices.
#pragma once

#include "engine/cut.hpp"
#include "engine/walk.hpp"

namespace zelk::engine {

inline constexpr int lane_count = 8;

// Observer of the kernel's states, for tests; the default does nothing.
struct NoKernelTrace {
    VORN_HD void body(int) {}
    VORN_HD void arrays(int) {}
    VORN_HD void candidate(long long) {}
};

// Entry checks shared by every form of the bounded phase: nothing to do for
// an empty cell; a bounded polygon of 1 or 2 vertices is no cell (its edges
// lie on one line) and is left untouched; the lanes always load 8 entries,
// so a smaller capacity is reported as too small before anything is read.
// Returns -1 when the cell is to be clipped.
template <class T>
VORN_HD inline int clip_entry_result(Local2<T> const& cell) {
    if (cell.n < 1) return 0;
    if (cell.n < 3) return 0;
    if (cell.capacity < 8) return 3;
    return -1;
}

// The arrays state. pending: a plane to cut with first (after a spill), or
// null to start with the walk. Returns 0 when the walk is exhausted or the
// cell is emptied, 3 when a cut exceeds the capacity (the cell is as before
// that cut), and -1 when BackToLanes and the polygon has at most 8 vertices.
template <class A, bool BackToLanes, class T, class Ctx, class Walk, class Trace>
VORN_HD inline int arrays_state(Local2<T>& cell, Ctx const& ctx, Walk& walk, CutPlane<T> const* pending,
                                Trace& trace) {
    CutPlane<T> plane;
    auto next = [&] {
        CellArrays<T> const view{cell.n, cell.x, cell.y, !cell.unbounded};
        if (!engine::next_cutting_seed<A>(ctx, view, walk, plane)) return false;
        trace.candidate(plane.id);
        return true;
    };
    if (pending) {
        plane = *pending;
    } else if (!next()) {
        return 0;
    }
    for (;;) {
        CutResult const r = cell.eq_valid ? clip_half_plane_eq<A>(cell, plane) : clip_half_plane<A>(cell, plane);
        if (r == CutResult::emptied) {
            cell.n = 0;
            return 0;
        }
        if (r == CutResult::over_capacity) return 3;
        if (BackToLanes && cell.n <= lane_count) return -1;
        if (!next()) return 0;
    }
}

// The bounded phase in the record's arrays only.
template <class A, class T, class Ctx, class Walk, class Trace>
VORN_HD inline int clip_kernel_arrays(Local2<T>& cell, Ctx const& ctx, Walk& walk, Trace& trace) {
    int const early = clip_entry_result(cell);
    if (early >= 0) return early;
    return arrays_state<A, false>(cell, ctx, walk, static_cast<CutPlane<T> const*>(nullptr), trace);
}

template <class A, class T, class Ctx, class Walk>
VORN_HD inline int clip_kernel_arrays(Local2<T>& cell, Ctx const& ctx, Walk& walk) {
    NoKernelTrace trace;
    return clip_kernel_arrays<A>(cell, ctx, walk, trace);
}

}  // namespace zelk::engine
