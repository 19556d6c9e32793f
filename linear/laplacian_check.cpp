#include "linear/laplacian_check.hpp"

#include <cstddef>

namespace zelk::zelkplan {

bool laplacian_fits(Laplacian const& A, std::vector<double> const& b) {
    long long const n = A.n;
    if (n < 1) return false;
    // Compare in unsigned sizes first so that a huge n cannot overflow n + 1.
    if (A.offsets.size() - 1 != static_cast<unsigned long long>(n)) return false;
    if (A.diag.size() < static_cast<std::size_t>(n) || b.size() < static_cast<std::size_t>(n)) return false;
    if (A.offsets[0] != 0) return false;
    for (long long i = 0; i < n; ++i)
        if (A.offsets[i + 1] < A.offsets[i]) return false;
    unsigned long long const entries = static_cast<unsigned long long>(A.offsets[n]);
    if (A.cols.size() < entries || A.weights.size() < entries) return false;
    for (unsigned long long e = 0; e < entries; ++e)
        if (A.cols[e] < 0 || A.cols[e] >= n) return false;
    return true;
}

} // namespace zelk::zelkplan
