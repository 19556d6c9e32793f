// The power bisector of the cell's seed i and a seed j as the half-plane
// a X + b Y - c <= 0 that keeps the side of seed i: a = x_j - x_i,
// b = y_j - y_i and c = (|p_j|^2 - |p_i|^2 + w_i - w_j) / 2, or, relative to
// seed i, d . v <= (|d|^2 + w_i - w_j) / 2 with d = p_j - p_i.
//
// Each user evaluates c in its own order, which fixes the last bits of its
// cells; the orders side by side:
//   engine_bisector    the engine and the flat card units, absolute
//                      coordinates: (x term + weight term) + y term, each
//                      half rounded on its own (built without contraction)
//   trial_bisector     the trial-weight builder of the solve: the weight term
//                      first, each half fused into the sum that takes it
//                      (the contraction of the solve's x86-64-v3 build)
//   card_bisector_c    the card cell units, relative to seed i, in D
//                      dimensions: |d|^2 as a chain of fused multiply-adds,
//                      then fma(w_i - w_j, 1/2, |d|^2 / 2)
#pragma once

#include <cstdint>

#include "engine/portable.hpp"
#include "engine/records.hpp"

namespace zelk::engine {

// The cut id of the edge that the bisector with the seed at tree position j
// makes: the low 32 bits of j.
VORN_HD inline std::int32_t bisector_id(long long j) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(j)));
}

// The bisector in T: a, b and c computed in double, then each rounded to T.
template <class T>
VORN_HD inline void engine_bisector(double xi, double yi, double wi, double xj, double yj, double wj, long long j,
                                    CutPlane<T>& out) {
    double const a = xj - xi;
    double const b = yj - yi;
    double const c = (0.5 * ((xj + xi) * (xj - xi)) + 0.5 * (wi - wj)) + 0.5 * ((yj + yi) * (yj - yi));
    out.a = static_cast<T>(a);
    out.b = static_cast<T>(b);
    out.c = static_cast<T>(c);
    out.id = bisector_id(j);
}

// c: the halves of the weight term and of (x_j - x_i)(x_j + x_i) summed,
// then the half of (y_j - y_i)(y_j + y_i) added.
VORN_HD inline void trial_bisector(double xi, double yi, double wi, double xj, double yj, double wj, long long j,
                                   CutPlane<double>& out) {
    double const a = xj - xi;
    double const b = yj - yi;
    out.a = a;
    out.b = b;
    out.c = fused_mul_add(b * (yj + yi), 0.5, fused_mul_add(wi - wj, 0.5, 0.5 * (a * (xj + xi))));
    out.id = bisector_id(j);
}

// d = p_j - p_i; |d|^2 = fma(d_0, d_0, fma(d_1, d_1, ... d_{D-1}^2)).
template <int D>
VORN_HD VORN_INLINE double card_bisector_c(double const (&d)[D], double wi, double wj) {
    double norm = d[D - 1] * d[D - 1];
    for (int k = D - 2; k >= 0; --k) norm = fused_mul_add(d[k], d[k], norm);
    return fused_mul_add(wi - wj, 0.5, 0.5 * norm);
}

}  // namespace zelk::engine
