/*
 * Solves the reduced Laplacian with Eigen's simplicial LDLT on the matrix that reduced_matrix
 * builds without row and column 0. The compressed pattern is compared with the stored signature,
 * and symbolic analysis is redone only when it differs; numeric factorisation runs on every call.
 * Time is split into conversion, setup and solve.
 */
#include "linear/cholesky.hpp"

#include "linear/clock.hpp"
#include "linear/laplacian_check.hpp"
#include "linear/reduced_matrix.hpp"

#include <cstring>

namespace zelk::zelkplan {

bool Cholesky::solve(Laplacian const& A, std::vector<double> const& b, std::vector<double>& x) {
    if (!laplacian_fits(A, b)) return false;
    SteadyTime const t0 = clock_now();
    long long const n = A.n;
    long long const m = n - 1;
    // A single variable is the gauge alone: x = {0}.
    if (m == 0) {
        x.assign(1, 0.0);
        solve_seconds += seconds_since(t0);
        return true;
    }
    Eigen::SparseMatrix<double> M;
    // A failed conversion returns false with x untouched and no time counted.
    if (!reduced_matrix(n, A.offsets.data(), A.cols.data(), A.weights.data(), A.diag.data(), true, M)) return false;
    convert_seconds += seconds_since(t0);

    SteadyTime const t1 = clock_now();
    long long const outer = m + 1;
    long long const inner = M.nonZeros();
    // Holds m + 1 outer entries followed by the inner indices: m = 3 with 7 non-zeros gives 11
    // entries.
    std::vector<long long> sig(static_cast<size_t>(outer + inner));
    for (long long k = 0; k < outer; ++k) sig[k] = M.outerIndexPtr()[k];
    for (long long k = 0; k < inner; ++k) sig[outer + k] = M.innerIndexPtr()[k];
    // The size test comes first so memcmp only compares equal lengths; the empty signature before
    // the first solve always mismatches.
    if (sig.size() != signature.size() ||
        std::memcmp(sig.data(), signature.data(), sig.size() * sizeof(long long)) != 0) {
        factor.analyzePattern(M);
        signature = std::move(sig);
        setup_count += 1;
    }
    setup_seconds += seconds_since(t1);

    SteadyTime const t2 = clock_now();
    factor.factorize(M);
    if (factor.info() != Eigen::Success) {
        solve_seconds += seconds_since(t2);
        return false;
    }
    Eigen::VectorXd y(m);
    // b[0] is dropped along with row 0.
    for (long long i = 1; i < n; ++i) y[i - 1] = b[i];
    Eigen::VectorXd const sol = factor.solve(y);
    solve_seconds += seconds_since(t2);
    // Eigen only flags an exactly zero pivot; a NaN or infinite pivot yields a
    // non-finite solution, which is a failed solve too.
    if (!sol.allFinite()) return false;

    // x is written only after a finite solution.
    x.assign(static_cast<size_t>(n), 0.0);
    for (long long i = 1; i < n; ++i) x[i] = sol[i - 1];
    return true;
}

} // namespace zelk::zelkplan
