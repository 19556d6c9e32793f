// V-cycle with Chebyshev smoothing (the three-term recurrence of Chebyshev
// acceleration, Saad, Iterative Methods for Sparse Linear Systems, 2003, ch. 12) on the
// interval [λmax / ratio, λmax] of the relaxed operator.
#include "linear/multigrid/mg.hpp"

#include "linear/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zelk::zelkplan {

namespace {

// (A x)_i summed in stored order by fused multiply-adds from d_i·x_i.
inline double apply_row(MgLevel const& level, long long i, double const* x) {
    double s = level.diag[i] * x[i];
    for (long long e = level.offsets[i]; e < level.offsets[i + 1]; ++e)
        s = std::fma(-level.weights[e], x[level.cols[e]], s);
    return s;
}

} // namespace

void Mg::residual(MgLevel& level) const {
    double const* x = level.x.data();
    mg_for(level.n, [&](long long i, int) { level.r[i] = level.b[i] - apply_row(level, i, x); });
}

void Mg::matvec(MgLevel const& level, std::vector<double> const& x, std::vector<double>& y) const {
    double const* xs = x.data();
    mg_for(level.n, [&](long long i, int) { y[i] = apply_row(level, i, xs); });
}

void Mg::chebyshev(MgLevel& level, int degree, bool zero_start) const {
    long long const n = level.n;
    if (degree <= 0) {
        if (zero_start) std::fill(level.x.begin(), level.x.end(), 0.0);
        return;
    }
    double const l1 = level.lambda_max;
    double const l0 = l1 / std::max(1.01, eigenvalue_ratio);
    double const theta = (l1 + l0) / 2;
    double const delta = (l1 - l0) / 2;
    if (zero_start) {
        mg_for(n, [&](long long i, int) {
            level.x[i] = 0;
            level.r[i] = level.b[i];
        });
    } else {
        residual(level);
    }
    mg_for(n, [&](long long i, int) { level.dir[i] = level.relax[i] * level.r[i] / theta; });
    double const sigma = theta / delta;
    double rho = 1 / sigma;
    for (int s = 1; s <= degree; ++s) {
        mg_for(n, [&](long long i, int) { level.x[i] += level.dir[i]; });
        if (s == degree) break;
        double const rho_next = 1 / (2 * sigma - rho);
        double const c1 = rho * rho_next;
        double const c2 = 2 * rho_next / delta;
        double const* d = level.dir.data();
        mg_for(n, [&](long long i, int) {
            level.r[i] -= apply_row(level, i, d);
            level.next[i] = c1 * d[i] + level.r[i] * (c2 * level.relax[i]);
        });
        std::swap(level.dir, level.next);
        rho = rho_next;
    }
}

void Mg::cycle(int l) {
    MgLevel& level = levels[l];
    if (l + 1 == static_cast<int>(levels.size())) {
        if (coarsest_usable) {
            long long const N = level.n;
            for (long long i = 1; i < N; ++i) coarsest_rhs[i - 1] = level.b[i];
            coarsest_solution = coarsest.solve(coarsest_rhs);
            level.x[0] = 0;
            for (long long i = 1; i < N; ++i) level.x[i] = coarsest_solution[i - 1];
        } else {
            chebyshev(level, coarsest_degree, true);
        }
        return;
    }
    chebyshev(level, smoothing_degree, true);
    residual(level);
    MgLevel& coarse = levels[l + 1];
    MgTransfer const& R = restrictions[l];
    mg_for(coarse.n, [&](long long i, int) {
        double s = 0;
        for (long long e = R.offsets[i]; e < R.offsets[i + 1]; ++e) s += R.values[e] * level.r[R.cols[e]];
        coarse.b[i] = s;
    });
    cycle(l + 1);
    MgTransfer const& P = prolongations[l];
    mg_for(level.n, [&](long long i, int) {
        double s = 0;
        for (long long e = P.offsets[i]; e < P.offsets[i + 1]; ++e) s += P.values[e] * coarse.x[P.cols[e]];
        level.x[i] += s;
    });
    chebyshev(level, smoothing_degree, false);
}

} // namespace zelk::zelkplan
