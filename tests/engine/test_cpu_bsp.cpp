// The host BSP builder: the tree every walker reads, checked node by node
// against a direct restatement of the split rule.
#include "platform/host/cpu_bsp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

using zelk::host::CpuBsp;

// A named set of input points (x, y interleaved) and the level count to build it with; the name
// doubles as the parameterised test's suffix.
struct PointSet {
    std::string name;
    std::vector<double> xy;
    int levels = 0;  // 0: the builder chooses
};

// Lets gtest print a failing parameter by its name instead of dumping the whole point vector.
void PrintTo(PointSet const& c, std::ostream* os) { *os << c.name; }


// x is drawn before y for each point, so one seed always gives the same points, spread over [0,
// sx) × [0, sy).
std::vector<double> uniform(long long n, unsigned seed, double sx = 1.0, double sy = 1.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> xy(2 * n);
    for (long long i = 0; i < n; ++i) {
        xy[2 * i] = sx * u(rng);
        xy[2 * i + 1] = sy * u(rng);
    }
    return xy;
}

// side × side points spaced 0.25 apart, row by row, so every x and every y value is shared by side
// points and the split rule's tie-break by input index is exercised.
std::vector<double> grid(int side) {
    std::vector<double> xy;
    for (int a = 0; a < side; ++a)
        for (int b = 0; b < side; ++b) {
            xy.push_back(b * 0.25);
            xy.push_back(a * 0.25);
        }
    return xy;
}

// Every structural promise of the tree, from the definitions alone.
void check_tree(CpuBsp const& t, std::vector<double> const& xy, long long cap) {
    long long const n = static_cast<long long>(xy.size() / 2);
    long long const m = t.node_count();
    ASSERT_GE(t.levels, 1);
    ASSERT_EQ(static_cast<long long>(t.first.size()), m);
    ASSERT_EQ(static_cast<long long>(t.box.size()), 4 * m);
    ASSERT_EQ(static_cast<long long>(t.seed_order.size()), n);

    // Each input index must appear exactly once in seed_order, and inverse must map it back to its
    // tree position.
    std::vector<long long> seen(n, 0);
    for (long long k = 0; k < n; ++k) {
        ASSERT_GE(t.seed_order[k], 0);
        ASSERT_LT(t.seed_order[k], n);
        ++seen[t.seed_order[k]];
        EXPECT_EQ(t.inverse[t.seed_order[k]], k);
    }
    for (long long c : seen) ASSERT_EQ(c, 1);

    EXPECT_EQ(t.first[0], 0);
    EXPECT_EQ(t.end[0], n);
    // Coordinate a (0 for x, 1 for y) of the seed at tree position k.
    auto pos = [&](long long k, int a) { return xy[2 * t.seed_order[k] + a]; };

    // Visit in pre-order with heights, as a walker does.
    std::vector<std::pair<long long, int>> stack{{0, t.levels}};
    long long visited = 0;
    while (!stack.empty()) {
        auto [p, h] = stack.back();
        stack.pop_back();
        ++visited;
        long long const b = t.first[p], e = t.end[p];
        double const* box = &t.box[4 * p];
        // An empty range must carry an all-zero box rather than an inverted or stale one.
        if (e <= b) {
            for (int k = 0; k < 4; ++k) EXPECT_EQ(box[k], 0.0) << "empty node " << p;
        } else {
            // Boxes are laid out lo_x, lo_y, hi_x, hi_y and must equal the exact extent of the
            // node's seeds.
            for (int a = 0; a < 2; ++a) {
                double lo = pos(b, a), hi = pos(b, a);
                for (long long k = b; k < e; ++k) {
                    lo = std::min(lo, pos(k, a));
                    hi = std::max(hi, pos(k, a));
                }
                EXPECT_EQ(box[a], lo) << "node " << p;
                EXPECT_EQ(box[2 + a], hi) << "node " << p;
            }
        }
        if (h <= 1) {
            // A one-level tree is a single leaf, sorted along the longer side of its box; equal
            // width and height choose x.
            if (t.levels == 1) {
                int const c = (box[3] - box[1] > box[2] - box[0]) ? 1 : 0;
                for (long long k = 1; k < n; ++k)
                    EXPECT_TRUE(pos(k - 1, c) < pos(k, c) ||
                                (pos(k - 1, c) == pos(k, c) && t.seed_order[k - 1] < t.seed_order[k]));
            }
            EXPECT_EQ(t.left[p], -1);
            EXPECT_EQ(t.right[p], -1);
            continue;
        }
        // Nodes are stored in pre-order: a subtree of height h - 1 holds 2^(h-1) - 1 nodes, so
        // with h = 3 the root's children are 1 and 4.
        long long const l = p + 1, r = p + (1LL << (h - 1));
        ASSERT_EQ(t.left[p], l);
        ASSERT_EQ(t.right[p], r);
        EXPECT_EQ(t.first[l], b);
        EXPECT_EQ(t.end[l], t.first[r]);
        // The right child ends where the parent does, or at the parent's start if the parent's
        // range is empty.
        EXPECT_EQ(t.end[r], std::max(e, b));

        int const c = (box[3] - box[1] > box[2] - box[0]) ? 1 : 0;
        // Only a node above the capacity with a nonzero extent on its split axis is split;
        // otherwise s = e, so the left child takes everything and the right child stays empty.
        bool const splits = e - b > cap && box[2 + c] > box[c];
        // The left child takes the lower half by (coordinate on c, input index).
        long long const s = splits ? b + (e - b) / 2 : e;
        EXPECT_EQ(t.end[l], s) << "node " << p;
        // The expected left half is the first s - b seeds by (coordinate on c, input index); both
        // sides are sorted by index because inner nodes need the same members, not an order.
        std::vector<long long> seeds(t.seed_order.begin() + b, t.seed_order.begin() + std::max(b, e));
        std::sort(seeds.begin(), seeds.end(), [&](long long u, long long v) {
            double cu = xy[2 * u + c], cv = xy[2 * v + c];
            return cu != cv ? cu < cv : u < v;
        });
        std::vector<long long> left_seeds(t.seed_order.begin() + b, t.seed_order.begin() + std::max(b, s));
        std::sort(left_seeds.begin(), left_seeds.end());
        std::vector<long long> want(seeds.begin(), seeds.begin() + (std::max(b, s) - b));
        std::sort(want.begin(), want.end());
        EXPECT_EQ(left_seeds, want) << "node " << p;

        // Leaves below keep the order of this node's split axis.
        if (h == 2) {
            for (long long child : {l, r})
                for (long long k = t.first[child] + 1; k < t.end[child]; ++k) {
                    double a0 = pos(k - 1, c), a1 = pos(k, c);
                    EXPECT_TRUE(a0 < a1 || (a0 == a1 && t.seed_order[k - 1] < t.seed_order[k]))
                        << "leaf " << child << " position " << k;
                }
        }
        // The right child is pushed first so the left is popped first, matching the pre-order
        // numbering checked above.
        stack.push_back({r, h - 1});
        stack.push_back({l, h - 1});
    }
    // Every node index up to node_count is reached exactly once.
    EXPECT_EQ(visited, m);
}

class CpuBspShapes : public ::testing::TestWithParam<PointSet> {};

TEST_P(CpuBspShapes, TreeFollowsTheSplitRule) {
    PointSet const& s = GetParam();
    long long const n = static_cast<long long>(s.xy.size() / 2);
    CpuBsp t = s.levels ? zelk::host::build_cpu_bsp_levels(s.xy.data(), n, s.levels)
                        : zelk::host::build_cpu_bsp(s.xy.data(), n);
    // The capacity 10 is the one the other tests here rely on for the builder's default.
    check_tree(t, s.xy, 10);
}

std::vector<PointSet> shapes() {
    std::vector<PointSet> v;
    v.push_back({"empty", {}});
    v.push_back({"one", {0.5, 0.25}});
    v.push_back({"uniform1000", uniform(1000, 1)});
    v.push_back({"tall", uniform(777, 2, 0.01, 3.0)});
    v.push_back({"grid_ties", grid(9)});
    // 100 copies of one point: the box has no extent, so no node may split however large it is.
    v.push_back({"one_point", std::vector<double>(200, 0.375)});
    // -0.0 and 0.0 compare equal, so these seeds are ordered only by input index.
    v.push_back({"signed_zero", {-0.0, 1.0, 0.0, 1.0, -0.0, 2.0, 0.0, -1.0}, 2});
    // x is the widest axis here, so the zeros of both signs are ordered by index.
    v.push_back({"signed_zero_sorted", {-0.0, 0.1, 0.0, 0.2, -0.0, 0.3, 1.0, 0.0, -1.0, 0.0, 0.0, 0.4}, 1});
    // Points over [-1, 1) × [-1, 2), with every seventh one moved into a column at x = -0.5 and
    // half a unit lower.
    std::vector<double> across = uniform(600, 5, 2.0, 3.0);
    for (long long i = 0; i < 600; ++i) {
        across[2 * i] -= 1.0;
        across[2 * i + 1] -= (i % 7 == 0) ? 1.5 : 1.0; // a shifted column of ties below zero
        if (i % 7 == 0) across[2 * i] = -0.5;
    }
    v.push_back({"across_zero", across});
    // 40 seeds forced into one leaf, above the capacity.
    v.push_back({"one_level", uniform(40, 3), 1});
    // Six levels for 30 seeds leave many nodes empty.
    v.push_back({"deep", uniform(30, 4), 6});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Sets, CpuBspShapes, ::testing::ValuesIn(shapes()),
                         [](auto const& info) { return info.param.name; });

TEST(CpuBsp, LevelsKeepLeavesWithinCapacity) {
    struct Case { long long n, cap; int levels; };
    // L levels give 2^(L-1) leaves of at most cap seeds: 11 seeds need two leaves (2 levels), 21
    // need four (3), and 10^6 need 2^17 leaves, about 7.6 each, hence 18.
    for (Case c : {Case{0, 10, 1}, Case{1, 10, 1}, Case{10, 10, 1}, Case{11, 10, 2}, Case{20, 10, 2},
                   Case{21, 10, 3}, Case{1000000, 10, 18}, Case{5, 0, 4}})
        EXPECT_EQ(zelk::host::cpu_bsp_levels(c.n, c.cap), c.levels) << c.n << " " << c.cap;

    std::vector<double> xy = uniform(5000, 7);
    CpuBsp t = zelk::host::build_cpu_bsp(xy.data(), 5000);
    for (long long p = 0; p < t.node_count(); ++p)
        if (t.left[p] < 0) {
            EXPECT_LE(t.end[p] - t.first[p], 10);
        }
}

// 25 seeds: the root splits 12/13, node 1 splits 6/6 and node 4 splits 13 into 6 and 7, giving
// leaves 2, 3, 5, 6.
TEST(CpuBsp, TwentyFiveSeedsInThreeLevels) {
    std::vector<double> xy = uniform(25, 11, 2.0, 1.0);
    CpuBsp t = zelk::host::build_cpu_bsp(xy.data(), 25);
    ASSERT_EQ(t.levels, 3);
    EXPECT_EQ((std::vector<long long>{t.left[0], t.right[0], t.left[1], t.right[1], t.left[4], t.right[4]}),
              (std::vector<long long>{1, 4, 2, 3, 5, 6}));
    EXPECT_EQ((std::vector<long long>{t.first[1], t.end[1], t.first[4], t.end[4]}),
              (std::vector<long long>{0, 12, 12, 25}));
    EXPECT_EQ(t.end[2] - t.first[2], 6);
    EXPECT_EQ(t.end[5] - t.first[5], 6);
    check_tree(t, xy, 10);
}

// 10 seeds fit in one leaf, so the root does not split: node 1 gets all ten and node 2 is empty,
// with its box (entries 8 to 11) zero.
TEST(CpuBsp, UnsplitRootPassesItsRangeLeft) {
    std::vector<double> xy = uniform(10, 12);
    CpuBsp t = zelk::host::build_cpu_bsp_levels(xy.data(), 10, 2);
    EXPECT_EQ((std::vector<long long>{t.first[1], t.end[1], t.first[2], t.end[2]}),
              (std::vector<long long>{0, 10, 10, 10}));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(t.box[8 + k], 0.0);
}

// Rows of width 2 are copied so that row k is the input row seed_order[k].
TEST(CpuBsp, TreeOrderOfRows) {
    std::vector<double> xy = uniform(50, 13);
    CpuBsp t = zelk::host::build_cpu_bsp(xy.data(), 50);
    std::vector<double> rows = zelk::host::to_tree_order(t, xy.data(), 2);
    for (long long k = 0; k < 50; ++k) {
        EXPECT_EQ(rows[2 * k], xy[2 * t.seed_order[k]]);
        EXPECT_EQ(rows[2 * k + 1], xy[2 * t.seed_order[k] + 1]);
    }
}

}  // namespace
