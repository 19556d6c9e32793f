// The half-plane cut of a polygon in a Local2 record: placement rules of the
// new vertices and of the moved entries, results and flag updates, and
// agreement with an exact rational clip on random convex polygons.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/cut.hpp"
#include "engine/local2_buffer.hpp"
#include "engine/push_out.hpp"
#include "tests/engine/cell_compare.hpp"

namespace {

using namespace zelk;
using engine::CutPlane;
using engine::CutResult;
using engine::PlainArith;
constexpr int inf = engine::cut_at_infinity;

struct Vertex {
    double x, y;
    int id;
    bool operator==(Vertex const&) const = default;
};

template <class T>
std::vector<Vertex> vertices(Local2<T> const& c) {
    std::vector<Vertex> v;
    for (int k = 0; k < c.n; ++k) v.push_back({double(c.x[k]), double(c.y[k]), c.cuts[k]});
    return v;
}

template <class T>
void load(engine::Local2Buffer<T>& buf, std::vector<Vertex> const& poly, bool with_eq) {
    Local2<T>& c = buf.cell();
    c.n = static_cast<int>(poly.size());
    c.unbounded = false;
    for (int k = 0; k < c.n; ++k) {
        c.x[k] = T(poly[k].x);
        c.y[k] = T(poly[k].y);
        c.cuts[k] = poly[k].id;
        c.unbounded = c.unbounded || poly[k].id == inf;
    }
    c.eq_valid = false;
    if (with_eq) {
        engine::compute_edge_equations<PlainArith>(c);
        c.eq_valid = true;
    }
}

std::vector<Vertex> const square = {{0, 0, 10}, {4, 0, 11}, {4, 4, 12}, {0, 4, 13}};

struct PlacementCase {
    std::string name;
    std::vector<Vertex> polygon;
    double a, b, c;
    int result;
    std::vector<Vertex> expected;
};

void PrintTo(PlacementCase const& c, std::ostream* os) { *os << c.name; }


// 70 vertices (k, y_k) with id k, y_k = -1 but y = 1 at the vertices in
// ones and y = 3 at the one in top: beyond 64 vertices the runs are found
// by a scan of the distances instead of a bit mask.
std::vector<Vertex> long_chain(std::vector<int> const& ones, int top) {
    std::vector<Vertex> p;
    for (int k = 0; k < 70; ++k) p.push_back({double(k), -1, k});
    for (int k : ones) p[k].y = 1;
    if (top >= 0) p[top].y = 3;
    return p;
}

// chain with the vertices first..last replaced by the new ones.
std::vector<Vertex> replaced(std::vector<Vertex> chain, int first, int last, std::vector<Vertex> const& with) {
    chain.erase(chain.begin() + first, chain.begin() + last + 1);
    chain.insert(chain.begin() + first, with.begin(), with.end());
    return chain;
}

std::vector<PlacementCase> placement_cases() {
    std::vector<Vertex> wrapped = long_chain({68, 69, 0}, -1);
    wrapped = replaced(wrapped, 0, 0, {{0.5, 0, 0}});
    wrapped.pop_back();
    wrapped.pop_back();
    wrapped.insert(wrapped.begin(), {67.5, 0, 99});
    return {
        // A run of three, then the single vertex 41 farther out: the whole
        // count of outside vertices after the first start decides that the
        // runs are several.
        {"several_runs_beyond_64", long_chain({10, 11, 12}, 41), 0, 1, 0, 1,
         replaced(long_chain({10, 11, 12}, -1), 41, 41, {{40.25, 0, 99}, {41.75, 0, 41}})},
        // The largest distance at the end of its run {40, 41}: the run
        // starts one vertex before it.
        {"largest_ends_its_run_beyond_64", long_chain({10, 40}, 41), 0, 1, 0, 1,
         replaced(long_chain({10}, -1), 40, 41, {{39.5, 0, 99}, {41.75, 0, 41}})},
        // The run 68, 69, 0 wraps: the new vertices go first.
        {"wrapping_run_beyond_64", long_chain({68, 69, 0}, -1), 0, 1, 0, 1, wrapped},
        {"touching_vertex", square, 1, 1, 8, 0, square},
        {"one_vertex_off", square, 1, 1, 7, 1, {{0, 0, 10}, {4, 0, 11}, {4, 3, 99}, {3, 4, 12}, {0, 4, 13}}},
        {"two_vertices_in_place", square, 1, 0, 3, 1, {{0, 0, 10}, {3, 0, 99}, {3, 4, 12}, {0, 4, 13}}},
        {"wrapping_run", square, -1, 0, -1, 1, {{1, 4, 99}, {1, 0, 10}, {4, 0, 11}, {4, 4, 12}}},
        {"all_outside", square, 0, 1, -1, 2, {}},
        // Two runs left by rounding (fed as a non-convex list): the run with
        // the largest distance, {3, 4}, goes; vertex 1 stays outside.
        {"several_runs",
         {{0, -1, 0}, {1, 2, 1}, {2, -1, 2}, {3, 1, 3}, {4, 3, 4}, {5, -1, 5}},
         0, 1, 0, 1,
         {{0, -1, 0}, {1, 2, 1}, {2, -1, 2}, {2.5, 0, 99}, {4.75, 0, 4}, {5, -1, 5}}},
        // Equal largest distances in two runs: the lower-indexed one goes.
        {"several_runs_tie",
         {{0, -1, 0}, {1, 3, 1}, {2, -1, 2}, {3, 3, 3}, {4, -1, 4}},
         0, 1, 0, 1,
         {{0, -1, 0}, {0.25, 0, 99}, {1.75, 0, 1}, {2, -1, 2}, {3, 3, 3}, {4, -1, 4}}},
    };
}

class CutPlacement : public ::testing::TestWithParam<PlacementCase> {};

template <class T, bool WithEq>
void check_placement(PlacementCase const& pc) {
    engine::Local2Buffer<T> buf(static_cast<int>(pc.polygon.size()) + 2);
    load(buf, pc.polygon, WithEq);
    Local2<T>& cell = buf.cell();
    std::vector<T> nx0(cell.nx, cell.nx + cell.n), ny0(cell.ny, cell.ny + cell.n), off0(cell.off, cell.off + cell.n);
    CutPlane<T> const plane{T(pc.a), T(pc.b), T(pc.c), 99};
    CutResult const r = WithEq ? engine::clip_half_plane_eq<PlainArith>(cell, plane)
                               : engine::clip_half_plane<PlainArith>(cell, plane);
    ASSERT_EQ(int(r), pc.result);
    if (pc.result == 2) {
        EXPECT_EQ(cell.n, 0);
        EXPECT_EQ(cell.eq_valid, WithEq);
        cell.n = static_cast<int>(pc.polygon.size());
        EXPECT_EQ(vertices(cell), pc.polygon) << "an emptied cell keeps its arrays";
        return;
    }
    EXPECT_EQ(vertices(cell), pc.expected);
    for (std::size_t k = 0; k < pc.polygon.size(); ++k) {
        double const sd = pc.a * pc.polygon[k].x + pc.b * pc.polygon[k].y - pc.c;
        EXPECT_EQ(double(cell.sd[k]), sd) << "sd of vertex " << k;
    }
    if constexpr (WithEq) {
        // Every edge carries the equation of the edge it is part of: the
        // cut's plane for the new edge, the old edge's for all others.
        for (int k = 0; k < cell.n; ++k) {
            int const id = cell.cuts[k];
            if (id == 99) {
                EXPECT_EQ(cell.nx[k], plane.a);
                EXPECT_EQ(cell.ny[k], plane.b);
                EXPECT_EQ(cell.off[k], plane.c);
                continue;
            }
            auto const old = std::find_if(pc.polygon.begin(), pc.polygon.end(), [&](Vertex const& v) { return v.id == id; });
            std::size_t const m = old - pc.polygon.begin();
            EXPECT_EQ(cell.nx[k], nx0[m]) << "edge " << k;
            EXPECT_EQ(cell.ny[k], ny0[m]) << "edge " << k;
            EXPECT_EQ(cell.off[k], off0[m]) << "edge " << k;
        }
    }
}

TEST_P(CutPlacement, DoubleWithEquations) { check_placement<double, true>(GetParam()); }
TEST_P(CutPlacement, DoubleWithoutEquations) { check_placement<double, false>(GetParam()); }
TEST_P(CutPlacement, FloatWithEquations) { check_placement<float, true>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, CutPlacement, ::testing::ValuesIn(placement_cases()),
                         [](auto const& info) { return info.param.name; });

TEST(Cut, OverCapacityChangesOnlyTheDistances) {
    engine::Local2Buffer<double> buf(4);
    load(buf, square, true);
    Local2<double>& cell = buf.cell();
    cell.unbounded = true;  // flags must come back as they were
    std::vector<double> before;
    for (double* a : {cell.x, cell.y, cell.nx, cell.ny, cell.off}) before.insert(before.end(), a, a + 4);
    EXPECT_EQ(engine::clip_half_plane_eq<PlainArith>(cell, CutPlane<double>{1, 1, 7, 99}), CutResult::over_capacity);
    std::vector<double> after;
    for (double* a : {cell.x, cell.y, cell.nx, cell.ny, cell.off}) after.insert(after.end(), a, a + 4);
    EXPECT_EQ(after, before);
    EXPECT_EQ(vertices(cell), square);
    EXPECT_TRUE(cell.unbounded);
    EXPECT_TRUE(cell.eq_valid);
    EXPECT_EQ(cell.sd[2], 1.0);
}

TEST(Cut, FlagsFollowTheEdgesAtInfinity) {
    struct Case {
        std::vector<Vertex> polygon;
        bool eq_valid;
        double a, b, c;
        bool unbounded_after, eq_valid_after;
    };
    std::vector<Vertex> const open = {{0, 0, inf}, {4, 0, 11}, {4, 4, 12}, {0, 4, 13}};
    for (Case const& t : {
             Case{open, true, 0, -1, -1, false, false},  // removes the last edge at infinity
             Case{open, true, 1, 0, 3, true, true},      // keeps part of it
             Case{square, true, 1, 0, 3, false, true},   // bounded: eq_valid stays set
             Case{square, false, 1, 0, 3, false, false},
         }) {
        engine::Local2Buffer<double> buf(8);
        load(buf, t.polygon, t.eq_valid);
        Local2<double>& cell = buf.cell();
        EXPECT_EQ(engine::clip_half_plane_eq<PlainArith>(cell, CutPlane<double>{t.a, t.b, t.c, 99}), CutResult::cut);
        EXPECT_EQ(cell.unbounded, t.unbounded_after);
        EXPECT_EQ(cell.eq_valid, t.eq_valid_after);
    }
}

// The push-out of the right side of a unit square, an edge at infinity:
// its two vertices move along +x, and the side's offset with them, by the
// largest parameter at which one of them reaches the line, plus the growth
// (1 + t) g (g = 1e-6 in double, 1e-5 in float). A line whose |a ux + b uy|
// is at most 1e-9 |(a, b)| |u| moves nothing, from either side; one just
// beyond that bound moves them across. The other vertices and edges stay.
template <class T>
void push_out_cases(T growth) {
    std::vector<Vertex> const open = {{0, 0, 10}, {1, 0, inf}, {1, 1, 12}, {0, 1, 13}};
    T const shift = T(3) * growth + T(2);
    struct Case {
        T a, b, c;
        T shift;  // -1: some shift beyond 1e8
    } const cases[] = {
        {1, 0, 3, shift},          {-1, 0, -3, shift},       {-1, 0, 0, 0},
        {T(3e-9), 1, T(0.5), -1},  {T(-3e-9), 1, T(-0.5), -1}, {T(1e-9), 1, T(0.5), 0},
        {T(3e-10), 1, T(0.5), 0},  {T(-3e-10), 1, T(-0.5), 0},
    };
    for (Case const& t : cases) {
        engine::Local2Buffer<T> buf(8);
        load(buf, open, false);
        Local2<T>& cell = buf.cell();
        engine::push_out_unbounded<PlainArith>(cell, CutPlane<T>{t.a, t.b, t.c, 99});
        EXPECT_TRUE(cell.eq_valid);
        if (t.shift < 0)
            EXPECT_GT(cell.x[1], 1e8) << t.a;
        else
            EXPECT_EQ(cell.x[1], T(1) + t.shift) << t.a;
        EXPECT_EQ(cell.x[2], cell.x[1]) << t.a;
        EXPECT_EQ(cell.off[1], cell.x[1]) << t.a;
        std::vector<T> const still = {cell.x[0], cell.y[0], cell.y[1], cell.y[2], cell.x[3], cell.y[3],
                                      cell.off[0], cell.off[2], cell.off[3], cell.nx[1], cell.ny[1]};
        EXPECT_EQ(still, (std::vector<T>{0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0})) << t.a;
    }
}

TEST(PushOut, MovesTheEdgesAtInfinityAcrossTheLine) {
    push_out_cases<double>(1e-6);
    push_out_cases<float>(1e-5f);
}

// The equation of edge k from vertex k to k': nx = y' - y, ny = x - x',
// off = x nx + ny y at vertex k (at k' the same line rounds differently).
TEST(PushOut, EdgeEquationsFromTheFirstVertex) {
    std::vector<Vertex> const triangle = {{0.1, 0.2, 1}, {0.7, 0.3, 2}, {0.35, 0.9, 3}};
    engine::Local2Buffer<double> buf(4);
    load(buf, triangle, true);
    Local2<double> const& c = buf.cell();
    for (int k = 0; k < 3; ++k) {
        Vertex const& p = triangle[k];
        Vertex const& q = triangle[(k + 1) % 3];
        double const nx = q.y - p.y, ny = p.x - q.x;
        EXPECT_EQ(c.nx[k], nx) << k;
        EXPECT_EQ(c.ny[k], ny) << k;
        EXPECT_EQ(c.off[k], p.x * nx + ny * p.y) << k;
    }
    EXPECT_NE(c.off[0], 0.7 * c.nx[0] + c.ny[0] * 0.3);
}

// A vertex between two edges on one line, one of them at infinity, has no
// velocity (the determinant is 0) and stays where it is; the vertex at the
// other end of the infinite edge moves down along its side.
TEST(PushOut, VertexBetweenParallelEdgesStays) {
    std::vector<Vertex> const open = {{0, 0, 10}, {1, 0, inf}, {2, 0, 12}, {2, 1, 13}, {0, 1, 14}};
    engine::Local2Buffer<double> buf(8);
    load(buf, open, false);
    Local2<double>& cell = buf.cell();
    engine::push_out_unbounded<PlainArith>(cell, CutPlane<double>{0, -1, 1, 99});
    double const s = 2 * 1e-6 + 1;
    EXPECT_EQ(vertices(cell), (std::vector<Vertex>{{0, 0, 10}, {1, 0, inf}, {2, -s, 12}, {2, 1, 13}, {0, 1, 14}}));
    EXPECT_EQ(cell.ux[1], 0);
    EXPECT_EQ(cell.uy[1], 0);
    EXPECT_EQ(cell.off[1], s);
}

TEST(Cut, EmptyRecordIsLeftAlone) {
    engine::Local2Buffer<double> buf(8);
    for (int n : {0, -3}) {
        buf.cell().n = n;
        EXPECT_EQ(engine::clip_half_plane<PlainArith>(buf.cell(), CutPlane<double>{1, 0, 0, 1}), CutResult::unchanged);
        EXPECT_EQ(buf.cell().n, n);
    }
}

// Random convex polygons and lines through them against the exact clip.
template <class T>
void random_cuts_match_exact_clip(bool with_eq) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    test::Tolerance const tol = std::is_same_v<T, double> ? test::double_tolerance(1.0) : test::float_tolerance(1.0);
    // Mostly cell-sized polygons; some around 64 vertices, where the search
    // for the outside run changes from a bit mask to a scan.
    int const large[] = {62, 63, 64, 65, 66, 100, 130};
    for (int trial = 0; trial < 2000; ++trial) {
        int const n = trial % 10 == 9 ? large[(trial / 10) % 7] : 3 + trial % 14;
        std::vector<double> angle(n);
        for (double& t : angle) t = 2 * M_PI * u(rng);
        std::sort(angle.begin(), angle.end());
        std::vector<Vertex> poly;
        for (int k = 0; k < n; ++k)
            poly.push_back({double(T(0.5 + 0.4 * std::cos(angle[k]))), double(T(0.5 + 0.4 * std::sin(angle[k]))), -1 - k});
        double const t = 2 * M_PI * u(rng);
        CutPlane<T> const plane{T(std::cos(t)), T(std::sin(t)), T(u(rng) - 0.2), 7};

        engine::Local2Buffer<T> buf(160);
        load(buf, poly, with_eq);
        CutResult const r = with_eq ? engine::clip_half_plane_eq<PlainArith>(buf.cell(), plane)
                                    : engine::clip_half_plane<PlainArith>(buf.cell(), plane);

        std::vector<double> xy;
        std::vector<int> ids;
        for (Vertex const& v : poly) xy.push_back(v.x), xy.push_back(v.y), ids.push_back(v.id);
        oracle::ExactPolygon exact = oracle::exact_polygon(xy.data(), ids.data(), n);
        oracle::exact_clip(exact, mpq_class(double(plane.a)), mpq_class(double(plane.b)), mpq_class(double(plane.c)), 7);
        oracle::remove_repeated_vertices(exact);
        EXPECT_EQ(r == CutResult::emptied, exact.size() == 0) << "trial " << trial;
        if (exact.size() == 0) continue;
        EXPECT_TRUE(test::same_cell(test::plain_cell(buf.cell()), exact, tol, [](long long id) { return id; }))
            << "trial " << trial;
    }
}

TEST(Cut, RandomCutsMatchExactClip) {
    random_cuts_match_exact_clip<double>(true);
    random_cuts_match_exact_clip<double>(false);
    random_cuts_match_exact_clip<float>(true);
}

}  // namespace
