// Register-resident bounded phase of a cell: clip_kernel keeps a polygon of
// at most 8 vertices in an 8-lane register block, with one body per vertex
// count N = 3..8 in which N is a constant: the node test, the leaf test and
// the cut are lane operations plus bit operations on an N-bit outside mask.
// A cut the lanes do not express (the outside lanes form several runs, or 9
// vertices would result) spills the polygon to the record's arrays (the
// arrays state of engine/arrays_phase.hpp), which hands it back as soon as
// it has at most 8 vertices. Both directions continue the same walk state.
#pragma once

#include <cstdint>

#include "engine/arrays_phase.hpp"
#include "engine/lanes.hpp"

namespace zelk::engine {

namespace kernel_detail {

enum class BodyEnd { finished, emptied, count, spill };

struct BodyResult {
    BodyEnd end;
    int n;
};

// rotation<N>[a][k]: the source lane of lane k when lane a becomes lane 0.
template <int N>
struct Rotations {
    std::int32_t idx[N][lane_count];
};

template <int N>
constexpr Rotations<N> make_rotations() {
    Rotations<N> r{};
    for (int a = 0; a < N; ++a)
        for (int k = 0; k < lane_count; ++k) r.idx[a][k] = a + k >= N ? a + k - N : a + k;
    return r;
}

template <int N>
inline constexpr Rotations<N> rotations = make_rotations<N>();

template <class T, class L>
inline void load_lanes(LaneCell<T, L>& lc, Local2<T> const& cell) {
    lc.x = L::load(cell.x);
    lc.y = L::load(cell.y);
    lc.id = L::load_ids(cell.cuts);
}

template <class T, class L>
inline void write_lanes(LaneCell<T, L> const& lc, Local2<T>& cell, int n) {
    cell.n = n;
    L::store(cell.x, lc.x);
    L::store(cell.y, lc.y);
    L::store_ids(cell.cuts, lc.id);
}

// Node test in lanes: per lane, with q the vertex moved by half the slope
// and clamped to the box (maximum first, then minimum),
// bound = ((|q - v|^2 - |v - p_i|^2) + (w_i - E)) - (q_x D_x + q_y D_y).
// The node passes when some lane k < N has bound <= 0.
template <int N, class A, class L, class T, class Ctx>
struct LaneNodeTest {
    LaneCell<T, L> const& lanes;
    Ctx const& ctx;

    bool operator()(long long p) const {
        using V = typename L::Vec;
        NodeBound<T> nb;
        gather_node_bound(ctx, p, nb);
        typename L::Pair const seed = L::pair(static_cast<T>(ctx.seed_t[0]), static_cast<T>(ctx.seed_t[1]));
        V const xi = L::lane_splat_lo8(seed);
        V const yi = L::lane_splat_hi8(seed);
        T const half = T(0.5);
        V const qx = L::vmin(L::vmax(lanes.x + L::splat(nb.slope_x * half), L::splat(nb.lo_x)), L::splat(nb.hi_x));
        V const qy = L::vmin(L::vmax(lanes.y + L::splat(nb.slope_y * half), L::splat(nb.lo_y)), L::splat(nb.hi_y));
        V const gx = qx - lanes.x, gy = qy - lanes.y;
        V const sx = lanes.x - xi, sy = lanes.y - yi;
        V const weight = L::splat(static_cast<T>(ctx.seed_t[2]) - nb.offset);
        V const bound = ((A::dot2(gx, gx, gy, gy) - A::dot2(sx, sx, sy, sy)) + weight) -
                        A::dot2(qx, L::splat(nb.slope_x), L::splat(nb.slope_y), qy);
        return L::template mask_not_positive<N>(bound) != 0;
    }
};

}  // namespace kernel_detail

// The next seed that may cut the polygon of body N, held in the lanes, as
// its CutPlane; false when the walk is exhausted (out is then not written).
// Nodes are tested in lanes against the polygon of the moment.
template <int N, class A, class L, class T, class Ctx, class Walk>
inline bool next_cutting_seed_small(LaneCell<T, L> const& lanes, Ctx const& ctx, Walk& walk, CutPlane<T>& out) {
    long long j;
    if (!walk_next<A>(ctx, walk, kernel_detail::LaneNodeTest<N, A, L, T, Ctx>{lanes, ctx}, j)) return false;
    make_cut_plane(ctx, j, out);
    return true;
}

namespace kernel_detail {

// Body N: walks until the walk ends (the lanes are written back), the cell
// is emptied, a cut changes the vertex count, or a cut needs the arrays.
template <int N, class A, class L, class T, class Ctx, class Walk, class Trace>
inline BodyResult run_body(LaneCell<T, L>& lc, Local2<T>& cell, Ctx const& ctx, Walk& walk, CutPlane<T>& pending,
                           Trace& trace) {
    using V = typename L::Vec;
    constexpr unsigned full = (1u << N) - 1;
    for (;;) {
        CutPlane<T> plane;
        if (!engine::next_cutting_seed_small<N, A>(lc, ctx, walk, plane)) {
            write_lanes(lc, cell, N);
            return {BodyEnd::finished, N};
        }
        trace.candidate(plane.id);
        // sd = (b y - c) + a x
        V const sd = A::mul_add(L::splat(plane.a), lc.x, A::mul_add(L::splat(plane.b), lc.y, L::splat(-plane.c)));
        unsigned const outside = L::template mask_positive<N>(sd);
        if (outside == 0) continue;
        if (outside == full) {
            cell.n = 0;
            return {BodyEnd::emptied, 0};
        }
        unsigned const prev = ((outside << 1) | (outside >> (N - 1))) & full;
        unsigned const starts = outside & ~prev;
        int const kept = N - lane_popcount8(outside);
        if ((starts & (starts - 1)) != 0 || kept + 2 > lane_count) {
            write_lanes(lc, cell, N);
            pending = plane;
            return {BodyEnd::spill, N};
        }
        unsigned const next = ((outside >> 1) | (outside << (N - 1))) & full;
        int const s = lane_lowest8(starts);
        int const e = lane_lowest8(outside & ~next);
        int const before = s == 0 ? N - 1 : s - 1;
        int const after = e == N - 1 ? 0 : e + 1;

        alignas(16) T xs[lane_count], ys[lane_count], ds[lane_count];
        alignas(16) std::int32_t ids[lane_count];
        L::store(xs, lc.x);
        L::store(ys, lc.y);
        L::store(ds, sd);
        L::store_ids(ids, lc.id);
        T const t1 = ds[before] / (ds[before] - ds[s]);
        T const x1 = A::mul_add(xs[s] - xs[before], t1, xs[before]);
        T const y1 = A::mul_add(ys[s] - ys[before], t1, ys[before]);
        T const t2 = ds[after] / (ds[after] - ds[e]);
        T const x2 = A::mul_add(xs[e] - xs[after], t2, xs[after]);
        T const y2 = A::mul_add(ys[e] - ys[after], t2, ys[after]);

        // The kept vertices after, ..., before, then the two new ones.
        std::int32_t const* rot = rotations<N>.idx[after];
        lc.x = L::insert2(L::lane_permute8(lc.x, rot), kept, x1, x2);
        lc.y = L::insert2(L::lane_permute8(lc.y, rot), kept, y1, y2);
        lc.id = L::insert2(L::lane_permute8(lc.id, rot), kept, plane.id, ids[e]);
        if (kept + 2 != N) return {BodyEnd::count, kept + 2};
    }
}

}  // namespace kernel_detail

// The bounded phase. Precondition: the cell is bounded and the walk is all
// zero or where the unbounded phase left it. Returns 0 (walk exhausted or
// cell emptied; entries n..7 of x, y and cuts may hold anything) or 3
// (capacity below 8, or a cut in the arrays state that does not fit).
template <class A, class L, class T, class Ctx, class Walk, class Trace>
inline int clip_kernel(Local2<T>& cell, Ctx const& ctx, Walk& walk, Trace& trace) {
    using namespace kernel_detail;
    int const early = clip_entry_result(cell);
    if (early >= 0) return early;
    LaneCell<T, L> lc;
    CutPlane<T> pending;
    bool spilled = false;
    bool in_lanes = cell.n <= lane_count;
    int n = cell.n;
    if (in_lanes) load_lanes(lc, cell);
    for (;;) {
        if (!in_lanes) {
            trace.arrays(cell.n);
            int const r = arrays_state<A, true>(cell, ctx, walk, spilled ? &pending : nullptr, trace);
            if (r >= 0) return r;
            spilled = false;
            load_lanes(lc, cell);
            n = cell.n;
            in_lanes = true;
        }
        trace.body(n);
        BodyResult b;
        switch (n) {
            case 3: b = run_body<3, A, L>(lc, cell, ctx, walk, pending, trace); break;
            case 4: b = run_body<4, A, L>(lc, cell, ctx, walk, pending, trace); break;
            case 5: b = run_body<5, A, L>(lc, cell, ctx, walk, pending, trace); break;
            case 6: b = run_body<6, A, L>(lc, cell, ctx, walk, pending, trace); break;
            case 7: b = run_body<7, A, L>(lc, cell, ctx, walk, pending, trace); break;
            default: b = run_body<8, A, L>(lc, cell, ctx, walk, pending, trace); break;
        }
        switch (b.end) {
            case BodyEnd::finished:
            case BodyEnd::emptied: return 0;
            case BodyEnd::count: n = b.n; break;
            case BodyEnd::spill:
                spilled = true;
                in_lanes = false;
                break;
        }
    }
}

template <class A, class L, class T, class Ctx, class Walk>
inline int clip_kernel(Local2<T>& cell, Ctx const& ctx, Walk& walk) {
    NoKernelTrace trace;
    return clip_kernel<A, L>(cell, ctx, walk, trace);
}

}  // namespace zelk::engine
