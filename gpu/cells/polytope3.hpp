// A convex polytope held by one warp as a graph of simple vertices (three
// edges and three faces each), clipped cooperatively by half-spaces.
//
// Vertex s has its position relative to the cell's seed, its three
// neighbours nb[3s + k] in counter-clockwise order seen from outside, and
// the faces fc[3s + k], face k lying between edges k and k + 1. Walking
// face fc[3s + k] counter-clockwise leaves s along edge k and arrives along
// edge k + 1. Vertex slots freed by a cut are holes (nb[3s] = -1) that the
// next cuts fill first, so no vertex is ever moved.
//
// A cut by d . v <= off removes the vertices strictly outside and puts one
// new vertex on every edge from an outside to an inside vertex. The new
// vertex x on the edge from outside w (edge e of w) to inside u lies on the
// faces F_a = fc[3w + e] and F_b = fc[3w + e - 1] and on the new face; its
// neighbours are u, the new vertex x_a before it on F_a and the new vertex
// x_b after it on F_b, both found by walking those faces through the
// outside vertices. Only the inside/outside decisions shape the graph, so
// rounding can bend faces but never leaves an edge or face unpaired.
//
// Workspace of capacity c (64 c bytes, 16-byte aligned): x, y, z and the
// signed distances (double), fc (3 int32), nb and the crossing ids of each
// edge (3 int16 each), then per crossing or rank the free-slot list, the
// crossing's slot and its two face neighbours (int16 each).
#pragma once

#include <cstdint>

#include "engine/arith.hpp"
#include "gpu/cells/card_cells.hpp"

namespace zelk::gpu3d {

using Arith = engine::FusedArith;

inline constexpr int polytope_bytes_per_vertex = 64;

ZELK_HD constexpr long long polytope_bytes(long long c) { return polytope_bytes_per_vertex * c; }

// The arrays are found from the workspace's start and capacity when they
// are used, so that a warp's lanes hold two values for them, not eleven
// pointers.
struct PolytopeSpace {
    unsigned char* base;
    int capacity;

    ZELK_HD double* x() const { return reinterpret_cast<double*>(base); }
    ZELK_HD double* y() const { return x() + capacity; }
    ZELK_HD double* z() const { return x() + 2LL * capacity; }
    ZELK_HD double* sd() const { return x() + 3LL * capacity; }
    ZELK_HD std::int32_t* fc() const { return reinterpret_cast<std::int32_t*>(x() + 4LL * capacity); }
    ZELK_HD std::int16_t* i16(int k) const {
        return reinterpret_cast<std::int16_t*>(fc() + 3LL * capacity) + static_cast<long long>(capacity) * k;
    }
    ZELK_HD std::int16_t* nb() const { return i16(0); }
    // The crossing id of each edge of an outside vertex, -1 else.
    ZELK_HD std::int16_t* cross() const { return i16(3); }
    ZELK_HD std::int16_t* free_slot() const { return i16(6); }
    ZELK_HD std::int16_t* slot() const { return i16(7); }
    // x_a and x_b of each crossing (crossing ids).
    ZELK_HD std::int16_t* before() const { return i16(8); }
    ZELK_HD std::int16_t* after() const { return i16(9); }
};

ZELK_HD inline PolytopeSpace polytope_space(unsigned char* base, int c) { return {base, c}; }

// Vertex slots and crossings are int16 ids, so a polytope holds 2^15
// vertices at most, whatever its workspace: a cut that would pass them
// overflows. (Slots grow only when every hole is filled, so the slots in
// use never pass the vertices either.)
inline constexpr int polytope_max_capacity = 1 << 15;

enum class PolyCut { unchanged, cut, emptied, overflow };

// The polytope of one warp; slots and live are the same in every lane.
struct Polytope {
    PolytopeSpace ws;
    int slots; // vertex slots in use, holes included
    int live;  // vertices

    ZELK_HD bool present(int s) const { return ws.nb()[3 * s] >= 0; }
    ZELK_HD int count() const { return slots; }
    ZELK_HD void vertex(int s, float (&v)[3]) const {
        v[0] = static_cast<float>(ws.x()[s]);
        v[1] = static_cast<float>(ws.y()[s]);
        v[2] = static_cast<float>(ws.z()[s]);
    }
};

// Box faces: -1 - 2a - side for axis a (0 x, 1 y, 2 z) and side 0 (low) or 1.
ZELK_HD constexpr std::int32_t box_face(int axis, int side) { return -1 - 2 * axis - side; }

// The box [lo, hi] relative to the seed as 8 vertices; vertex v has corner
// bits (x, y, z) = (v & 1, v >> 1 & 1, v >> 2 & 1). The edge order (x, y, z)
// is counter-clockwise seen from outside when the corner has an even number
// of low sides, else (x, z, y).
template <class Th>
ZELK_HD inline void start_box(Th& th, Polytope& p, double const (&lo)[3], double const (&hi)[3]) {
    int const v = th.lane();
    if (v < 8) {
        auto const bit = [v](int a) { return v >> a & 1; };
        p.ws.x()[v] = bit(0) ? hi[0] : lo[0];
        p.ws.y()[v] = bit(1) ? hi[1] : lo[1];
        p.ws.z()[v] = bit(2) ? hi[2] : lo[2];
        bool const even = (3 - bit(0) - bit(1) - bit(2)) % 2 == 0;
        // Edge k leaves along axis(k); face k lies between edges k and k + 1,
        // on the third axis, at this corner's side.
        auto const axis = [even](int k) { return k == 0 ? 0 : (k == 1) == even ? 1 : 2; };
        for (int k = 0; k < 3; ++k) {
            int const a = axis(k), b = axis(k == 2 ? 0 : k + 1);
            int const third = 3 - a - b;
            p.ws.nb()[3 * v + k] = static_cast<std::int16_t>(v ^ (1 << a));
            p.ws.fc()[3 * v + k] = box_face(third, bit(third));
        }
    }
    p.slots = 8;
    p.live = 8;
    th.sync_warp();
}

// The index m with nb[3 s + m] == t, or -1.
ZELK_HD inline int back_edge(PolytopeSpace const& ws, int s, int t) {
    for (int m = 0; m < 3; ++m)
        if (ws.nb()[3 * s + m] == t) return m;
    return -1;
}

// Walks face F from the outside vertex s, leaving s along edge `edge` when
// forward (F = fc[3s + edge]'s predecessor face, the walk of F_b) or
// arriving along it when backward (F_a), through outside vertices to the
// first edge that reaches an inside vertex; returns that edge's crossing id,
// or -1 when the graph does not close (a step bound).
ZELK_HD inline int walk_to_crossing(PolytopeSpace const& ws, int s, int edge, bool forward, int steps) {
    int cur = s, k = edge;
    for (int step = 0; step < steps; ++step) {
        int const next = ws.nb()[3 * cur + k];
        if (next < 0) return -1;
        if (!(ws.sd()[next] > 0.0)) return ws.cross()[3 * cur + k];
        int const m = back_edge(ws, next, cur);
        if (m < 0) return -1;
        k = forward ? (m + 2) % 3 : (m + 1) % 3;
        cur = next;
    }
    return -1;
}

// Inclusive prefix sum over the warp's lanes.
template <class Th>
ZELK_HD inline int warp_scan(Th& th, int value) {
    for (int d = 1; d < 32; d *= 2) {
        int const up = th.shfl_up(detail::full_warp, value, static_cast<unsigned>(d));
        if (th.lane() >= d) value += up;
    }
    return value;
}

template <class Th>
ZELK_HD inline int warp_sum(Th& th, int value) {
    for (int off = 16; off > 0; off /= 2) value += th.shfl_xor(detail::full_warp, value, off);
    return value;
}

template <class Th>
ZELK_HD inline double warp_sum(Th& th, double value) {
    for (int off = 16; off > 0; off /= 2) value += th.shfl_xor(detail::full_warp, value, off);
    return value;
}

// Cuts the polytope by d . v - off <= 0; the new face takes id.
template <class Th>
ZELK_HD inline PolyCut cut_polytope(Th& th, Polytope& p, double dx, double dy, double dz, double off,
                                    std::int32_t id) {
    PolytopeSpace const& ws = p.ws;
    int const lane = th.lane();
    int const slots = p.slots;

    int outside = 0;
    for (int s = lane; s < slots; s += 32) {
        if (!p.present(s)) continue;
        double const v = Arith::mul_add(dx, ws.x()[s], Arith::mul_add(dy, ws.y()[s], dz * ws.z()[s])) - off;
        ws.sd()[s] = v;
        outside += v > 0.0 ? 1 : 0;
    }
    outside = warp_sum(th, outside);
    if (outside == 0) return PolyCut::unchanged;
    if (outside == p.live) return PolyCut::emptied;
    th.sync_warp();

    // Crossing ids in slot order, the free slots (holes and outside
    // vertices with no inside neighbour) and the extra crossings of the
    // outside vertices that have more than one, which the free slots take
    // before the slots beyond the end.
    constexpr int field = 10;
    constexpr int mask = (1 << field) - 1;
    int crossings = 0, frees = 0, extras = 0;
    for (int base = 0; base < slots; base += 32) {
        int const s = base + lane;
        bool const live = s < slots && p.present(s);
        bool const dead = live && ws.sd()[s] > 0.0;
        int edges = 0, k = 0;
        if (dead)
            for (int e = 0; e < 3; ++e)
                if (!(ws.sd()[ws.nb()[3 * s + e]] > 0.0)) {
                    edges |= 1 << e;
                    ++k;
                }
        bool const is_free = s < slots && (!live || (dead && k == 0));
        int const extra = k > 0 ? k - 1 : 0;
        int const packed = k | (is_free ? 1 : 0) << field | extra << (2 * field);
        int const inclusive = warp_scan(th, packed);
        int const total = th.shfl(detail::full_warp, inclusive, 31);
        int const exclusive = inclusive - packed;
        int cid = crossings + (exclusive & mask);
        int const fr = frees + (exclusive >> field & mask);
        int xr = extras + (exclusive >> (2 * field) & mask);
        if (s < slots) {
            bool first = true;
            for (int e = 0; e < 3; ++e) {
                std::int16_t c = -1;
                if (edges >> e & 1) {
                    c = static_cast<std::int16_t>(cid < p.ws.capacity ? cid : -1);
                    if (cid < p.ws.capacity)
                        ws.slot()[cid] = static_cast<std::int16_t>(first ? s : -2 - xr);
                    if (!first) ++xr;
                    first = false;
                    ++cid;
                }
                ws.cross()[3 * s + e] = c;
            }
            if (is_free) ws.free_slot()[fr] = static_cast<std::int16_t>(s);
        }
        crossings += total & mask;
        frees += total >> field & mask;
        extras += total >> (2 * field) & mask;
    }
    int const live_new = p.live - outside + crossings;
    if (live_new > ws.capacity || live_new > polytope_max_capacity) return PolyCut::overflow;
    int const slots_new = extras > frees ? slots + (extras - frees) : slots;
    th.sync_warp();

    for (int c = lane; c < crossings; c += 32) {
        int const r = -2 - ws.slot()[c];
        if (r >= 0) ws.slot()[c] = static_cast<std::int16_t>(r < frees ? ws.free_slot()[r] : slots + (r - frees));
    }

    // Each crossing's neighbours on the new face, by walking its two faces.
    bool broken = false;
    for (int s = lane; s < slots; s += 32) {
        for (int e = 0; e < 3; ++e) {
            int const c = ws.cross()[3 * s + e];
            if (c < 0) continue;
            int const b = walk_to_crossing(ws, s, (e + 1) % 3, false, slots);
            int const a = walk_to_crossing(ws, s, (e + 2) % 3, true, slots);
            broken = broken || a < 0 || b < 0;
            ws.before()[c] = static_cast<std::int16_t>(b);
            ws.after()[c] = static_cast<std::int16_t>(a);
        }
    }
    if (th.any(detail::full_warp, broken)) return PolyCut::overflow;

    for (int s = lane; s < slots; s += 32)
        if (p.present(s) && ws.sd()[s] > 0.0 && ws.cross()[3 * s] < 0 && ws.cross()[3 * s + 1] < 0 &&
            ws.cross()[3 * s + 2] < 0)
            ws.nb()[3 * s] = -1;
    th.sync_warp();

    // New vertices: an outside vertex reads its own entries before its
    // first crossing takes its slot; the other slots written are free or
    // beyond the end, which nobody reads here. Indexed by the edge e, the
    // entries stay in registers.
    for (int s = lane; s < slots; s += 32) {
        bool const crossed[3] = {ws.cross()[3 * s] >= 0, ws.cross()[3 * s + 1] >= 0, ws.cross()[3 * s + 2] >= 0};
        if (!crossed[0] && !crossed[1] && !crossed[2]) continue;
        double const px = ws.x()[s], py = ws.y()[s], pz = ws.z()[s], ps = ws.sd()[s];
        int const nbs[3] = {ws.nb()[3 * s], ws.nb()[3 * s + 1], ws.nb()[3 * s + 2]};
        std::int32_t const fcs[3] = {ws.fc()[3 * s], ws.fc()[3 * s + 1], ws.fc()[3 * s + 2]};
        for (int e = 0; e < 3; ++e) {
            if (!crossed[e]) continue;
            int const c = ws.cross()[3 * s + e];
            int const u = nbs[e];
            int const at = ws.slot()[c];
            double const t = ws.sd()[u] / (ws.sd()[u] - ps);
            std::int16_t const before = ws.slot()[ws.before()[c]];
            std::int16_t const after = ws.slot()[ws.after()[c]];
            ws.x()[at] = Arith::mul_add(px - ws.x()[u], t, ws.x()[u]);
            ws.y()[at] = Arith::mul_add(py - ws.y()[u], t, ws.y()[u]);
            ws.z()[at] = Arith::mul_add(pz - ws.z()[u], t, ws.z()[u]);
            ws.nb()[3 * at] = static_cast<std::int16_t>(u);
            ws.nb()[3 * at + 1] = before;
            ws.nb()[3 * at + 2] = after;
            ws.fc()[3 * at] = fcs[e];
            ws.fc()[3 * at + 1] = id;
            ws.fc()[3 * at + 2] = fcs[e == 0 ? 2 : e - 1];
            int const m = back_edge(ws, u, s);
            if (m >= 0) ws.nb()[3 * u + m] = static_cast<std::int16_t>(at);
        }
    }
    th.sync_warp();
    p.slots = slots_new;
    p.live = live_new;
    return PolyCut::cut;
}

} // namespace zelk::gpu3d
