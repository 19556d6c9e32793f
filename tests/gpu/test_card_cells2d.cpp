// The 2-D card cell entry run whole on the block emulator: the Hessian-vector
// product against exact power cells, the passes that hand cells on, failed
// cells, refusals of the variant and of scratch takes, and the statistics
// line.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/bind.hpp"
#include "gpu/cells/cells2d.hpp"
#include "gpu/cells/kernels2d.hpp"
#include "gpu/support/emulator.hpp"
#include "gpu/support/entry.hpp"
#include "gpu/support/fake_cuda_api.hpp"
#include "tests/bits.hpp"
#include "tests/gpu/card_testing.hpp"
#include "tests/gpu/cells_testing.hpp"
#include "tests/gpu/cells2d_testing.hpp"

namespace fake = zelk::detail::fake_cuda;
using fake::Call;
using zelk::host::TakeArena;
using zelk::testing::Cells2dCall;
using zelk::testing::exact_box;
using zelk::testing::oracle_row;
namespace gpu2d = zelk::gpu2d;
namespace test = zelk::test;

namespace {

using zelk::testing::reset_card;
using zelk::testing::stats_of;
using zelk::testing::test_sm_count;

// v by input index, a smooth function of the seed's position (seeds at one
// point share a value, so that which of them an edge is given to does not
// matter), with `extra` entries beyond the seeds.
std::vector<double> test_vector(test::Diagram const& d, unsigned seed, long long extra = 0) {
    std::vector<double> v(static_cast<std::size_t>(d.n() + extra), -3.0);
    for (long long p = 0; p < d.n(); ++p)
        v[static_cast<std::size_t>(d.tree.seed_order[p])] =
            std::sin(5.0 * d.xy[2 * p] + seed) + std::cos(7.0 * d.xy[2 * p + 1] - seed);
    return v;
}

// A seed at each centre and k seeds on a circle of radius r around it, so
// that the centre's cell has k edges.
test::Diagram rings(std::vector<std::array<double, 2>> const& centres, int k, double r, int levels = 0) {
    std::vector<double> xy;
    for (auto const& c : centres) {
        xy.push_back(c[0]);
        xy.push_back(c[1]);
        for (int q = 0; q < k; ++q) {
            double const t = 2.0 * M_PI * (q + 0.25) / k;
            xy.push_back(c[0] + r * std::cos(t));
            xy.push_back(c[1] + r * std::sin(t));
        }
    }
    std::vector<double> const w(xy.size() / 2, 0.0);
    return test::make_diagram(xy, w, test::Bound::fitted, levels);
}

test::Diagram random_diagram(long long n, unsigned seed, double spread, test::Bound bound) {
    return test::make_diagram(test::random_points(n, seed), test::random_weights(n, seed + 7, spread), bound);
}

// Seeds in pairs at one point: equal weights (both keep their cell), and
// unequal (the heavier one empties the other's cell).
test::Diagram coincident() {
    std::vector<double> xy, w;
    for (int q = 0; q < 12; ++q) {
        double const x = 0.1 + 0.07 * q, y = 0.2 + 0.05 * ((q * 5) % 12);
        for (int c = 0; c < 2; ++c) {
            xy.push_back(x);
            xy.push_back(y);
            w.push_back(q % 2 == 0 ? 0.0 : 0.001 * c);
        }
    }
    return test::make_diagram(xy, w, test::Bound::tight);
}

// A regular grid: square cells whose corners lie on several bisectors at
// once, so that cuts pass exactly through vertices.
test::Diagram grid(int k) {
    std::vector<double> xy;
    for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b) xy.insert(xy.end(), {(a + 0.5) / k, (b + 0.5) / k});
    return test::make_diagram(xy, std::vector<double>(xy.size() / 2, 0.0), test::Bound::tight);
}

void expect_oracle(test::Diagram const& d, std::vector<double> const& v, std::vector<double> const& out, double rho,
                   std::function<zelk::oracle::ExactPolygon(long long)> const& start = {}) {
    for (long long i = 0; i < d.n(); ++i) {
        auto const row = oracle_row(d, v, i, start ? start(i) : exact_box(0.0, 1.0), rho);
        ASSERT_NEAR(out[static_cast<std::size_t>(i)], row.out, 1e-9 * row.scale + 1e-300) << "tree position " << i;
    }
}

// The product of the test vector on d, run whole on the emulator; a
// density of 0 leaves the density tensor out (1.0).
Cells2dCall run_product(test::Diagram const& d, double density, TakeArena& arena) {
    reset_card();
    Cells2dCall call(d, test_vector(d, 11, 3));
    if (density > 0) call.set_density(density);
    EXPECT_EQ(call.run(arena), nullptr);
    return call;
}

struct OracleCase {
    const char* name;
    std::function<test::Diagram()> diagram;
    double density; // 0: the density tensor is absent (1.0)
    int deepest;    // the deepest pass some cell reaches: 0 first, 1 second, 2 shared, 3 global; -1 any
};

class Cells2dOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(Cells2dOracle, ProductMatchesExactCells) {
    OracleCase const& c = GetParam();
    test::Diagram const d = c.diagram();
    TakeArena arena;
    Cells2dCall const call = run_product(d, c.density, arena);
    expect_oracle(d, call.v, call.out, c.density > 0 ? c.density : 1.0);
    EXPECT_EQ(call.errors, std::vector<int>(25, 0));
    gpu2d::CardCellStats const s = stats_of(arena);
    for (int pass = 0; pass < 3 && c.deepest >= 0; ++pass)
        EXPECT_EQ(s.counter[pass] > 0, c.deepest > pass) << "counter " << pass;
    EXPECT_EQ(s.counter[gpu2d::stat::failed], 0u);
    EXPECT_EQ(s.counter[gpu2d::stat::facets], 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Diagrams, Cells2dOracle,
    ::testing::Values(
        OracleCase{"random_fitted", [] { return random_diagram(150, 3, 0.01, test::Bound::fitted); }, 0, 1},
        OracleCase{"random_heavy_weights", [] { return random_diagram(200, 5, 0.05, test::Bound::tight); }, 2.5, 1},
        OracleCase{"unpruned", [] { return random_diagram(60, 9, 0.0, test::Bound::none); }, 0, -1},
        OracleCase{"coincident", coincident, 0, 0},
        OracleCase{"grid", [] { return grid(9); }, 0, -1},
        OracleCase{"mostly_empty_leaves",
                   [] { return test::make_diagram(test::random_points(60, 12), test::random_weights(60, 13, 0.01),
                                                  test::Bound::fitted, 9); },
                   0, -1},
        OracleCase{"one_seed", [] { return random_diagram(1, 1, 0.0, test::Bound::tight); }, 0, 0},
        OracleCase{"ring_7", [] { return rings({{0.5, 0.5}}, 7, 0.3); }, 0, 0},
        OracleCase{"ring_12", [] { return rings({{0.5, 0.5}}, 12, 0.3); }, 0, 1},
        OracleCase{"ring_40", [] { return rings({{0.5, 0.5}}, 40, 0.3); }, 0, 2},
        OracleCase{"ring_300", [] { return rings({{0.5, 0.5}}, 300, 0.3); }, 0.5, 3},
        // One leaf of all seeds: the warp passes take its seeds in batches of 32.
        OracleCase{"ring_40_one_leaf", [] { return rings({{0.5, 0.5}}, 40, 0.3, 1); }, 0, 2}),
    [](auto const& info) { return std::string(info.param.name); });

// Every bit of the product on fixed diagrams, against hashes recorded from
// the kernels run here (host arithmetic without contraction, so every fused
// multiply-add is the one the kernels write): a change in the arithmetic of
// the bisectors, the cuts or the edge terms moves them, where the oracle's
// tolerance would not see it.
TEST(Cells2d, ProductBitsAsRecorded) {
    struct Case {
        const char* name;
        std::function<test::Diagram()> diagram;
        double density;
        const char* expected;
    };
    std::vector<Case> const cases{
        {"random_fitted", [] { return random_diagram(150, 3, 0.01, test::Bound::fitted); }, 0, "b778c8be11347968"},
        {"random_heavy_weights", [] { return random_diagram(200, 5, 0.05, test::Bound::tight); }, 2.5, "36ec5317967bc8c3"},
        {"ring_40", [] { return rings({{0.5, 0.5}}, 40, 0.3); }, 0, "c51018671a448892"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        TakeArena arena;
        EXPECT_EQ(zelk::testing::bits_hash(run_product(c.diagram(), c.density, arena).out), c.expected);
    }
}

TEST(Cells2d, WarpPassesGiveTheSameBitsUnderEverySchedule) {
    test::Diagram const d = rings({{0.45, 0.5}}, 40, 0.25);
    zelk::testing::expect_the_same_bits_under_every_schedule([&] { return Cells2dCall(d, test_vector(d, 2)); });
}

template <class Edit>
const char* run_prepared(Cells2dCall& call, TakeArena& arena, Edit const& edit) {
    call.bind();
    return zelk::testing::run_prepared(call.args, arena, &gpu2d::prepare_cells2d, edit);
}

TEST(Cells2d, CellsBeyondTheLastCapacityFailAndOnlyTheFirstIsRecorded) {
    reset_card();
    test::Diagram const d = rings({{0.25, 0.5}, {0.75, 0.5}}, 260, 0.2);
    Cells2dCall call(d, test_vector(d, 4));
    std::fill(call.out.begin(), call.out.end(), 0.0);
    std::fill(call.errors.begin(), call.errors.end(), 0);
    TakeArena arena;
    ASSERT_EQ(run_prepared(call, arena, [](gpu2d::CellPasses2d& p) { p.capacity = 40; }), nullptr);
    std::vector<long long> centres;
    for (long long i = 0; i < d.n(); ++i)
        if (d.tree.seed_order[i] % 261 == 0) centres.push_back(i);
    ASSERT_EQ(centres.size(), 2u);
    gpu2d::CardCellStats const s = stats_of(arena);
    EXPECT_EQ(s.counter[gpu2d::stat::over_third], 2u);
    EXPECT_EQ(s.counter[gpu2d::stat::failed], 2u);
    EXPECT_EQ(call.errors[0], 1);
    EXPECT_EQ(call.errors[1], 2);
    EXPECT_EQ(call.errors[2], 1);
    EXPECT_TRUE(call.errors[3] == d.tree.seed_order[centres[0]] || call.errors[3] == d.tree.seed_order[centres[1]]);
    for (long long i = 0; i < d.n(); ++i) {
        bool const centre = i == centres[0] || i == centres[1];
        double const want = centre ? 0.0 : oracle_row(d, call.v, i, exact_box(0, 1), 1.0).out;
        ASSERT_NEAR(call.out[static_cast<std::size_t>(i)], want, 1e-9) << i;
    }
}

// Start polygon and start cuts (the unit leaves them empty; the kernels
// honour them) with the optional moments output.
struct StartCase {
    const char* name;
    std::vector<double> polygon; // xy, counter-clockwise
    std::vector<double> cuts;    // rows a, b, c of a X + b Y <= c
};

class Cells2dStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(Cells2dStart, CellsOfTheStartShapeWithMoments) {
    StartCase const& c = GetParam();
    reset_card();
    test::Diagram const d = random_diagram(90, 21, 0.005, test::Bound::fitted);
    Cells2dCall call(d, test_vector(d, 8));
    std::vector<double> moments(2 * static_cast<std::size_t>(d.n()), -1.0);
    std::vector<double> directions, offsets;
    for (std::size_t k = 0; k < c.cuts.size(); k += 3) {
        directions.insert(directions.end(), {c.cuts[k], c.cuts[k + 1]});
        offsets.push_back(c.cuts[k + 2]);
    }
    TakeArena arena;
    ASSERT_EQ(run_prepared(call, arena,
                           [&](gpu2d::CellPasses2d& p) {
                               auto& pb = p.problem;
                               pb.moments = {moments.data(), {16, 8}};
                               if (!c.polygon.empty()) {
                                   pb.start_polygon = {c.polygon.data(), {16, 8}};
                                   pb.start_vertex_count = static_cast<int>(c.polygon.size() / 2);
                               }
                               if (!offsets.empty()) {
                                   pb.start_directions = {directions.data(), {16, 8}};
                                   pb.start_offsets = {offsets.data(), {8}};
                                   pb.start_cut_count = static_cast<int>(offsets.size());
                               }
                           }),
              nullptr);
    zelk::oracle::ExactPolygon start;
    if (!c.polygon.empty()) {
        std::vector<int> ids(c.polygon.size() / 2);
        for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = -5 - static_cast<int>(k);
        start = zelk::oracle::exact_polygon(c.polygon.data(), ids.data(), static_cast<int>(ids.size()));
    } else {
        start = exact_box(0.0, 1.0);
        for (std::size_t k = 0; k < offsets.size(); ++k)
            zelk::oracle::exact_clip(start, directions[2 * k], directions[2 * k + 1], offsets[k], -5 - long(k));
    }
    for (long long i = 0; i < d.n(); ++i) {
        auto const row = oracle_row(d, call.v, i, start, 1.0);
        double const tol = 1e-9 * row.scale + 1e-300;
        ASSERT_NEAR(call.out[static_cast<std::size_t>(i)], row.out, tol) << i;
        ASSERT_NEAR(moments[2 * static_cast<std::size_t>(i)], row.gx, 4 * tol) << i;
        ASSERT_NEAR(moments[2 * static_cast<std::size_t>(i) + 1], row.gy, 4 * tol) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Cells2dStart,
                         ::testing::Values(StartCase{"hexagon",
                                                     {0.5, 0.05, 0.95, 0.3, 0.95, 0.7, 0.5, 0.95, 0.05, 0.7, 0.05, 0.3},
                                                     {}},
                                           StartCase{"two_cuts", {}, {1.0, 1.0, 1.4, -1.0, 0.5, 0.3}},
                                           // Four corners cut off, then one vertex of the octagon: nine
                                           // vertices before any seed, past the first pass.
                                           StartCase{"nine_vertices_from_five_cuts",
                                                     {},
                                                     {-1, -1, -0.2, 1, -1, 0.8, -1, 1, 0.8, 1, 1, 1.8, 1, 2, 2.7}}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(Cells2d, RefusedTakeLeavesTheZeroFillAndLaunchesNothing) {
    test::Diagram const d = random_diagram(40, 2, 0.0, test::Bound::tight);
    zelk::testing::expect_refused_takes_launch_nothing([&] { return Cells2dCall(d, test_vector(d, 1)); }, 6);
}

TEST(Cells2d, ARefusedSlotBufferIsTheOnlyTake) {
    test::Diagram const d = random_diagram(40, 2, 0.0, test::Bound::tight);
    zelk::testing::expect_nothing_taken_after_a_refused_slot_buffer([&] { return Cells2dCall(d, test_vector(d, 1)); });
}

// f = min(max(N + 4, 4), 32768) sizes the first take, 64 slots of f
// vertices of 48 bytes; refusing it shows the size asked for at any N.
TEST(Cells2d, LastPassCapacityFollowsTheSeedCount) {
    struct Case {
        long long n, f;
    };
    test::Diagram const d = random_diagram(5, 1, 0.0, test::Bound::tight);
    for (Case const c : {Case{0, 4}, Case{1, 5}, Case{32763, 32767}, Case{32764, 32768}, Case{50000, 32768}})
        zelk::testing::expect_slot_buffer_take([&] { return Cells2dCall(d, test_vector(d, 1)); }, c.n, 48 * c.f);
}

// The node records: the box widened to float (lower corner toward -inf,
// upper toward +inf), the slope to nearest, the offset toward +inf, the
// range as the low 32 bits of its int64 values.
TEST(Cells2d, NodeRecordsRoundTheBoxOutwardAndTheOffsetUp) {
    double const third = 1.0 / 3.0;
    // [node][lo/hi][axis], chosen so that to nearest differs from the
    // directed rounding in both directions.
    std::vector<double> const box = {0.1, -0.1, third, 0.7, -third, 0.3, 2.0, -0.7, 0.25, 0.5, 0.75, 1.0};
    std::vector<double> const slope = {0.1, -third, -0.1, third, 0.0, 1.5};
    std::vector<double> const offset = {0.1, -0.1, third};
    std::vector<long long> const first = {0, 5, (1LL << 32) + 9};
    std::vector<long long> const end = {12, (3LL << 32) + 7, 12};
    std::vector<gpu2d::Node2> nodes(3);
    fake::reset();
    zelk::CudaQueue const queue{reinterpret_cast<cudaStream_t>(0x3)};
    zelk::detail::launch_custom<gpu2d::make_nodes>(
        queue, 1, 128, 0, 3LL, gpu2d::Strided<double const, 3>{box.data(), {32, 16, 8}},
        gpu2d::Strided<double const, 2>{slope.data(), {16, 8}}, gpu2d::Strided<double const, 1>{offset.data(), {8}},
        gpu2d::Strided<long long const, 1>{first.data(), {8}}, gpu2d::Strided<long long const, 1>{end.data(), {8}},
        nodes.data());
    zelk::testing::expect_node_roundings<2>(nodes, box, slope, offset);
    EXPECT_EQ(nodes[1].first, 5);
    EXPECT_EQ(nodes[1].end, 7);
    EXPECT_EQ(nodes[2].first, 9);
    EXPECT_EQ(nodes[2].end, 12);
}

// The float node test of one vertex against one node, relative to the seed
// split into a float pair: visited when the least power-distance advantage
// over the box, (c0 - s q) + (|q - v|^2 - |v|^2) with q = v + s / 2 clamped,
// is at most 1e-6 times (|v|^2 + |q - v|^2 + |c0| + |s_x q_x| + |s_y q_y|).
struct NodeTestCase {
    const char* name;
    double x, y, w;                    // the seed
    float lo_x, lo_y, hi_x, hi_y;      // the node's box
    float slope_x, slope_y, offset;    // its weight bound
    float vx, vy;                      // the vertex, relative to the seed
    bool visited;
};

TEST(CardWalk, NodeTestBoundAndTolerance) {
    double const tiny = std::ldexp(1.0, -30);
    NodeTestCase const cases[] = {
        {"bound 0 at tolerance 0 is visited", 0, 0, 0, -1, -1, 1, 1, 0, 0, 0, 0, 0, true},
        {"bound within 1e-6 of the terms", 0, 0, 1e-6, 2, -1, 3, 1, 0, 0, 0, 1, 0, true},
        {"bound beyond 1e-6 of the terms", 0, 0, 5e-6, 2, -1, 3, 1, 0, 0, 0, 1, 0, false},
        {"|c0| counts in the tolerance", 0, 0, 0, 1, -1, 2, 1, -2, 0, 3.0f - 4.5e-6f, 0, 0, true},
        {"interior minimum at v + s / 2", 0, 0, 0.2, -10, -10, 10, 10, 1, 0, 0, 0, 0, true},
        {"minimum clamped to the upper side", 0, 0, 0.22, -10, -10, 0.3f, 10, 1, 0, 0, 0, 0, false},
        {"a heavier node is visited", 0, 0, 0, -1, -1, 1, 1, 0, 0, 1, 0, 0, true},
        {"seed residual inside the lower side", 1 + tiny, 0, 0, 1, -1, 2, 1, 0, 0, 0, 0, 0, true},
        {"seed residual beyond the upper side", 1 + tiny, 0, 0, 0, -1, 1, 1, 0, 0, 0, 0, 0, false},
        {"weight residual above the offset", 0, 0, 1 + tiny, -1, -1, 1, 1, 0, 0, 1, 0, 0, false},
    };
    for (NodeTestCase const& c : cases) {
        gpu2d::Node2 node{};
        node.box[0] = c.lo_x, node.box[1] = c.lo_y, node.box[2] = c.hi_x, node.box[3] = c.hi_y;
        node.slope_xy[0] = c.slope_x, node.slope_xy[1] = c.slope_y, node.offset = c.offset;
        gpu2d::NodeArray<gpu2d::Node2> const tree{&node};
        double const seed[2] = {c.x, c.y};
        auto const ctx = gpu2d::make_walk_ctx<2>(tree, 0, 1, seed, c.w);
        float const v[2] = {c.vx, c.vy};
        EXPECT_EQ(gpu2d::vertex_admits(gpu2d::node_frame(ctx, node), v), c.visited) << c.name;
    }
}

// The card walk over a tree of three levels (leaves of two seeds along x,
// boxes [0, 1], [2, 3], [4, 5], [6, 7]): the nearer child by float box
// distance first, the child p + 1 on equal distances, the deepest pending
// node next; the cell's own seed is not yielded.
TEST(CardWalk, NearerChildFirstAndTheDeepestPendingNext) {
    struct Box {
        float lo, hi;
        int first, end;
    };
    Box const boxes[7] = {{0, 7, 0, 8}, {0, 3, 0, 4}, {0, 1, 0, 2}, {2, 3, 2, 4},
                          {4, 7, 4, 8}, {4, 5, 4, 6}, {6, 7, 6, 8}};
    std::vector<gpu2d::Node2> nodes(7);
    for (int p = 0; p < 7; ++p) {
        nodes[p].box[0] = boxes[p].lo, nodes[p].box[2] = boxes[p].hi;
        nodes[p].box[1] = 0, nodes[p].box[3] = 1;
        nodes[p].first = boxes[p].first, nodes[p].end = boxes[p].end;
    }
    struct Case {
        double x;
        int i;
        std::vector<long long> order;
    };
    for (Case const& c : {Case{3.5, 0, {2, 3, 1, 4, 5, 6, 7}}, Case{6.5, 7, {6, 4, 5, 2, 3, 0, 1}},
                          Case{1.5, 3, {0, 1, 2, 4, 5, 6, 7}}}) {
        gpu2d::NodeArray<gpu2d::Node2> const tree{nodes.data()};
        double const seed[2] = {c.x, 0.5};
        auto const ctx = gpu2d::make_walk_ctx<2>(tree, c.i, 3, seed, 0.0);
        gpu2d::CardWalk::Slots slots;
        gpu2d::CardWalk walk(slots, 3);
        std::vector<long long> got;
        long long j;
        while (zelk::engine::walk_next<gpu2d::Arith>(ctx, walk, zelk::engine::VisitEveryNode{}, j)) got.push_back(j);
        EXPECT_EQ(got, c.order) << "seed at x = " << c.x;
    }
}

// A regular k-gon of radius 0.4 around (0.5, 0.5) as the start polygon of
// one seed at its centre, alone or with a second seed whose bisector cuts
// off vertex 0 only (the centre's cell then needs k + 1 vertices, the
// other's starts from the k-gon too). Each pass keeps a cell of exactly
// its capacity and hands on one more: 8 and 16 in registers, 256 in shared
// memory, f in the global slots (f set here).
struct CapacityCase {
    int k;
    bool cut;
    int f;                          // 0: the unit's own
    std::array<unsigned long long, 4> counters; // 0, 1, 2 and failed
};

// A regular k-gon of radius r around (0.5, 0.5), vertex 0 on the x axis.
std::vector<double> regular_polygon(int k, double r) {
    std::vector<double> xy;
    for (int q = 0; q < k; ++q) {
        double const t = 2.0 * M_PI * q / k;
        xy.insert(xy.end(), {0.5 + r * std::cos(t), 0.5 + r * std::sin(t)});
    }
    return xy;
}

TEST(Cells2d, EveryPassHoldsACellOfExactlyItsCapacity) {
    CapacityCase const cases[] = {
        {8, false, 0, {0, 0, 0, 0}},      {9, false, 0, {1, 0, 0, 0}},       {16, false, 0, {1, 0, 0, 0}},
        {17, false, 0, {1, 1, 0, 0}},     {256, false, 0, {1, 1, 0, 0}},     {257, false, 257, {1, 1, 1, 0}},
        {257, false, 256, {1, 1, 1, 1}},  {7, true, 0, {0, 0, 0, 0}},        {8, true, 0, {1, 0, 0, 0}},
        {15, true, 0, {2, 0, 0, 0}},      {16, true, 0, {2, 1, 0, 0}},       {255, true, 0, {2, 2, 0, 0}},
        {256, true, 257, {2, 2, 1, 0}},   {256, true, 256, {2, 2, 1, 1}},
    };
    for (CapacityCase const& c : cases) {
        std::string const what = std::to_string(c.k) + (c.cut ? "-gon cut" : "-gon") + " f " + std::to_string(c.f);
        reset_card();
        std::vector<double> const polygon = regular_polygon(c.k, 0.4);
        std::vector<double> xy = {0.5, 0.5};
        if (c.cut) xy.insert(xy.end(), {0.5 + 0.4 * (1.0 + std::cos(2.0 * M_PI / c.k)), 0.5});
        test::Diagram const d = test::make_diagram(xy, std::vector<double>(xy.size() / 2, 0.0), test::Bound::tight);
        Cells2dCall call(d, {1.0, -2.0});
        std::fill(call.errors.begin(), call.errors.end(), 0);
        std::vector<double> slots(c.f > 0 ? 64 * 6 * static_cast<std::size_t>(c.f) + 2 : 0);
        TakeArena arena;
        ASSERT_EQ(run_prepared(call, arena,
                               [&](gpu2d::CellPasses2d& p) {
                                   p.problem.start_polygon = {polygon.data(), {16, 8}};
                                   p.problem.start_vertex_count = c.k;
                                   if (c.f > 0) {
                                       auto const at = reinterpret_cast<std::uintptr_t>(slots.data());
                                       p.slots = reinterpret_cast<unsigned char*>((at + 15) & ~std::uintptr_t{15});
                                       p.capacity = c.f;
                                   }
                               }),
                  nullptr)
            << what;
        gpu2d::CardCellStats const s = stats_of(arena);
        EXPECT_EQ((std::array<unsigned long long, 4>{s.counter[0], s.counter[1], s.counter[2], s.counter[4]}),
                  c.counters)
            << what;
        std::vector<int> ids(static_cast<std::size_t>(c.k));
        for (int q = 0; q < c.k; ++q) ids[q] = -5 - q;
        auto const start = zelk::oracle::exact_polygon(polygon.data(), ids.data(), c.k);
        for (long long i = 0; i < d.n(); ++i) {
            bool const failed = c.counters[3] > 0 && d.tree.seed_order[i] == 0;
            double const want = failed ? 0.0 : oracle_row(d, call.v, i, start, 1.0).out;
            EXPECT_NEAR(call.out[static_cast<std::size_t>(i)], want, 1e-12) << what << " position " << i;
        }
        std::vector<int> record(25, 0);
        if (c.counters[3] > 0) record[0] = 1, record[1] = 2, record[2] = 1, record[3] = 0;
        EXPECT_EQ(call.errors, record) << what;
    }
}

// A start polygon of 9 (or 17) vertices sends every one of 270 cells to the
// second (or the shared warp) pass, more cells than the threads (warps) of
// its persistent grid, which then stride over them.
TEST(Cells2d, PersistentPassesStrideOverMoreCellsThanTheirGrid) {
    test::Diagram const d = random_diagram(270, 31, 0.002, test::Bound::fitted);
    for (int k : {9, 17}) {
        reset_card();
        Cells2dCall call(d, test_vector(d, 6));
        std::vector<double> const polygon = regular_polygon(k, 0.6);
        std::vector<int> ids;
        for (int q = 0; q < k; ++q) ids.push_back(-5 - q);
        TakeArena arena;
        ASSERT_EQ(run_prepared(call, arena,
                               [&](gpu2d::CellPasses2d& p) {
                                   p.problem.start_polygon = {polygon.data(), {16, 8}};
                                   p.problem.start_vertex_count = k;
                               }),
                  nullptr);
        gpu2d::CardCellStats const s = stats_of(arena);
        EXPECT_EQ(s.counter[k > 16 ? 1 : 0], 270u) << k;
        auto const start = zelk::oracle::exact_polygon(polygon.data(), ids.data(), k);
        expect_oracle(d, call.v, call.out, 1.0, [&](long long) { return start; });
    }
}

TEST(Cells2d, TakesAreTheSlotsThenNodesSeedsListsAndStatistics) {
    reset_card();
    test::Diagram const d = random_diagram(50, 4, 0.0, test::Bound::tight);
    Cells2dCall call(d, test_vector(d, 1));
    TakeArena arena;
    ASSERT_EQ(call.run(arena), nullptr);
    long long const n = d.n(), m = d.tree.node_count(), f = n + 4;
    std::vector<long long> const asked = {f * 3072, 48 * m, 16 * n, 8 * n, 8 * n, 64};
    ASSERT_EQ(arena.takes().size(), asked.size());
    for (std::size_t k = 0; k < asked.size(); ++k) EXPECT_EQ(arena.takes()[k].bytes, (asked[k] + 19) & ~3LL) << k;
    std::vector<std::array<long long, 3>> launches;
    for (auto const& e : fake::log())
        if (e.call == Call::launch_kernel) launches.push_back({e.n0, e.n1, e.n2});
    long long const g = test_sm_count; // one block per multiprocessor
    std::vector<std::array<long long, 3>> const want = {
        {(m + 127) / 128, 128, 0}, {1, 128, 0}, {1, 128, 0}, {g, 128, 0}, {g, 128, 49152}, {16, 128, 0}};
    EXPECT_EQ(launches, want);
}

TEST(Cells2d, EmptyDiagramsRunNoPass) {
    for (long long m : {0, 1}) {
        reset_card();
        test::Diagram d = random_diagram(1, 1, 0.0, test::Bound::tight);
        Cells2dCall call(d, {0.0});
        call.n = 0;
        call.m = m;
        call.out.clear();
        TakeArena arena;
        EXPECT_EQ(call.run(arena), nullptr);
        EXPECT_EQ(fake::count(Call::launch_kernel), m > 0 ? 1 : 0) << m;
        EXPECT_EQ(fake::count(Call::memset_async), 1);
        ASSERT_EQ(arena.takes().size(), 6u);
        EXPECT_EQ(arena.takes()[0].bytes, 4 * 3072 + 16);
    }
}

TEST(Cells2d, TreesBeyondTheVariantAreRefusedAfterTheZeroFills) {
    test::Diagram const d = random_diagram(5, 1, 0.0, test::Bound::tight);
    zelk::testing::expect_variant_refusals(
        [&] { return Cells2dCall(d, test_vector(d, 1)); },
        "zelk::gpu2d: the variant chosen does not hold this tree ( see `PowerDiagram_Bsp._card_variant` )",
        {{5, 1LL << 32, true},
         {5, 2147483648LL, true},
         {2147483640LL, 7, true},
         {2147483640LL, 0, true},
         {2147483639LL, 0, false},
         {1, 2147483647LL, false}});
}

TEST(Cells2d, TreesTheWalkWouldLeaveAreRefusedBeforeAnyTake) {
    test::Diagram const d = random_diagram(40, 6, 0.01, test::Bound::fitted);
    zelk::testing::expect_refused_trees<Cells2dCall>(
        [&] { return Cells2dCall(d, test_vector(d, 1)); },
        "zelk::gpu2d: the variant chosen does not hold this tree ( see `PowerDiagram_Bsp._card_variant` )",
        zelk::testing::trees_the_walk_would_leave<Cells2dCall, 2>());
}

std::string stats_line(long long n, int f, gpu2d::CardCellStats const& s) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "[card cells] n %lld, over 8 registers %llu ( %.2f %% ), over 16 registers %llu ( %.3f %% ), "
                  "over 256 shared %llu ( 64 slots of %d vertices ), failed %llu, facets %llu\n",
                  n, s.counter[0], 100.0 * double(s.counter[0]) / double(n), s.counter[1],
                  100.0 * double(s.counter[1]) / double(n), s.counter[2], f, s.counter[4], s.counter[3]);
    return text;
}

TEST(Cells2d, StatisticsLineIsReadBackAndPrinted) {
    zelk::testing::in_fresh_process([] {
        setenv("ZELK_CARD_STATS", "", 1);
        reset_card();
        std::string failures;
        std::vector<double> const xy = {0.2, 0.2, 0.8, 0.2, 0.8, 0.8, 0.2, 0.8};
        test::Diagram const grid = test::make_diagram(xy, {0, 0, 0, 0}, test::Bound::tight);
        test::Diagram const ring = rings({{0.5, 0.5}}, 30, 0.3);
        for (test::Diagram const* d : {&grid, &ring}) {
            reset_card();
            Cells2dCall call(*d, test_vector(*d, 1));
            TakeArena arena;
            ::testing::internal::CaptureStdout();
            call.run(arena);
            std::string const printed = ::testing::internal::GetCapturedStdout();
            zelk::testing::expect_equal(failures, printed,
                                        stats_line(d->n(), static_cast<int>(d->n() + 4), stats_of(arena)), "line");
            auto const log = fake::log();
            std::vector<Call> tail;
            for (auto const& e : log)
                if (e.call == Call::memcpy_async || e.call == Call::stream_synchronize) tail.push_back(e.call);
            zelk::testing::expect_equal(failures, tail.size() >= 2 && tail[tail.size() - 2] == Call::memcpy_async,
                                        true, "read back before the last synchronisation");
        }
        {
            reset_card();
            Cells2dCall call(grid, {0.0});
            call.n = 0;
            TakeArena arena;
            ::testing::internal::CaptureStdout();
            call.run(arena);
            zelk::testing::expect_equal(failures, ::testing::internal::GetCapturedStdout(), std::string(),
                                        "no line without cells");
        }
        zelk::testing::expect_equal(failures,
                                    stats_line(4, 8, gpu2d::CardCellStats{}),
                                    std::string("[card cells] n 4, over 8 registers 0 ( 0.00 % ), over 16 registers 0 "
                                                "( 0.000 % ), over 256 shared 0 ( 64 slots of 8 vertices ), failed 0, "
                                                "facets 0\n"),
                                    "all-zero line");
        return failures;
    });
}

} // namespace
