// V-cycle with Chebyshev smoothing (the three-term recurrence of Chebyshev
// acceleration, Saad, Iterative Methods for Sparse Linear Systems, 2003, ch. 12) on the
// interval [λmax / ratio, λmax] of the relaxed operator.
//
// The loops are memory-bound, so updates that need only a row's own entries
// ride along with the pass before them: each Chebyshev step adds its
// direction to x in the pass that computes it, a run from zero starts in the
// pass that produces the level's right-hand side (the restriction, or the
// conjugate gradient's residual update on level 0), and the last pass of
// the post-smoothing can return the sum of x. Every entry still sees the
// same operations in the same order, so the results do not change.
#include "linear/multigrid/level_rows.hpp"
#include "linear/multigrid/mg.hpp"
#include "linear/parallel.hpp"

#include <algorithm>
#include <utility>

namespace zelk::zelkplan {

namespace {

// Runs body(i) over the rows; when want_sum, folds the values it returns
// (the new x_i) by sum as mg_reduce does.
template <class Body>
double rows_of_x(long long n, bool want_sum, Body&& body) {
    if (want_sum) return mg_reduce(n, 0.0, body, false);
    mg_for(n, [&](long long i, int) { body(i); });
    return 0;
}

// rows_of_x for bodies that take the row's product with v: body(i, (A v)_i).
template <class I, class Body>
double rows_of_x_with(LevelRows<I> const& A, double const* v, long long n, bool want_sum, Body&& body) {
    if (want_sum)
        return mg_reduce_ranges(n, 0.0, [&](long long b, long long e, double acc) {
            with_products(A, v, b, e, [&](long long i, double av) { acc = acc + body(i, av); });
            return acc;
        });
    mg_for_ranges(n, [&](long long b, long long e, int) {
        with_products(A, v, b, e, [&](long long i, double av) { body(i, av); });
    });
    return 0;
}

double sum_of(std::vector<double> const& v) {
    return mg_reduce(static_cast<long long>(v.size()), 0.0, [&](long long i) { return v[i]; }, false);
}

} // namespace

int Mg::opening_degree(int l) const {
    if (l + 1 == static_cast<int>(levels.size())) return coarsest_usable ? 0 : coarsest_degree;
    return smoothing_degree;
}

template <class I>
double Mg::chebyshev_as(MgLevel& L, int degree, bool zero_start, double const* b, bool started,
                        bool want_sum) const {
    long long const n = L.n;
    double* x = L.x.data();
    if (degree <= 0) {
        if (zero_start) std::fill(L.x.begin(), L.x.end(), 0.0);
        return want_sum ? sum_of(L.x) : 0;
    }
    ChebyshevBounds const bounds(L.lambda_max, eigenvalue_ratio);
    double const theta = bounds.theta, delta = bounds.delta;
    LevelRows<I> const A(L);
    double* r = L.r.data();
    double const* m = L.relax.data();
    double total = 0;
    bool summed = false;
    if (zero_start) {
        // r = b is never stored: the first step reads b in its place.
        if (!started) {
            summed = want_sum && degree == 1;
            total = rows_of_x(n, summed, [&](long long i) {
                chebyshev_opening(L, i, b[i], theta);
                return x[i];
            });
        }
    } else {
        double* d = L.dir.data();
        mg_for_ranges(n, [&](long long lo, long long hi, int) {
            with_products(A, x, lo, hi, [&](long long i, double ax) {
                double const ri = b[i] - ax;
                r[i] = ri;
                d[i] = m[i] * ri / theta;
            });
        });
    }
    double const sigma = theta / delta;
    double rho = 1 / sigma;
    // From a given x the first update x += d is still to be made.
    bool pending = !zero_start;
    for (int s = 1; s < degree; ++s) {
        double const rho_next = 1 / (2 * sigma - rho);
        double const c1 = rho * rho_next;
        double const c2 = 2 * rho_next / delta;
        double const* d = L.dir.data();
        double* next = L.next.data();
        double const* r_in = (zero_start && s == 1) ? b : r;
        bool const add_d = pending;
        bool const last = s + 1 == degree;
        summed = want_sum && last;
        total = rows_of_x_with(A, d, n, summed, [&](long long i, double ad) {
            double xi = x[i];
            if (add_d) xi += d[i];
            double const ri = r_in[i] - ad;
            r[i] = ri;
            double const ni = c1 * d[i] + ri * (c2 * m[i]);
            next[i] = ni;
            xi += ni;
            x[i] = xi;
            return xi;
        });
        std::swap(L.dir, L.next);
        rho = rho_next;
        pending = false;
    }
    if (pending) {
        double const* d = L.dir.data();
        summed = want_sum;
        total = rows_of_x(n, summed, [&](long long i) {
            x[i] += d[i];
            return x[i];
        });
    }
    if (want_sum && !summed) total = sum_of(L.x);
    return total;
}

template <class I>
double Mg::cycle_as(int l, double const* b, bool started, bool want_sum) {
    MgLevel& L = levels[l];
    long long const n = L.n;
    if (l + 1 == static_cast<int>(levels.size())) {
        if (!coarsest_usable) return chebyshev_as<I>(L, coarsest_degree, true, b, started, want_sum);
        for (long long i = 1; i < n; ++i) coarsest_rhs[i - 1] = b[i];
        coarsest_solution = coarsest.solve(coarsest_rhs);
        L.x[0] = 0;
        for (long long i = 1; i < n; ++i) L.x[i] = coarsest_solution[i - 1];
        return want_sum ? sum_of(L.x) : 0;
    }
    chebyshev_as<I>(L, smoothing_degree, true, b, started, false);

    LevelRows<I> const A(L);
    double const* x = L.x.data();
    double* r = L.r.data();
    mg_for_ranges(n, [&](long long lo, long long hi, int) {
        with_products(A, x, lo, hi, [&](long long i, double ax) { r[i] = b[i] - ax; });
    });

    MgLevel& C = levels[l + 1];
    TransferRows<I> const R(restrictions[l]);
    double* cb = C.b.data();
    int const opening = opening_degree(l + 1);
    double const theta = ChebyshevBounds(C.lambda_max, eigenvalue_ratio).theta;
    mg_for_ranges(C.n, [&](long long lo, long long hi, int) {
        with_transfers(R, r, lo, hi, [&](long long j, double s) {
            cb[j] = s;
            if (opening >= 1) chebyshev_opening(C, j, s, theta);
        });
    });
    cycle_as<I>(l + 1, cb, opening >= 1, false);

    TransferRows<I> const P(prolongations[l]);
    double const* cx = C.x.data();
    double* xl = L.x.data();
    mg_for_ranges(n, [&](long long lo, long long hi, int) {
        with_transfers(P, cx, lo, hi, [&](long long i, double s) { xl[i] += s; });
    });
    return chebyshev_as<I>(L, smoothing_degree, false, b, false, want_sum);
}

double Mg::cycle(int l, double const* b, bool want_sum) {
    return wide ? cycle_as<long long>(l, b, false, want_sum) : cycle_as<std::int32_t>(l, b, false, want_sum);
}

template double Mg::cycle_as<std::int32_t>(int, double const*, bool, bool);
template double Mg::cycle_as<long long>(int, double const*, bool, bool);

} // namespace zelk::zelkplan
