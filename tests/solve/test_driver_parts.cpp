// Pieces of the solve driver on their own: the blur of the stages against a
// direct two-dimensional Gaussian sum, the stage scales, and the box start
// against exact power cells.
#include "solve/driver/image_blur.hpp"
#include "solve/driver/stages.hpp"
#include "solve/driver/start.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_thread_pool.hpp"
#include "tests/oracle/exact_cell.hpp"
#include "tests/solve/case_name.hpp"
#include "tests/solve/sweep_fixture.hpp"

namespace zelk::zelkplan {
namespace {

// A pixel image bound into the density record.
struct OwnedImage {
    long long rows, cols;
    std::vector<double> values;
    double origin[2] = {0, 0};
    double axes[2][2];
    DensityImage image{};

    OwnedImage(long long r, long long c, double h0, double h1, std::vector<double> v)
        : rows(r), cols(c), values(std::move(v)), axes{{h0, 0}, {0, h1}} {
        // The pixel view is pointed at the values buffer with extents rows by cols, and the
        // record's origin and axes point at this object's own arrays, so a copy of an OwnedImage
        // would still point at the source's arrays.
        testing::point(image.pixels, values.data(), {rows, cols});
        image.origin.data = origin;
        image.axes.data = &axes[0][0];
    }
};

// A fixed seed gives the same values on every run, each drawn uniformly from [0, 2).
std::vector<double> random_values(long long count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> U(0.0, 2.0);
    std::vector<double> v(static_cast<std::size_t>(count));
    for (double& x : v) x = U(rng);
    return v;
}

// The blur as one renormalised two-dimensional sum per pixel, in long double:
// the separable kernel's product over the offsets inside the image.
std::vector<double> direct_blur(OwnedImage const& im, double s) {
    // The deviation in pixels on each axis is s over that axis's pixel size, and the radius is
    // ceil(4 sigma) clamped to the axis length. For example, s = 0.3 with h = 0.1 gives sigma 3
    // and radius 12, while h = 0.25 gives sigma 1.2 and radius 5. Below 0.001 pixel the radius is
    // 0 and the weight is 1, so that axis is not blurred.
    long long const n[2] = {im.rows, im.cols};
    double const h[2] = {im.axes[0][0], im.axes[1][1]};
    std::vector<long long> R(2);
    std::vector<long double> sigma(2);
    for (int k = 0; k < 2; ++k) {
        sigma[k] = s / h[k];
        R[k] = sigma[k] > 0.001L ? std::min<long long>(static_cast<long long>(std::ceil(4 * sigma[k])), n[k]) : 0;
    }
    auto g = [&](int k, long long i) {
        return sigma[k] > 0.001L ? std::exp(-0.5L * static_cast<long double>(i * i) / (sigma[k] * sigma[k])) : 1.0L;
    };
    std::vector<double> out(im.values.size());
    for (long long u = 0; u < im.rows; ++u)
        for (long long v = 0; v < im.cols; ++v) {
            long double num = 0, den = 0;
            // Offsets are cut to those that stay inside the image, and den sums only the weights
            // actually used, so a pixel near a border is renormalised and a constant image stays
            // constant.
            for (long long i = std::max(-R[0], -u); i <= std::min(R[0], im.rows - 1 - u); ++i)
                for (long long j = std::max(-R[1], -v); j <= std::min(R[1], im.cols - 1 - v); ++j) {
                    long double const w = g(0, i) * g(1, j);
                    num += w * im.values[(u + i) * im.cols + v + j];
                    den += w;
                }
            // den is never zero, because the zero offset is always in range and has weight 1.
            out[u * im.cols + v] = static_cast<double>(num / den);
        }
    return out;
}

// The copy is row-major through the view's own indexing, so it follows whatever strides the image
// has.
std::vector<double> pixels_of(DensityImage const& im) {
    long long const rows = im.pixels.extent<0>(), cols = im.pixels.extent<1>();
    std::vector<double> v;
    for (long long u = 0; u < rows; ++u)
        for (long long w = 0; w < cols; ++w) v.push_back(im.pixels(u, w));
    return v;
}

struct BlurCase {
    std::string name;
    long long rows, cols;
    double h0, h1, s;
};

class Blur : public ::testing::TestWithParam<BlurCase> {};

TEST_P(Blur, MatchesTheDirectGaussianSum) {
    BlurCase const& c = GetParam();
    OwnedImage im(c.rows, c.cols, c.h0, c.h1, random_values(c.rows * c.cols, 7));
    ImageBlur blur(im.image, nullptr);
    // The blurred image must be a new record with contiguous rows of cols doubles. It must share
    // the input's origin and axes buffers, and match the long double sum to 1e-13 absolute on
    // values below 2.
    DensityImage const* out = blur.at(c.s);
    ASSERT_NE(out, &im.image);
    EXPECT_EQ(out->pixels.stride<0>(), static_cast<long long>(sizeof(double)) * c.cols);
    EXPECT_EQ(out->origin.data, im.image.origin.data);
    EXPECT_EQ(out->axes.data, im.image.axes.data);
    std::vector<double> const got = pixels_of(*out), want = direct_blur(im, c.s);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-13) << k;
}

// For the clamped case, sigma is 20 and ceil(80) is cut to 9 rows. With 1e5 per pixel, sigma is
// 2e-6, so columns are left alone. In the last case, sigma is 3 rows and 9 columns, with radii 12
// and 36.
INSTANTIATE_TEST_SUITE_P(
    Cases, Blur,
    ::testing::Values(BlurCase{"radius_inside_both_axes", 31, 23, 0.1, 0.25, 0.3},
                      BlurCase{"radius_clamped_to_the_image", 9, 7, 0.1, 0.1, 2.0},
                      BlurCase{"second_axis_too_fine_to_blur", 12, 10, 0.1, 1e5, 0.2},
                      BlurCase{"one_row", 1, 17, 0.5, 0.05, 0.12},
                      BlurCase{"rows_in_blocks_columns_in_tiles", 21, 300, 0.03, 0.01, 0.09}),
    testing_models::CaseName{});

// A flat image of 0.75 must come back unchanged to 1e-15, which relies on the renormalisation at
// the borders.
TEST(Blur, KeepsConstantsAndInteriorMass) {
    OwnedImage flat(20, 16, 0.05, 0.05, std::vector<double>(320, 0.75));
    ImageBlur a(flat.image, nullptr);
    for (double v : pixels_of(*a.at(0.1))) EXPECT_NEAR(v, 0.75, 1e-15);

    // A bump farther than the kernel radius from every border: the kernel
    // is whole wherever the bump reaches, so no mass moves in or out.
    std::vector<double> bump(64 * 64, 0.0);
    // The bump covers rows 28 to 35 and columns 30 to 33. With sigma 3 and radius 12, the pixels
    // it spreads to, rows 16 to 47 and columns 18 to 45, have kernels reaching rows 4 to 59 and
    // columns 6 to 57, all inside the 64 by 64 image.
    for (long long u = 28; u < 36; ++u)
        for (long long v = 30; v < 34; ++v) bump[u * 64 + v] = 1.0 + 0.1 * static_cast<double>(u + v);
    OwnedImage im(64, 64, 1.0, 1.0, bump);
    ImageBlur b(im.image, nullptr);
    double before = 0, after = 0;
    for (double v : bump) before += v;
    for (double v : pixels_of(*b.at(3.0))) after += v;
    EXPECT_NEAR(after, before, 1e-12 * before);
}

// A null pool, one thread and four threads must give equal doubles, not just close ones.
TEST(Blur, ThreadCountDoesNotChangeABit) {
    OwnedImage im(37, 29, 0.02, 0.03, random_values(37 * 29, 3));
    CpuThreadPool one(1), four(4);
    ImageBlur sequential(im.image, nullptr), single(im.image, &one), parallel(im.image, &four);
    std::vector<double> const a = pixels_of(*sequential.at(0.1));
    EXPECT_EQ(a, pixels_of(*single.at(0.1)));
    EXPECT_EQ(a, pixels_of(*parallel.at(0.1)));
}

TEST(Blur, NonPositiveScaleGivesTheInputAndEmptyAxesAreLeftAlone) {
    OwnedImage im(6, 5, 0.2, 0.2, random_values(30, 5));
    ImageBlur blur(im.image, nullptr);
    // A scale of zero or below returns the input record itself, not a copy.
    EXPECT_EQ(blur.at(0.0), &im.image);
    EXPECT_EQ(blur.at(-1.0), &im.image);

    // An axis of pixel size 0 would need an infinite deviation: only the
    // other axis is blurred.
    OwnedImage flat_axis(6, 5, 0.2, 0.0, im.values);
    EXPECT_EQ(pixel_size(flat_axis.image, 1), 0.0);
    // A pixel size of 1e300 gives a deviation far under the 0.001-pixel cut, so this is the
    // reference for blurring along axis 0 only.
    OwnedImage only_axis0(6, 5, 0.2, 1e300, im.values);
    ImageBlur b0(flat_axis.image, nullptr), b1(only_axis0.image, nullptr);
    EXPECT_EQ(pixels_of(*b0.at(0.3)), pixels_of(*b1.at(0.3)));

    // With no columns, pixel_size reports 0 for axis 1 even though its step is 0.25, and the blur
    // must still return an image with zero columns.
    OwnedImage no_columns(4, 0, 0.25, 0.25, {});
    EXPECT_EQ(pixel_size(no_columns.image, 1), 0.0);
    EXPECT_EQ(pixel_size(no_columns.image, 0), 0.25);
    ImageBlur b2(no_columns.image, nullptr);
    EXPECT_EQ(b2.at(0.5)->pixels.extent<1>(), 0);
}

struct ScalesCase {
    std::string name;
    double s0, ratio, s_min;
    std::vector<double> want;
};

class Scales : public ::testing::TestWithParam<ScalesCase> {};

TEST_P(Scales, Plan) {
    ScalesCase const& c = GetParam();
    // Vectors are compared exactly. The cases show that the list runs s0, s0 / ratio, and so on
    // while each value is at least s_min up to a relative slack near 1e-12, and ends in 0. A ratio
    // of 1 or NaN, or a first scale of 0 or below s_min, gives just {0}.
    EXPECT_EQ(stage_scales(c.s0, c.ratio, c.s_min), c.want);
}

double const nan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(Cases, Scales,
                         ::testing::Values(ScalesCase{"halving_to_the_smallest", 4, 2, 1, {4, 2, 1, 0}},
                                           ScalesCase{"smallest_admitted_up_to_rounding", 4, 2, 1.0000000000005, {4, 2, 1, 0}},
                                           ScalesCase{"smallest_just_missed", 4, 2, 1.000001, {4, 2, 0}},
                                           ScalesCase{"ratio_one", 4, 1, 1, {0}},
                                           ScalesCase{"ratio_nan", 4, nan, 1, {0}},
                                           ScalesCase{"no_first_scale", 0, 2, 1, {0}},
                                           ScalesCase{"first_below_smallest", 0.5, 2, 1, {0}},
                                           ScalesCase{"first_equals_smallest", 1, 3, 1, {1, 0}},
                                           ScalesCase{"first_at_the_admitted_bound", 0.999999999999, 2, 1, {0.999999999999, 0}}),
                         testing_models::CaseName{});

// With s_min at or near zero, the list would not end on its own, so it must stop after
// max_blurred_stages positive scales followed by the 0.
TEST(Scales, ListIsFiniteWhateverTheSmallestScale) {
    for (double s_min : {0.0, -1.0, 1e-300})
        for (double ratio : {2.0, 1.0000001}) {
            std::vector<double> const s = stage_scales(1.0, ratio, s_min);
            ASSERT_EQ(s.size(), static_cast<std::size_t>(max_blurred_stages) + 1) << s_min << " " << ratio;
            EXPECT_EQ(s.back(), 0.0);
            EXPECT_GT(s[max_blurred_stages - 1], 0.0);
        }
}

// The box start gives every seed a cell of positive area inside the box,
// even when every seed lies outside it; checked on exact cells.
TEST(BoxStart, EveryCellReachesIntoTheBox) {
    CpuThreadPool pool(2);
    std::mt19937_64 rng(11);
    long long const n = 60;
    std::vector<double> xy = testing::random_points(n, rng, 0.0, 1.0);
    // Seeds are mapped into x in [3, 5.5] and y in [-1, -0.5], wholly outside the box [0.25, 0.75]
    // by [0.5, 1].
    for (long long i = 0; i < n; ++i) xy[2 * i] = 3.0 + 2.5 * xy[2 * i], xy[2 * i + 1] = -1.0 + 0.5 * xy[2 * i + 1];
    testing::SweepProblem P(xy, testing::unit_square(), testing::square_ids(), testing::random_image(4, 4, rng), &pool);

    double const lo[2] = {0.25, 0.5}, hi[2] = {0.75, 1.0};
    std::vector<double> const w = start_weights_from_box(P.diagram, lo, hi, 0.1);
    ASSERT_EQ(static_cast<long long>(w.size()), n);
    // The box's corners are listed counter-clockwise, with negative ids for its four edges, as the
    // start polygon that each exact power cell is clipped to.
    double const box[8] = {lo[0], lo[1], hi[0], lo[1], hi[0], hi[1], lo[0], hi[1]};
    int const ids[4] = {-1, -2, -3, -4};
    oracle::ExactPolygon const start = oracle::exact_polygon(box, ids, 4);
    for (long long i = 0; i < n; ++i) EXPECT_GT(oracle::exact_power_cell(xy.data(), w.data(), n, i, start).area(), 0) << i;
}

// The seeds' bounding box is scaled by lambda = min(1, (1 - 2 margin) times
// the ratio of the widths per axis) and centred on the box; a seed set without
// width along an axis leaves that axis out of the minimum.
TEST(BoxStart, ScalesAndCentresTheSeeds) {
    CpuThreadPool pool(1);
    std::mt19937_64 rng(3);
    struct Case {
        std::string name;
        std::vector<double> xy;
        double hi, lambda, shift_x, shift_y;
    };
    std::vector<double> grid;
    for (double x : {0.0, 0.5, 1.0})
        for (double y : {0.0, 0.5, 1.0}) grid.insert(grid.end(), {x, y});
    std::vector<Case> const cases{
        // 0.8 of the box width 1/2 over the seeds' width 1; shift 1/4 - 0.4 / 2.
        {"grid_into_a_smaller_box", grid, 0.5, 0.4, 0.05, 0.05},
        // No width along x: the y axis alone sets lambda = min(1, 0.8 / 0.8).
        {"seeds_on_a_vertical_line", {0.5, 0.1, 0.5, 0.5, 0.5, 0.9}, 1.0, 1.0, 0.0, 0.0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        long long const n = static_cast<long long>(c.xy.size() / 2);
        testing::SweepProblem P(c.xy, testing::unit_square(), testing::square_ids(), testing::random_image(2, 2, rng),
                                &pool);
        double const lo[2] = {0, 0}, hi[2] = {c.hi, c.hi};
        std::vector<double> const w = start_weights_from_box(P.diagram, lo, hi, 0.1);
        ASSERT_EQ(static_cast<long long>(w.size()), n);
        for (long long i = 0; i < n; ++i) {
            double const x = c.xy[2 * i], y = c.xy[2 * i + 1];
            double const mx = c.lambda * x + c.shift_x, my = c.lambda * y + c.shift_y;
            EXPECT_NEAR(w[i], (x * x + y * y) - (mx * mx + my * my) / c.lambda, 1e-14) << i;
        }
    }
}

// A zero-width box, an inverted box, a NaN bound and an infinite width must each give an empty
// weight list. The unit box afterwards checks that the same problem does give 9 weights.
TEST(BoxStart, BoxWithoutAPositiveScaleGivesNoStart) {
    CpuThreadPool pool(1);
    std::mt19937_64 rng(5);
    testing::SweepProblem P(testing::random_points(9, rng), testing::unit_square(), testing::square_ids(),
                            testing::random_image(2, 2, rng), &pool);
    double const inf = std::numeric_limits<double>::infinity();
    struct Box {
        double lo[2], hi[2];
    };
    for (Box const& b : {Box{{0.5, 0.5}, {0.5, 0.5}}, Box{{0.2, 0.9}, {0.8, 0.1}}, Box{{0.0, 0.0}, {nan, 1.0}},
                         Box{{-inf, 0.0}, {inf, 1.0}}})
        EXPECT_TRUE(start_weights_from_box(P.diagram, b.lo, b.hi, 0.1).empty()) << b.lo[0] << " " << b.hi[0];
    double const lo[2] = {0, 0}, hi[2] = {1, 1};
    EXPECT_EQ(start_weights_from_box(P.diagram, lo, hi, 0.1).size(), 9u);
}

} // namespace
} // namespace zelk::zelkplan
