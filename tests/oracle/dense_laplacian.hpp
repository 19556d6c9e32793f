// Reference solve of a graph-Laplacian system in the gauge x[0] = 0: the
// dense matrix without row and column 0, Gaussian elimination with partial
// pivoting in long double. Independent of any sparse or iterative machinery.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace oracle {

// A dense n×n operator by rows, A[i*n + j].
struct DenseMatrix {
    long long n = 0;
    std::vector<long double> a;
    long double& at(long long i, long long j) { return a[static_cast<std::size_t>(i * n + j)]; }
    long double at(long long i, long long j) const { return a[static_cast<std::size_t>(i * n + j)]; }
};

// diag(d) − W from compressed rows (duplicate entries add up).
inline DenseMatrix dense_laplacian(long long n, std::vector<long long> const& offsets,
                                   std::vector<long long> const& cols, std::vector<double> const& weights,
                                   std::vector<double> const& diag) {
    DenseMatrix M{n, std::vector<long double>(static_cast<std::size_t>(n * n), 0.0L)};
    for (long long i = 0; i < n; ++i) {
        M.at(i, i) += diag[i];
        for (long long e = offsets[i]; e < offsets[i + 1]; ++e) M.at(i, cols[e]) -= weights[e];
    }
    return M;
}

// x with x[0] = 0 and rows 1..n-1 of M x = b; b[0] is not read. Empty when
// the reduced matrix is numerically singular.
inline std::vector<double> reduced_solve(DenseMatrix const& M, std::vector<double> const& b) {
    long long const n = M.n;
    long long const m = n - 1;
    std::vector<long double> a(static_cast<std::size_t>(m * m)), y(static_cast<std::size_t>(m));
    for (long long i = 0; i < m; ++i) {
        y[i] = b[i + 1];
        for (long long j = 0; j < m; ++j) a[i * m + j] = M.at(i + 1, j + 1);
    }
    for (long long c = 0; c < m; ++c) {
        long long piv = c;
        for (long long i = c + 1; i < m; ++i)
            if (std::fabs(a[i * m + c]) > std::fabs(a[piv * m + c])) piv = i;
        if (std::fabs(a[piv * m + c]) < 1e-300L) return {};
        if (piv != c) {
            for (long long j = 0; j < m; ++j) std::swap(a[c * m + j], a[piv * m + j]);
            std::swap(y[c], y[piv]);
        }
        for (long long i = c + 1; i < m; ++i) {
            long double const f = a[i * m + c] / a[c * m + c];
            if (f == 0) continue;
            for (long long j = c; j < m; ++j) a[i * m + j] -= f * a[c * m + j];
            y[i] -= f * y[c];
        }
    }
    for (long long i = m - 1; i >= 0; --i) {
        long double s = y[i];
        for (long long j = i + 1; j < m; ++j) s -= a[i * m + j] * y[j];
        y[i] = s / a[i * m + i];
    }
    std::vector<double> x(static_cast<std::size_t>(n), 0.0);
    for (long long i = 0; i < m; ++i) x[i + 1] = static_cast<double>(y[i]);
    return x;
}

} // namespace oracle
