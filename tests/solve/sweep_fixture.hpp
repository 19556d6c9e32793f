// A complete sweep problem over owned arrays: random seeds and their host BSP
// tree, a domain polygon and a pixel image, bound into the framework records
// as the CPU entry would bind them. Shared by the sweep tests and benchmark.
#pragma once

#include "common/cell.hpp"
#include "common/cpu_queue.hpp"
#include "common/image.hpp"
#include "common/power_diagram.hpp"
#include "platform/host/cpu_bsp.hpp"
#include "solve/sweep/sweep.hpp"

#include <cmath>
#include <initializer_list>
#include <random>
#include <vector>

namespace zelk::zelkplan::testing {

using Space = CpuHostMemorySpace;
using Diagram = Diagram2<Space>::type;
using Domain = Polygon2<Space>::type;
using Img = Image2<Space>::type;
using SweepT = Sweep<Diagram, Domain, Img, double>;

// Points a view at data with the given extents and dense byte strides.
template <class V, class P>
void point(V& v, P* data, std::initializer_list<long long> extents) {
    v.data = data;
    int k = 0;
    for (long long e : extents) v.set_extent(k++, e);
    long long inner = sizeof(*data);
    for (int a = V::rank - 1; a >= 0; --a) {
        v.set_stride(a, inner);
        inner *= *(extents.begin() + a);
    }
}

struct PixelSetup {
    long long rows = 0, cols = 0;
    std::vector<double> values;  // rows x cols, row-major
    double origin[2] = {0, 0};
    double axes[2][2] = {{1, 0}, {0, 1}};
};

// Unit-square image of rows x cols pixels over [0,1]^2 with values in [0.5, 1.5).
inline PixelSetup random_image(long long rows, long long cols, std::mt19937_64& rng) {
    PixelSetup im;
    im.rows = rows;
    im.cols = cols;
    std::uniform_real_distribution<double> U(0.5, 1.5);
    im.values.resize(rows * cols);
    for (double& v : im.values) v = U(rng);
    im.axes[0][0] = 1.0 / static_cast<double>(rows);
    im.axes[1][1] = 1.0 / static_cast<double>(cols);
    return im;
}

struct SweepProblem {
    long long n = 0;
    std::vector<double> input_xy;  // input order
    host::CpuBsp tree;
    std::vector<double> positions, weights, slope, offset;
    std::vector<double> domain_xy;
    std::vector<int> domain_ids;
    int vertex_count = 0, cut_count = 0;
    PixelSetup pixels;

    Diagram diagram{};
    Domain domain{};
    Img image{};
    CpuQueue queue{};

    // xy: n seeds in input order; domain: a counter-clockwise convex polygon
    // with one id per edge.
    SweepProblem(std::vector<double> xy, std::vector<double> domain_vertices, std::vector<int> ids,
                 PixelSetup im, CpuThreadPool* pool, int levels = 0)
        : n(static_cast<long long>(xy.size() / 2)), input_xy(std::move(xy)),
          domain_xy(std::move(domain_vertices)), domain_ids(std::move(ids)), pixels(std::move(im)) {
        tree = levels > 0 ? host::build_cpu_bsp_levels(input_xy.data(), n, levels)
                          : host::build_cpu_bsp(input_xy.data(), n);
        positions = host::to_tree_order(tree, input_xy.data(), 2);
        long long const nodes = tree.node_count();
        weights.assign(n, 0.0);
        slope.assign(2 * nodes, 0.0);
        offset.assign(nodes, 0.0);
        auto& b = diagram.bsp;
        point(b.seed_order, tree.seed_order.data(), {n});
        point(b.left, tree.left.data(), {nodes});
        point(b.right, tree.right.data(), {nodes});
        point(b.first, tree.first.data(), {nodes});
        point(b.end, tree.end.data(), {nodes});
        point(b.box, tree.box.data(), {nodes, 2, 2});
        point(b.weight_slope, slope.data(), {nodes, 2});
        point(b.weight_offset, offset.data(), {nodes});
        point(diagram.positions, positions.data(), {n, 2});
        point(diagram.weights, weights.data(), {n});

        vertex_count = cut_count = static_cast<int>(domain_ids.size());
        point(domain.vertices, domain_xy.data(), {vertex_count, 2});
        point(domain.cuts, domain_ids.data(), {cut_count});
        domain.vertex_count.storage.data = &vertex_count;
        domain.cut_count.storage.data = &cut_count;

        point(image.pixels, pixels.values.data(), {pixels.rows, pixels.cols});
        image.origin.data = pixels.origin;
        image.axes.data = &pixels.axes[0][0];
        queue.pool = pool;
    }

    SweepProblem(SweepProblem const&) = delete;
    SweepProblem& operator=(SweepProblem const&) = delete;

    SweepT sweep(long long vertices_per_cell = 8) {
        return SweepT(queue, diagram, diagram, domain, image, vertices_per_cell);
    }
};

inline std::vector<double> random_points(long long n, std::mt19937_64& rng, double lo = 0.02,
                                         double hi = 0.98) {
    std::uniform_real_distribution<double> U(lo, hi);
    std::vector<double> xy(2 * n);
    for (double& v : xy) v = U(rng);
    return xy;
}

// A regular k-gon domain around (0.5, 0.5), boundary ids -1 to -k.
struct DomainPolygon {
    std::vector<double> xy;
    std::vector<int> ids;
};
inline DomainPolygon regular_polygon(int k, double radius) {
    DomainPolygon d;
    for (int m = 0; m < k; ++m) {
        double const a = 2 * 3.141592653589793 * m / k;
        d.xy.push_back(0.5 + radius * std::cos(a));
        d.xy.push_back(0.5 + radius * std::sin(a));
        d.ids.push_back(-1 - m);
    }
    return d;
}

inline std::vector<double> unit_square() { return {0, 0, 1, 0, 1, 1, 0, 1}; }
inline std::vector<int> square_ids() { return {-1, -2, -3, -4}; }

} // namespace zelk::zelkplan::testing
