#include "linear/cholesky.hpp"

#include "linear/clock.hpp"
#include "linear/laplacian_check.hpp"

#include <climits>
#include <cstring>

namespace zelk::zelkplan {

bool Cholesky::solve(Laplacian const& A, std::vector<double> const& b, std::vector<double>& x) {
    if (!laplacian_fits(A, b)) return false;
    SteadyTime const t0 = clock_now();
    long long const n = A.n;
    long long const m = n - 1;
    if (m == 0) {
        x.assign(1, 0.0);
        solve_seconds += seconds_since(t0);
        return true;
    }
    // Eigen's default storage index is int: neither the reduced size nor the
    // triplets of the lower half may pass INT_MAX.
    long long const reserve = n + A.offsets[n] / 2;
    if (m >= INT_MAX || reserve >= INT_MAX) return false;

    std::vector<Eigen::Triplet<double>> triplets;
    triplets.reserve(static_cast<size_t>(reserve));
    for (long long i = 1; i < n; ++i) {
        int const r = static_cast<int>(i - 1);
        triplets.emplace_back(r, r, A.diag[i]);
        for (long long e = A.offsets[i]; e < A.offsets[i + 1]; ++e) {
            long long const j = A.cols[e];
            if (j > 0 && j < i) triplets.emplace_back(r, static_cast<int>(j - 1), -A.weights[e]);
        }
    }
    Eigen::SparseMatrix<double> M(static_cast<int>(m), static_cast<int>(m));
    M.setFromTriplets(triplets.begin(), triplets.end());
    convert_seconds += seconds_since(t0);

    SteadyTime const t1 = clock_now();
    long long const outer = m + 1;
    long long const inner = M.nonZeros();
    std::vector<long long> sig(static_cast<size_t>(outer + inner));
    for (long long k = 0; k < outer; ++k) sig[k] = M.outerIndexPtr()[k];
    for (long long k = 0; k < inner; ++k) sig[outer + k] = M.innerIndexPtr()[k];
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
    for (long long i = 1; i < n; ++i) y[i - 1] = b[i];
    Eigen::VectorXd const sol = factor.solve(y);
    solve_seconds += seconds_since(t2);
    // Eigen only flags an exactly zero pivot; a NaN or infinite pivot yields a
    // non-finite solution, which is a failed solve too.
    if (!sol.allFinite()) return false;

    x.assign(static_cast<size_t>(n), 0.0);
    for (long long i = 1; i < n; ++i) x[i] = sol[i - 1];
    return true;
}

} // namespace zelk::zelkplan
