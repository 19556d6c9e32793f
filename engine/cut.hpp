// Half-plane cut of a convex polygon held in the arrays of a Local2 record:
// the run of vertices strictly outside a X + b Y - c <= 0 is replaced by the
// two points where the line crosses the polygon (Sutherland-Hodgman for one
// convex run, with a recovery when rounding leaves several runs).
#pragma once

#include "engine/arith.hpp"
#include "engine/lane_cut.hpp"
#include "engine/records.hpp"
#include "engine/simd.hpp"

namespace zelk::engine {
namespace cut_detail {

template <bool WithEq, class T>
VORN_HD inline void copy_entry(Local2<T>& cell, int dst, int src) {
    cell.x[dst] = cell.x[src];
    cell.y[dst] = cell.y[src];
    cell.cuts[dst] = cell.cuts[src];
    if constexpr (WithEq) {
        cell.nx[dst] = cell.nx[src];
        cell.ny[dst] = cell.ny[src];
        cell.off[dst] = cell.off[src];
    }
}

// Moves count vertex entries from src to dst; overlapping ranges that move
// up are copied from the last entry down.
template <bool WithEq, class T>
VORN_HD inline void move_entries(Local2<T>& cell, int dst, int src, int count) {
    if (dst > src) {
        for (int k = count - 1; k >= 0; --k) copy_entry<WithEq>(cell, dst + k, src + k);
    } else if (dst < src) {
        for (int k = 0; k < count; ++k) copy_entry<WithEq>(cell, dst + k, src + k);
    }
}

template <class A, bool WithEq, class T>
VORN_HD inline CutResult clip(Local2<T>& cell, CutPlane<T> const& plane) {
    int const n = cell.n;
    if (n < 1) return CutResult::unchanged;
    T const a = plane.a, b = plane.b, c = plane.c;
    T const zero = T(0);
    T* const sd = cell.sd;

    // sd[k] = (a x + b y) - c. Up to 64 vertices the outside vertices are
    // also bits of one mask, and the runs are found by bit operations; the
    // same s and r as the scan below. The count is summed from the masks.
    int beyond = 0;  // outside vertices from vertex 64 on
    unsigned long long outside = 0;
    {
        T const* VORN_RESTRICT const xs = cell.x;
        T const* VORN_RESTRICT const ys = cell.y;
        T* VORN_RESTRICT const ds = sd;
        int k = 0;
#if VORN_HOST_SIMD
        using S = HostSimd<T>;
        using V = typename S::V;
        V const va = S::splat(a), vb = S::splat(b), vc = S::splat(c);
        for (; k + S::lanes <= n; k += S::lanes) {
            V const d = A::dot2(va, S::load(xs + k), vb, S::load(ys + k)) - vc;
            S::store(ds + k, d);
            unsigned long long const bits = S::positive(d);
            if (k < 64)
                outside |= bits << k;
            else
                beyond += bit_count64(bits);
        }
#endif
        for (; k < n; ++k) {
            ds[k] = A::dot2(a, xs[k], b, ys[k]) - c;
            bool const o = ds[k] > zero;
            if (k < 64)
                outside |= static_cast<unsigned long long>(o) << k;
            else
                beyond += o ? 1 : 0;
        }
    }
    int const count = bit_count64(outside) + beyond;
    if (count == 0) return CutResult::unchanged;
    if (count == n) {
        cell.n = 0;
        cell.unbounded = false;
        return CutResult::emptied;
    }

    auto prev = [n](int k) { return k == 0 ? n - 1 : k - 1; };
    auto next = [n](int k) { return k == n - 1 ? 0 : k + 1; };

    int s = 0;
    int r = count;
    bool several = false;
    if (n <= 64) {
        several = several_runs(run_starts(outside, n));
        if (!several) s = single_run(outside, n).first;
    } else {
        while (!(sd[s] > zero && !(sd[prev(s)] > zero))) ++s;
        if (count > 1) {
            int k = s;
            for (int t = 1; t < count; ++t) {
                k = next(k);
                if (!(sd[k] > zero)) {
                    several = true;
                    break;
                }
            }
        }
    }
    if (several) {
        // Rounding has left several runs: remove the one that holds the
        // largest distance and keep the other outside vertices.
        int m = -1;
        for (int k = 0; k < n; ++k)
            if (sd[k] > zero && (m < 0 || sd[k] > sd[m])) m = k;
        if (n <= 64) {
            OutsideRun const run = run_through(outside, n, m);
            s = run.first;
            r = run.count;
        } else {
            int before = 0, after = 0;
            s = m;
            while (sd[prev(s)] > zero) {
                s = prev(s);
                ++before;
            }
            for (int k = m; sd[next(k)] > zero; k = next(k)) ++after;
            r = before + 1 + after;
        }
    }

    int const n2 = n - r + 2;
    if (n2 > cell.capacity) return CutResult::over_capacity;

    int const last = s + r - 1 < n ? s + r - 1 : s + r - 1 - n;
    int const after_run = last + 1 == n ? 0 : last + 1;
    int const before_run = prev(s);

    T const t1 = cut_parameter(sd[before_run], sd[s]);
    T const x1 = cut_coordinate<A>(cell.x[before_run], cell.x[s], t1);
    T const y1 = cut_coordinate<A>(cell.y[before_run], cell.y[s], t1);
    T const t2 = cut_parameter(sd[after_run], sd[last]);
    T const x2 = cut_coordinate<A>(cell.x[after_run], cell.x[last], t2);
    T const y2 = cut_coordinate<A>(cell.y[after_run], cell.y[last], t2);

    std::int32_t const last_id = cell.cuts[last];
    T last_nx{}, last_ny{}, last_off{};
    if constexpr (WithEq) {
        last_nx = cell.nx[last];
        last_ny = cell.ny[last];
        last_off = cell.off[last];
    }

    int first_new;
    if (s <= last) {
        first_new = s;
        move_entries<WithEq>(cell, s + 2, last + 1, n - last - 1);
    } else {
        first_new = 0;
        move_entries<WithEq>(cell, 2, last + 1, s - last - 1);
    }
    cell.x[first_new] = x1;
    cell.y[first_new] = y1;
    cell.cuts[first_new] = plane.id;
    cell.x[first_new + 1] = x2;
    cell.y[first_new + 1] = y2;
    cell.cuts[first_new + 1] = last_id;
    if constexpr (WithEq) {
        cell.nx[first_new] = a;
        cell.ny[first_new] = b;
        cell.off[first_new] = c;
        cell.nx[first_new + 1] = last_nx;
        cell.ny[first_new + 1] = last_ny;
        cell.off[first_new + 1] = last_off;
    }
    cell.n = n2;

    if (cell.unbounded) {
        bool still = false;
        for (int k = 0; k < n2; ++k) still = still || cell.cuts[k] == cut_at_infinity;
        if (!still) {
            cell.unbounded = false;
            cell.eq_valid = false;
        }
    }
    return CutResult::cut;
}

}  // namespace cut_detail

// Moves and writes x, y, cuts and the edge equations nx, ny, off.
template <class A, class T>
VORN_HD inline CutResult clip_half_plane_eq(Local2<T>& cell, CutPlane<T> const& plane) {
    return cut_detail::clip<A, true>(cell, plane);
}

// Moves and writes x, y and cuts only; for records whose equations are not
// current (eq_valid false), so no stale equation is ever marked valid.
template <class A, class T>
VORN_HD inline CutResult clip_half_plane(Local2<T>& cell, CutPlane<T> const& plane) {
    return cut_detail::clip<A, false>(cell, plane);
}

}  // namespace zelk::engine
