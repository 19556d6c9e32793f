// The depth-first walk of the seed tree and the node test: visiting order
// against a recursive restatement of the child order, resumption and
// exhaustion, the node bound at its threshold and over every chunk shape,
// and soundness of pruning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/walk.hpp"
#include "tests/engine/diagram.hpp"

namespace {

using namespace zelk;
using engine::NodeBound;
using engine::PlainArith;
using test::Diagram;

// Depth-first, nearer child box first (ties to the first child), empty nodes skipped.
void reference_order(Diagram const& d, long long p, int h, long long i, std::vector<long long>& out) {
    if (d.tree.first[p] >= d.tree.end[p]) return;
    if (h <= 1) {
        for (long long j = d.tree.first[p]; j < d.tree.end[p]; ++j)
            if (j != i) out.push_back(j);
        return;
    }
    long long const c[2] = {p + 1, p + (1LL << (h - 1))};
    double dist[2];
    for (int k = 0; k < 2; ++k) {
        double const* b = &d.tree.box[4 * c[k]];
        double gx = std::max(d.xy[2 * i] - b[2], b[0] - d.xy[2 * i]);
        double gy = std::max(d.xy[2 * i + 1] - b[3], b[1] - d.xy[2 * i + 1]);
        gx = std::max(gx, 0.0), gy = std::max(gy, 0.0);
        dist[k] = gx * gx + gy * gy;
    }
    int const first = dist[1] < dist[0] ? 1 : 0;
    reference_order(d, c[first], h - 1, i, out);
    reference_order(d, c[1 - first], h - 1, i, out);
}

TEST(Walk, UnprunedWalkVisitsEverySeedNearerChildFirst) {
    struct Case { long long n; int levels; };
    for (Case c : {Case{1, 1}, Case{30, 1}, Case{200, 0}, Case{40, 7}, Case{3, 4}}) {
        Diagram const d = test::make_diagram(test::random_points(c.n, 3), std::vector<double>(c.n, 0.0),
                                             test::Bound::tight, c.levels);
        engine::EngineSeeds const seeds = d.seeds();
        for (long long i = 0; i < c.n; i += 7) {
            auto const ctx = engine::SeedCtx<double>{&seeds, i, engine::root_code(seeds.node_count()),
                                                     {d.xy[2 * i], d.xy[2 * i + 1], 0.0}, {d.xy[2 * i], d.xy[2 * i + 1], 0.0}};
            std::vector<long long> want;
            reference_order(d, 0, d.tree.levels, i, want);
            std::vector<long long> got;
            engine::BspWalk walk{};
            engine::CellArrays<double> const cell{0, nullptr, nullptr, false};
            engine::CutPlane<double> plane;
            while (engine::next_cutting_seed<PlainArith>(ctx, cell, walk, plane)) {
                got.push_back(plane.id);
                EXPECT_EQ(plane.a, d.xy[2 * plane.id] - d.xy[2 * i]);
            }
            EXPECT_EQ(got, want) << "n " << c.n << " seed " << i;
            plane.id = -5;
            EXPECT_FALSE(engine::next_cutting_seed<PlainArith>(ctx, cell, walk, plane));
            EXPECT_EQ(plane.id, -5) << "an exhausted walk does not write out";
        }
    }
}

TEST(NodeTest, SlopeFreeBoundAtItsThreshold) {
    // Vertex v inside the box, slope 0: v admits the node exactly when
    // E >= w_i - |v - p_i|^2; here |v - p_i|^2 = 0.25 exactly.
    NodeBound<double> nb{0, 0, 1, 1, 0, 0, 0};
    double const x[] = {0.5}, y[] = {0.5};
    for (auto [w, e, admits] : {std::tuple{1.0, 0.75, true}, std::tuple{1.0, 0.7499999, false},
                                std::tuple{0.0, -0.25, true}, std::tuple{0.0, -0.2500001, false}}) {
        nb.offset = e;
        EXPECT_EQ(engine::node_may_cut<PlainArith>(1, x, y, 0.0, 0.5, w, nb), admits) << w << " " << e;
    }
    EXPECT_FALSE(engine::node_may_cut<PlainArith>(0, x, y, 0.0, 0.5, 1.0, nb));
}

TEST(NodeTest, AxisTermsInTheirOrder) {
    // Per axis acc = ((q - v)^2 + acc) - (v - p_i)^2 - D q. At the vertex
    // (0, 0), seed (-1, 0), box [1, 1] x [0, 0] and w_i - E = 3 2^-55:
    // (1 + 3 2^-55) - 1 = 0 admits the node, while 1 + (3 2^-55 - 1) would
    // be 2^-53 and drop it; w_i - E = 2^-52 leaves 2^-52 either way. Every
    // vertex of a chunk and of the tail decides the same.
    NodeBound<double> const nb{1, 0, 1, 0, 0, 0, 0};
    double const w = 3 * std::ldexp(1.0, -55);
    for (int n : {1, 8, 9}) {
        std::vector<double> x(n, 0.0), y(n, 0.0);
        EXPECT_TRUE(engine::node_may_cut<PlainArith>(n, x.data(), y.data(), -1.0, 0.0, w, nb)) << n;
        EXPECT_FALSE(engine::node_may_cut<PlainArith>(n, x.data(), y.data(), -1.0, 0.0, 0x1p-52, nb)) << n;
    }
}

TEST(NodeTest, EveryChunkShapeFindsTheAdmittingVertex) {
    // One vertex inside a far node's reach, all others far away: the test
    // must find it wherever it sits, in full chunks and in the tail.
    NodeBound<float> const nb{10, 10, 11, 11, 0, 0, -150};
    for (int n : {1, 2, 7, 8, 9, 15, 16, 17, 23}) {
        std::vector<float> x(n, -5.0f), y(n, -5.0f);
        EXPECT_FALSE(engine::node_may_cut<PlainArith>(n, x.data(), y.data(), -5.0f, -5.0f, 0.0f, nb)) << n;
        for (int k = 0; k < n; ++k) {
            std::vector<float> xk = x, yk = y;
            xk[k] = 9.0f, yk[k] = 9.0f;
            EXPECT_TRUE(engine::node_may_cut<PlainArith>(n, xk.data(), yk.data(), -5.0f, -5.0f, 0.0f, nb))
                << n << " " << k;
        }
    }
}

// node_may_cut against its definition: some vertex has
// node_vertex_bound <= 0. The offset is set near the smallest bound, so the
// decisions sit at the threshold; the vertices end their arrays, so a read
// past them shows under the address sanitizer.
template <class T>
void check_node_test_at_threshold() {
    std::mt19937_64 rng(sizeof(T));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int admitted = 0, dropped = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        int const n = 1 + trial % 19;
        // Every other trial the node's box holds the origin and the polygon
        // lies away from it, so a lane of zeros beyond the vertices would
        // admit the node.
        double const away = trial % 2 ? 2.0 : 0.0, box = trial % 2 ? -0.9 : 0.0;
        std::vector<T> x(n), y(n);
        for (int k = 0; k < n; ++k) x[k] = T(away + u(rng)), y[k] = T(away + u(rng));
        NodeBound<T> nb{T(box + 0.6 + 0.2 * u(rng)), T(box + 0.6 + 0.2 * u(rng)), T(box + 0.9), T(box + 0.95),
                        T(0.1 * u(rng) - 0.05), T(0.1 * u(rng) - 0.05), T(0)};
        T const xi = T(away + 0.5 * u(rng)), yi = T(away + 0.5 * u(rng)), wi = T(0.01 * u(rng));
        T least = T(1e30);
        for (int k = 0; k < n; ++k) least = std::min(least, engine::node_vertex_bound<PlainArith>(x[k], y[k], xi, yi, wi, nb));
        nb.offset = least + T(trial % 3 - 1) * std::numeric_limits<T>::epsilon() * T(u(rng));
        bool want = false;
        for (int k = 0; k < n; ++k) want = want || engine::node_vertex_bound<PlainArith>(x[k], y[k], xi, yi, wi, nb) <= T(0);
        ASSERT_EQ(engine::node_may_cut<PlainArith>(n, x.data(), y.data(), xi, yi, wi, nb), want) << "trial " << trial;
        (want ? admitted : dropped) += 1;
    }
    EXPECT_GT(admitted, 500);
    EXPECT_GT(dropped, 500);
}

TEST(NodeTest, ChunksDecideAsEveryVertexAtTheThreshold) {
    check_node_test_at_threshold<double>();
    check_node_test_at_threshold<float>();
}

TEST(NodeTest, PrunedNodesHoldNoSeedThatCuts) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int pruned = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        // A node of 8 seeds in a small box, weights with a trend, and a
        // polygon around a seed elsewhere.
        double const bx = u(rng), by = u(rng), side = 0.05 + 0.2 * u(rng);
        std::vector<double> xy, w;
        for (int k = 0; k < 8; ++k) {
            xy.push_back(bx + side * u(rng)), xy.push_back(by + side * u(rng));
            w.push_back(0.02 * (xy[2 * k] - xy[2 * k + 1]) + 0.003 * u(rng));
        }
        Diagram d = test::make_diagram(xy, w, trial % 2 ? test::Bound::fitted : test::Bound::tight, 1);
        NodeBound<double> const nb{d.tree.box[0], d.tree.box[1], d.tree.box[2], d.tree.box[3],
                                   d.slope[0], d.slope[1], d.offset[0]};
        double const xi = u(rng), yi = u(rng), wi = 0.003 * u(rng), r = 0.02 + 0.1 * u(rng);
        int const n = 3 + trial % 10;
        std::vector<double> px(n), py(n);
        for (int k = 0; k < n; ++k) {
            double const t = 2 * M_PI * (k + u(rng) * 0.5) / n;
            px[k] = xi + r * std::cos(t), py[k] = yi + r * std::sin(t);
        }
        if (engine::node_may_cut<PlainArith>(n, px.data(), py.data(), xi, yi, wi, nb)) continue;
        ++pruned;
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < n; ++k) {
                long double const own = std::pow((long double)px[k] - xi, 2) + std::pow((long double)py[k] - yi, 2) - wi;
                long double const other = std::pow((long double)px[k] - d.xy[2 * j], 2) +
                                          std::pow((long double)py[k] - d.xy[2 * j + 1], 2) - d.w[j];
                ASSERT_GE(other, own - 1e-12) << "trial " << trial;
            }
    }
    EXPECT_GT(pruned, 500);
}

}  // namespace
