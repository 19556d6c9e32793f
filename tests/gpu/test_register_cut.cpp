// The cut of the card's register passes (8 and 16 lanes) against the
// engine's arrays cut with the same arithmetic, bit for bit: the same result,
// and the same polygon up to the rotation that makes the first kept vertex
// after the removed run vertex 0. Convex polygons give one run of outside
// vertices; zigzag vertex lists give several, where the run around the
// largest distance (the lowest index on ties) is removed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "engine/cut.hpp"
#include "engine/local2_buffer.hpp"
#include "gpu/cells/kernels2d.hpp"

namespace {

using zelk::engine::CutPlane;
using zelk::engine::CutResult;
namespace gpu2d = zelk::gpu2d;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Counts {
    int cuts = 0, several = 0, overflows = 0, emptied = 0;
};

template <int W>
void compare_one(std::mt19937_64& rng, int n, bool zigzag, Counts& counts) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    zelk::engine::Local2Buffer<double> buffer(W);
    zelk::Local2<double>& cell = buffer.cell();
    gpu2d::RegisterPolygon<W> p;
    double const phase = u(rng);
    for (int k = 0; k < n; ++k) {
        double const t = phase + 2.0 * M_PI * k / n;
        double const r = zigzag ? (k % 2 == 0 ? 1.0 : 0.3 + 0.2 * u(rng)) : 1.0 + 0.05 * u(rng);
        cell.x[k] = p.c.x.v[k] = r * std::cos(t);
        cell.y[k] = p.c.y.v[k] = r * std::sin(t);
        cell.cuts[k] = p.c.id.v[k] = 100 + k;
    }
    cell.n = p.n = n;
    double const angle = M_PI * u(rng);
    double const a = std::cos(angle), b = std::sin(angle);
    CutPlane<double> const plane{a, b, 0.9 * u(rng), 7};

    int outside = 0, starts = 0;
    for (int k = 0; k < n; ++k) {
        auto out = [&](int q) { return a * cell.x[q] + b * cell.y[q] - plane.c > 0.0; };
        outside += out(k);
        starts += out(k) && !out((k + n - 1) % n);
    }

    gpu2d::LaneCutEnd const got = gpu2d::register_cut(p, plane);
    CutResult const want = zelk::engine::clip_half_plane<gpu2d::Arith>(cell, plane);
    std::string const what = "n " + std::to_string(n) + " lanes " + std::to_string(W);
    switch (want) {
    case CutResult::unchanged: ASSERT_EQ(got, gpu2d::LaneCutEnd::unchanged) << what; return;
    case CutResult::emptied:
        ASSERT_EQ(got, gpu2d::LaneCutEnd::emptied) << what;
        ++counts.emptied;
        return;
    case CutResult::over_capacity:
        ASSERT_EQ(got, gpu2d::LaneCutEnd::overflow) << what;
        ASSERT_EQ(p.n, n) << what;
        ++counts.overflows;
        return;
    case CutResult::cut: break;
    }
    ASSERT_EQ(got, gpu2d::LaneCutEnd::cut) << what;
    ASSERT_EQ(p.n, cell.n) << what;
    ++counts.cuts;
    counts.several += starts > 1;
    int const m = cell.n;
    int shift = -1;
    for (int k = 0; k < m && shift < 0; ++k)
        if (same_bits(cell.x[k], p.c.x.v[0]) && same_bits(cell.y[k], p.c.y.v[0]) && cell.cuts[k] == p.c.id.v[0])
            shift = k;
    ASSERT_GE(shift, 0) << what;
    for (int k = 0; k < m; ++k) {
        int const q = (shift + k) % m;
        ASSERT_TRUE(same_bits(cell.x[q], p.c.x.v[k]) && same_bits(cell.y[q], p.c.y.v[k])) << what << " vertex " << k;
        ASSERT_EQ(cell.cuts[q], p.c.id.v[k]) << what << " edge " << k;
    }
    // The new vertices are the last two lanes, the new edge between them.
    ASSERT_EQ(p.c.id.v[m - 2], plane.id) << what;
}

template <int W>
Counts compare_all(unsigned seed) {
    std::mt19937_64 rng(seed);
    Counts counts;
    for (int n = 3; n <= W; ++n)
        for (int trial = 0; trial < 400; ++trial) {
            compare_one<W>(rng, n, trial % 2 == 1, counts);
            if (::testing::Test::HasFatalFailure()) return counts;
        }
    return counts;
}

TEST(RegisterCut, EightLanesMatchTheArraysCut) {
    Counts const c = compare_all<8>(3);
    EXPECT_GT(c.cuts, 1000);
    EXPECT_GT(c.several, 25);
    EXPECT_GT(c.overflows, 10);
    EXPECT_GT(c.emptied, 10);
}

TEST(RegisterCut, SixteenLanesMatchTheArraysCut) {
    Counts const c = compare_all<16>(5);
    EXPECT_GT(c.cuts, 2000);
    EXPECT_GT(c.several, 200);
    EXPECT_GT(c.overflows, 10);
    EXPECT_GT(c.emptied, 10);
}

} // namespace
