/*
 * Builds the compressed-row Laplacian in two passes over the Facets: a count per row is turned
 * into row starts by a prefix sum, then the entries are filled through per-row cursors.
 */
#include "solve/laplacian_assembly.hpp"

namespace zelk::zelkplan {

void build_laplacian(Laplacian& L, long long n, std::vector<Facet> const& facets) {
    if (n < 0) n = 0;
    auto const inside = [n](Facet const& f) { return f.i >= 0 && f.i < n && f.j >= 0 && f.j < n; };
    L.n = n;
    L.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (Facet const& f : facets)
        if (inside(f)) ++L.offsets[static_cast<std::size_t>(f.i) + 1];
    for (long long i = 0; i < n; ++i) L.offsets[i + 1] += L.offsets[i];
    long long const entries = L.offsets[n];
    L.cols.assign(static_cast<std::size_t>(entries), 0);
    L.weights.assign(static_cast<std::size_t>(entries), 0.0);
    L.diag.assign(static_cast<std::size_t>(n), 0.0);
    std::vector<long long> next(L.offsets.begin(), L.offsets.end() - 1);
    for (Facet const& f : facets) {
        if (!inside(f)) continue;
        long long const k = next[f.i]++;
        L.cols[k] = f.j;
        L.weights[k] = f.value;
        L.diag[f.i] += f.value;
    }
    for (double& d : L.diag)
        if (!(d > 0)) d = 1.0;
}

} // namespace zelk::zelkplan
