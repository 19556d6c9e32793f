// Push-out of the edges at infinity of an unbounded cell: before each cut,
// the vertices on edges with the id cut_at_infinity move along the velocity
// that shifts exactly those edge lines outward, until every vertex whose
// motion carries it across the cutting line has crossed it. The cut then
// sees the polygon as if its infinite edges lay beyond the line.
#pragma once

#include "engine/arith.hpp"
#include "engine/records.hpp"

namespace zelk::engine {

template <class T>
struct PushOutConstants;
template <>
struct PushOutConstants<double> {
    static constexpr double tolerance = 1e-9;
    static constexpr double growth = 1e-6;
};
template <>
struct PushOutConstants<float> {
    static constexpr float tolerance = 1e-9f;
    static constexpr float growth = 1e-5f;
};

// nx = y[k'] - y[k], ny = x[k] - x[k'], off = x[k] nx + ny y[k].
template <class A, class T>
VORN_HD inline void compute_edge_equations(Local2<T>& cell) {
    int const n = cell.n;
    for (int k = 0; k < n; ++k) {
        int const k2 = k + 1 == n ? 0 : k + 1;
        T const nx = cell.y[k2] - cell.y[k];
        T const ny = cell.x[k] - cell.x[k2];
        cell.nx[k] = nx;
        cell.ny[k] = ny;
        cell.off[k] = A::dot2(nx, cell.x[k], ny, cell.y[k]);
    }
}

template <class A, class T>
VORN_HD inline void push_out_unbounded(Local2<T>& cell, CutPlane<T> const& plane) {
    if (!cell.eq_valid) {
        compute_edge_equations<A>(cell);
        cell.eq_valid = true;
    }
    int const n = cell.n;
    T const zero = T(0), one = T(1);

    // Velocity of vertex k from the edge p ending at it and the edge q
    // starting at it (Cramer's rule): the line of an infinite edge moves by
    // the distance s in units of its equation, every other line stays.
    for (int k = 0; k < n; ++k) {
        int const p = k == 0 ? n - 1 : k - 1;
        T const rp = cell.cuts[p] == cut_at_infinity ? one : zero;
        T const rq = cell.cuts[k] == cut_at_infinity ? one : zero;
        T ux = zero, uy = zero;
        if (rp != zero || rq != zero) {
            T const det = A::mul_sub(cell.nx[p], cell.ny[k], cell.ny[p], cell.nx[k]);
            if (det != zero) {
                ux = A::mul_sub(rp, cell.ny[k], cell.ny[p], rq) / det;
                uy = A::mul_sub(cell.nx[p], rq, rp, cell.nx[k]) / det;
            }
        }
        cell.ux[k] = ux;
        cell.uy[k] = uy;
    }

    T const a = plane.a, b = plane.b, c = plane.c;
    T const tol = PushOutConstants<T>::tolerance * square_root(A::dot2(a, a, b, b));
    T s = zero;
    for (int pass = 0; pass < 4; ++pass) {
        T tmax = zero;
        bool found = false;
        for (int k = 0; k < n; ++k) {
            T const ux = cell.ux[k], uy = cell.uy[k];
            T const speed = square_root(A::dot2(ux, ux, uy, uy));
            if (speed == zero) continue;
            T const along = A::dot2(a, ux, b, uy);
            if (speed * tol >= absolute(along)) continue;
            T const mx = A::mul_add(s, ux, cell.x[k]);
            T const my = A::mul_add(s, uy, cell.y[k]);
            T const t = -(A::dot2(a, mx, b, my) - c) / along;
            if (t >= zero) {
                found = true;
                tmax = t > tmax ? t : tmax;
            }
        }
        if (!found) break;
        s = s + A::mul_add(one + tmax, PushOutConstants<T>::growth, tmax);
    }
    if (s != zero) {
        for (int k = 0; k < n; ++k) {
            cell.x[k] = A::mul_add(s, cell.ux[k], cell.x[k]);
            cell.y[k] = A::mul_add(s, cell.uy[k], cell.y[k]);
            if (cell.cuts[k] == cut_at_infinity) cell.off[k] += s;
        }
    }
}

}  // namespace zelk::engine
