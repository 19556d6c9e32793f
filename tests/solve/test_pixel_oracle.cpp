// The exact pixel oracle against closed forms, before it judges the walk.
#include "tests/oracle/pixel_oracle.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace oracle = zelk::oracle;

oracle::PixelImage constant_image(int rows, int cols, double value, double const o[2],
                                  double const A[2][2]) {
    oracle::PixelImage im;
    im.rows = rows;
    im.cols = cols;
    im.values.assign(rows * cols, value);
    im.origin[0] = o[0];
    im.origin[1] = o[1];
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) im.axes[a][b] = A[a][b];
    return im;
}

TEST(PixelOracle, ConstantDensityRectangleOnShearedAxes) {
    double o[2] = {-10, -7};
    double A[2][2] = {{0.7, 0.2}, {-0.3, 0.9}};
    auto im = constant_image(60, 60, 2.5, o, A);
    double a = 0.5, b = 3.25, c = -1.5, d = 2;
    auto r = oracle::pixel_integrals(im, {a, b, b, a}, {c, c, d, d});
    double area = (b - a) * (d - c);
    EXPECT_NEAR(r.mass, 2.5 * area, 1e-12);
    EXPECT_NEAR(r.first[0], 2.5 * area * (a + b) / 2, 1e-12);
    EXPECT_NEAR(r.first[1], 2.5 * area * (c + d) / 2, 1e-12);
    double second = ((b * b * b - a * a * a) / 3 * (d - c) + (d * d * d - c * c * c) / 3 * (b - a));
    EXPECT_NEAR(r.second, 2.5 * second, 1e-11);
    double const len[4] = {b - a, d - c, b - a, d - c};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.flux[k], 2.5 * len[k], 1e-12);
}

TEST(PixelOracle, TwoPixelsAndEdgesOnPixelLines) {
    double o[2] = {0, 0};
    double A[2][2] = {{1, 0}, {0, 1}};
    auto im = constant_image(2, 1, 0, o, A);
    im.values = {1, 3};  // pixel (0,0) = [0,1]x[0,1], pixel (1,0) = [1,2]x[0,1]
    // Square [0.5,1.5]x[0,1]: half in each pixel; its bottom and top edges run
    // along pixel lines, its left/right edges lie inside one pixel each.
    auto r = oracle::pixel_integrals(im, {0.5, 1.5, 1.5, 0.5}, {0, 0, 1, 1});
    EXPECT_DOUBLE_EQ(r.mass, 0.5 * 1 + 0.5 * 3);
    EXPECT_DOUBLE_EQ(r.flux[0], 0.5 * 1 + 0.5 * 3);
    EXPECT_DOUBLE_EQ(r.flux[1], 3);
    EXPECT_DOUBLE_EQ(r.flux[3], 1);
    // The unit square left of x = 1: its right edge lies on the line between
    // the pixels and takes the inner side's value; the square right of it the other.
    auto left = oracle::pixel_integrals(im, {0, 1, 1, 0}, {0, 0, 1, 1});
    auto right = oracle::pixel_integrals(im, {1, 2, 2, 1}, {0, 0, 1, 1});
    EXPECT_DOUBLE_EQ(left.flux[1], 1);
    EXPECT_DOUBLE_EQ(right.flux[3], 3);
    // Outside the image the density is 0.
    auto out = oracle::pixel_integrals(im, {2, 3, 3, 2}, {0, 0, 1, 1});
    EXPECT_EQ(out.mass, 0);
    EXPECT_EQ(out.flux[3], 0);
}

} // namespace
