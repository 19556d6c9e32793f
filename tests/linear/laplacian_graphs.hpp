// Graph Laplacians for the solver tests and benchmarks: paths, grids, random
// symmetric graphs and k-nearest-neighbour graphs of random points, with
// weights of the size a power diagram's facets give.
#pragma once

#include "linear/linear_solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

namespace linear_test {

using zelk::zelkplan::Laplacian;

struct Edge {
    long long i, j;
    double w;
};

// Symmetric compressed rows from undirected edges (i != j; repeats add up),
// neighbours in increasing order, diag = row sum or 1 when that is not > 0.
inline Laplacian from_edges(long long n, std::vector<Edge> edges) {
    std::vector<std::tuple<long long, long long, double>> dir;
    dir.reserve(edges.size() * 2);
    for (Edge const& e : edges) {
        dir.emplace_back(e.i, e.j, e.w);
        dir.emplace_back(e.j, e.i, e.w);
    }
    std::sort(dir.begin(), dir.end(),
              [](auto const& a, auto const& b) { return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b)); });
    Laplacian A;
    A.n = n;
    A.offsets.assign(static_cast<size_t>(n) + 1, 0);
    long long last_i = -1, last_j = -1;
    for (auto const& [i, j, w] : dir) {
        if (i == last_i && j == last_j) {
            A.weights.back() += w;
            continue;
        }
        A.cols.push_back(j);
        A.weights.push_back(w);
        A.offsets[i + 1] += 1;
        last_i = i;
        last_j = j;
    }
    for (long long i = 0; i < n; ++i) A.offsets[i + 1] += A.offsets[i];
    A.diag.assign(static_cast<size_t>(n), 0.0);
    for (long long i = 0; i < n; ++i) {
        double s = 0;
        for (long long e = A.offsets[i]; e < A.offsets[i + 1]; ++e) s += A.weights[e];
        A.diag[i] = s > 0 ? s : 1.0;
    }
    return A;
}

inline double uniform(std::mt19937_64& rng, double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(rng() >> 11) * 0x1.0p-53);
}

inline Laplacian path(long long n, double w = 1.0) {
    std::vector<Edge> e;
    for (long long i = 0; i + 1 < n; ++i) e.push_back({i, i + 1, w});
    return from_edges(n, e);
}

// nx × ny grid, row-major labels; weights uniform in [lo, hi] (lo = hi: constant).
inline Laplacian grid(long long nx, long long ny, double lo, double hi, std::uint64_t seed = 1) {
    std::mt19937_64 rng(seed);
    std::vector<Edge> e;
    for (long long y = 0; y < ny; ++y)
        for (long long x = 0; x < nx; ++x) {
            long long const i = y * nx + x;
            if (x + 1 < nx) e.push_back({i, i + 1, uniform(rng, lo, hi)});
            if (y + 1 < ny) e.push_back({i, i + nx, uniform(rng, lo, hi)});
        }
    return from_edges(nx * ny, e);
}

// A random spanning tree plus extra random edges, weights in [lo, hi]: connected.
inline Laplacian random_connected(long long n, long long extra, double lo, double hi, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Edge> e;
    for (long long i = 1; i < n; ++i) e.push_back({i, static_cast<long long>(rng() % i), uniform(rng, lo, hi)});
    for (long long k = 0; k < extra; ++k) {
        long long const a = static_cast<long long>(rng() % n), b = static_cast<long long>(rng() % n);
        if (a != b) e.push_back({a, b, uniform(rng, lo, hi)});
    }
    return from_edges(n, e);
}

// Uniform random points in the unit square, n rows of (x, y).
inline std::vector<double> random_points(long long n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> p(static_cast<size_t>(2 * n));
    for (double& v : p) v = uniform(rng, 0.0, 1.0);
    return p;
}

// The seeds of a jittered m × m grid of the unit square, row by row: cell
// centres moved by independent uniform offsets within ±1/(2m).
inline std::vector<double> jittered_grid_points(long long m, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> p;
    p.reserve(static_cast<size_t>(2 * m * m));
    double const h = 1.0 / static_cast<double>(m);
    for (long long y = 0; y < m; ++y)
        for (long long x = 0; x < m; ++x) {
            p.push_back((static_cast<double>(x) + uniform(rng, 0.0, 1.0)) * h);
            p.push_back((static_cast<double>(y) + uniform(rng, 0.0, 1.0)) * h);
        }
    return p;
}

// Symmetric k-nearest-neighbour graph of points in the unit square, found in
// a bucket grid and joined into one component: a stand-in for the Delaunay
// graph of a power diagram (about seven neighbours per seed). Weights
// |facet| / (2·distance) are modelled as a random factor in [0.5, 1.5] over
// 2·distance·sqrt(n), so rows stay O(1).
inline Laplacian knn_graph(std::vector<double> const& pts, int k, std::uint64_t seed) {
    long long const n = static_cast<long long>(pts.size() / 2);
    long long const g = std::max<long long>(1, static_cast<long long>(std::sqrt(static_cast<double>(n) / 2)));
    auto cell_of = [g](double v) { return std::min<long long>(g - 1, std::max<long long>(0, static_cast<long long>(v * g))); };
    std::vector<long long> start(static_cast<size_t>(g * g + 1), 0), items(static_cast<size_t>(n));
    for (long long i = 0; i < n; ++i) start[cell_of(pts[2 * i + 1]) * g + cell_of(pts[2 * i]) + 1] += 1;
    for (long long c = 0; c < g * g; ++c) start[c + 1] += start[c];
    std::vector<long long> fill(start.begin(), start.end() - 1);
    for (long long i = 0; i < n; ++i) items[fill[cell_of(pts[2 * i + 1]) * g + cell_of(pts[2 * i])]++] = i;

    std::mt19937_64 rng(seed);
    std::vector<Edge> edges;
    edges.reserve(static_cast<size_t>(n * k));
    std::vector<std::pair<double, long long>> best;
    double const h = 1.0 / static_cast<double>(g);
    for (long long i = 0; i < n; ++i) {
        double const x = pts[2 * i], y = pts[2 * i + 1];
        long long const cx = cell_of(x), cy = cell_of(y);
        best.clear();
        for (long long ring = 0;; ++ring) {
            for (long long yy = cy - ring; yy <= cy + ring; ++yy)
                for (long long xx = cx - ring; xx <= cx + ring; ++xx) {
                    if (std::max(std::llabs(xx - cx), std::llabs(yy - cy)) != ring) continue;
                    if (xx < 0 || yy < 0 || xx >= g || yy >= g) continue;
                    for (long long s = start[yy * g + xx]; s < start[yy * g + xx + 1]; ++s) {
                        long long const j = items[s];
                        if (j == i) continue;
                        double const dx = pts[2 * j] - x, dy = pts[2 * j + 1] - y;
                        best.emplace_back(dx * dx + dy * dy, j);
                    }
                }
            if (static_cast<long long>(best.size()) >= k) {
                std::nth_element(best.begin(), best.begin() + (k - 1), best.end());
                double const reach = ring * h;
                if (best[k - 1].first <= reach * reach || ring > g) break;
            } else if (ring > g) {
                break;
            }
        }
        std::sort(best.begin(), best.end());
        long long const take = std::min<long long>(k, static_cast<long long>(best.size()));
        for (long long a = 0; a < take; ++a) {
            long long const j = best[a].second;
            double const d = std::sqrt(best[a].first);
            double const w = uniform(rng, 0.5, 1.5) / (2.0 * std::max(d, 1e-12) * std::sqrt(static_cast<double>(n)));
            edges.push_back({std::min(i, j), std::max(i, j), w});
        }
    }
    std::sort(edges.begin(), edges.end(), [](Edge const& a, Edge const& b) { return std::tie(a.i, a.j) < std::tie(b.i, b.j); });
    std::vector<Edge> unique;
    unique.reserve(edges.size());
    for (Edge const& e : edges)
        if (unique.empty() || unique.back().i != e.i || unique.back().j != e.j) unique.push_back(e);

    // A k-nearest-neighbour graph can split into clusters, a Delaunay graph
    // cannot: join every cluster to the point nearest to one of its members.
    std::vector<long long> root(static_cast<size_t>(n));
    std::iota(root.begin(), root.end(), 0LL);
    auto find = [&](long long v) {
        while (root[v] != v) v = root[v] = root[root[v]];
        return v;
    };
    for (Edge const& e : unique) root[find(e.i)] = find(e.j);
    for (long long i = 0; i < n; ++i) {
        if (find(i) == find(0)) continue;
        long long const ri = find(i);
        long long best_j = -1;
        double best_d = 0;
        for (long long j = 0; j < n; ++j) {
            if (find(j) == ri) continue;
            double const dx = pts[2 * j] - pts[2 * i], dy = pts[2 * j + 1] - pts[2 * i + 1];
            double const d = dx * dx + dy * dy;
            if (best_j < 0 || d < best_d) {
                best_j = j;
                best_d = d;
            }
        }
        double const d = std::sqrt(best_d);
        unique.push_back({std::min(i, best_j), std::max(i, best_j),
                          uniform(rng, 0.5, 1.5) / (2.0 * std::max(d, 1e-12) * std::sqrt(static_cast<double>(n)))});
        root[ri] = find(best_j);
    }
    return from_edges(n, std::move(unique));
}

// The same operator with variable i renamed perm[i].
inline Laplacian relabel(Laplacian const& A, std::vector<long long> const& perm) {
    std::vector<Edge> e;
    for (long long i = 0; i < A.n; ++i)
        for (long long k = A.offsets[i]; k < A.offsets[i + 1]; ++k)
            if (A.cols[k] > i) e.push_back({perm[i], perm[A.cols[k]], A.weights[k]});
    return from_edges(A.n, e);
}

// G with extra rows that carry no weight (the diagonal 1 alone), as an empty
// cell gives: the rows `lone` (ascending, below G.n + lone.size()) are the
// extra ones and the others take G's vertices in order. With `linked` every
// extra row has zero-weight entries to two of G's vertices, as a cell
// without density along its edges has; otherwise it has no entries.
struct LoneRows {
    Laplacian A;
    std::vector<long long> place; // G's vertex v is row place[v]
};

inline LoneRows with_lone_rows(Laplacian const& G, std::vector<long long> const& lone, bool linked) {
    long long const n = G.n + static_cast<long long>(lone.size());
    LoneRows out;
    std::vector<bool> is_lone(static_cast<size_t>(n), false);
    for (long long i : lone) is_lone[i] = true;
    for (long long i = 0; i < n; ++i)
        if (!is_lone[i]) out.place.push_back(i);
    std::vector<Edge> e;
    for (long long v = 0; v < G.n; ++v)
        for (long long k = G.offsets[v]; k < G.offsets[v + 1]; ++k)
            if (G.cols[k] > v) e.push_back({out.place[v], out.place[G.cols[k]], G.weights[k]});
    if (linked)
        for (size_t a = 0; a < lone.size(); ++a) {
            long long const v = static_cast<long long>((a * 131 + 17) % static_cast<size_t>(G.n));
            e.push_back({lone[a], out.place[v], 0.0});
            e.push_back({lone[a], out.place[(v + 1) % G.n], 0.0});
        }
    out.A = from_edges(n, e);
    return out;
}

inline std::vector<long long> random_permutation(long long n, std::uint64_t seed) {
    std::vector<long long> p(static_cast<size_t>(n));
    std::iota(p.begin(), p.end(), 0LL);
    std::mt19937_64 rng(seed);
    for (long long i = n - 1; i > 0; --i) std::swap(p[i], p[static_cast<long long>(rng() % (i + 1))]);
    return p;
}

// Random right-hand side with zero mean (the range of a connected Laplacian).
inline std::vector<double> centred_rhs(long long n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> b(static_cast<size_t>(n));
    double mean = 0;
    for (double& v : b) {
        v = uniform(rng, -1.0, 1.0);
        mean += v;
    }
    mean /= static_cast<double>(n);
    for (double& v : b) v -= mean;
    return b;
}

} // namespace linear_test
