#include "linear/laplacian_check.hpp"

#include "linear/parallel.hpp"

#include <cstddef>

namespace zelk::zelkplan {

bool laplacian_fits(Laplacian const& A, std::vector<double> const& b, CpuThreadPool* pool) {
    long long const n = A.n;
    if (n < 1) return false;
    // Compare in unsigned sizes first so that a huge n cannot overflow n + 1.
    if (A.offsets.size() - 1 != static_cast<unsigned long long>(n)) return false;
    if (A.diag.size() < static_cast<std::size_t>(n) || b.size() < static_cast<std::size_t>(n)) return false;
    if (A.offsets[0] != 0) return false;
    int const T = pool ? pool->thread_count : 1;
    // Each scan marks a slice that breaks its rule (1) and folds the marks by
    // maximum. No early exit: the loops are one comparison and one or per
    // entry, without a branch to mispredict.
    long long const* offsets = A.offsets.data();
    auto const ordered = [offsets](long long lo, long long hi, double mark) {
        unsigned bad = 0;
        for (long long i = lo; i < hi; ++i) bad |= offsets[i + 1] < offsets[i] ? 1u : 0u;
        return bad ? 1.0 : mark;
    };
    if (detail::mg_reduce_ranges_on(pool, T, n, 0.0, ordered, true) != 0) return false;
    unsigned long long const entries = static_cast<unsigned long long>(A.offsets[n]);
    if (A.cols.size() < entries || A.weights.size() < entries) return false;
    // A negative column wraps past n in the unsigned comparison.
    long long const* cols = A.cols.data();
    unsigned long long const un = static_cast<unsigned long long>(n);
    auto const inside = [cols, un](long long lo, long long hi, double mark) {
        unsigned bad = 0;
        for (long long e = lo; e < hi; ++e) bad |= static_cast<unsigned long long>(cols[e]) >= un ? 1u : 0u;
        return bad ? 1.0 : mark;
    };
    return detail::mg_reduce_ranges_on(pool, T, static_cast<long long>(entries), 0.0, inside, true) == 0;
}

} // namespace zelk::zelkplan
