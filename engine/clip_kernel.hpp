// Register-resident bounded phase of a cell: clip_kernel keeps a polygon of
// at most 8 vertices in an 8-lane register block, with one body per vertex
// count N = 3..8 in which N is a constant: the node test, the leaf test and
// the cut are lane operations plus bit operations on an N-bit outside mask
// (the cut itself is the lane cut of engine/lane_cut.hpp). Every step of a
// body, the walk included, is inlined into it, so the lanes stay in
// registers from one node or leaf test to the next.
// A cut the lanes do not express (the outside lanes form several runs, or 9
// vertices would result) spills the polygon to the record's arrays (the
// arrays state of engine/arrays_phase.hpp), which hands it back as soon as
// it has at most 8 vertices. Both directions continue the same walk state.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "engine/arrays_phase.hpp"
#include "engine/lane_cut.hpp"
#include "engine/lanes.hpp"

namespace zelk::engine {

namespace kernel_detail {

enum class BodyEnd { finished, emptied, count, spill };

struct BodyResult {
    BodyEnd end;
    int n;
};

template <class T, class L>
VORN_INLINE void load_lanes(LaneCell<T, L>& lc, Local2<T> const& cell) {
    lc.x = L::load(cell.x);
    lc.y = L::load(cell.y);
    lc.id = L::load_ids(cell.cuts);
}

// The polygon of body N back into entries 0..N-1 of the arrays (entries
// from N on may be overwritten).
template <int N, class T, class L>
VORN_INLINE void write_lanes(LaneCell<T, L> const& lc, Local2<T>& cell) {
    cell.n = N;
    L::template store<N>(cell.x, lc.x);
    L::template store<N>(cell.y, lc.y);
    L::template store_ids<N>(cell.cuts, lc.id);
}

// Calls f(integral_constant<K>) for K = 0 .. Count - 1, unrolled.
template <int Count, class F>
VORN_INLINE void each_part(F const& f) {
    [&]<int... K>(std::integer_sequence<int, K...>) VORN_INLINE_LAMBDA {
        (f(std::integral_constant<int, K>{}), ...);
    }(std::make_integer_sequence<int, Count>{});
}

// |v - p_i|^2 of every lane v of the polygon, the term of the node test
// that does not depend on the node: computed once per polygon.
template <int N, class A, class L, class T, class Ctx>
VORN_INLINE typename L::Vec seed_distances(LaneCell<T, L> const& lanes, Ctx const& ctx) {
    using P = typename L::Part;
    typename L::Pair const seed = L::pair(static_cast<T>(ctx.seed_t[0]), static_cast<T>(ctx.seed_t[1]));
    P const xi = L::template part<0>(L::lane_splat_lo8(seed));
    P const yi = L::template part<0>(L::lane_splat_hi8(seed));
    typename L::Vec d = lanes.x;
    each_part<L::template parts<N>>([&](auto k) VORN_INLINE_LAMBDA {
        constexpr int K = decltype(k)::value;
        P const sx = L::template part<K>(lanes.x) - xi, sy = L::template part<K>(lanes.y) - yi;
        L::template set_part<K>(d, lane_seed_distance<A>(sx, sy));
    });
    return d;
}

// The node's constants of the lane node test, each broadcast to a part.
template <class L>
struct LaneNodeConstants {
    using P = typename L::Part;
    P shift_x, shift_y, lo_x, lo_y, hi_x, hi_y, slope_x, slope_y, weight;
};

template <class Seeds>
concept NodeRows = requires(Seeds const& s, long long p) {
    { s.node_box_row(p) } -> std::convertible_to<double const*>;
    { s.node_slope_row(p) } -> std::convertible_to<double const*>;
};

// Lanes over seeds whose box and slope rows are contiguous read each row
// whole (double: as pairs; float: rounded to float two values at a time) and
// broadcast its lanes; otherwise the NodeBound of the context's own hook.
// The values are the same either way.
template <class L, class T, class Ctx>
VORN_INLINE LaneNodeConstants<L> lane_node_constants(Ctx const& ctx, long long p) {
    using Seeds = std::remove_cvref_t<decltype(*ctx.seeds)>;
    LaneNodeConstants<L> k;
    if constexpr (std::is_same_v<T, double> && NodeRows<Seeds> && requires { L::load_pair(nullptr); }) {
        Seeds const& s = *ctx.seeds;
        double const* const box = s.node_box_row(p);
        auto const lo = L::load_pair(box), hi = L::load_pair(box + 2);
        auto const slope = L::load_pair(s.node_slope_row(p));
        auto const shift = L::scale_pair(slope, 0.5);
        k.lo_x = L::splat_part_lo(lo);
        k.lo_y = L::splat_part_hi(lo);
        k.hi_x = L::splat_part_lo(hi);
        k.hi_y = L::splat_part_hi(hi);
        k.slope_x = L::splat_part_lo(slope);
        k.slope_y = L::splat_part_hi(slope);
        k.shift_x = L::splat_part_lo(shift);
        k.shift_y = L::splat_part_hi(shift);
        k.weight = L::splat_part(ctx.seed_t[2] - s.node_offset(p));
    } else if constexpr (std::is_same_v<T, float> && NodeRows<Seeds> && requires { L::round_four(nullptr); }) {
        Seeds const& s = *ctx.seeds;
        auto const box = L::round_four(s.node_box_row(p));
        auto const slope = L::round_two(s.node_slope_row(p));
        auto const shift = L::scale_lanes(slope, 0.5f);
        k.lo_x = L::template splat_lane<0>(box);
        k.lo_y = L::template splat_lane<1>(box);
        k.hi_x = L::template splat_lane<2>(box);
        k.hi_y = L::template splat_lane<3>(box);
        k.slope_x = L::template splat_lane<0>(slope);
        k.slope_y = L::template splat_lane<1>(slope);
        k.shift_x = L::template splat_lane<0>(shift);
        k.shift_y = L::template splat_lane<1>(shift);
        k.weight = L::splat_part(ctx.seed_t[2] - static_cast<float>(s.node_offset(p)));
    } else {
        NodeBound<T> nb;
        Ctx::seed_hooks::node_bound(ctx, p, nb);
        T const half = T(0.5);
        k.shift_x = L::splat_part(nb.slope_x * half);
        k.shift_y = L::splat_part(nb.slope_y * half);
        k.lo_x = L::splat_part(nb.lo_x);
        k.lo_y = L::splat_part(nb.lo_y);
        k.hi_x = L::splat_part(nb.hi_x);
        k.hi_y = L::splat_part(nb.hi_y);
        k.slope_x = L::splat_part(nb.slope_x);
        k.slope_y = L::splat_part(nb.slope_y);
        k.weight = L::splat_part(static_cast<T>(ctx.seed_t[2]) - nb.offset);
    }
    return k;
}

// Node test in lanes (the lane form of engine/node_test.hpp): per lane, with
// q the vertex moved by half the slope and clamped to the box (maximum
// first, then minimum), the node passes when some lane k < N has a bound
// <= 0. One register of lanes is evaluated at a time; dist holds
// |v - p_i|^2 (seed_distances).
// Lane 0 admits most nodes that pass (the lanes start after the last cut,
// next to the nodes the walk visits), so the test stops after the first
// register when it admits.
template <int N, class A, class L, class T, class Ctx>
struct LaneNodeTest {
    LaneCell<T, L> const& lanes;
    typename L::Vec const& dist;
    Ctx const& ctx;

    template <int K>
    VORN_INLINE unsigned admits(LaneNodeConstants<L> const& c) const {
        using P = typename L::Part;
        P const x = L::template part<K>(lanes.x), y = L::template part<K>(lanes.y);
        P const qx = L::vmin(L::vmax(x + c.shift_x, c.lo_x), c.hi_x);
        P const qy = L::vmin(L::vmax(y + c.shift_y, c.lo_y), c.hi_y);
        P const gx = qx - x, gy = qy - y;
        P const bound = lane_node_bound<A>(gx, gy, L::template part<K>(dist), c.weight, qx, qy, c.slope_x, c.slope_y);
        return L::template not_positive_bits<N, K>(bound);
    }

    VORN_INLINE bool operator()(long long p) const {
        LaneNodeConstants<L> const c = lane_node_constants<L, T>(ctx, p);
        unsigned found = admits<0>(c);
        if constexpr (L::template parts<N> > 1) {
            if (found != 0) return true;
            each_part<L::template parts<N> - 1>([&](auto k) VORN_INLINE_LAMBDA {
                found |= admits<decltype(k)::value + 1>(c);
            });
        }
        return found != 0;
    }
};

template <int N, class A, class L, class T, class Ctx, class Walk>
VORN_INLINE bool next_seed_in_lanes(LaneCell<T, L> const& lanes, typename L::Vec const& dist, Ctx const& ctx,
                                    Walk& walk, CutPlane<T>& out) {
    long long j;
    if (!walk_next<A>(ctx, walk, LaneNodeTest<N, A, L, T, Ctx>{lanes, dist, ctx}, j)) return false;
    Ctx::seed_hooks::cut_plane(ctx, j, out);
    return true;
}

// Signed distances sd = (b y - c) + a x of the N lanes and the outside mask
// (bit k: sd_k > 0); lanes of sd from N on are left as they were.
template <int N, class A, class L, class T>
VORN_INLINE unsigned lane_distances(LaneCell<T, L> const& lc, CutPlane<T> const& plane, typename L::Vec& sd) {
    using P = typename L::Part;
    P const a = L::splat_part(plane.a), b = L::splat_part(plane.b), c = L::splat_part(-plane.c);
    unsigned outside = 0;
    each_part<L::template parts<N>>([&](auto k) VORN_INLINE_LAMBDA {
        constexpr int K = decltype(k)::value;
        P const d = A::mul_add(a, L::template part<K>(lc.x), A::mul_add(b, L::template part<K>(lc.y), c));
        L::template set_part<K>(sd, d);
        outside |= L::template positive_bits<N, K>(d);
    });
    return outside;
}

}  // namespace kernel_detail

// The next seed that may cut the polygon of body N, held in the lanes, as
// its CutPlane; false when the walk is exhausted (out is then not written).
// Nodes are tested in lanes against the polygon of the moment.
template <int N, class A, class L, class T, class Ctx, class Walk>
inline bool next_cutting_seed_small(LaneCell<T, L> const& lanes, Ctx const& ctx, Walk& walk, CutPlane<T>& out) {
    typename L::Vec const dist = kernel_detail::seed_distances<N, A>(lanes, ctx);
    return kernel_detail::next_seed_in_lanes<N, A>(lanes, dist, ctx, walk, out);
}

namespace kernel_detail {


// The lanes of a cell in a block of another width (lanes the source does not
// hold are free).
template <class To, class T, class From>
VORN_INLINE LaneCell<T, To> resize_cell(LaneCell<T, From> const& c) {
    return {To::resize(c.x), To::resize(c.y), To::resize_ids(c.id)};
}

// Body N: walks until the walk ends (the lanes are written back), the cell
// is emptied, a cut changes the vertex count (the lanes are handed back in
// hand), or a cut needs the arrays. Inside the body the polygon lives in a
// block of exactly N lanes of its own, so that no lane of another body stays
// live across its walk; a cut that adds a vertex is made in a copy one lane
// wider, which goes straight to the hand-over.
template <int N, class A, class L, class T, class Ctx, class Walk, class Trace>
VORN_INLINE BodyResult run_body(LaneCell<T, L>& hand, Local2<T>& cell, Ctx const& ctx, Walk& walk,
                                CutPlane<T>& pending, Trace& trace) {
    using LB = typename L::template with_width<N>;
    using V = typename LB::Vec;
    constexpr unsigned full = (1u << N) - 1;
    LaneCell<T, LB> lc = resize_cell<LB>(hand);
    V dist = seed_distances<N, A>(lc, ctx);
    for (;;) {
        CutPlane<T> plane;
        if (!next_seed_in_lanes<N, A>(lc, dist, ctx, walk, plane)) {
            write_lanes<N>(lc, cell);
            return {BodyEnd::finished, N};
        }
        trace.candidate(plane.id);
        V sd = lc.x;
        unsigned const outside = lane_distances<N, A>(lc, plane, sd);
        if (outside == 0) continue;
        if (outside == full) {
            cell.n = 0;
            return {BodyEnd::emptied, 0};
        }
        // Several runs, or a ninth vertex: the arrays cut takes this plane.
        bool const spill = several_runs(run_starts(outside, N)) ||
                           (N == lane_count && (outside & (outside - 1)) == 0);
        if (spill) {
            write_lanes<N>(lc, cell);
            pending = plane;
            return {BodyEnd::spill, N};
        }
        OutsideRun const run = single_run(outside, N);
        if constexpr (N < lane_count) {
            if (run.count == 1) {
                using LG = typename L::template with_width<N + 1>;
                LaneCell<T, LG> grown = resize_cell<LG>(lc);
                typename LG::Vec grown_sd = LG::resize(sd);
                lane_cut<N, A>(grown, grown_sd, run, plane.id);
                hand = resize_cell<L>(grown);
                return {BodyEnd::count, N + 1};
            }
        }
        int const n2 = lane_cut<N, A>(lc, sd, run, plane.id);
        if (n2 != N) {
            hand = resize_cell<L>(lc);
            return {BodyEnd::count, n2};
        }
        dist = seed_distances<N, A>(lc, ctx);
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
