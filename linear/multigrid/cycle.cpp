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
    mg_for_ranges(n, [&](long long b, long long e, int) { with_products(A, v, b, e, body); });
    return 0;
}

double sum_of(std::vector<double> const& v) {
    return mg_reduce(static_cast<long long>(v.size()), 0.0, [&](long long i) { return v[i]; }, false);
}

// One Chebyshev step of row i given (A d)_i; returns the new x_i. Both the
// pass-by-pass smoother and the sweeps run their rows through it.
struct ChebyshevStep {
    double c1, c2;
    double const* r_in;
    double* r;
    double const* d;
    double* next;
    double* x;
    double const* m;
    bool add_d;

    double operator()(long long i, double ad) const {
        double xi = x[i];
        if (add_d) xi += d[i];
        double const ri = r_in[i] - ad;
        r[i] = ri;
        double const ni = chebyshev_direction(c1, d[i], ri, c2 * m[i]);
        next[i] = ni;
        xi += ni;
        x[i] = xi;
        return xi;
    }
#if VORN_MG_LANES
    void lanes(long long i, __m256d ad) const {
        __m256d const di = _mm256_loadu_pd(d + i);
        __m256d xi = _mm256_loadu_pd(x + i);
        if (add_d) xi = _mm256_add_pd(xi, di);
        __m256d const ri = _mm256_sub_pd(_mm256_loadu_pd(r_in + i), ad);
        _mm256_storeu_pd(r + i, ri);
        __m256d const c2m = _mm256_mul_pd(_mm256_set1_pd(c2), _mm256_loadu_pd(m + i));
        __m256d const ni = _mm256_fmadd_pd(_mm256_set1_pd(c1), di, _mm256_mul_pd(ri, c2m));
        _mm256_storeu_pd(next + i, ni);
        _mm256_storeu_pd(x + i, _mm256_add_pd(xi, ni));
    }
#endif
};

// The residual of a given x and the first Chebyshev direction, given (A x)_i.
struct ResidualDirection {
    double theta;
    double const* b;
    double* r;
    double* d;
    double const* m;

    void operator()(long long i, double ax) const {
        double const ri = b[i] - ax;
        r[i] = ri;
        d[i] = m[i] * ri / theta;
    }
#if VORN_MG_LANES
    void lanes(long long i, __m256d ax) const {
        __m256d const ri = _mm256_sub_pd(_mm256_loadu_pd(b + i), ax);
        _mm256_storeu_pd(r + i, ri);
        _mm256_storeu_pd(d + i, _mm256_div_pd(_mm256_mul_pd(_mm256_loadu_pd(m + i), ri), _mm256_set1_pd(theta)));
    }
#endif
};

// The residual r = b − A x, given (A x)_i.
struct Residual {
    double const* b;
    double* r;

    void operator()(long long i, double ax) const { r[i] = b[i] - ax; }
#if VORN_MG_LANES
    void lanes(long long i, __m256d ax) const { _mm256_storeu_pd(r + i, _mm256_sub_pd(_mm256_loadu_pd(b + i), ax)); }
#endif
};

// The restriction's row: the coarse right-hand side, and the first pass of
// the coarse level's run from zero when it opens with one.
struct Restricted {
    double* cb;
    MgLevel* coarse;
    double theta;
    bool open;

    void operator()(long long j, double s) const {
        cb[j] = s;
        if (open) chebyshev_opening(*coarse, j, s, theta);
    }
#if VORN_MG_LANES
    void lanes(long long j, __m256d s) const {
        _mm256_storeu_pd(cb + j, s);
        if (open) chebyshev_opening4(*coarse, j, s, theta);
    }
#endif
};

// The prolongation's row: the coarse correction added to x.
struct Prolonged {
    double* x;

    void operator()(long long i, double s) const { x[i] += s; }
#if VORN_MG_LANES
    void lanes(long long i, __m256d s) const { _mm256_storeu_pd(x + i, _mm256_add_pd(_mm256_loadu_pd(x + i), s)); }
#endif
};

// A pass over the whole rows [lo, hi), called by reference.
struct RowPass {
    void const* self;
    void (*run)(void const*, long long, long long);

    void operator()(long long lo, long long hi) const { run(self, lo, hi); }
};

template <class F>
RowPass row_pass(F const& f) {
    return {&f, [](void const* p, long long lo, long long hi) { (*static_cast<F const*>(p))(lo, hi); }};
}

// The pass over the rows of [lo, hi) outside far groups, in maximal runs.
void near_runs(MgWave const& W, long long lo, long long hi, RowPass const& pass) {
    long long g = lo / 4;
    long long const end = (hi + 3) / 4;
    while (g < end) {
        while (g < end && W.far[g]) ++g;
        long long const first = g;
        while (g < end && !W.far[g]) ++g;
        if (g > first) pass(std::max(lo, 4 * first), std::min(hi, 4 * g));
    }
}

// K ≤ 3 consecutive passes in one sweep: the first pass of the far groups,
// then every task's blocks with pass p on block k − p at step k (near rows
// only for the first and last pass), then the last pass of the far groups.
// Pass p + 1 reaches a near row once pass p has done its block and the next
// one, which hold all the row's columns; the rows pass p + 1 overwrites are
// read by pass p only through far rows, which it has done already.
void sweep(MgWave const& W, long long n, RowPass const* passes, int K) {
    if (K == 1) {
        mg_for_ranges(n, [&](long long lo, long long hi, int) { passes[0](lo, hi); });
        return;
    }
    auto far_phase = [&](RowPass const& pass) {
        mg_tasks(W.tasks, [&](int t) {
            std::vector<long long> const& runs = W.far_runs[t];
            for (size_t k = 0; k < runs.size(); k += 2) pass(runs[k], runs[k + 1]);
        });
    };
    far_phase(passes[0]);
    mg_tasks(W.tasks, [&](int t) {
        long long const lo = W.slice[t], hi = W.slice[t + 1], B = W.block;
        long long const blocks = (hi - lo + B - 1) / B;
        for (long long step = 0; step < blocks + K - 1; ++step)
            for (int p = 0; p < K; ++p) {
                long long const k = step - p;
                if (k < 0 || k >= blocks) continue;
                long long const b = lo + k * B, e = std::min(hi, b + B);
                if (p == 0 || p == K - 1)
                    near_runs(W, b, e, passes[p]);
                else
                    passes[p](b, e);
            }
    });
    far_phase(passes[K - 1]);
}

// The passes in order, three at most to a sweep.
void sweeps(MgWave const& W, long long n, std::vector<RowPass> const& passes) {
    for (size_t k = 0; k < passes.size(); k += 3)
        sweep(W, n, passes.data() + k, static_cast<int>(std::min<size_t>(3, passes.size() - k)));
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
        ResidualDirection const first{theta, b, r, L.dir.data(), m};
        mg_for_ranges(n, [&](long long lo, long long hi, int) { with_products(A, x, lo, hi, first); });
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
        ChebyshevStep const step{c1, c2, (zero_start && s == 1) ? b : r, r, d, L.next.data(), x, m, pending};
        bool const last = s + 1 == degree;
        summed = want_sum && last;
        total = rows_of_x_with(A, d, n, summed, step);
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

bool Mg::swept(MgLevel const& L) const {
    return L.wave.tasks > 0 && L.wave.tasks == cpu_thread_pool()->thread_count && smoothing_degree >= 2;
}

namespace {

// The steps of a Chebyshev run of the given degree over a level's buffers,
// with its recurrence of coefficients; the first reads r_first and adds
// its direction to x first when add_first.
std::vector<ChebyshevStep> chebyshev_steps(MgLevel& L, int degree, double theta, double delta, double const* r_first,
                                           bool add_first) {
    std::vector<ChebyshevStep> steps;
    double* buf[2] = {L.dir.data(), L.next.data()};
    double const sigma = theta / delta;
    double rho = 1 / sigma;
    for (int s = 1; s < degree; ++s) {
        double const rho_next = 1 / (2 * sigma - rho);
        double const c1 = rho * rho_next;
        double const c2 = 2 * rho_next / delta;
        steps.push_back({c1, c2, s == 1 ? r_first : L.r.data(), L.r.data(), buf[(s - 1) & 1], buf[s & 1], L.x.data(),
                         L.relax.data(), add_first && s == 1});
        rho = rho_next;
    }
    return steps;
}

// The direction buffers as the pass-by-pass run leaves them (one exchange per step).
void exchange_directions(MgLevel& L, int degree) {
    for (int s = 1; s < degree; ++s) std::swap(L.dir, L.next);
}

} // namespace

template <class I>
void Mg::pre_smooth_swept(MgLevel& L, double const* b, bool started) const {
    long long const n = L.n;
    double* x = L.x.data();
    ChebyshevBounds const bounds(L.lambda_max, eigenvalue_ratio);
    if (!started)
        rows_of_x(n, false, [&](long long i) {
            chebyshev_opening(L, i, b[i], bounds.theta);
            return x[i];
        });
    LevelRows<I> const A(L);
    std::vector<ChebyshevStep> const steps = chebyshev_steps(L, smoothing_degree, bounds.theta, bounds.delta, b, false);
    auto product_pass = [&A](ChebyshevStep const& step) {
        return [&A, step](long long lo, long long hi) { with_products(A, step.d, lo, hi, step); };
    };
    std::vector<decltype(product_pass(steps[0]))> step_passes;
    step_passes.reserve(steps.size());
    for (ChebyshevStep const& step : steps) step_passes.push_back(product_pass(step));
    Residual const residual{b, L.r.data()};
    auto const residual_pass = [&](long long lo, long long hi) { with_products(A, x, lo, hi, residual); };
    std::vector<RowPass> passes;
    for (auto const& p : step_passes) passes.push_back(row_pass(p));
    passes.push_back(row_pass(residual_pass));
    sweeps(L.wave, n, passes);
    exchange_directions(L, smoothing_degree);
}

template <class I>
double Mg::post_smooth_swept(MgLevel& L, double const* b, bool want_sum) const {
    long long const n = L.n;
    double* x = L.x.data();
    ChebyshevBounds const bounds(L.lambda_max, eigenvalue_ratio);
    LevelRows<I> const A(L);
    ResidualDirection const first{bounds.theta, b, L.r.data(), L.dir.data(), L.relax.data()};
    auto const first_pass = [&](long long lo, long long hi) { with_products(A, x, lo, hi, first); };
    std::vector<ChebyshevStep> const steps =
        chebyshev_steps(L, smoothing_degree, bounds.theta, bounds.delta, L.r.data(), true);
    auto product_pass = [&A](ChebyshevStep const& step) {
        return [&A, step](long long lo, long long hi) { with_products(A, step.d, lo, hi, step); };
    };
    std::vector<decltype(product_pass(steps[0]))> step_passes;
    step_passes.reserve(steps.size());
    for (ChebyshevStep const& step : steps) step_passes.push_back(product_pass(step));
    std::vector<RowPass> passes{row_pass(first_pass)};
    for (auto const& p : step_passes) passes.push_back(row_pass(p));
    sweeps(L.wave, n, passes);
    exchange_directions(L, smoothing_degree);
    return want_sum ? sum_of(L.x) : 0;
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
    double* r = L.r.data();
    if (swept(L)) {
        pre_smooth_swept<I>(L, b, started);
    } else {
        chebyshev_as<I>(L, smoothing_degree, true, b, started, false);
        LevelRows<I> const A(L);
        double const* x = L.x.data();
        Residual const residual{b, r};
        mg_for_ranges(n, [&](long long lo, long long hi, int) { with_products(A, x, lo, hi, residual); });
    }

    MgLevel& C = levels[l + 1];
    TransferRows<I> const R(restrictions[l]);
    double* cb = C.b.data();
    int const opening = opening_degree(l + 1);
    double const theta = ChebyshevBounds(C.lambda_max, eigenvalue_ratio).theta;
    Restricted const restricted{cb, &C, theta, opening >= 1};
    mg_for_ranges(C.n, [&](long long lo, long long hi, int) { with_products(R, r, lo, hi, restricted); });
    cycle_as<I>(l + 1, cb, opening >= 1, false);

    TransferRows<I> const P(prolongations[l]);
    double const* cx = C.x.data();
    double* xl = L.x.data();
    Prolonged const prolonged{xl};
    mg_for_ranges(n, [&](long long lo, long long hi, int) { with_products(P, cx, lo, hi, prolonged); });
    if (swept(L)) return post_smooth_swept<I>(L, b, want_sum);
    return chebyshev_as<I>(L, smoothing_degree, false, b, false, want_sum);
}

double Mg::cycle(int l, double const* b, bool want_sum) {
    return wide ? cycle_as<long long>(l, b, false, want_sum) : cycle_as<std::int32_t>(l, b, false, want_sum);
}

template double Mg::cycle_as<std::int32_t>(int, double const*, bool, bool);
template double Mg::cycle_as<long long>(int, double const*, bool, bool);

} // namespace zelk::zelkplan
