// The rules of a half-plane cut, written once for every place that cuts: the
// run of outside vertices found from a bit mask, the point where a cut edge
// meets the line, and the cut of a polygon held in lanes (the CPU register
// kernel and the card's register passes instantiate the same templates with
// their own lane policy; the arrays cut uses the mask and point rules).
//
// A polygon in lanes: lane k holds vertex k and the cut id of edge k (vertex
// k to vertex (k + 1) mod N). A lane policy L describes W lanes of T:
//   L::width                      W, a compile-time constant (N <= W)
//   L::Vec, L::Ids                W lanes of T, W lanes of int32
//   L::template rotate<N>(a, blocks...)
//                                 every block (a Vec or an Ids) in place: lane
//                                 k takes lane (a + k) mod N for k < N; lanes
//                                 N..W-1 are free
//   L::template get<K>(v)         lane K of a Vec (a T) or of an Ids (int32)
//   L::template set<K>(v, s)      v with lane K replaced by s (Vec or Ids)
// N, K and the lane count are compile-time constants, so that a policy can
// build every rotation from constant shuffles or register selections; a cut
// costs one selection among N rotations. Nothing here touches memory.
#pragma once

#include <cstdint>
#include <utility>

#include "engine/arith.hpp"

namespace zelk::engine {

// Masks of the vertices of an n-gon, bit k for vertex k (n <= 64).
template <class Mask>
VORN_HD VORN_INLINE Mask vertex_mask(int n) {
    return n >= static_cast<int>(8 * sizeof(Mask)) ? ~Mask(0) : (Mask(1) << n) - 1;
}

// Bit k of the result is bit k - 1 of m (bit n - 1 for k = 0).
template <class Mask>
VORN_HD VORN_INLINE Mask mask_from_previous(Mask m, int n) {
    return ((m << 1) | (m >> (n - 1))) & vertex_mask<Mask>(n);
}

// Bit k of the result is bit k + 1 of m (bit 0 for k = n - 1).
template <class Mask>
VORN_HD VORN_INLINE Mask mask_from_next(Mask m, int n) {
    return ((m >> 1) | (m << (n - 1))) & vertex_mask<Mask>(n);
}

// The outside vertices that open a run (their predecessor is not outside).
template <class Mask>
VORN_HD VORN_INLINE Mask run_starts(Mask outside, int n) {
    return outside & ~mask_from_previous(outside, n);
}

// The outside vertices that close a run (their successor is not outside).
template <class Mask>
VORN_HD VORN_INLINE Mask run_ends(Mask outside, int n) {
    return outside & ~mask_from_next(outside, n);
}

// More than one run: rounding has left outside vertices apart.
template <class Mask>
VORN_HD VORN_INLINE bool several_runs(Mask starts) {
    return (starts & (starts - 1)) != 0;
}

// One run of outside vertices of an n-gon: first .. last cyclically, count
// vertices; before is the kept vertex before it, after the kept vertex after.
struct OutsideRun {
    int first;
    int last;
    int count;
    int before;
    int after;
};

VORN_HD VORN_INLINE OutsideRun make_run(int first, int last, int count, int n) {
    return {first, last, count, first == 0 ? n - 1 : first - 1, last == n - 1 ? 0 : last + 1};
}

// The run of an outside mask that forms exactly one run (0 < count < n).
template <class Mask>
VORN_HD VORN_INLINE OutsideRun single_run(Mask outside, int n) {
    int const first = lowest_bit64(run_starts(outside, n));
    int const last = lowest_bit64(run_ends(outside, n));
    return make_run(first, last, bit_count64(outside), n);
}

// The run that holds the outside vertex pivot: it opens at the last start
// at or before pivot, or, when it wraps past vertex n - 1, at the last start
// of all; it closes at the first end at or after pivot, or at the first end
// of all.
template <class Mask>
VORN_HD VORN_INLINE OutsideRun run_through(Mask outside, int n, int pivot) {
    Mask const starts = run_starts(outside, n);
    Mask const ends = run_ends(outside, n);
    Mask const starts_up_to = starts & ((Mask(2) << pivot) - 1);
    Mask const ends_from = ends & ~((Mask(1) << pivot) - 1);
    int const first = highest_bit64(starts_up_to != 0 ? starts_up_to : starts);
    int const last = lowest_bit64(ends_from != 0 ? ends_from : ends);
    int const span = last >= first ? last - first : last - first + n;
    return make_run(first, last, span + 1, n);
}

// Parameter of the point where the edge from a kept vertex (sd_in <= 0) to a
// removed one (sd_out > 0) meets the line; it lies in [0, 1), and the
// denominator is never 0.
template <class T>
VORN_HD VORN_INLINE T cut_parameter(T sd_in, T sd_out) {
    return sd_in / (sd_in - sd_out);
}

// A coordinate of that point: (out - in) t + in.
template <class A, class T>
VORN_HD VORN_INLINE T cut_coordinate(T in, T out, T t) {
    return A::mul_add(out - in, t, in);
}

// The polygon of a lane body.
template <class T, class L>
struct LaneCell {
    typename L::Vec x;
    typename L::Vec y;
    typename L::Ids id;
};

// The second new vertex of a cut and the id of its edge.
template <class T>
struct LaneCutEnd {
    T x, y;
    std::int32_t id;
};

// First step of the cut of an N-gon in lanes by the run before .. after
// (A = after): every lane, sd with them, rotates so that A is lane 0. The
// kept vertices are then lanes 0 .. m - 1 (m = N - count), the run's first
// vertex is lane m and its last lane N - 1. Returns the point where edge
// last -> A meets the line, which keeps the id of that edge.
template <int N, class A, class L, class T>
VORN_HD VORN_INLINE LaneCutEnd<T> lane_cut_rotate(LaneCell<T, L>& c, typename L::Vec& sd, int after) {
    L::template rotate<N>(after, c.x, c.y, c.id, sd);
    T const t2 = cut_parameter(L::template get<0>(sd), L::template get<N - 1>(sd));
    return {cut_coordinate<A>(L::template get<0>(c.x), L::template get<N - 1>(c.x), t2),
            cut_coordinate<A>(L::template get<0>(c.y), L::template get<N - 1>(c.y), t2),
            L::template get<N - 1>(c.id)};
}

// Second step, for M kept vertices: the point where edge P -> first meets
// the line (lanes M - 1 and M after the rotation) becomes lane M with the
// cutting seed's id, the end point lane M + 1. The polygon is then A, ...,
// P, X1, X2: edge P -> X1 keeps P's id, X1 -> X2 carries id, X2 -> A keeps
// the id of the old edge last -> A.
template <int M, class A, class L, class T>
VORN_HD VORN_INLINE void lane_cut_place(LaneCell<T, L>& c, typename L::Vec const& sd, LaneCutEnd<T> const& end,
                                        std::int32_t id) {
    T const t1 = cut_parameter(L::template get<M - 1>(sd), L::template get<M>(sd));
    T const x1 = cut_coordinate<A>(L::template get<M - 1>(c.x), L::template get<M>(c.x), t1);
    T const y1 = cut_coordinate<A>(L::template get<M - 1>(c.y), L::template get<M>(c.y), t1);
    c.x = L::template set<M + 1>(L::template set<M>(c.x, x1), end.x);
    c.y = L::template set<M + 1>(L::template set<M>(c.y, y1), end.y);
    c.id = L::template set<M + 1>(L::template set<M>(c.id, id), end.id);
}

namespace lane_cut_detail {

template <int N, class A, class L, class T, int... M>
VORN_HD VORN_INLINE void place_kept(LaneCell<T, L>& c, typename L::Vec const& sd, LaneCutEnd<T> const& end,
                                    std::int32_t id, int kept, std::integer_sequence<int, M...>) {
    (void)((kept == M + 1 ? (lane_cut_place<M + 1, A, L>(c, sd, end, id), true) : false) || ...);
}

}  // namespace lane_cut_detail

// The cut of an N-gon in lanes by the line with signed distances sd (lanes
// >= N ignored) whose outside vertices form the single run `run`; the new
// edge carries id. Returns the new vertex count N - run.count + 2; the
// caller has made sure that it does not exceed the lane count. sd is left
// rotated.
template <int N, class A, class L, class T>
VORN_HD VORN_INLINE int lane_cut(LaneCell<T, L>& c, typename L::Vec& sd, OutsideRun const& run, std::int32_t id) {
    static_assert(N >= 3 && N <= L::width, "a lane body holds 3 to W vertices");
    LaneCutEnd<T> const end = lane_cut_rotate<N, A>(c, sd, run.after);
    int const kept = N - run.count;
    constexpr int most_kept = N - 1 < L::width - 2 ? N - 1 : L::width - 2;
    lane_cut_detail::place_kept<N, A>(c, sd, end, id, kept, std::make_integer_sequence<int, most_kept>{});
    return kept + 2;
}

}  // namespace zelk::engine
