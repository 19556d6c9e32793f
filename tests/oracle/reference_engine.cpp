/*
 * Clips the power cell of seed i against the seeds held in a spatial tree, in float or double
 * arithmetic. reference_engine_run copies the start cell into a fixed-capacity record. While the
 * cell still has an edge at infinity, it takes seeds nearest box first, pushes the infinite edges
 * past each bisector and then cuts. Once the cell is bounded, it hands the same tree walk to
 * kernel. kernel prunes tree nodes with a per-vertex bound and cuts either in bitmask lanes of up
 * to 8 vertices or in arrays, switching as the vertex count changes. The return value is 0 when
 * finished and 3 when capacity runs short.
 */
#include "tests/oracle/reference_engine.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace zelk::oracle {
namespace {

// Edge id of an edge at infinity, the same INT_MIN used by ExactPolygon.
constexpr std::int32_t at_infinity = INT_MIN;

template <class T>
struct Rec {
    // Working polygon: cuts[k] is the id of edge k to k+1. nx, ny and off hold edge k's outward
    // equation and are meaningful only while eq_valid is set. sd is scratch space for signed
    // distances, and ux, uy hold vertex velocities from push_out. cut returns 3 before n could
    // exceed capacity.
    int n = 0;
    int capacity = 0;
    bool unbounded = false;
    bool eq_valid = false;
    std::vector<T> x, y, nx, ny, off, sd, ux, uy;
    std::vector<std::int32_t> cuts;

    explicit Rec(int cap)
        : capacity(cap), x(cap), y(cap), nx(cap), ny(cap), off(cap), sd(cap), ux(cap), uy(cap), cuts(cap) {}
};

template <class T>
struct Plane {
    // Half-plane a X + b Y <= c is kept; points with a X + b Y - c > 0 are cut away.
    T a, b, c;
    std::int32_t id;
};

template <class T>
struct Ctx {
    // Seed i's data in double, used for bisectors and box distances, and in T, used for node
    // tests. root is the walk code of the tree's root.
    RefTree const* tree;
    long long i;
    long long root;
    double xi, yi, wi;
    T xt, yt, wt;
};

struct Walk {
    // Stack entries pack node index << 6 with the subtree height in the low 6 bits; cursor to
    // leaf_end is the seed range of the current leaf. Keeping the walk in one object lets the
    // unbounded phase and kernel share one traversal without revisiting seeds.
    long long stack[64] = {};
    int size = 0;
    long long cursor = 0;
    long long leaf_end = 0;
    bool root_pushed = false;
};

template <class T>
Plane<T> bisector(Ctx<T> const& ctx, long long j) {
    // Computed in double whatever T is, then converted once. c = (xj² - xi² + yj² - yi² + wi - wj)
    // / 2, written with products of sums and differences. The id keeps the low 32 bits of j.
    double const xj = ctx.tree->xy[2 * j], yj = ctx.tree->xy[2 * j + 1], wj = ctx.tree->w[j];
    double const xi = ctx.xi, yi = ctx.yi, wi = ctx.wi;
    double const a = xj - xi;
    double const b = yj - yi;
    double const c = (0.5 * ((xj + xi) * (xj - xi)) + 0.5 * (wi - wj)) + 0.5 * ((yj + yi) * (yj - yi));
    return {T(a), T(b), T(c), static_cast<std::int32_t>(static_cast<std::uint32_t>(j & 0xffffffffLL))};
}

// Distance from v to [lo, hi], 0 inside; v = 5 with [0, 3] gives 2.
double box_gap(double v, double lo, double hi) {
    double const up = v - hi, down = lo - v;
    double const g = up > down ? up : down;
    return g > 0 ? g : 0.0;
}

double box_distance(RefTree const& t, long long p, double x, double y) {
    // b[0], b[1] are the low corner and b[2], b[3] the high corner; the result is the squared
    // distance from (x, y) to node p's box.
    double const* b = t.box + 4 * p;
    double const gx = box_gap(x, b[0], b[2]);
    double const gy = box_gap(y, b[1], b[3]);
    return gx * gx + gy * gy;
}

// One step of the depth-first walk; admit(p) is the node test.
template <class T, class Admit>
bool walk_next(Ctx<T> const& ctx, Walk& w, Admit const& admit, long long& j) {
    RefTree const& t = *ctx.tree;
    // The root is pushed on the first call only, so a Walk handed on later resumes where it
    // stopped.
    if (!w.root_pushed) {
        w.stack[w.size++] = ctx.root;
        w.root_pushed = true;
    }
    for (;;) {
        if (w.cursor < w.leaf_end) {
            j = w.cursor;
            w.cursor = j + 1;
            // Seed i itself is never returned.
            if (j == ctx.i) continue;
            return true;
        }
        if (w.size == 0) return false;
        long long const code = w.stack[--w.size];
        long long const p = code >> 6;
        int const h = static_cast<int>(code & 63);
        if (t.first[p] >= t.end[p]) continue;
        if (!admit(p)) continue;
        // Height 0 or 1 is a leaf: its seeds are returned one per later iteration.
        if (h <= 1) {
            w.cursor = t.first[p];
            w.leaf_end = t.end[p];
            continue;
        }
        // In this layout the left child follows p and the right child starts 2^(h-1) later; node 0
        // of height 3 has children 1 and 4, each of height 2. The farther child is pushed first,
        // so the nearer box is popped first.
        long long const c1 = p + 1, c2 = p + (1LL << (h - 1));
        double const d1 = box_distance(t, c1, ctx.xi, ctx.yi), d2 = box_distance(t, c2, ctx.xi, ctx.yi);
        if (d2 < d1) {
            w.stack[w.size++] = (c1 << 6) | (h - 1);
            w.stack[w.size++] = (c2 << 6) | (h - 1);
        } else {
            w.stack[w.size++] = (c2 << 6) | (h - 1);
            w.stack[w.size++] = (c1 << 6) | (h - 1);
        }
    }
}

template <class T>
struct NodeData {
    T lox, loy, hix, hiy, dx, dy, e;
};

template <class T>
NodeData<T> node_data(RefTree const& t, long long p) {
    double const* b = t.box + 4 * p;
    return {T(b[0]), T(b[1]), T(b[2]), T(b[3]), T(t.slope[2 * p]), T(t.slope[2 * p + 1]), T(t.offset[p])};
}

// The node test of the arrays walk: axis by axis.
template <class T>
bool arrays_admits(Ctx<T> const& ctx, int n, T const* x, T const* y, long long p) {
    // q is the vertex moved by half the node slope and clamped into the box. The node is admitted
    // as soon as one vertex gives wt - e + |q - v|² - |v - p_i|² - slope·q <= 0; otherwise every
    // seed under it is skipped.
    NodeData<T> const nd = node_data<T>(*ctx.tree, p);
    for (int k = 0; k < n; ++k) {
        T acc = ctx.wt - nd.e;
        T qx = std::min(std::max(x[k] + nd.dx * T(0.5), nd.lox), nd.hix);
        acc = (((qx - x[k]) * (qx - x[k]) + acc) - (x[k] - ctx.xt) * (x[k] - ctx.xt)) - nd.dx * qx;
        T qy = std::min(std::max(y[k] + nd.dy * T(0.5), nd.loy), nd.hiy);
        acc = (((qy - y[k]) * (qy - y[k]) + acc) - (y[k] - ctx.yt) * (y[k] - ctx.yt)) - nd.dy * qy;
        if (acc <= T(0)) return true;
    }
    return false;
}

// The node test of the register kernel: both squared distances first.
template <class T>
bool lanes_admit(Ctx<T> const& ctx, std::vector<T> const& x, std::vector<T> const& y, long long p) {
    // Same quantity as arrays_admits but grouped differently, so in float the two tests may round
    // to different decisions near 0.
    NodeData<T> const nd = node_data<T>(*ctx.tree, p);
    for (std::size_t k = 0; k < x.size(); ++k) {
        T const qx = std::min(std::max(x[k] + nd.dx * T(0.5), nd.lox), nd.hix);
        T const qy = std::min(std::max(y[k] + nd.dy * T(0.5), nd.loy), nd.hiy);
        T const near = (qx - x[k]) * (qx - x[k]) + (qy - y[k]) * (qy - y[k]);
        T const own = (x[k] - ctx.xt) * (x[k] - ctx.xt) + (y[k] - ctx.yt) * (y[k] - ctx.yt);
        T const bound = ((near - own) + (ctx.wt - nd.e)) - (qx * nd.dx + qy * nd.dy);
        if (bound <= T(0)) return true;
    }
    return false;
}

// The cut of a polygon held in arrays, rebuilt into fresh vectors.
template <class T>
int cut(Rec<T>& c, Plane<T> const& pl, bool with_eq) {
    // Returns 0 when no vertex is strictly outside, 2 when all are (the cell empties), 3 when the
    // result would exceed capacity, and 1 after a real cut.
    int const n = c.n;
    if (n < 1) return 0;
    int count = 0;
    for (int k = 0; k < n; ++k) {
        c.sd[k] = (pl.a * c.x[k] + pl.b * c.y[k]) - pl.c;
        if (c.sd[k] > T(0)) ++count;
    }
    if (count == 0) return 0;
    if (count == n) {
        c.n = 0;
        c.unbounded = false;
        return 2;
    }
    auto out = [&](int k) { return c.sd[((k % n) + n) % n] > T(0); };
    int s = 0;
    while (!(out(s) && !out(s - 1))) ++s;
    int r = count;
    // r stays equal to count only when all outside vertices form one run starting at s; rounding
    // can leave several runs.
    for (int t = 1; t < count; ++t)
        if (!out(s + t)) r = 0;
    if (r == 0) {
        // With several runs, only the run around the farthest outside vertex m is removed; outside
        // vertices in other runs are kept as if inside.
        int m = -1;
        for (int k = 0; k < n; ++k)
            if (out(k) && (m < 0 || c.sd[k] > c.sd[m])) m = k;
        int before = 0, after = 0;
        while (out(m - before - 1)) ++before;
        while (out(m + after + 1)) ++after;
        s = (m - before + n) % n;
        r = before + 1 + after;
    }
    int const n2 = n - r + 2;
    if (n2 > c.capacity) return 3;
    // L is the last removed vertex, A the first kept one after it, and P the kept one before s. v1
    // lies on edge P to s and v2 on edge L to A.
    int const L = (s + r - 1) % n, A = (L + 1) % n, P = (s + n - 1) % n;
    T const t1 = c.sd[P] / (c.sd[P] - c.sd[s]);
    T const v1x = ((c.x[s] - c.x[P]) * t1) + c.x[P], v1y = ((c.y[s] - c.y[P]) * t1) + c.y[P];
    T const t2 = c.sd[A] / (c.sd[A] - c.sd[L]);
    T const v2x = ((c.x[L] - c.x[A]) * t2) + c.x[A], v2y = ((c.y[L] - c.y[A]) * t2) + c.y[A];

    struct Entry {
        T x, y;
        std::int32_t id;
        T nx, ny, off;
    };
    auto entry = [&](int k) { return Entry{c.x[k], c.y[k], c.cuts[k], c.nx[k], c.ny[k], c.off[k]}; };
    // e1 opens the new edge on the plane and carries the plane as its equation. e2 opens what
    // remains of edge L to A and keeps that edge's id and equation.
    Entry const e1{v1x, v1y, pl.id, pl.a, pl.b, pl.c};
    Entry const e2{v2x, v2y, c.cuts[L], c.nx[L], c.ny[L], c.off[L]};
    std::vector<Entry> next;
    // When the run wraps past n - 1, the list starts at e1. For n = 5, s = 3, r = 3: L = 0, A = 1,
    // P = 2, and the new order is e1, e2, 1, 2, so n2 = 4.
    if (s <= L) {
        for (int k = 0; k < s; ++k) next.push_back(entry(k));
        next.push_back(e1);
        next.push_back(e2);
        for (int k = L + 1; k < n; ++k) next.push_back(entry(k));
    } else {
        next.push_back(e1);
        next.push_back(e2);
        for (int k = L + 1; k < s; ++k) next.push_back(entry(k));
    }
    for (int k = 0; k < n2; ++k) {
        c.x[k] = next[k].x;
        c.y[k] = next[k].y;
        c.cuts[k] = next[k].id;
        // Without with_eq, nx, ny and off are left stale for the new order.
        if (with_eq) {
            c.nx[k] = next[k].nx;
            c.ny[k] = next[k].ny;
            c.off[k] = next[k].off;
        }
    }
    c.n = n2;
    // A cell with no edge at infinity left becomes bounded, and its equation cache is marked stale
    // with it.
    if (c.unbounded) {
        bool any = false;
        for (int k = 0; k < n2; ++k) any = any || c.cuts[k] == at_infinity;
        if (!any) {
            c.unbounded = false;
            c.eq_valid = false;
        }
    }
    return 1;
}

template <class T>
struct Growth;
template <>
struct Growth<double> {
    // tol is the relative threshold below which a vertex's motion counts as parallel to the plane;
    // grow is the relative margin added to each push.
    static constexpr double tol = 1e-9, grow = 1e-6;
};
template <>
struct Growth<float> {
    static constexpr float tol = 1e-9f, grow = 1e-5f;
};

// Stale edge equations are rebuilt with outward normal (dy, -dx) and off = normal·vertex before
// any velocity is derived.
template <class T>
void push_out(Rec<T>& c, Plane<T> const& pl) {
    int const n = c.n;
    if (!c.eq_valid) {
        for (int k = 0; k < n; ++k) {
            int const k2 = (k + 1) % n;
            c.nx[k] = c.y[k2] - c.y[k];
            c.ny[k] = c.x[k] - c.x[k2];
            c.off[k] = c.x[k] * c.nx[k] + c.ny[k] * c.y[k];
        }
        c.eq_valid = true;
    }
    // Vertex k's velocity solves n_p·u = rp and n_q·u = rq by Cramer's rule, so each edge at
    // infinity moves outward at rate 1 in its offset while finite edges stay put. A vertex between
    // two finite edges, or between parallel edges, does not move.
    for (int k = 0; k < n; ++k) {
        int const p = (k - 1 + n) % n, q = k;
        T const rp = c.cuts[p] == at_infinity ? T(1) : T(0);
        T const rq = c.cuts[q] == at_infinity ? T(1) : T(0);
        c.ux[k] = c.uy[k] = T(0);
        if (rp == T(0) && rq == T(0)) continue;
        T const det = c.nx[p] * c.ny[q] - c.ny[p] * c.nx[q];
        if (det == T(0)) continue;
        c.ux[k] = (rp * c.ny[q] - c.ny[p] * rq) / det;
        c.uy[k] = (c.nx[p] * rq - rp * c.nx[q]) / det;
    }
    // Scaled by |(a, b)| so that the parallel test compares magnitudes of the same kind.
    T const tol = Growth<T>::tol * std::sqrt(pl.a * pl.a + pl.b * pl.b);
    T s = 0;
    for (int pass = 0; pass < 4; ++pass) {
        T tmax = 0;
        bool found = false;
        for (int k = 0; k < n; ++k) {
            T const ux = c.ux[k], uy = c.uy[k];
            T const speed = std::sqrt(ux * ux + uy * uy);
            if (speed == T(0) || speed * tol >= std::fabs(pl.a * ux + pl.b * uy)) continue;
            // Further displacement at which vertex k, already moved by s, meets the line a X + b Y
            // = c; only non-negative values count.
            T const t = -((pl.a * (c.x[k] + s * ux) + pl.b * (c.y[k] + s * uy)) - pl.c) / (pl.a * ux + pl.b * uy);
            if (t >= T(0)) {
                found = true;
                tmax = std::max(tmax, t);
            }
        }
        if (!found) break;
        // s moves past the largest crossing by a relative margin; in double, tmax = 2 adds 2 +
        // 3e-6. Up to four passes rescan from the new positions.
        s = s + (tmax + (T(1) + tmax) * Growth<T>::grow);
    }
    if (s != T(0)) {
        for (int k = 0; k < n; ++k) {
            c.x[k] += s * c.ux[k];
            c.y[k] += s * c.uy[k];
            // Moving by s raises each infinite edge's offset by s, keeping its stored equation in
            // step with its vertices.
            if (c.cuts[k] == at_infinity) c.off[k] += s;
        }
    }
}

// The bounded phase: lane semantics while the polygon has at most 8
// vertices, arrays otherwise.
template <class T>
int kernel(Rec<T>& c, Ctx<T> const& ctx, Walk& w) {
    // Returns 0 when the walk is exhausted or the cell empties (c.n = 0). Returns 3 when capacity
    // cannot hold 8 vertices or a cut overflows. Polygons of 1 or 2 vertices are returned
    // untouched.
    if (c.n < 1) return 0;
    if (c.n < 3) return 0;  // no cell: left untouched
    if (c.capacity < 8) return 3;

    // Lanes hold at most 8 vertices so that a vertex set fits a bitmask; larger polygons start in
    // arrays.
    bool in_arrays = c.n > 8;
    bool has_pending = false;
    Plane<T> pending{};
    std::vector<T> lx, ly;
    std::vector<std::int32_t> lid;
    auto load = [&] {
        lx.assign(c.x.begin(), c.x.begin() + c.n);
        ly.assign(c.y.begin(), c.y.begin() + c.n);
        lid.assign(c.cuts.begin(), c.cuts.begin() + c.n);
    };
    auto store = [&] {
        c.n = static_cast<int>(lx.size());
        std::copy(lx.begin(), lx.end(), c.x.begin());
        std::copy(ly.begin(), ly.end(), c.y.begin());
        std::copy(lid.begin(), lid.end(), c.cuts.begin());
    };
    if (!in_arrays) load();

    for (;;) {
        if (in_arrays) {
            Plane<T> pl;
            // A plane the lanes could not apply is cut first, so switching modes loses no seed.
            if (has_pending) {
                pl = pending;
                has_pending = false;
            } else {
                long long j;
                auto admit = [&](long long p) { return arrays_admits(ctx, c.n, c.x.data(), c.y.data(), p); };
                if (!walk_next(ctx, w, admit, j)) return 0;
                pl = bisector(ctx, j);
            }
            int const r = cut(c, pl, c.eq_valid);
            if (r == 2) {
                c.n = 0;
                return 0;
            }
            if (r == 3) return 3;
            // The polygon returns to lanes once it has 8 vertices or fewer.
            if (c.n <= 8) {
                load();
                in_arrays = false;
            }
            continue;
        }
        int const N = static_cast<int>(lx.size());
        long long j;
        auto admit = [&](long long p) { return lanes_admit(ctx, lx, ly, p); };
        if (!walk_next(ctx, w, admit, j)) {
            store();
            return 0;
        }
        Plane<T> const pl = bisector(ctx, j);
        std::vector<T> sd(N);
        unsigned M = 0;
        for (int k = 0; k < N; ++k) {
            sd[k] = (pl.b * ly[k] - pl.c) + pl.a * lx[k];
            // Bit k of M is set when vertex k is strictly outside.
            if (sd[k] > T(0)) M |= 1u << k;
        }
        unsigned const full = (1u << N) - 1;
        if (M == 0) continue;
        if (M == full) {
            c.n = 0;
            return 0;
        }
        // prev rotates M so that bit k tells whether vertex k - 1 is outside, and starts marks the
        // first vertex of each outside run. Several runs, or a result of 9 vertices, send the
        // plane to the arrays path.
        unsigned const prev = ((M << 1) | (M >> (N - 1))) & full;
        unsigned const starts = M & ~prev;
        int const m = N - __builtin_popcount(M);
        if ((starts & (starts - 1)) != 0 || m + 2 == 9) {
            store();
            pending = pl;
            has_pending = true;
            in_arrays = true;
            continue;
        }
        // For N = 5 and M = 01100b: starts = 00100b (s = 2), M & ~next = 01000b (e = 3), P = 1, A
        // = 4, m = 3. The new lanes are 4, 0, 1, x1, x2.
        unsigned const next = ((M >> 1) | (M << (N - 1))) & full;
        int const s = __builtin_ctz(starts), e = __builtin_ctz(M & ~next);
        int const P = s == 0 ? N - 1 : s - 1, A = e == N - 1 ? 0 : e + 1;
        T const t1 = sd[P] / (sd[P] - sd[s]);
        T const x1 = (lx[s] - lx[P]) * t1 + lx[P], y1 = (ly[s] - ly[P]) * t1 + ly[P];
        T const t2 = sd[A] / (sd[A] - sd[e]);
        T const x2 = (lx[e] - lx[A]) * t2 + lx[A], y2 = (ly[e] - ly[A]) * t2 + ly[A];
        std::vector<T> nxs, nys;
        std::vector<std::int32_t> nid;
        for (int k = 0; k < m; ++k) {
            int const src = (A + k) % N;
            nxs.push_back(lx[src]);
            nys.push_back(ly[src]);
            nid.push_back(lid[src]);
        }
        // x1 opens the edge on the plane with id pl.id; x2 opens what remains of edge e to A and
        // keeps lid[e].
        nxs.push_back(x1);
        nys.push_back(y1);
        nid.push_back(pl.id);
        nxs.push_back(x2);
        nys.push_back(y2);
        nid.push_back(lid[e]);
        lx = nxs;
        ly = nys;
        lid = nid;
    }
}

int bit_length(long long v) {
    // Number of bits up to the highest set bit; 7 gives 3 and 8 gives 4.
    int b = 0;
    for (unsigned long long u = static_cast<unsigned long long>(v); u; u >>= 1) ++b;
    return b;
}

}  // namespace

template <class T>
int reference_engine_run(RefTree const& tree, long long i, int capacity, RefCell<T>& cell) {
    Rec<T> c(capacity);
    c.n = cell.n;
    c.unbounded = cell.unbounded;
    for (int k = 0; k < cell.n; ++k) {
        c.x[k] = cell.x[k];
        c.y[k] = cell.y[k];
        c.cuts[k] = cell.ids[k];
    }
    // The root code is bit_length(tree.nodes): node 0, since code >> 6 is 0 for values below 64,
    // with that height. For example, 7 nodes give height 3.
    Ctx<T> ctx{&tree, i, bit_length(tree.nodes), tree.xy[2 * i], tree.xy[2 * i + 1], tree.w[i], T(0), T(0), T(0)};
    ctx.xt = T(ctx.xi);
    ctx.yt = T(ctx.yi);
    ctx.wt = T(ctx.wi);
    Walk w;
    int result;
    // std::max guards the copy lengths against a negative count.
    auto finish = [&](int r) {
        cell.n = c.n;
        cell.unbounded = c.unbounded;
        cell.x.assign(c.x.begin(), c.x.begin() + std::max(c.n, 0));
        cell.y.assign(c.y.begin(), c.y.begin() + std::max(c.n, 0));
        cell.ids.assign(c.cuts.begin(), c.cuts.begin() + std::max(c.n, 0));
        return r;
    };
    if (!c.unbounded) return finish(kernel(c, ctx, w));
    // Unbounded phase: every node is admitted, so seeds arrive nearest box first. Each cut is
    // preceded by push_out, so the bisector meets the moving vertices.
    for (;;) {
        if (c.n == 0) return finish(0);
        long long j;
        if (!walk_next(ctx, w, [](long long) { return true; }, j)) break;
        Plane<T> const pl = bisector(ctx, j);
        push_out(c, pl);
        int const r = cut(c, pl, true);
        if (r == 3) return finish(3);
        // The loop stops once the cell empties or becomes bounded; kernel then continues the same
        // walk.
        if (r == 2 || !c.unbounded) break;
    }
    // A walk that ends with the cell still unbounded returns it as it is, with 0.
    if (c.n == 0 || c.unbounded) return finish(0);
    result = kernel(c, ctx, w);
    return finish(result);
}

template int reference_engine_run<double>(RefTree const&, long long, int, RefCell<double>&);
template int reference_engine_run<float>(RefTree const&, long long, int, RefCell<float>&);

}  // namespace zelk::oracle
