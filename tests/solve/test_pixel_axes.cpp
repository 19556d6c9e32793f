// Inverse image axes, bisection and the visited pixel ranges.
#include "solve/sweep/pixel_grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>
#include <random>

namespace zelk::zelkplan {
namespace {

TEST(InverseAxes, InvertsRandomAndSkewedAxes) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> U(-3, 3);
    for (int rep = 0; rep < 200; ++rep) {
        double A[2][2] = {{U(rng), U(rng)}, {U(rng), U(rng)}};
        if (rep % 3 == 0) A[0][0] = 0;  // pivot on the second row
        double det = A[0][0] * A[1][1] - A[0][1] * A[1][0];
        if (std::fabs(det) < 1e-3) continue;
        double o[2] = {U(rng), U(rng)};
        InverseAxes r = inverse_axes(A, o);
        double const r0[2] = {r.r0x, r.r0y}, r1[2] = {r.r1x, r.r1y};
        for (int e = 0; e < 2; ++e) {
            // M r_d = e_d, with the rows of M being A[0] and A[1].
            EXPECT_NEAR(A[e][0] * r0[0] + A[e][1] * r0[1], e == 0, 1e-11);
            EXPECT_NEAR(A[e][0] * r1[0] + A[e][1] * r1[1], e == 1, 1e-11);
        }
        // A point o + 0.25 A[0] + 0.75 A[1] has pixel coordinates (0.25, 0.75).
        double X[2] = {o[0] + 0.25 * A[0][0] + 0.75 * A[1][0], o[1] + 0.25 * A[0][1] + 0.75 * A[1][1]};
        EXPECT_NEAR(std::fma(r.r0y, X[1], std::fma(r.r0x, X[0], -r.p0)), 0.25, 1e-10);
        EXPECT_NEAR(std::fma(r.r1y, X[1], std::fma(r.r1x, X[0], -r.p1)), 0.75, 1e-10);
    }
}

// Every bit of the inverse: the pivot row (the second only when its first
// coefficient is larger in magnitude, so not on a tie), the elimination
// factor (-1 / pivot) times the other row's first coefficient, and the
// offsets fma(r_y, o_y, fma(r_x, o_x, 0)). The values were worked out step
// by step in exact rational arithmetic, rounded to double after each step.
TEST(InverseAxes, EveryBitOfTheSteps) {
    struct Case {
        double axes[2][2];
        double origin[2];
        double r0x, r0y, r1x, r1y, p0, p1;
    } const cases[] = {
        // |A10| = |A00|: the first row is the pivot row.
        {{{3, 2}, {-3, 5}}, {0.7, -1.9}, 0x1.e79e79e79e79fp-3, 0x1.2492492492492p-3, -0x1.8618618618618p-4,
         0x1.2492492492492p-3, -0x1.ad1ad1ad1ad19p-4, -0x1.5a35a35a35a35p-2},
        // (-1 / 0.7) * 0.3 differs from -0.3 / 0.7 in the last bit.
        {{{0.7, 0.5}, {0.3, 1.1}}, {1.3, -0.7}, 0x1.c6318c6318c64p+0, -0x1.ef7bdef7bdef7p-2, -0x1.9ce739ce739cep-1,
         0x1.2108421084210p+0, 0x1.5294a5294a52ap+1, -0x1.d6b5ad6b5ad6bp+0},
        // Second row pivot; p0 sums the y product last.
        {{{0, 0.25}, {3, 7}}, {0.3, 0.9}, -0x1.2aaaaaaaaaaabp+3, 0x1.0000000000000p+2, 0x1.5555555555555p-2, 0,
         0x1.9999999999998p-1, 0x1.9999999999999p-4},
        {{{3, 1}, {7, 2}}, {0.1, 0.3}, -0x1.ffffffffffffdp+0, 0x1.bfffffffffffdp+2, 0x1.ffffffffffffdp-1,
         -0x1.7fffffffffffdp+1, 0x1.e666666666663p+0, -0x1.9999999999996p-1},
    };
    for (auto const& c : cases) {
        InverseAxes const r = inverse_axes(c.axes, c.origin);
        EXPECT_EQ(r.r0x, c.r0x) << c.axes[0][0];
        EXPECT_EQ(r.r0y, c.r0y) << c.axes[0][0];
        EXPECT_EQ(r.r1x, c.r1x) << c.axes[0][0];
        EXPECT_EQ(r.r1y, c.r1y) << c.axes[0][0];
        EXPECT_EQ(r.p0, c.p0) << c.axes[0][0];
        EXPECT_EQ(r.p1, c.p1) << c.axes[0][0];
    }
}

TEST(InverseAxes, SingularAxesGiveFiniteZeros) {
    double const cases[][2][2] = {{{0, 0}, {0, 0}}, {{1, 2}, {2, 4}}, {{0, 1}, {0, 3}}};
    double o[2] = {5, -2};
    for (auto const& A : cases) {
        InverseAxes r = inverse_axes(A, o);
        for (double v : {r.r0x, r.r0y, r.r1x, r.r1y, r.p0, r.p1}) EXPECT_TRUE(std::isfinite(v));
    }
    InverseAxes z = inverse_axes(cases[0], o);
    EXPECT_EQ(z.r0x, 0);
    EXPECT_EQ(z.r1y, 0);
    EXPECT_EQ(z.p0, 0);
}

TEST(Bisect, LargestIndexNotAboveU) {
    struct Case {
        double u;
        long long n, want;
    } const cases[] = {{-5, 10, 0}, {0, 10, 0}, {0.99, 10, 0}, {1, 10, 1},   {3.5, 10, 3},
                       {9, 10, 9},  {9.5, 10, 9}, {1e300, 10, 9}, {7, 1, 0}, {-1, 1, 0},
                       {2, 3, 2},   {NAN, 4, 0}};
    for (auto const& c : cases) EXPECT_EQ(bisect(c.u, c.n), c.want) << c.u << " " << c.n;
}

// The closed form against the bisection loop itself, at and around every
// integer of small axes and at the ends of large ones.
TEST(Bisect, AgreesWithTheBisectionLoop) {
    auto loop = [](double u, long long n) {
        long long lo = 0, hi = n;
        while (hi - lo > 1) {
            long long const mid = lo + (hi - lo) / 2;
            if (u >= static_cast<double>(mid)) lo = mid;
            else hi = mid;
        }
        return lo;
    };
    for (long long n : {0LL, 1LL, 2LL, 3LL, 7LL, 64LL, 1000LL, 1LL << 40}) {
        std::vector<double> us = {-INFINITY, INFINITY, NAN, -0.0, DBL_MAX, -DBL_MAX, DBL_TRUE_MIN};
        for (long long k = -2; k <= std::min(n, 70LL) + 2; ++k)
            for (double d : {static_cast<double>(k), std::nextafter(static_cast<double>(k), -INFINITY),
                             std::nextafter(static_cast<double>(k), INFINITY), k + 0.5})
                us.push_back(d);
        for (double e : {-1.0, 0.0, 1.0}) us.push_back(static_cast<double>(n) + e);
        for (double u : us) EXPECT_EQ(bisect(u, n), loop(u, n)) << u << " " << n;
    }
}

TEST(PixelRange, ClosedSpanWithinTheImage) {
    struct Case {
        double lo, hi;
        long long n, begin, end;
    } const cases[] = {
        {1, 3, 5, 1, 4},     {1.5, 3.5, 5, 1, 4}, {0.2, 0.7, 5, 0, 1},  // inside one pixel
        {-2, 7, 5, 0, 5},    {-2, 5, 5, 0, 5},    {-3, 0, 5, 0, 1},     // touches row 0
        {-3, -1, 5, 0, 0},   {5, 6, 5, 4, 5},     {5.5, 6, 5, 0, 0},    // after the image
        {0.5, 3, 1, 0, 1},   {-1, 1, 1, 0, 1},    {1.5, 2, 1, 0, 0},    // one row
        {0, 1, 0, 0, 0},     {NAN, NAN, 3, 0, 1},                       // no pixels; no crash
    };
    for (auto const& c : cases) {
        IndexRange r = pixel_range(c.lo, c.hi, c.n);
        EXPECT_EQ(r.begin, c.begin) << c.lo << " " << c.hi;
        EXPECT_EQ(r.end, c.end) << c.lo << " " << c.hi;
    }
}

} // namespace
} // namespace zelk::zelkplan
