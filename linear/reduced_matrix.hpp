// The Laplacian without row and column 0 (the gauge x[0] = 0) as an Eigen
// sparse matrix, the input of both sparse LDLT factorisations.
#pragma once

#include <Eigen/SparseCore>

#include <climits>
#include <vector>

namespace zelk::zelkplan {

// Rows and columns 1..n-1 become 0..n-2: per row the diagonal, then the
// negated weights of the row's entries in stored order, only those below the
// diagonal when lower_only, duplicates summed. False, with M untouched, when
// the reduced size or the triplet count passes Eigen's int indices.
template <class I>
bool reduced_matrix(long long n, long long const* offsets, I const* cols, double const* weights,
                           double const* diag, bool lower_only, Eigen::SparseMatrix<double>& M) {
    long long const m = n - 1;
    long long const count = lower_only ? n + offsets[n] / 2 : m + offsets[n];
    if (m >= INT_MAX || count >= INT_MAX) return false;
    std::vector<Eigen::Triplet<double>> triplets;
    triplets.reserve(static_cast<size_t>(count));
    for (long long i = 1; i < n; ++i) {
        int const r = static_cast<int>(i - 1);
        triplets.emplace_back(r, r, diag[i]);
        long long const limit = lower_only ? i : n;
        for (long long e = offsets[i]; e < offsets[i + 1]; ++e) {
            long long const j = cols[e];
            if (j > 0 && j < limit) triplets.emplace_back(r, static_cast<int>(j - 1), -weights[e]);
        }
    }
    M.resize(static_cast<int>(m), static_cast<int>(m));
    M.setFromTriplets(triplets.begin(), triplets.end());
    return true;
}

} // namespace zelk::zelkplan
