// The multigrid solve: rebuild or refresh of the hierarchy, then a conjugate
// gradient on the mean-free part of the system, one V-cycle per iteration,
// started from the A-norm projection of the right-hand side onto the span of
// earlier solutions.
#include "linear/multigrid/mg.hpp"

#include "linear/clock.hpp"
#include "linear/laplacian_check.hpp"
#include "linear/parallel.hpp"

#include <algorithm>
#include <cmath>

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
    if (!laplacian_fits(A, b)) return false;
    SteadyTime const t0 = clock_now();
    bool const resized = !levels.empty() && levels[0].n != A.n;
    if (resized) {
        recycled.clear();
        recycled_images.clear();
    }
    if (levels.size() <= 1 || resized || solves_since_setup >= std::max(reuse_count, 1)) {
        setup(A);
        setup_count += 1;
        solves_since_setup = 1;
    } else {
        MgLevel& top = levels[0];
        top.offsets = A.offsets.data();
        top.cols = A.cols.data();
        top.weights = A.weights.data();
        top.diag = A.diag.data();
        top.entry_count = A.offsets[A.n];
        relax_coefficients(top);
        solves_since_setup += 1;
    }
    setup_seconds += seconds_since(t0);
    SteadyTime const t1 = clock_now();
    bool const ok = cg(b, x);
    solve_seconds += seconds_since(t1);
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

bool Mg::cg(std::vector<double> const& b, std::vector<double>& x) {
    MgLevel& top = levels[0];
    long long const n = top.n;
    size_t const un = static_cast<size_t>(n);
    r.assign(b.begin(), b.begin() + n); // before x is cleared, in case b and x are one vector
    x.assign(un, 0.0);
    center(r);
    z.assign(un, 0.0);
    p.assign(un, 0.0);
    q.assign(un, 0.0);

    double const beta2 = dot(r, r);
    if (!(beta2 > 0)) return true;

    if (recycled_count > 0 && !recycled.empty()) {
        int const m = static_cast<int>(recycled.size());
        recycled_images.resize(recycled.size());
        for (int k = 0; k < m; ++k) {
            recycled_images[k].resize(un);
            matvec(top, recycled[k], recycled_images[k]);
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
                x[i] = xs;
                r[i] -= rs;
            });
            center(x);
            center(r);
        }
    }

    auto precondition = [&] {
        mg_for(n, [&](long long i, int) { top.b[i] = r[i]; });
        cycle(0);
        mg_for(n, [&](long long i, int) { z[i] = top.x[i]; });
        center(z);
    };
    precondition();
    p = z;
    double rho = dot(r, z);
    double const eps = tolerance * tolerance * beta2;
    double rr = dot(r, r);
    int k = 0;
    if (max_iterations >= 1 && rr > eps) {
        matvec(top, p, q);
        double pi = dot(p, q);
        while (pi > 0) {
            double const alpha = rho / pi;
            rr = mg_reduce(
                n, 0.0,
                [&](long long i) {
                    x[i] += alpha * p[i];
                    r[i] -= alpha * q[i];
                    return r[i] * r[i];
                },
                false);
            if (rr <= eps) {
                k += 1;
                break;
            }
            precondition();
            double const rho_next = dot(r, z);
            double const beta = rho == 0 ? 0.0 : rho_next / rho;
            rho = rho_next;
            mg_for(n, [&](long long i, int) { p[i] = z[i] + beta * p[i]; });
            k += 1;
            if (k >= max_iterations || !(rr > eps)) break;
            matvec(top, p, q);
            pi = dot(p, q);
        }
    }
    iteration_count += k;

    if (recycled_count > 0) {
        while (static_cast<long long>(recycled.size()) >= recycled_count) recycled.erase(recycled.begin());
        recycled.push_back(x);
    }
    double const shift = x[0];
    mg_for(n, [&](long long i, int) { x[i] -= shift; });

    double const rel = std::sqrt(rr / beta2);
    if (rel > worst_residual) worst_residual = rel;
    return rel < 1;
}

} // namespace zelk::zelkplan
