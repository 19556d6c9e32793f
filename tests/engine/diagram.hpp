// Test diagrams: seeds in tree order over a host BSP tree, per-node weight
// bounds, and the engine's view of them.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/bsp_seeds.hpp"
#include "engine/local2.hpp"
#include "platform/host/cpu_bsp.hpp"

namespace zelk::test {

// tight: slope 0 and the node's largest weight; fitted: a least-squares
// slope with the smallest offset that bounds every seed; none: an offset so
// large that no node is ever pruned.
enum class Bound { tight, fitted, none };

struct Diagram {
    host::CpuBsp tree;
    std::vector<double> xy, w;  // tree order
    std::vector<double> slope, offset;

    long long n() const { return static_cast<long long>(w.size()); }
    engine::EngineSeeds seeds() const {
        return engine::dense_bsp_seeds(xy.data(), w.data(), n(), tree.first.data(), tree.end.data(),
                                       tree.box.data(), slope.data(), offset.data(), tree.node_count());
    }
};

inline void set_bounds(Diagram& d, Bound mode) {
    long long const m = d.tree.node_count();
    d.slope.assign(2 * m, 0.0);
    d.offset.assign(m, 0.0);
    for (long long p = 0; p < m; ++p) {
        long long const b = d.tree.first[p], e = d.tree.end[p];
        if (e <= b) continue;
        if (mode == Bound::none) {
            d.offset[p] = 1e30;
            continue;
        }
        double sx = 0.0, sy = 0.0;
        if (mode == Bound::fitted && e - b >= 3) {
            double mx = 0, my = 0, mw = 0;
            for (long long k = b; k < e; ++k) mx += d.xy[2 * k], my += d.xy[2 * k + 1], mw += d.w[k];
            mx /= double(e - b), my /= double(e - b), mw /= double(e - b);
            double xx = 0, xy = 0, yy = 0, xw = 0, yw = 0;
            for (long long k = b; k < e; ++k) {
                double dx = d.xy[2 * k] - mx, dy = d.xy[2 * k + 1] - my, dw = d.w[k] - mw;
                xx += dx * dx, xy += dx * dy, yy += dy * dy, xw += dx * dw, yw += dy * dw;
            }
            double const det = xx * yy - xy * xy;
            if (det > 1e-12 * (xx * yy + 1e-300)) {
                sx = (xw * yy - yw * xy) / det;
                sy = (yw * xx - xw * xy) / det;
            }
        }
        double top = -INFINITY, scale = 0.0;
        for (long long k = b; k < e; ++k) {
            double const g = sx * d.xy[2 * k] + sy * d.xy[2 * k + 1];
            top = std::max(top, d.w[k] - g);
            scale = std::max(scale, std::fabs(g) + std::fabs(d.w[k]));
        }
        d.slope[2 * p] = sx;
        d.slope[2 * p + 1] = sy;
        d.offset[p] = top + 1e-12 * scale;
    }
}

// xy and w in input order; levels 0 lets the builder choose.
inline Diagram make_diagram(std::vector<double> const& xy, std::vector<double> const& w, Bound mode,
                            int levels = 0) {
    Diagram d;
    long long const n = static_cast<long long>(w.size());
    d.tree = levels ? host::build_cpu_bsp_levels(xy.data(), n, levels) : host::build_cpu_bsp(xy.data(), n);
    d.xy = host::to_tree_order(d.tree, xy.data(), 2);
    d.w = host::to_tree_order(d.tree, w.data(), 1);
    set_bounds(d, mode);
    return d;
}

inline std::vector<double> random_points(long long n, unsigned seed, double lo = 0.0, double hi = 1.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> xy(2 * n);
    for (double& v : xy) v = u(rng);
    return xy;
}

inline std::vector<double> random_weights(long long n, unsigned seed, double spread) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, spread);
    std::vector<double> w(n);
    for (double& v : w) v = u(rng);
    return w;
}

// Start polygons (xy interleaved, one id per edge).
struct StartPolygon {
    std::vector<double> xy;
    std::vector<int> ids;
    int size() const { return static_cast<int>(ids.size()); }
};

inline StartPolygon box_polygon(double lo_x, double lo_y, double hi_x, double hi_y, int id) {
    return {{lo_x, lo_y, hi_x, lo_y, hi_x, hi_y, lo_x, hi_y}, {id, id - 1, id - 2, id - 3}};
}

// Regular polygon of k vertices around (cx, cy), ids -1, -2, ...
inline StartPolygon regular_polygon(int k, double cx, double cy, double r) {
    StartPolygon p;
    for (int v = 0; v < k; ++v) {
        double const t = 2.0 * M_PI * v / k;
        p.xy.push_back(cx + r * std::cos(t));
        p.xy.push_back(cy + r * std::sin(t));
        p.ids.push_back(-1 - v);
    }
    return p;
}

}  // namespace zelk::test
