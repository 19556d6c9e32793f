// Raw-pointer views of a level's rows for the loops of the cycle and the
// conjugate gradient, with the one row product every pass shares.
#pragma once

#include "linear/multigrid/mg.hpp"

#include <algorithm>
#include <cmath>

namespace zelk::zelkplan {

template <class I>
struct LevelRows {
    long long const* offsets;
    I const* cols;
    double const* weights;
    double const* diag;

    explicit LevelRows(MgLevel const& L)
        : offsets(L.offsets.data()), cols(L.cols.as<I>().data()), weights(L.weights.data()), diag(L.diag.data()) {}

    // (A x)_i summed in stored order by fused multiply-adds from d_i·x_i.
    double apply(long long i, double const* x) const {
        double s = diag[i] * x[i];
        long long const e1 = offsets[i + 1];
        for (long long e = offsets[i]; e < e1; ++e) s = std::fma(-weights[e], x[cols[e]], s);
        return s;
    }
};

template <class I>
struct TransferRows {
    long long const* offsets;
    I const* cols;
    double const* values;

    explicit TransferRows(MgTransfer const& T)
        : offsets(T.offsets.data()), cols(T.cols.as<I>().data()), values(T.values.data()) {}

    // Σ values·v[cols] of row i, accumulated from 0 in stored order.
    double apply(long long i, double const* v) const {
        double s = 0;
        long long const e1 = offsets[i + 1];
        for (long long e = offsets[i]; e < e1; ++e) s += values[e] * v[cols[e]];
        return s;
    }
};

// The interval [λmax / max(1.01, ratio), λmax] of a level's Chebyshev run.
struct ChebyshevBounds {
    double theta, delta;

    ChebyshevBounds(double lambda_max, double ratio) {
        double const l1 = lambda_max;
        double const l0 = l1 / std::max(1.01, ratio);
        theta = (l1 + l0) / 2;
        delta = (l1 - l0) / 2;
    }
};

// The first pass of a Chebyshev run from x = 0, for row i whose right-hand
// side is bi: r = b, so d = m·b / θ, and the first update x = 0 + d.
inline void chebyshev_opening(MgLevel& L, long long i, double bi, double theta) {
    double const d = L.relax[i] * bi / theta;
    L.dir[i] = d;
    L.x[i] = 0.0 + d;
}

} // namespace zelk::zelkplan
