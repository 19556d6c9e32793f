// The pixel walk against the exact oracle of tests/oracle on plain, scaled,
// sheared, rotated and mirrored images, and its edge cases: cells outside the
// image, single pixels, pixel-line edges, capacity failures, unbounded cells.
#include "solve/sweep/pixel_integrals.hpp"

#include "common/cpu_thread_pool.hpp"
#include "solve/sweep/domain_mass.hpp"

#include "engine/local2_buffer.hpp"
#include "tests/bits.hpp"
#include "tests/oracle/pixel_oracle.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cstdint>
#include <climits>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace zelk::zelkplan {
namespace {

using engine::Local2Buffer;

struct Polygon {
    std::vector<double> x, y;
    std::vector<int> ids;
};

// A record holding the polygon, with its own capacity.
struct Cell {
    Local2Buffer<double> buf;
    explicit Cell(Polygon const& p, int capacity = 64) : buf(capacity) {
        std::vector<double> xy;
        for (std::size_t k = 0; k < p.x.size(); ++k) {
            xy.push_back(p.x[k]);
            xy.push_back(p.y[k]);
        }
        buf.assign(xy.data(), p.ids.data(), static_cast<int>(p.x.size()));
    }
    Local2<double>& rec() { return buf.cell(); }
};

PixelGrid grid_of(oracle::PixelImage const& im) {
    return {im.values.data(),
            static_cast<long long>(im.cols) * 8,
            im.rows,
            im.cols,
            {im.origin[0], im.origin[1]},
            {{im.axes[0][0], im.axes[0][1]}, {im.axes[1][0], im.axes[1][1]}}};
}

struct Integrals {
    double mass = 0, first[2] = {0, 0}, second = 0, moment_mass = 0;
    std::vector<double> flux;
    bool failed = false;
};

Integrals walk(oracle::PixelImage const& im, Polygon const& p, int clip_capacity = 64) {
    Cell cell(p, std::max<int>(64, static_cast<int>(p.x.size())));
    Local2Buffer<double> clip(clip_capacity);
    ClipScratch s{&clip.cell(), false};
    PixelGrid g = grid_of(im);
    Integrals r;
    r.flux.assign(p.x.size(), 0.0);
    cell_mass(g, cell.rec(), s, r.mass);
    cell_facet_integrals(g, cell.rec(), s, r.flux.data());
    cell_moments(g, cell.rec(), s, r.moment_mass, r.first, r.second);
    r.failed = s.failed;
    // The combined walk gives the two integrals bit for bit.
    ClipScratch s2{&clip.cell(), false};
    double mass = 0;
    std::vector<double> flux(p.x.size(), 0.0);
    cell_mass_and_facet_integrals(g, cell.rec(), s2, mass, flux.data());
    EXPECT_EQ(s2.failed, r.failed);
    if (!r.failed) {
        EXPECT_EQ(mass, r.mass);
        EXPECT_EQ(flux, r.flux);
    }
    // With a store of row strips (one for the whole test, so it holds the
    // strips of earlier cells) and the inverse axes solved beforehand, every
    // integral keeps its bits.
    static StripStorePtr const store = make_strip_store();
    g.inverse = inverse_axes(g.axes, g.origin);
    g.has_inverse = true;
    ClipScratch s3{&clip.cell(), false, store.get()};
    Integrals k;
    k.flux.assign(p.x.size(), 0.0);
    cell_mass(g, cell.rec(), s3, k.mass);
    cell_facet_integrals(g, cell.rec(), s3, k.flux.data());
    cell_moments(g, cell.rec(), s3, k.moment_mass, k.first, k.second);
    EXPECT_EQ(s3.failed, r.failed);
    ClipScratch s4{&clip.cell(), false, store.get()};
    double kept_mass = 0;
    std::vector<double> kept_flux(p.x.size(), 0.0);
    cell_mass_and_facet_integrals(g, cell.rec(), s4, kept_mass, kept_flux.data());
    EXPECT_EQ(s4.failed, r.failed);
    if (!r.failed) {
        using zelk::testing::bits;
        EXPECT_EQ(bits({k.mass, k.moment_mass, k.first[0], k.first[1], k.second, kept_mass}),
                  bits({r.mass, r.moment_mass, r.first[0], r.first[1], r.second, r.mass}));
        EXPECT_EQ(bits(k.flux), bits(r.flux));
        EXPECT_EQ(bits(kept_flux), bits(r.flux));
    }
    return r;
}

oracle::PixelImage make_image(int rows, int cols, double ox, double oy, double a00, double a01,
                              double a10, double a11, std::mt19937_64& rng) {
    oracle::PixelImage im;
    im.rows = rows;
    im.cols = cols;
    std::uniform_real_distribution<double> U(0.1, 3);
    for (int k = 0; k < rows * cols; ++k) im.values.push_back(U(rng));
    im.origin[0] = ox;
    im.origin[1] = oy;
    im.axes[0][0] = a00;
    im.axes[0][1] = a01;
    im.axes[1][0] = a10;
    im.axes[1][1] = a11;
    return im;
}

// Convex: vertices on a circle at sorted random angles. Edge ids are
// neighbours (>= 0) except one boundary edge, and one id repeats.
Polygon random_polygon(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> U(0, 1);
    int n = 3 + static_cast<int>(U(rng) * 7);
    double cx = -1.5 + 4 * U(rng), cy = -1.5 + 4 * U(rng), rad = 0.05 + 1.5 * U(rng);
    std::vector<double> ang;
    for (int k = 0; k < n; ++k) ang.push_back(2 * std::numbers::pi * U(rng));
    std::sort(ang.begin(), ang.end());
    Polygon p;
    for (int k = 0; k < n; ++k) {
        p.x.push_back(cx + rad * std::cos(ang[k]));
        p.y.push_back(cy + rad * std::sin(ang[k]));
        p.ids.push_back(k);
    }
    p.ids[0] = -1;
    if (n > 3) p.ids[n - 1] = p.ids[1];
    return p;
}

Polygon rectangle(double x0, double y0, double x1, double y1, std::vector<int> ids = {0, 1, 2, 3}) {
    return {{x0, x1, x1, x0}, {y0, y0, y1, y1}, ids};
}

void expect_matches_oracle(oracle::PixelImage const& im, Polygon const& p, std::string const& what,
                           int clip_capacity = 64) {
    oracle::PixelIntegrals want = oracle::pixel_integrals(im, p.x, p.y);
    Integrals got = walk(im, p, clip_capacity);
    ASSERT_FALSE(got.failed) << what;
    auto tol = [](double v) { return 1e-11 * (1 + std::fabs(v)); };
    EXPECT_NEAR(got.mass, want.mass, tol(want.mass)) << what;
    EXPECT_NEAR(got.moment_mass, want.mass, tol(want.mass)) << what;
    EXPECT_NEAR(got.first[0], want.first[0], 10 * tol(want.mass)) << what;
    EXPECT_NEAR(got.first[1], want.first[1], 10 * tol(want.mass)) << what;
    EXPECT_NEAR(got.second, want.second, 100 * tol(want.mass)) << what;
    // Fluxes of edges that share a neighbour go to the first of them.
    std::vector<double> flux(p.x.size(), 0.0);
    for (std::size_t k = 0; k < p.x.size(); ++k) {
        if (p.ids[k] < 0) continue;
        std::size_t e = 0;
        while (p.ids[e] != p.ids[k]) ++e;
        flux[e] += want.flux[k];
    }
    for (std::size_t k = 0; k < p.x.size(); ++k)
        EXPECT_NEAR(got.flux[k], flux[k], tol(flux[k])) << what << " edge " << k;
}

struct ImageCase {
    char const* name;
    int rows, cols;
    double ox, oy, a00, a01, a10, a11;
    bool dyadic = false;
};

class PixelWalk : public ::testing::TestWithParam<ImageCase> {};

TEST_P(PixelWalk, MatchesExactOracle) {
    ImageCase const& c = GetParam();
    std::mt19937_64 rng(std::hash<std::string>{}(c.name));
    auto im = make_image(c.rows, c.cols, c.ox, c.oy, c.a00, c.a01, c.a10, c.a11, rng);
    for (int rep = 0; rep < 40; ++rep) {
        Polygon p = random_polygon(rng);
        expect_matches_oracle(im, p, std::string(c.name) + " polygon " + std::to_string(rep));
    }
    // Rectangles whose sides run along pixel lines, on images whose lines the
    // walk computes exactly; elsewhere a side on a line may round to either
    // pixel, the same way for both cells that share it.
    if (c.dyadic) {
        double hx = c.a00, hy = c.a11;
        for (auto [i0, j0, i1, j1] : {std::array<int, 4>{1, 1, 3, 3}, {0, 0, 2, 1}, {-1, 2, 1, 4},
                                      {2, -2, 4, 0}, {c.rows - 1, 1, c.rows + 2, 2}})
            expect_matches_oracle(im,
                                  rectangle(c.ox + i0 * hx, c.oy + j0 * hy, c.ox + i1 * hx, c.oy + j1 * hy),
                                  std::string(c.name) + " aligned rectangle");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, PixelWalk,
    ::testing::Values(ImageCase{"unit", 8, 8, -2, -2, 0.5, 0, 0, 0.5, true},
                      ImageCase{"scaled", 12, 10, -1, -0.5, 0.25, 0, 0, 0.375},
                      ImageCase{"sheared", 16, 12, -1.5, -1, 0.3, 0.1, -0.05, 0.4},
                      ImageCase{"rotated", 14, 14, 0.5, -2.5, 0.3 * 0.8660254037844386, 0.15,
                                -0.15, 0.3 * 0.8660254037844386},
                      ImageCase{"mirrored", 10, 14, -2, -2, 0, 0.35, 0.3, 0},
                      ImageCase{"one_row", 1, 12, -2, -1, 4, 0, 0, 0.25, true},
                      ImageCase{"one_column", 12, 1, -1, -2, 0.25, 0, 0, 4, true},
                      ImageCase{"one_row_inexact", 1, 9, -2, -1, 6, 0, 0, 0.3}),
    [](auto const& info) { return std::string(info.param.name); });

// The strip store holds 128 rows and 2048 strip vertices: a cell over more
// rows, and one whose strips hold more vertices, are walked partly without
// it, with the same results.
TEST(PixelWalk, CellsBeyondTheStripStore) {
    std::mt19937_64 rng(11);
    auto tall = make_image(300, 5, -1, -1, 2.0 / 300, 0, 0, 0.4, rng);
    expect_matches_oracle(tall, rectangle(-0.9037, -0.95, 0.95, 0.9), "300 rows");
    Polygon round;
    int const n = 3000;
    for (int k = 0; k < n; ++k) {
        double const a = 2 * std::numbers::pi * k / n;
        round.x.push_back(0.9 * std::cos(a));
        round.y.push_back(0.9 * std::sin(a));
        round.ids.push_back(k % 7);
    }
    auto wide = make_image(3, 4, -1, -1, 2.0 / 3, 0, 0, 0.5, rng);
    expect_matches_oracle(wide, round, "3000 vertices over 3 rows", 2 * n);
}

TEST(PixelWalk, ConstantDensityClosedForms) {
    oracle::PixelImage im;
    im.rows = im.cols = 40;
    im.values.assign(1600, 1.5);
    im.origin[0] = -3;
    im.origin[1] = -4;
    im.axes[0][0] = 0.2;
    im.axes[0][1] = 0.05;
    im.axes[1][0] = -0.03;
    im.axes[1][1] = 0.25;
    // A triangle: area, centroid, and the second moment from the vertex formula
    // A/6 (|p0|^2 + |p1|^2 + |p2|^2 + p0.p1 + p1.p2 + p2.p0).
    Polygon t{{-1, 2, 0.5}, {-1, -0.5, 2}, {0, 1, 2}};
    Integrals r = walk(im, t);
    double area = 0.5 * ((2 - -1) * (2 - -1) - (0.5 - -1) * (-0.5 - -1));
    double dot = (-1 * 2 + -1 * -0.5) + (2 * 0.5 + -0.5 * 2) + (0.5 * -1 + 2 * -1);
    double sq = 2 + 4.25 + 4.25;
    EXPECT_NEAR(r.mass, 1.5 * area, 1e-12);
    EXPECT_NEAR(r.first[0], 1.5 * area * (-1 + 2 + 0.5) / 3, 1e-12);
    EXPECT_NEAR(r.first[1], 1.5 * area * (-1 - 0.5 + 2) / 3, 1e-12);
    EXPECT_NEAR(r.second, 1.5 * area / 6 * (sq + dot), 1e-11);
    for (int k = 0; k < 3; ++k) {
        double dx = t.x[(k + 1) % 3] - t.x[k], dy = t.y[(k + 1) % 3] - t.y[k];
        EXPECT_NEAR(r.flux[k], 1.5 * std::hypot(dx, dy), 1e-12);
    }
}

oracle::PixelImage ones(int rows, int cols) {
    oracle::PixelImage im;
    im.rows = rows;
    im.cols = cols;
    im.values.assign(rows * cols, 1.0);
    return im;
}

TEST(PixelWalk, EdgesOnPixelLinesCountOnce) {
    // The square [1,3]^2 on unit pixels of value 1 and its four neighbours:
    // every side carries its length once, from both sides.
    auto im = ones(6, 6);
    Integrals sq = walk(im, rectangle(1, 1, 3, 3, {10, 11, 12, 13}));
    EXPECT_DOUBLE_EQ(sq.mass, 4);
    for (double f : sq.flux) EXPECT_DOUBLE_EQ(f, 2);
    Integrals right = walk(im, rectangle(3, 1, 5, 3, {1, 2, 3, 0}));
    Integrals top = walk(im, rectangle(1, 3, 3, 5, {1, 2, 3, 0}));
    Integrals left = walk(im, rectangle(-1, 1, 1, 3, {1, 0, 3, 4}));
    Integrals below = walk(im, rectangle(1, -1, 3, 1, {1, 2, 0, 3}));
    EXPECT_DOUBLE_EQ(right.flux[3], sq.flux[1]);
    EXPECT_DOUBLE_EQ(top.flux[0], sq.flux[2]);
    EXPECT_DOUBLE_EQ(left.flux[1], sq.flux[3]);
    EXPECT_DOUBLE_EQ(below.flux[2], sq.flux[0]);
    EXPECT_DOUBLE_EQ(left.mass, 2);  // half of it lies outside the image
}

TEST(PixelWalk, SidesOnInexactPixelLinesCountOnce) {
    // Blocks of pixels of value 1 on axes whose pixel lines round: every side
    // of a block lies on a pixel line up to rounding, and must still carry its
    // length once, not once per pixel on each side of the line.
    double const axes[][4] = {{0.3, 0, 0, 0.3}, {0.3, 0.1, -0.07, 0.7}, {0.6, 0.8, -0.8, 0.6}};
    for (auto const& a : axes) {
        auto im = ones(7, 7);
        im.origin[0] = 0.1;
        im.origin[1] = -0.7;
        im.axes[0][0] = a[0];
        im.axes[0][1] = a[1];
        im.axes[1][0] = a[2];
        im.axes[1][1] = a[3];
        auto at = [&](int i, int j, int d) { return im.origin[d] + i * im.axes[0][d] + j * im.axes[1][d]; };
        double det = std::fabs(a[0] * a[3] - a[1] * a[2]);
        for (int i0 = 1; i0 < 6; ++i0)
            for (int i1 = i0 + 1; i1 < 7; ++i1)
                for (int j0 = 1; j0 < 6; j0 += 2)
                    for (int j1 : {j0 + 1, 6}) {
                        Polygon p{{at(i0, j0, 0), at(i1, j0, 0), at(i1, j1, 0), at(i0, j1, 0)},
                                  {at(i0, j0, 1), at(i1, j0, 1), at(i1, j1, 1), at(i0, j1, 1)},
                                  {0, 1, 2, 3}};
                        Integrals r = walk(im, p);
                        EXPECT_NEAR(r.mass, det * (i1 - i0) * (j1 - j0), 1e-12);
                        for (int k = 0; k < 4; ++k) {
                            double len = std::hypot(p.x[(k + 1) % 4] - p.x[k], p.y[(k + 1) % 4] - p.y[k]);
                            EXPECT_NEAR(r.flux[k], len, 1e-12) << a[1] << " " << i0 << i1 << j0 << j1;
                        }
                    }
    }
}

TEST(PixelWalk, NothingOutsideTheImageOrWithoutPixels) {
    auto im = ones(4, 5);
    Polygon tri{{0.5, 1.5, 1}, {0.5, 0.5, 1.5}, {0, 1, 2}};
    for (auto const& p : {rectangle(-3, 1, -1, 2), rectangle(4, 1, 6, 2), rectangle(1, -3, 2, -1),
                          rectangle(1, 5, 2, 6), rectangle(-2, 1, 0, 2), rectangle(4, 1, 5, 2)}) {
        Integrals r = walk(im, p);
        EXPECT_EQ(r.mass, 0);
        EXPECT_EQ(r.moment_mass, 0);
        for (double f : r.flux) EXPECT_EQ(f, 0);
    }
    for (auto [rows, cols] : {std::pair{0, 5}, {4, 0}, {-1, 3}}) {
        oracle::PixelImage e = im;
        e.rows = rows;
        e.cols = cols;
        Integrals r = walk(e, tri);
        EXPECT_EQ(r.mass, 0);
        EXPECT_EQ(r.flux[1], 0);
    }
    Polygon none{{}, {}, {}};
    EXPECT_EQ(walk(im, none).mass, 0);
}

TEST(PixelWalk, CellInsideOnePixelIsNotCopied) {
    auto im = ones(3, 3);
    im.values[4] = 2.5;
    Cell cell(Polygon{{1.2, 1.8, 1.5}, {1.1, 1.3, 1.9}, {0, 1, 2}});
    Local2Buffer<double> clip(8);
    clip.cell().n = -7;  // any copy would overwrite this
    ClipScratch s{&clip.cell(), false};
    double mass = 0;
    cell_mass(grid_of(im), cell.rec(), s, mass);
    EXPECT_DOUBLE_EQ(mass, 2.5 * 0.5 * (0.6 * 0.8 - 0.3 * 0.2));
    EXPECT_EQ(clip.cell().n, -7);
}

TEST(PixelWalk, PiecesThatDoNotFitSetTheFlag) {
    auto im = ones(4, 4);
    // An octagon in pixel (1, 1) whose vertices at 0 and 90 degrees poke across
    // the lines x = 2 and y = 2: the first cut makes 9 vertices, the second 10.
    Polygon oct;
    for (int k = 0; k < 8; ++k) {
        double a = 2 * std::numbers::pi * k / 8;
        oct.x.push_back(1.6 + 0.45 * std::cos(a));
        oct.y.push_back(1.6 + 0.45 * std::sin(a));
        oct.ids.push_back(k);
    }
    EXPECT_TRUE(walk(im, oct, 7).failed);  // cannot hold the copy
    EXPECT_TRUE(walk(im, oct, 8).failed);
    EXPECT_TRUE(walk(im, oct, 9).failed);
    EXPECT_FALSE(walk(im, oct, 10).failed);
}

// Kept row strips are cut in rooms of their own, and the pieces of the last
// column in the strip itself; every clip capacity fails, or not, as the walk
// without a store does, and gives its bits otherwise (walk compares them).
// An octagon in pixel (2, 2) whose vertices at 0, 180 and 270 degrees poke
// across x = 3, x = 2 and y = 2: its middle strip has 10 vertices, and the
// last column's cut of that strip by y >= 2 makes 11.
TEST(PixelWalk, KeptStripsFailWhereTheClipRecordFails) {
    auto im = ones(5, 5);
    Polygon oct;
    for (int k = 0; k < 8; ++k) {
        double const a = 2 * std::numbers::pi * k / 8;
        oct.x.push_back(2.5 + 0.52 * std::cos(a));
        oct.y.push_back(2.45 + 0.52 * std::sin(a));
        oct.ids.push_back(k);
    }
    struct Case {
        int capacity;
        bool fails;
    };
    for (Case const c : {Case{7, true}, Case{8, true}, Case{9, true}, Case{10, true}, Case{11, false}})
        EXPECT_EQ(walk(im, oct, c.capacity).failed, c.fails) << "capacity " << c.capacity;
}

TEST(PixelWalk, UnboundedCellIsIntegratedInsideTheImage) {
    auto im = ones(4, 4);
    // [0.5, 2.5]^2 whose right side lies at infinity: inside the image it is
    // [0.5, 4] x [0.5, 2.5].
    Polygon p = rectangle(0.5, 0.5, 2.5, 2.5, {0, INT_MIN, 2, 3});
    Integrals r = walk(im, p);
    ASSERT_FALSE(r.failed);
    EXPECT_NEAR(r.mass, 7, 1e-12);
    EXPECT_NEAR(r.moment_mass, 7, 1e-12);
    EXPECT_NEAR(r.first[0], 7 * 2.25, 1e-11);
    EXPECT_NEAR(r.flux[0], 3.5, 1e-12);
    EXPECT_NEAR(r.flux[2], 3.5, 1e-12);
}

TEST(PixelWalk, PieceLeftUnboundedGivesMassDblMax) {
    // Two vertices with edges at infinity cannot be pushed out (their edges
    // lie on one line): the pieces of rows 0 and 2 stay unbounded. Several
    // such pieces on values above 1 must not overflow to infinity, and the
    // mass is DBL_MAX also where those pixels hold the density 0.
    for (double value : {3.0, 0.0}) {
        auto im = ones(3, 3);
        for (double& v : im.values) v = value;
        Polygon seg{{0.5, 2.5}, {0.5, 1.5}, {INT_MIN, INT_MIN}};
        Integrals r = walk(im, seg, 16);
        ASSERT_FALSE(r.failed);
        EXPECT_EQ(r.mass, DBL_MAX) << value;
        EXPECT_EQ(r.moment_mass, DBL_MAX) << value;
    }
}

// The integrals add to what the accumulators hold, and the combined walk
// gives an unbounded cell's neighbour edges the fluxes of its pieces that
// stay unbounded, as the flux walk alone does.
TEST(PixelWalk, IntegralsAddToTheAccumulators) {
    auto im = ones(4, 4);
    Cell cell(rectangle(0.5, 0.5, 2.5, 1.5));
    Local2Buffer<double> clip(16);
    ClipScratch s{&clip.cell(), false};
    PixelGrid const g = grid_of(im);
    double mass = 2.5, moment_mass = -1, first[2] = {10, 20}, second = 100;
    std::vector<double> flux = {1, 2, 3, 4};
    cell_mass(g, cell.rec(), s, mass);
    cell_moments(g, cell.rec(), s, moment_mass, first, second);
    cell_facet_integrals(g, cell.rec(), s, flux.data());
    ASSERT_FALSE(s.failed);
    EXPECT_NEAR(mass, 2.5 + 2, 1e-12);
    EXPECT_NEAR(moment_mass, -1 + 2, 1e-12);
    EXPECT_NEAR(first[0], 10 + 2 * 1.5, 1e-12);
    EXPECT_NEAR(first[1], 20 + 2 * 1.0, 1e-12);
    EXPECT_NEAR(flux[0], 1 + 2, 1e-12);
    EXPECT_NEAR(flux[1], 2 + 1, 1e-12);
    double combined = 7;
    std::vector<double> combined_flux = {1, 2, 3, 4};
    cell_mass_and_facet_integrals(g, cell.rec(), s, combined, combined_flux.data());
    EXPECT_NEAR(combined, 7 + 2, 1e-12);
    EXPECT_EQ(combined_flux, flux);

    // The segment of PieceLeftUnboundedGivesMassDblMax with a neighbour on
    // its second edge: walk() compares the combined fluxes with the others.
    Integrals r = walk(im, Polygon{{0.5, 2.5}, {0.5, 1.5}, {INT_MIN, 4}}, 16);
    ASSERT_FALSE(r.failed);
    EXPECT_EQ(r.mass, DBL_MAX);
    EXPECT_GT(r.flux[1], 0);
}

// Rows of the image may be padded: the pixel of row i and column j is read
// at i times the row stride in bytes, whatever the padding holds.
TEST(PixelWalk, PaddedRowsAreReadByTheirStride) {
    std::mt19937_64 rng(3);
    auto im = make_image(5, 4, -0.3, 0.2, 0.5, 0.1, -0.05, 0.45, rng);
    int const padded = 7;
    std::vector<double> rows(5 * padded, NAN);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) rows[i * padded + j] = im.values[i * 4 + j];
    PixelGrid g = grid_of(im);
    PixelGrid p = g;
    p.pixels = rows.data();
    p.row_stride = padded * 8;
    Cell cell(rectangle(-0.2, 0.1, 1.9, 2.6));
    Local2Buffer<double> clip(16);
    ClipScratch s{&clip.cell(), false};
    double dense = 0, strided = 0;
    cell_mass(g, cell.rec(), s, dense);
    cell_mass(p, cell.rec(), s, strided);
    ASSERT_FALSE(s.failed);
    EXPECT_GT(dense, 0);
    EXPECT_EQ(strided, dense);
}

// A clip record exactly as large as the cell takes its copy; one vertex
// more than it holds fails.
TEST(PixelWalk, ClipRecordOfTheCellsSizeTakesTheCopy) {
    Cell cell(rectangle(0, 0, 2, 2));
    Local2Buffer<double> clip(4);
    ClipScratch s{&clip.cell(), false};
    EXPECT_TRUE(clip_copy(s, cell.rec(), 1, 0, 3));  // x <= 3: nothing cut
    EXPECT_FALSE(s.failed);
    EXPECT_EQ(clip.cell().n, 4);
    EXPECT_TRUE(clip_copy(s, cell.rec(), 1, 0, 1));  // x <= 1: still 4 vertices
    EXPECT_EQ(clip.cell().n, 4);
    EXPECT_FALSE(clip_copy(s, cell.rec(), 1, 1, 3));  // cuts one corner: 5
    EXPECT_TRUE(s.failed);
}

// The fan triangles' masses do not depend on the orientation: a clockwise
// triangle has the moments of the counter-clockwise one.
// The domain's mass walked on the pool, column blocks split among the tasks,
// is the serial walk's sum to the bit, whatever the pool's size; so is the
// mass of a domain too narrow to be split.
TEST(DomainMass, ThePoolGivesTheSerialSum) {
    std::mt19937_64 rng(20261216);
    struct Geometry {
        char const* name;
        double ox, oy, a00, a01, a10, a11;
    };
    Geometry const geometries[] = {{"plain", -2, -2, 0.02, 0, 0, 0.015},
                                   {"sheared", -1.5, -1, 0.02, 0.004, -0.003, 0.025},
                                   {"rotated", 0.5, -2.5, 0.02 * 0.8660254037844386, 0.01, -0.01,
                                    0.02 * 0.8660254037844386},
                                   {"mirrored", -2, -2, 0, 0.02, 0.015, 0}};
    CpuThreadPool two(2), three(3), eight(8);
    for (Geometry const& g : geometries) {
        oracle::PixelImage const im = make_image(150, 170, g.ox, g.oy, g.a00, g.a01, g.a10, g.a11, rng);
        PixelGrid const grid = grid_of(im);
        std::uniform_real_distribution<double> U(0, 1);
        for (double radius : {3.0, 1.2, 0.04}) {
            // A convex 24-gon about the image's middle; the smallest spans
            // fewer columns than the pool is given.
            double const cx = g.ox + 75 * (g.a00 + g.a10), cy = g.oy + 75 * (g.a01 + g.a11);
            std::vector<double> xy;
            std::vector<std::int32_t> cuts;
            for (int k = 0; k < 24; ++k) {
                double const a = 2 * std::numbers::pi * (k + 0.3 * U(rng)) / 24;
                xy.push_back(cx + radius * std::cos(a));
                xy.push_back(cy + radius * std::sin(a));
                cuts.push_back(-2 - k);
            }
            long long const count = 24;
            double const serial = domain_mass(grid, xy.data(), cuts.data(), count);
            ASSERT_GT(serial, 0) << g.name;
            for (CpuThreadPool* pool : {&two, &three, &eight})
                EXPECT_EQ(std::bit_cast<std::uint64_t>(domain_mass(grid, xy.data(), cuts.data(), count, pool)),
                          std::bit_cast<std::uint64_t>(serial))
                    << g.name << " radius " << radius << " on " << pool->thread_count << " threads";
        }
    }
}

TEST(PolygonMoments, OrientationDoesNotMatter) {
    Cell ccw(Polygon{{0, 3, 0}, {0, 0, 2}, {0, 1, 2}});
    Cell cw(Polygon{{0, 0, 3}, {0, 2, 0}, {0, 1, 2}});
    double m1 = 0, f1[2] = {0, 0}, s1 = 0, m2 = 0, f2[2] = {0, 0}, s2 = 0;
    polygon_moments(ccw.rec(), 2, m1, f1, s1);
    polygon_moments(cw.rec(), 2, m2, f2, s2);
    EXPECT_DOUBLE_EQ(m1, 6);
    EXPECT_EQ(m2, m1);
    EXPECT_EQ(f2[0], f1[0]);
    EXPECT_EQ(f2[1], f1[1]);
    EXPECT_EQ(s2, s1);
}

TEST(PolygonMoments, TriangleOfValueOne) {
    Polygon t{{0, 3, 0}, {0, 0, 2}, {0, 1, 2}};
    Cell cell(t);
    double mass = 0, first[2] = {0, 0}, second = 0;
    polygon_moments(cell.rec(), 1, mass, first, second);
    EXPECT_DOUBLE_EQ(mass, 3);
    EXPECT_DOUBLE_EQ(first[0], 3 * 1);
    EXPECT_DOUBLE_EQ(first[1], 3 * 2.0 / 3);
    // integral of x^2 + y^2 over the right triangle with legs 3 and 2: (27 * 2 + 8 * 3) / 12.
    EXPECT_DOUBLE_EQ(second, (27.0 * 2 + 8.0 * 3) / 12);
    cell.rec().n = 2;
    polygon_moments(cell.rec(), 1, mass, first, second);
    EXPECT_DOUBLE_EQ(mass, 3);
}

} // namespace
} // namespace zelk::zelkplan
