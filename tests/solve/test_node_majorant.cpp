// The node weight bound: it must hold for every seed of the node (checked in
// exact rational arithmetic), and its slope follows the least-squares rules.
#include "solve/sweep/node_majorant.hpp"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace zelk::zelkplan {
namespace {

struct Node {
    std::vector<double> p;  // x, y interleaved
    std::vector<double> w;
    long long size() const { return static_cast<long long>(w.size()); }
};

bool bound_holds(Node const& n, long long first, long long end, NodeBound const& b) {
    for (long long m = first; m < end; ++m) {
        mpq_class rhs = mpq_class(b.offset) + mpq_class(b.slope_x) * mpq_class(n.p[2 * m]) +
                        mpq_class(b.slope_y) * mpq_class(n.p[2 * m + 1]);
        if (mpq_class(n.w[m]) > rhs) return false;
    }
    return true;
}

// The bound of the whole node, which must hold; without a fit its slope is 0.
NodeBound checked_bound(Node const& n, bool fitted) {
    NodeBound const b = node_majorant(n.p.data(), n.w.data(), 0, n.size());
    EXPECT_TRUE(bound_holds(n, 0, n.size(), b));
    if (!fitted) {
        EXPECT_EQ(b.slope_x, 0);
        EXPECT_EQ(b.slope_y, 0);
    }
    return b;
}

enum class Kind { random, affine, affine_noise, constant, huge, far_affine };

Node make_node(Kind kind, int k, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> U(-1, 1);
    double scale = kind == Kind::huge ? 1e9 : 1.0;
    double shift = kind == Kind::far_affine ? 1e4 : 0.0;
    double a = 3 * U(rng), b = 3 * U(rng), c = U(rng);
    Node n;
    for (int m = 0; m < k; ++m) {
        double x = shift + scale * U(rng), y = shift + scale * U(rng);
        n.p.push_back(x);
        n.p.push_back(y);
        double w = 0;
        switch (kind) {
        case Kind::random: w = U(rng); break;
        case Kind::affine:
        case Kind::far_affine: w = a * x + b * y + c; break;
        case Kind::affine_noise: w = a * x + b * y + c + 1e-3 * U(rng); break;
        case Kind::constant: w = c; break;
        case Kind::huge: w = 1e12 * (a * x / scale + b * y / scale) + 1e15 * U(rng); break;
        }
        n.w.push_back(w);
    }
    return n;
}

TEST(NodeMajorant, BoundsEverySeedOfEveryKindOfNode) {
    std::mt19937_64 rng(11);
    int fitted = 0;
    for (Kind kind : {Kind::random, Kind::affine, Kind::affine_noise, Kind::constant, Kind::huge,
                      Kind::far_affine})
        for (int k : {1, 2, 5, 6, 7, 16, 200}) {
            for (int rep = 0; rep < 20; ++rep) {
                Node n = make_node(kind, k + 3, rng);
                // A sub-range, as for a node inside the tree order.
                NodeBound b = node_majorant(n.p.data(), n.w.data(), 2, 2 + k);
                ASSERT_TRUE(bound_holds(n, 2, 2 + k, b)) << int(kind) << " k=" << k;
                fitted += b.slope_x != 0 || b.slope_y != 0;
            }
        }
    EXPECT_GT(fitted, 0);
}

TEST(NodeMajorant, FlatBoundWithoutAFit) {
    std::mt19937_64 rng(3);
    // Five or fewer seeds, or all values equal: slope 0 and
    // offset = max w + 1e-6 (spread + |max w|).
    for (int k : {1, 3, 5, 12}) {
        Node n = make_node(k == 12 ? Kind::constant : Kind::random, k, rng);
        NodeBound b = node_majorant(n.p.data(), n.w.data(), 0, k);
        double wmax = *std::max_element(n.w.begin(), n.w.end());
        double wmin = *std::min_element(n.w.begin(), n.w.end());
        EXPECT_EQ(b.slope_x, 0);
        EXPECT_EQ(b.slope_y, 0);
        EXPECT_EQ(b.offset, std::fma(0 + ((wmax - wmin) + std::fabs(wmax)), 1e-6, wmax));
    }
    Node one{{2, 3}, {-4}};
    EXPECT_EQ(node_majorant(one.p.data(), one.w.data(), 0, 1).offset, -4 + 1e-6 * 4);
}

TEST(NodeMajorant, AffineValuesKeepTheirSlopeUnlessTooSteep) {
    std::mt19937_64 rng(5);
    Node n = make_node(Kind::affine, 40, rng);
    NodeBound b = node_majorant(n.p.data(), n.w.data(), 0, 40);
    for (int m = 0; m < 40; ++m) {
        double pred = b.offset + b.slope_x * n.p[2 * m] + b.slope_y * n.p[2 * m + 1];
        EXPECT_NEAR(pred, n.w[m], 1e-5);
    }
    // The same plane far from the origin fails |s| max|x| <= 100 spread.
    Node far = make_node(Kind::far_affine, 40, rng);
    NodeBound bf = node_majorant(far.p.data(), far.w.data(), 0, 40);
    EXPECT_EQ(bf.slope_x, 0);
    EXPECT_EQ(bf.slope_y, 0);
    // Random values leave residuals as wide as the spread: no fit.
    Node rnd = make_node(Kind::random, 40, rng);
    NodeBound br = node_majorant(rnd.p.data(), rnd.w.data(), 0, 40);
    EXPECT_EQ(br.slope_x, 0);
    EXPECT_EQ(br.slope_y, 0);
}

// Each threshold of the fit on both of its sides. Six seeds on a 3 x 2 grid
// carry w = x + alpha z with z = (1, -2, 1) along every row: z is orthogonal
// to 1, x and y, so the fit is the slope (1, 0) with residuals alpha z, whose
// range 3 alpha against the spread 1 + 3 alpha (alpha > 1/3) meets the
// residual test 0.85 sqrt(1 - 2/5) = 0.658... The same plane moved along x
// meets the test |s| max |x| <= 100 spread, here with spread 1 + 3 alpha;
// so does the transposed node along y.
TEST(NodeMajorant, FitStandsOrFallsByItsThresholds) {
    struct Case {
        std::string name;
        double shift, alpha;
        bool fitted;
        bool along_y = false;
    };
    // The alphas whose residual range over spread, 3 alpha / (1 + 3 alpha),
    // is 0.64 and 0.67.
    double const alpha_064 = 0.64 / 0.36 / 3, alpha_067 = 0.67 / 0.33 / 3;
    std::vector<Case> const cases{
        {"residuals_below_the_threshold", 0.0, alpha_064, true},
        {"residuals_above_the_threshold", 0.0, alpha_067, false},
        // spread 1 + 3 alpha_064 = 2.78: the far end 2 + shift against 278.
        {"plane_near_enough_to_the_origin", 270.0, alpha_064, true},
        {"plane_too_far_from_the_origin", 280.0, alpha_064, false},
        {"plane_near_enough_along_y", 270.0, alpha_064, true, true},
        {"plane_too_far_along_y", 280.0, alpha_064, false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Node n;
        double const z[3] = {1, -2, 1};
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                n.p.push_back(c.along_y ? y : c.shift + x);
                n.p.push_back(c.along_y ? c.shift + x : y);
                n.w.push_back(c.shift + x + c.alpha * z[x]);
            }
        NodeBound const b = checked_bound(n, c.fitted);
        if (!c.fitted) continue;
        EXPECT_NEAR(b.slope_x, c.along_y ? 0 : 1, 1e-12);
        EXPECT_NEAR(b.slope_y, c.along_y ? 1 : 0, 1e-12);
        // offset = d + 1e-6 (B + spread + |d|): d = alpha (the largest
        // residual), B = max |g| = 2 + shift, spread = 1 + 3 alpha.
        double const want = c.alpha + 1e-6 * ((2 + c.shift) + (1 + 3 * c.alpha) + c.alpha);
        EXPECT_NEAR(b.offset, want, 1e-9);
    }
}

// The steepness test |s| (max x - min x) <= 8 spread, alone: the seeds lie
// on the two level lines w = 0 and w = 1 of w = x - y, at x = 0, L/2, L and
// one further along x on the upper line, so that the x extent is L + 1 and
// the y extent L against the spread 1. The fit itself is exact.
TEST(NodeMajorant, FitTooSteepForTheNodesExtent) {
    struct Case {
        std::string name;
        double L;
        bool along_y, fitted;
    };
    std::vector<Case> const cases{
        {"x_extent_7_8_spreads", 6.8, false, true},
        {"x_extent_8_6_spreads", 7.6, false, false},
        {"y_extent_7_8_spreads", 6.8, true, true},
        {"y_extent_8_6_spreads", 7.6, true, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        double const L = c.L;
        double const xy[6][2] = {{0, 0}, {1, 0}, {L / 2, L / 2}, {L / 2 + 1, L / 2}, {L, L}, {L + 1, L}};
        Node n;
        for (auto const& q : xy) {
            n.p.push_back(c.along_y ? q[1] : q[0]);
            n.p.push_back(c.along_y ? q[0] : q[1]);
            n.w.push_back(q[0] - q[1]);
        }
        NodeBound const b = checked_bound(n, c.fitted);
        if (!c.fitted) continue;
        EXPECT_NEAR(b.slope_x, c.along_y ? -1 : 1, 1e-12);
        EXPECT_NEAR(b.slope_y, c.along_y ? 1 : -1, 1e-12);
    }
}

// The residual test is strict: a residual range exactly equal to
// 0.85 sqrt(1 - 2/(k - 1)) spread rejects the fit. Eight seeds, every sum
// exact: w = x on the corners of [-1, 1]^2 (spread 2) and x + delta z on
// four points near the centre, z = (1, -1, 1, -1) orthogonal to 1, x and y;
// the fit is exactly (1, 0) with residuals +-delta, range 2 delta.
TEST(NodeMajorant, ResidualRangeOnTheThresholdRejectsTheFit) {
    double const c = 0.85 * std::sqrt(1 - 2.0 / 7);
    for (double delta : {c, std::nextafter(c, 0.0)}) {
        SCOPED_TRACE(delta == c ? "on the threshold" : "one step below");
        double const xy[8][2] = {{0, 0.25}, {-0.25, 0}, {0, -0.25}, {0.25, 0},
                                 {-1, -1},  {1, -1},    {-1, 1},    {1, 1}};
        double const z[8] = {1, -1, 1, -1, 0, 0, 0, 0};
        Node n;
        for (int m = 0; m < 8; ++m) {
            n.p.push_back(xy[m][0]);
            n.p.push_back(xy[m][1]);
            n.w.push_back(xy[m][0] + delta * z[m]);
        }
        NodeBound const b = checked_bound(n, delta != c);
        EXPECT_EQ(b.slope_x, delta == c ? 0.0 : 1.0);
        EXPECT_EQ(b.slope_y, 0.0);
    }
}

// The normal equations pivot on their second row only when |Sxy| > |Sxx|.
// Eight seeds on a quarter grid (every S exact) with noisy weights, where
// the two pivots round differently; the other pivot's bits are noted.
TEST(NodeMajorant, PivotRowByTheLargerFirstCoefficient) {
    struct Case {
        std::string name;
        double seeds[8][3];  // x, y, w
        double slope_x, slope_y, offset;
    };
    std::vector<Case> const cases{
        // Sxy = Sxx = 0.875: the first row pivots (the second would give
        // slope_x -0x1.7b388471c4ad9p-2, offset 0x1.e537d6a39b973p-12).
        {"tie_keeps_the_first_row",
         {{-0x1.8p-1, 0x1p+0, -0x1.7ab2ac25b6e3bp-5},
          {-0x1p-2, 0x1.8p-1, -0x1.320931966f5c5p-3},
          {-0x1p-2, -0x1p-2, 0x1.613ae7694a41bp-3},
          {-0x1.8p-1, -0x1p+0, 0x1.337f338c8abdp-1},
          {0x0p+0, -0x1p-2, 0x1.4a3f3b903a3eep-4},
          {-0x1p+0, -0x1.8p-1, 0x1.39ca738ae3ec9p-1},
          {-0x1.8p-1, -0x1p+0, 0x1.334d086ae4769p-1},
          {-0x1p-2, 0x1p+0, -0x1.da916798ea91fp-3}},
         -0x1.7b388471c4ad8p-2, -0x1.4b0f8809d74f1p-2, 0x1.e537d6a39bb73p-12},
        // Sxy = 2.016 > Sxx = 1.719: the second row pivots (the first
        // would give -0x1.83210b0d7ec6fp-1, -0x1.e9de68992b8c8p-3,
        // offset 0x1.717891052a6d6p-11).
        {"larger_sxy_takes_the_second_row",
         {{0x1p-2, 0x1.8p-1, -0x1.792f2708cc75dp-2},
          {0x1p-1, -0x1p-2, -0x1.462096061578dp-2},
          {0x1.8p-1, 0x1p+0, -0x1.9cddc3c930065p-1},
          {-0x1p-2, -0x1.8p-1, 0x1.796514ada2499p-2},
          {0x1p-1, 0x1p-2, -0x1.c08965cfbe6f5p-2},
          {0x1p+0, 0x1p+0, -0x1.fdb86ee11cb7dp-1},
          {-0x1p-2, -0x1p-1, 0x1.3c2e516f88e79p-2},
          {0x1p+0, 0x1.8p-1, -0x1.de9eafb71b579p-1}},
         -0x1.83210b0d7ec71p-1, -0x1.e9de68992b8cp-3, 0x1.717891052aad6p-11},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Node n;
        for (auto const& s : c.seeds) {
            n.p.push_back(s[0]);
            n.p.push_back(s[1]);
            n.w.push_back(s[2]);
        }
        NodeBound const b = checked_bound(n, true);
        EXPECT_EQ(b.slope_x, c.slope_x);
        EXPECT_EQ(b.slope_y, c.slope_y);
        EXPECT_EQ(b.offset, c.offset);
    }
}

TEST(NodeMajorant, CollinearPositionsHaveNoFit) {
    // All seeds on one vertical line: the normal equations are singular.
    Node n;
    for (int m = 0; m < 10; ++m) {
        n.p.push_back(1.0);
        n.p.push_back(m);
        n.w.push_back(0.5 * m);
    }
    NodeBound b = node_majorant(n.p.data(), n.w.data(), 0, 10);
    EXPECT_EQ(b.slope_x, 0);
    EXPECT_TRUE(bound_holds(n, 0, 10, b));
}

} // namespace
} // namespace zelk::zelkplan

namespace zelk::zelkplan {
namespace {

// The batches of a pass over a pre-order tree: every node once, in order,
// and no batch of several nodes much above an equal share of the work.
TEST(NodeBatches, PartitionThePreOrderTreeIntoSharesOfTheWork) {
    for (int levels : {1, 2, 5, 12}) {
        for (int tasks : {1, 3, 8}) {
            long long const nodes = (1LL << levels) - 1, seeds = 37 * (1LL << (levels - 1));
            std::vector<long long> first(nodes), end(nodes);
            // Pre-order median splits of [0, seeds).
            long long next = 0;
            auto split = [&](auto&& self, long long b, long long e, int h) -> void {
                long long const k = next++;
                first[k] = b;
                end[k] = e;
                if (h <= 1) return;
                long long const mid = b + (e - b) / 2;
                self(self, b, mid, h - 1);
                self(self, mid, e, h - 1);
            };
            split(split, 0, seeds, levels);
            NodeBatches const batches(first.data(), end.data(), nodes, tasks);
            ASSERT_GE(batches.count(), 1);
            EXPECT_EQ(batches.bounds.front(), 0);
            EXPECT_EQ(batches.bounds.back(), nodes);
            long long total = 0;
            for (long long k = 0; k < nodes; ++k) total += end[k] - first[k] + 8;
            for (long long b = 0; b < batches.count(); ++b) {
                long long const lo = batches.bounds[b], hi = batches.bounds[b + 1];
                ASSERT_LT(lo, hi);
                long long work = 0, largest = 0;
                for (long long k = lo; k < hi; ++k) {
                    work += end[k] - first[k] + 8;
                    largest = std::max(largest, end[k] - first[k] + 8);
                }
                // Over the share only by the batch's last node.
                EXPECT_LE(work - largest, total / (16 * tasks) + 1) << levels << " " << tasks << " " << b;
            }
        }
    }
    EXPECT_EQ(NodeBatches(nullptr, nullptr, 0, 4).count(), 0);
}

} // namespace
} // namespace zelk::zelkplan
