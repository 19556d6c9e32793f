// The multigrid solve: rebuild or refresh of the hierarchy, then a conjugate
// gradient on the mean-free part of the system, one V-cycle per iteration,
// started from the A-norm projection of the right-hand side onto the span of
// earlier solutions.
//
// The iteration runs in tree order, so its inner products and means are
// summed in tree order. Passes that need only a row's own entries are fused
// (the centring of z with r·z, the product A p with p·Ap), which leaves each
// sum's terms and order as they were.
#include "linear/clock.hpp"
#include "linear/laplacian_check.hpp"
#include "linear/multigrid/level_rows.hpp"
#include "linear/multigrid/mg.hpp"
#include "linear/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zelk::zelkplan {

void Mg::set_order(std::vector<long long> const& given) {
    // Only a permutation can be inverted; anything else leaves the solver
    // aggregating by plain index.
    size_t const n = given.size();
    std::vector<long long> inverse(n, -1);
    bool permutation = true;
    for (size_t i = 0; i < n && permutation; ++i) {
        long long const v = given[i];
        if (v < 0 || static_cast<size_t>(v) >= n || inverse[v] != -1)
            permutation = false;
        else
            inverse[v] = static_cast<long long>(i);
    }
    if (permutation) {
        order = given;
        inverse_order = std::move(inverse);
    } else {
        order.clear();
        inverse_order.clear();
    }
    levels.clear();
    aggregates.clear();
    prolongations.clear();
    restrictions.clear();
    recycled.clear();
    recycled_images.clear();
}

bool Mg::solve(Laplacian const& A, std::vector<double> const& b, std::vector<double>& x) {
    if (!laplacian_fits(A, b, cpu_thread_pool())) return false;
    SteadyTime const t0 = clock_now();
    find_isolated(A, found_isolated);
    // Another size, or another set of rows solved directly, is another
    // system for the hierarchy and the recycled solutions.
    bool const changed = !levels.empty() && (system_n != A.n || found_isolated != isolated);
    if (changed) {
        recycled.clear();
        recycled_images.clear();
    }
    if (found_isolated.size() == static_cast<size_t>(A.n)) {
        // Nothing is coupled: every row is solved directly.
        setup_seconds += seconds_since(t0);
        SteadyTime const t1 = clock_now();
        x.resize(static_cast<size_t>(A.n));
        bool finite = true;
        for (long long i = 0; i < A.n; ++i) {
            x[i] = i == 0 ? 0.0 : b[i] / A.diag[i];
            finite = finite && std::isfinite(x[i]);
        }
        solve_seconds += seconds_since(t1);
        return finite;
    }
    if (levels.size() <= 1 || changed || solves_since_setup >= std::max(reuse_count, 1)) {
        isolated.swap(found_isolated);
        build(A);
        setup_count += 1;
        solves_since_setup = 1;
    } else {
        load_top(A);
        relax_coefficients(levels[0]);
        solves_since_setup += 1;
    }
    setup_seconds += seconds_since(t0);
    SteadyTime const t1 = clock_now();
    bool const ok = cg(b, x);
    solve_seconds += seconds_since(t1);
    system = nullptr;
    return ok;
}

void Mg::center(std::vector<double>& v) const {
    long long const n = static_cast<long long>(v.size());
    if (n == 0) return;
    double const mean = mg_reduce(n, 0.0, [&](long long i) { return v[i]; }, false) / static_cast<double>(n);
    mg_for(n, [&](long long i, int) { v[i] -= mean; });
}

double Mg::dot(std::vector<double> const& a, std::vector<double> const& c) const {
    return mg_reduce(static_cast<long long>(a.size()), 0.0, [&](long long i) { return a[i] * c[i]; }, false);
}

template <class I>
void Mg::matvec_as(MgLevel const& level, double const* x, double* y) const {
    LevelRows<I> const A(level);
    StoredRows const rows{y};
    mg_for_ranges(level.n, [&](long long b, long long e, int) { with_products(A, x, b, e, rows); });
}

void Mg::matvec(MgLevel const& level, std::vector<double> const& x, std::vector<double>& y) const {
    if (wide)
        matvec_as<long long>(level, x.data(), y.data());
    else
        matvec_as<std::int32_t>(level, x.data(), y.data());
}

bool Mg::cg(std::vector<double> const& b, std::vector<double>& x) {
    return wide ? cg_as<long long>(b, x) : cg_as<std::int32_t>(b, x);
}

template <class I>
bool Mg::cg_as(std::vector<double> const& b, std::vector<double>& x) {
    MgLevel& top = levels[0];
    long long const n = top.n;
    long long const system_size = system_n;
    size_t const un = static_cast<size_t>(n);
    TopMap const map = top_map();
    long long const* var = map.var;
    long long const* pos = map.pos;
    Laplacian const& S = *system;
    // The value of a variable solved directly; the gauge variable is 0.
    auto lone_value = [&](long long i) { return i == 0 ? 0.0 : b[i] / S.diag[i]; };
    bool const drops = !isolated.empty();
    for (std::vector<double>* v : {&r, &z, &p, &q, &solution}) {
        if (v->empty()) mg_reserve(*v, un);
        v->resize(un);
    }
    double* rv = r.data();
    double* pv = p.data();
    double* qv = q.data();
    double* xv = solution.data();

    // The solution in the caller's numbering, shifted so that the gauge
    // variable is 0 (the variables solved directly keep their values);
    // false when an entry is not finite.
    auto write_solution = [&] {
        double const shift = xv[pos ? pos[rest_first] : rest_first];
        x.resize(static_cast<size_t>(system_size));
        double* out = x.data();
        double const bad = mg_reduce(
            system_size, 0.0,
            [&](long long i) {
                long long const k = pos ? pos[i] : i;
                double const v = k >= 0 ? xv[k] - shift : lone_value(i);
                out[i] = v;
                return std::isfinite(v) ? 0.0 : 1.0;
            },
            true);
        return bad == 0;
    };

    // r = b in tree order, centred; b is read in full before x is written,
    // in case the two are one vector. A row coupled to a variable solved
    // directly takes that variable's term to its right-hand side.
    double const b_sum = mg_reduce(
        n, 0.0,
        [&](long long k) {
            long long const i = var ? var[k] : k;
            double v = b[i];
            if (drops)
                for (long long e = S.offsets[i]; e < S.offsets[i + 1]; ++e)
                    if (pos[S.cols[e]] < 0) v += S.weights[e] * lone_value(S.cols[e]);
            rv[k] = v;
            return v;
        },
        false);
    if (!std::isfinite(b_sum)) {
        // A NaN or an infinity in the right-hand side has no solution.
        std::fill(solution.begin(), solution.end(), 0.0);
        write_solution();
        return false;
    }
    double const b_mean = b_sum / static_cast<double>(n);
    double const beta2 = mg_reduce(
        n, 0.0,
        [&](long long i) {
            double const v = rv[i] - b_mean;
            rv[i] = v;
            return v * v;
        },
        false);
    if (!(beta2 > 0)) {
        std::fill(solution.begin(), solution.end(), 0.0);
        return write_solution();
    }

    bool guessed = false;
    if (recycled_count > 0 && !recycled.empty()) {
        int const m = static_cast<int>(recycled.size());
        recycled_images.resize(recycled.size());
        for (int k = 0; k < m; ++k) {
            recycled_images[k].resize(un);
            matvec_as<I>(top, recycled[k].data(), recycled_images[k].data());
        }
        std::vector<double> G(static_cast<size_t>(m) * m), c(static_cast<size_t>(m));
        for (int i = 0; i < m; ++i) {
            c[i] = dot(recycled[i], r);
            for (int j = 0; j <= i; ++j) G[i * m + j] = G[j * m + i] = dot(recycled[i], recycled_images[j]);
        }
        if (dense_cholesky_solve(G, c, m)) {
            mg_for(n, [&](long long i, int) {
                double xs = 0, rs = 0;
                for (int k = 0; k < m; ++k) {
                    xs += c[k] * recycled[k][i];
                    rs += c[k] * recycled_images[k][i];
                }
                xv[i] = xs;
                rv[i] -= rs;
            });
            center(solution);
            center(r);
            guessed = true;
        }
    }
    if (!guessed) std::fill(solution.begin(), solution.end(), 0.0);

    // z = the centred V-cycle of r, also copied to p when asked; returns r·z.
    // z takes over level 0's x, whose old storage the next cycle overwrites.
    auto precondition = [&](bool started, bool to_p) {
        double const x_sum = cycle_as<I>(0, rv, started, true);
        std::swap(z, top.x);
        double const mean = x_sum / static_cast<double>(n);
        double* zv = z.data();
        return mg_reduce(
            n, 0.0,
            [&](long long i) {
                double const v = zv[i] - mean;
                zv[i] = v;
                if (to_p) pv[i] = v;
                return rv[i] * v;
            },
            false);
    };
    LevelRows<I> const A(top);
    auto product_with_p = [&] {
        return mg_reduce_ranges(n, 0.0, [&](long long b, long long e, double acc) {
            ProductDot body{pv, qv, acc};
            with_products(A, pv, b, e, body);
            return body.sum;
        });
    };

    double rho = precondition(false, true);
    double const eps = tolerance * tolerance * beta2;
    double rr = dot(r, r);
    int k = 0;
    if (max_iterations >= 1 && rr > eps) {
        // The residual update also opens level 0's pre-smoothing from zero.
        int const opening = opening_degree(0);
        double const theta = ChebyshevBounds(top.lambda_max, eigenvalue_ratio).theta;
        double pi = product_with_p();
        while (pi > 0) {
            double const alpha = rho / pi;
            rr = mg_reduce(
                n, 0.0,
                [&](long long i) {
                    xv[i] += alpha * pv[i];
                    double const ri = rv[i] - alpha * qv[i];
                    rv[i] = ri;
                    if (opening >= 1) chebyshev_opening(top, i, ri, theta);
                    return ri * ri;
                },
                false);
            if (rr <= eps) {
                k += 1;
                break;
            }
            double const rho_next = precondition(opening >= 1, false);
            double const beta = rho == 0 ? 0.0 : rho_next / rho;
            rho = rho_next;
            double const* zv = z.data();
            mg_for(n, [&](long long i, int) { pv[i] = zv[i] + beta * pv[i]; });
            k += 1;
            if (k >= max_iterations || !(rr > eps)) break;
            pi = product_with_p();
        }
    }
    iteration_count += k;
    // Stopped by the iteration cap above the tolerance: not a solution.
    bool const capped = k >= max_iterations && rr > eps;

    if (recycled_count > 0) {
        std::vector<double> spare;
        while (static_cast<long long>(recycled.size()) >= recycled_count) {
            spare = std::move(recycled.front());
            recycled.erase(recycled.begin());
        }
        spare.assign(solution.begin(), solution.end());
        recycled.push_back(std::move(spare));
    }
    bool const finite = write_solution();

    double const rel = std::sqrt(rr / beta2);
    if (rel > worst_residual) worst_residual = rel;
    return rel < 1 && !capped && finite;
}

} // namespace zelk::zelkplan
