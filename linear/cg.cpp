/*
 * Solves the reduced Laplacian system by conjugate gradient with the Jacobi preconditioner over
 * indices 1 to n-1, so x[0] stays 0. Each pass forms q = A·p from the diagonal minus the neighbour
 * weights, takes the step, and measures the residual relative to the initial residual norm. It
 * stops on the tolerance, on non-positive curvature or at the iteration cap. Iterations, the worst
 * residual and the time are added to the base class counters.
 */
#include "linear/cg.hpp"

#include "linear/clock.hpp"
#include "linear/laplacian_check.hpp"

#include <cmath>

namespace zelk::zelkplan {

bool Cg::solve(Laplacian const& A, std::vector<double> const& b, std::vector<double>& x) {
    if (!laplacian_fits(A, b)) return false;
    SteadyTime const t0 = clock_now();
    long long const n = A.n;
    size_t const un = static_cast<size_t>(n);
    std::vector<double> r(un, 0.0), z(un, 0.0), p(un, 0.0), q(un, 0.0);
    // r[0] stays 0, so index 0 never enters any sum.
    for (long long i = 1; i < n; ++i) r[i] = b[i]; // before x is cleared, in case b and x are one vector
    x.assign(un, 0.0);
    // With n == 1 the only unknown is the gauge, so x = {0} is exact.
    if (n <= 1) {
        solve_seconds += seconds_since(t0);
        return true;
    }

    double beta2 = 0;
    for (long long i = 1; i < n; ++i) beta2 += r[i] * r[i];
    if (!std::isfinite(beta2)) {
        // A NaN or an infinity in the right-hand side (or a norm past the
        // double range) leaves nothing to measure the residual against.
        solve_seconds += seconds_since(t0);
        return false;
    }
    // A zero right-hand side has the exact answer x = 0.
    if (!(beta2 > 0)) {
        solve_seconds += seconds_since(t0);
        return true;
    }
    double const beta = std::sqrt(beta2);
    double rho = 0;
    for (long long i = 1; i < n; ++i) {
        // Divides by the diagonal, so it relies on every diag[i] being non-zero.
        z[i] = r[i] / A.diag[i];
        p[i] = z[i];
        rho += r[i] * z[i];
    }

    double rel = 1;
    int k = 0;
    bool capped = false;
    if (max_iterations >= 1) {
        for (;;) {
            double pi = 0;
            for (long long i = 1; i < n; ++i) {
                double s = A.diag[i] * p[i];
                // p[0] stays 0, so an entry with column 0 adds nothing, which drops column 0 of A.
                for (long long e = A.offsets[i]; e < A.offsets[i + 1]; ++e) s -= A.weights[e] * p[A.cols[e]];
                q[i] = s;
                pi += p[i] * s;
            }
            // Curvature that is zero, negative or NaN stops the loop. On the first pass rel is
            // still 1, so the result is false.
            if (!(pi > 0)) break;
            double const alpha = rho / pi;
            double rr = 0;
            for (long long i = 1; i < n; ++i) {
                x[i] += alpha * p[i];
                r[i] -= alpha * q[i];
                rr += r[i] * r[i];
            }
            rel = std::sqrt(rr) / beta;
            if (tolerance >= rel) break;
            double rho_next = 0;
            for (long long i = 1; i < n; ++i) {
                z[i] = r[i] / A.diag[i];
                rho_next += r[i] * z[i];
            }
            double const ratio = rho_next / rho;
            for (long long i = 1; i < n; ++i) p[i] = z[i] + ratio * p[i];
            rho = rho_next;
            k += 1;
            // With max_iterations = 1, one unconverged pass sets capped. A cap below 1 skips the
            // loop entirely, leaving rel = 1 and a false result.
            if (k == max_iterations) {
                capped = true; // the last pass stayed above the tolerance
                break;
            }
        }
    }
    iteration_count += k;
    if (rel > worst_residual) worst_residual = rel;
    bool finite = true;
    for (long long i = 1; i < n; ++i) finite = finite && std::isfinite(x[i]);
    solve_seconds += seconds_since(t0);
    // Success needs a residual below the starting one, no cap hit and a finite x.
    return rel < 1 && !capped && finite;
}

} // namespace zelk::zelkplan
