// The register kernel: its two lane backends bit for bit, the lanes against
// the arrays-only path, and the transitions of its state machine (growth,
// spill to the arrays and return, emptying, rotation, capacity, resumption
// in the middle of a leaf).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/clip_kernel.hpp"
#include "engine/engine_core.hpp"
#include "engine/local2_buffer.hpp"
#include "tests/engine/cell_compare.hpp"
#include "tests/engine/diagram.hpp"

namespace {

using namespace zelk;
using engine::PlainArith;
using test::Bound;
using test::Diagram;
using test::StartPolygon;
constexpr int inf = engine::cut_at_infinity;

enum Path { sse2, scalar, arrays };

template <class T, int P>
struct Bounded {
    template <class Ctx>
    int operator()(Local2<T>& cell, Ctx const& ctx, engine::BspWalk& walk) const {
        if constexpr (P == sse2) return engine::clip_kernel<PlainArith, engine::Sse2Lanes<T>>(cell, ctx, walk);
        if constexpr (P == scalar) return engine::clip_kernel<PlainArith, engine::ScalarLanes<T>>(cell, ctx, walk);
        if constexpr (P == arrays) return engine::clip_kernel_arrays<PlainArith>(cell, ctx, walk);
    }
};

template <int P, class T>
int run(engine::Local2Buffer<T>& buf, StartPolygon const& start, engine::EngineSeeds const& seeds, long long i) {
    buf.assign(start.xy.data(), start.ids.data(), start.size());
    return engine::run_cell<PlainArith>(buf.cell(), seeds, i, Bounded<T, P>{});
}

template <class T>
bool same_bits(Local2<T> const& a, Local2<T> const& b) {
    if (a.n != b.n || a.unbounded != b.unbounded) return false;
    for (int k = 0; k < a.n; ++k)
        if (std::memcmp(&a.x[k], &b.x[k], sizeof(T)) || std::memcmp(&a.y[k], &b.y[k], sizeof(T)) || a.cuts[k] != b.cuts[k])
            return false;
    return true;
}

StartPolygon plane_start() {
    StartPolygon s = test::box_polygon(-1, -1, 2, 2, 0);
    for (int& id : s.ids) id = inf;
    return s;
}

template <class T>
void compare_paths(Diagram const& d, StartPolygon const& start) {
    engine::EngineSeeds const seeds = d.seeds();
    engine::Local2Buffer<T> a(64), b(64), c(64);
    test::Tolerance const tol = std::is_same_v<T, double> ? test::double_tolerance(1.0) : test::float_tolerance(1.0);
    auto const same_id = [](long long id) { return id; };
    for (long long i = 0; i < d.n(); ++i) {
        ASSERT_EQ(run<sse2>(a, start, seeds, i), 0);
        ASSERT_EQ(run<scalar>(b, start, seeds, i), 0);
        ASSERT_EQ(run<arrays>(c, start, seeds, i), 0);
        EXPECT_TRUE(same_bits(a.cell(), b.cell())) << "SSE2 and scalar lanes differ for seed " << i;
        EXPECT_TRUE(test::same_polygon(test::plain_cell(a.cell()), test::plain_cell(c.cell()), tol, same_id))
            << "lanes and arrays differ for seed " << i;
    }
}

TEST(ClipKernel, BackendsAgreeBitForBitAndMatchTheArraysPath) {
    std::vector<double> const xy = test::random_points(3000, 11);
    Diagram const weighted = test::make_diagram(xy, test::random_weights(3000, 12, 3e-4), Bound::fitted);
    Diagram const plain = test::make_diagram(xy, std::vector<double>(3000, 0.0), Bound::tight);
    for (StartPolygon const& start :
         {test::box_polygon(0, 0, 1, 1, -1), test::regular_polygon(12, 0.5, 0.5, 0.6), plane_start()}) {
        compare_paths<double>(weighted, start);
        compare_paths<float>(weighted, start);
        compare_paths<double>(plain, start);
    }
}

// Records the states and the candidates of one kernel call.
struct Trace {
    std::vector<int> states;  // N for body N, -n for the arrays state with n vertices
    std::vector<long long> candidates;
    void body(int n) { states.push_back(n); }
    void arrays(int n) { states.push_back(-n); }
    void candidate(long long j) { candidates.push_back(j); }
};

struct KernelRun {
    int result;
    Trace trace;
    std::vector<double> x, y;
    std::vector<int> ids;  // in input seed indices for the cut ids >= 0
};

// One bounded kernel call for the seed of input index 0 of a one-leaf tree.
template <class L>
KernelRun kernel_run(std::vector<double> const& xy, std::vector<double> const& w, StartPolygon const& start,
                     int capacity = 16) {
    Diagram const d = test::make_diagram(xy, w, Bound::tight, 1);
    engine::EngineSeeds const seeds = d.seeds();
    engine::Local2Buffer<double> buf(capacity);
    buf.assign(start.xy.data(), start.ids.data(), start.size());
    auto const ctx = engine::make_seed_ctx<double>(seeds, d.tree.inverse[0]);
    engine::BspWalk walk{};
    KernelRun r;
    r.result = engine::clip_kernel<PlainArith, L>(buf.cell(), ctx, walk, r.trace);
    Local2<double> const& c = buf.cell();
    for (int k = 0; k < c.n; ++k) {
        r.x.push_back(c.x[k]), r.y.push_back(c.y[k]);
        r.ids.push_back(c.cuts[k] >= 0 ? int(d.tree.seed_order[c.cuts[k]]) : c.cuts[k]);
    }
    return r;
}

template <class L>
void check_transitions() {
    StartPolygon const square = test::box_polygon(0, 0, 4, 4, -1);
    {
        // A quadrilateral losing two adjacent vertices stays in body 4,
        // rotated so that the first kept vertex after the run is lane 0.
        KernelRun const r = kernel_run<L>({1, 2, 5, 2}, {0, 0}, square);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.trace.states, (std::vector<int>{4}));
        EXPECT_EQ(r.x, (std::vector<double>{0, 0, 3, 3}));
        EXPECT_EQ(r.y, (std::vector<double>{4, 0, 0, 4}));
        EXPECT_EQ(r.ids, (std::vector<int>{-4, -1, 1, -3}));
    }
    {
        // A triangle losing one vertex grows into body 4.
        StartPolygon const triangle{{0, 0, 4, 0, 0, 4}, {-1, -2, -3}};
        KernelRun const r = kernel_run<L>({1, 1, 4.5, 0.5}, {0, 0}, triangle);
        EXPECT_EQ(r.trace.states, (std::vector<int>{3, 4}));
        EXPECT_EQ(r.ids, (std::vector<int>{-3, -1, 1, -2}));
        EXPECT_EQ(r.x[0], 0.0);
        EXPECT_EQ(r.y[0], 4.0);
        EXPECT_EQ(r.y[2], 0.0);
        EXPECT_NEAR(r.x[3] + r.y[3], 4.0, 1e-15);
    }
    {
        // The bisector x + y = 4 passes through the corners (4, 0) and
        // (0, 4) (sd = 0): they stay, and the new vertices on their edges
        // coincide with them, leaving edges of length 0.
        KernelRun const r = kernel_run<L>({1, 1, 3, 3}, {0, 0}, square);
        EXPECT_EQ(r.trace.states, (std::vector<int>{4, 5}));
        EXPECT_EQ(r.x, (std::vector<double>{0, 0, 4, 4, 0}));
        EXPECT_EQ(r.y, (std::vector<double>{4, 0, 0, 0, 4}));
        EXPECT_EQ(r.ids, (std::vector<int>{-4, -1, -2, 1, -3}));
    }
    {
        // A heavier seed at the same point puts every lane outside.
        KernelRun const r = kernel_run<L>({1, 1, 1, 1}, {0, 1}, square);
        EXPECT_EQ(r.result, 0);
        EXPECT_TRUE(r.x.empty());
    }
    StartPolygon const octagon = test::regular_polygon(8, 0, 0, 1);
    {
        // x <= 0.95 cuts one vertex off the octagon: spilled with 8 vertices,
        // cut to 9 in the arrays; x <= 0.5 (a heavy seed at x = 3) leaves 7
        // and the lanes take the polygon back.
        KernelRun const r = kernel_run<L>({0, 0, 1.9, 0, 3, 0}, {0, 0, 6}, octagon);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.trace.states, (std::vector<int>{8, -8, 7}));
        EXPECT_EQ(r.x.size(), 7u);
        for (double x : r.x) EXPECT_LE(x, 0.5 + 1e-15);
    }
    {
        // With capacity 8 the 9th vertex does not fit: result 3, and the
        // record holds the octagon as the lanes spilled it.
        KernelRun const r = kernel_run<L>({0, 0, 1.9, 0}, {0, 0}, octagon, 8);
        EXPECT_EQ(r.result, 3);
        EXPECT_EQ(r.trace.states, (std::vector<int>{8, -8}));
        ASSERT_EQ(r.x.size(), 8u);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(r.x[k], octagon.xy[2 * k]);
            EXPECT_EQ(r.y[k], octagon.xy[2 * k + 1]);
        }
    }
    {
        // Outside lanes in two runs (a zig-zag fed as the start polygon):
        // the arrays cut removes the run with the largest distance, and the
        // lanes resume with the 6 vertices it leaves.
        StartPolygon const zigzag{{0, -1, 1, 2, 2, -1, 3, 1, 4, 3, 5, -1}, {-1, -2, -3, -4, -5, -6}};
        KernelRun const r = kernel_run<L>({0, -1, 0, 1}, {0, 0}, zigzag);
        EXPECT_EQ(r.trace.states, (std::vector<int>{6, -6, 6}));
        EXPECT_EQ(r.x, (std::vector<double>{0, 1, 2, 2.5, 4.75, 5}));
        EXPECT_EQ(r.y, (std::vector<double>{-1, 2, -1, 0, 0, -1}));
        EXPECT_EQ(r.ids, (std::vector<int>{-1, -2, -3, 1, -5, -6}));
    }
}

TEST(ClipKernel, TransitionsSse2) { check_transitions<engine::Sse2Lanes<double>>(); }
TEST(ClipKernel, TransitionsScalar) { check_transitions<engine::ScalarLanes<double>>(); }

TEST(ClipKernel, ArraysStatePrunesNodes) {
    // A dodecagon (more than 8 vertices, so the arrays state walks) around
    // the seed at the origin: the seed at (1.9, 0) cuts it, the leaf of the
    // two seeds at x = 100 and 101 cannot and is dropped by the node test.
    std::vector<double> const xy = {0, 0, 1.9, 0, 100, 0, 101, 0};
    Diagram d;
    d.tree = host::build_cpu_bsp_levels(xy.data(), 4, 2, 2);
    d.xy = host::to_tree_order(d.tree, xy.data(), 2);
    d.w.assign(4, 0.0);
    test::set_bounds(d, Bound::tight);
    ASSERT_EQ(d.tree.end[1] - d.tree.first[1], 2);
    engine::EngineSeeds const seeds = d.seeds();
    StartPolygon const start = test::regular_polygon(12, 0, 0, 1);
    engine::Local2Buffer<double> buf(16);
    buf.assign(start.xy.data(), start.ids.data(), start.size());
    auto const ctx = engine::make_seed_ctx<double>(seeds, d.tree.inverse[0]);
    engine::BspWalk walk{};
    Trace trace;
    EXPECT_EQ((engine::clip_kernel<PlainArith, engine::Sse2Lanes<double>>(buf.cell(), ctx, walk, trace)), 0);
    EXPECT_EQ(trace.states, (std::vector<int>{-12}));
    EXPECT_EQ(trace.candidates, (std::vector<long long>{d.tree.inverse[1]}));
    EXPECT_EQ(buf.cell().n, 13);
}

TEST(ClipKernel, ResumesInTheMiddleOfALeaf) {
    // Ten seeds in one leaf around a centre seed; the plane start is closed
    // by the first seeds of the leaf, and the kernel tries exactly the rest.
    std::vector<double> xy = {0.5, 0.5};
    for (int k = 0; k < 9; ++k) {
        double const t = 2 * M_PI * (k + 0.3) / 9;
        xy.push_back(0.5 + 0.3 * std::cos(t)), xy.push_back(0.5 + 0.3 * std::sin(t));
    }
    Diagram const d = test::make_diagram(xy, std::vector<double>(10, 0.0), Bound::tight, 1);
    engine::EngineSeeds const seeds = d.seeds();
    StartPolygon const start = plane_start();
    engine::Local2Buffer<double> buf(16);
    buf.assign(start.xy.data(), start.ids.data(), start.size());
    long long const i = d.tree.inverse[0];
    auto const ctx = engine::make_seed_ctx<double>(seeds, i);
    engine::BspWalk walk{};
    ASSERT_EQ(engine::unbounded_phase<PlainArith>(buf.cell(), ctx, walk), engine::UnboundedEnd::bounded);
    long long const resume = walk.cursor;
    ASSERT_LT(resume, walk.leaf_end) << "the leaf is to be half yielded";
    Trace trace;
    EXPECT_EQ((engine::clip_kernel<PlainArith, engine::Sse2Lanes<double>>(buf.cell(), ctx, walk, trace)), 0);
    std::vector<long long> rest;
    for (long long j = resume; j < 10; ++j)
        if (j != i) rest.push_back(j);
    EXPECT_EQ(trace.candidates, rest);
    EXPECT_FALSE(buf.cell().unbounded);
    EXPECT_EQ(buf.cell().n, 9);
}

}  // namespace
