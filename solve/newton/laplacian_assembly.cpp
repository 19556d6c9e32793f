#include "solve/newton/laplacian_assembly.hpp"

#include "common/overwrite.hpp"
#include "solve/newton/pool_slices.hpp"

#include <algorithm>
#include <atomic>

namespace zelk::zelkplan {
namespace {

bool inside(Facet const& f, long long n) { return f.i >= 0 && f.i < n && f.j >= 0 && f.j < n; }

// Below this many Facets per task the threads cost more than they save.
constexpr std::size_t parallel_facets_per_task = 8192;

// Calls body(i, b, e) for every run [b, e) of Facets with the same row i
// that begins in [from, to); a run may end beyond `to`.
template <class Body>
void for_each_run(std::vector<Facet> const& facets, std::size_t from, std::size_t to, Body const& body) {
    std::size_t b = from;
    while (b > 0 && b < to && facets[b - 1].i == facets[b].i) ++b;
    while (b < to) {
        std::size_t e = b + 1;
        while (e < facets.size() && facets[e].i == facets[b].i) ++e;
        body(facets[b].i, b, e);
        b = e;
    }
}

} // namespace

void build_laplacian(Laplacian& L, long long n, std::vector<Facet> const& facets) {
    if (n < 0) n = 0;
    L.n = n;
    L.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (Facet const& f : facets)
        if (inside(f, n)) ++L.offsets[static_cast<std::size_t>(f.i) + 1];
    for (long long i = 0; i < n; ++i) L.offsets[i + 1] += L.offsets[i];
    long long const entries = L.offsets[n];
    L.cols.assign(static_cast<std::size_t>(entries), 0);
    L.weights.assign(static_cast<std::size_t>(entries), 0.0);
    L.diag.assign(static_cast<std::size_t>(n), 0.0);
    std::vector<long long> next(L.offsets.begin(), L.offsets.end() - 1);
    for (Facet const& f : facets) {
        if (!inside(f, n)) continue;
        long long const k = next[f.i]++;
        L.cols[k] = f.j;
        L.weights[k] = f.value;
        L.diag[f.i] += f.value;
    }
    for (double& d : L.diag)
        if (!(d > 0)) d = 1.0;
}

// When every row's Facets form one run, a row's entries are its run in list
// order and its diagonal the run's sum from 0 in that order: what the list
// scan above gives. Task t handles the runs that begin in its share of the
// list; the first pass counts them into the offsets (marked by one, so that
// a row met twice shows), the second copies them.
void build_laplacian(Laplacian& L, long long n, std::vector<Facet> const& facets, CpuThreadPool* pool) {
    int const T = pool ? std::max(pool->thread_count, 1) : 1;
    if (T < 2 || n <= 0 || facets.size() < parallel_facets_per_task * static_cast<std::size_t>(T)) {
        build_laplacian(L, n, facets);
        return;
    }

    auto const on_pool = [&](auto const& body) { pool->run_threads(T, body); };
    L.n = n;
    reserve_touched(L.offsets, static_cast<std::size_t>(n) + 1, T, on_pool);
    L.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    std::atomic<bool> grouped{true};
    run_slices(*pool, facets.size(), [&](std::size_t from, std::size_t to) {
        for_each_run(facets, from, to, [&](long long i, std::size_t b, std::size_t e) {
            if (i < 0 || i >= n) return;
            long long count = 0;
            for (std::size_t k = b; k < e; ++k) count += inside(facets[k], n) ? 1 : 0;
            if (std::atomic_ref<long long>(L.offsets[i + 1]).exchange(count + 1, std::memory_order_relaxed) != 0)
                grouped.store(false, std::memory_order_relaxed);
        });
    });
    if (!grouped.load()) {
        build_laplacian(L, n, facets);
        return;
    }
    for (long long i = 0; i < n; ++i) L.offsets[i + 1] = L.offsets[i] + std::max(L.offsets[i + 1] - 1, 0LL);
    long long const entries = L.offsets[n];
    // Every entry is written below, so kept storage need not be cleared.
    size_for_overwrite(L.cols, static_cast<std::size_t>(entries), T, on_pool);
    size_for_overwrite(L.weights, static_cast<std::size_t>(entries), T, on_pool);
    reserve_touched(L.diag, static_cast<std::size_t>(n), T, on_pool);
    L.diag.assign(static_cast<std::size_t>(n), 0.0);
    run_slices(*pool, facets.size(), [&](std::size_t from, std::size_t to) {
        for_each_run(facets, from, to, [&](long long i, std::size_t b, std::size_t e) {
            if (i < 0 || i >= n) return;
            long long k = L.offsets[i];
            double sum = 0.0;
            for (std::size_t m = b; m < e; ++m) {
                Facet const& f = facets[m];
                if (!inside(f, n)) continue;
                L.cols[k] = f.j;
                L.weights[k] = f.value;
                sum += f.value;
                ++k;
            }
            L.diag[i] = sum;
        });
    });
    for (double& d : L.diag)
        if (!(d > 0)) d = 1.0;
}

} // namespace zelk::zelkplan
