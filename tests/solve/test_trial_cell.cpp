// The trial-weight cell builder: at t = 0 without a start list it is the
// engine's cell; at any t >= 0 it is the exact power cell at w + t dw, with
// or without start lists (neighbours, far seeds, duplicates), in bounded and
// unbounded domains; the candidate order of start list and tree walk; the
// summed node bounds hold; capacity results.
#include "tests/solve/trial_fixture.hpp"

#include "engine/clip_kernel.hpp"
#include "engine/engine_core.hpp"
#include "engine/local2_buffer.hpp"
#include "engine/walk.hpp"
#include "tests/engine/cell_compare.hpp"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>

namespace zelk::zelkplan {
namespace {

using namespace testing;

long long identity(long long id) { return id; }

// The cell with its seed ids as input indices, like the oracle's.
test::PlainCell input_ids(Local2<double> const& cell, SweepProblem const& P) {
    test::PlainCell c = test::plain_cell(cell);
    for (auto& id : c.ids)
        if (id >= 0) id = P.tree.seed_order[id];
    return c;
}

// The wedge x >= 0, y >= 0 closed by an edge at infinity far away.
std::vector<double> wedge() { return {0, 0, 100, 0, 0, 100}; }
std::vector<int> wedge_ids() { return {-1, INT_MIN, -2}; }

TEST(TrialCell, AtStepZeroIsTheEngineCell) {
    std::mt19937_64 rng(11);
    CpuThreadPool pool(1);
    for (bool bounded : {true, false}) {
        TrialProblem T(random_points(400, rng), bounded ? unit_square() : wedge(),
                       bounded ? square_ids() : wedge_ids(), random_image(4, 4, rng), &pool, rng, 0.004, 0.02);
        SweepProblem const& P = T.problem;
        engine::EngineSeeds const bundle =
            engine::dense_bsp_seeds(P.positions.data(), P.weights.data(), P.n, P.tree.first.data(), P.tree.end.data(),
                                    P.tree.box.data(), P.slope.data(), P.offset.data(), P.tree.node_count());
        TrialSeeds const seeds = T.seeds(0.0);
        engine::Local2Buffer<double> mine(64), theirs(64);
        int unbounded = 0;
        for (long long p = 0; p < P.n; ++p) {
            ASSERT_EQ(build_trial_cell(mine.cell(), P.domain, seeds, p), 0);
            theirs.assign(P.domain_xy.data(), P.domain_ids.data(), P.vertex_count);
            ASSERT_EQ(engine::engine_run(theirs.cell(), bundle, p), 0);
            EXPECT_EQ(mine.cell().unbounded, theirs.cell().unbounded) << p;
            unbounded += theirs.cell().unbounded;
            EXPECT_TRUE(test::same_polygon(test::plain_cell(mine.cell()), test::plain_cell(theirs.cell()),
                                           test::double_tolerance(bounded ? 1.0 : 100.0), identity))
                << "tree position " << p;
        }
        EXPECT_EQ(unbounded > 0, !bounded);
    }
}

enum class Start { none, neighbours, neighbours_far_and_twice };

struct OracleCase {
    bool bounded;
    Start start;
    double t;
};

void PrintTo(OracleCase const& c, std::ostream* os) {
    *os << (c.bounded ? "bounded" : "unbounded") << " domain, start list " << static_cast<int>(c.start) << ", t "
        << c.t;
}

class TrialCellOracle : public ::testing::TestWithParam<OracleCase> {};

// Every cell against the exact cell at w + t dw: a wrong trial weight, a
// pruned node that could cut, or a start seed cut wrongly shows up as a
// different polygon (a pruning fault as a larger one).
TEST_P(TrialCellOracle, EveryCellIsTheExactCell) {
    OracleCase const c = GetParam();
    std::mt19937_64 rng(12);
    CpuThreadPool pool(1);
    TrialProblem T(random_points(300, rng), c.bounded ? unit_square() : wedge(),
                   c.bounded ? square_ids() : wedge_ids(), random_image(4, 4, rng), &pool, rng, 0.004, 0.01);
    SweepProblem const& P = T.problem;
    TrialSeeds seeds = T.seeds(c.t);
    engine::Local2Buffer<double> buf(128);
    StartList list;
    std::uniform_int_distribution<std::int32_t> any(0, static_cast<std::int32_t>(P.n - 1));
    int empty = 0;
    for (long long p = 0; p < P.n; ++p) {
        long long const g = P.tree.seed_order[p];
        auto const exact = T.exact_cell(g, c.t);
        list.clear();
        if (c.start != Start::none)
            for (long long id : exact.ids)
                if (id >= 0) list.push_back(static_cast<std::int32_t>(T.sweep.tree_position[id]));
        if (c.start == Start::neighbours_far_and_twice) {
            for (int k = 0; k < 4; ++k) {
                std::int32_t const j = any(rng);
                if (j != p) list.push_back(j);
            }
            if (!list.empty()) list.push_back(list.front());
        }
        std::sort(list.begin(), list.end());
        seeds.set_start(list);
        ASSERT_EQ(build_trial_cell(buf.cell(), P.domain, seeds, p), 0);
        empty += exact.size() < 3;
        EXPECT_TRUE(test::same_cell(input_ids(buf.cell(), P), exact, test::double_tolerance(c.bounded ? 1.0 : 100.0),
                                    identity))
            << "seed " << g << " at t " << c.t;
    }
    if (c.t > 1) {
        EXPECT_GT(empty, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, TrialCellOracle,
                         ::testing::Values(OracleCase{true, Start::none, 0.37}, OracleCase{true, Start::none, 2.5},
                                           OracleCase{true, Start::neighbours, 1.0},
                                           OracleCase{true, Start::neighbours_far_and_twice, 2.5},
                                           OracleCase{false, Start::none, 0.8},
                                           OracleCase{false, Start::neighbours_far_and_twice, 0.8}));

TEST(TrialCell, SummedNodeBoundsHoldForEveryStep) {
    std::mt19937_64 rng(13);
    CpuThreadPool pool(2);
    TrialProblem T(random_points(500, rng), unit_square(), square_ids(), random_image(2, 2, rng), &pool, rng, 0.01, 0.05);
    SweepProblem const& P = T.problem;
    int sloped = 0;
    for (long long k = 0; k < P.tree.node_count(); ++k) sloped += T.bounds.slope[2 * k] != 0;
    EXPECT_GT(sloped, 0);
    for (double t : {0.0, 1e-3, 0.5, 1.0, 7.0}) {
        TrialSeeds const s = T.seeds(t);
        for (long long k = 0; k < P.tree.node_count(); ++k) {
            mpq_class const dx(s.slopes[2 * k]), dy(s.slopes[2 * k + 1]), e(s.offsets[k]);
            for (long long j = P.tree.first[k]; j < P.tree.end[k]; ++j)
                EXPECT_LE(mpq_class(s.weight(j)), e + dx * P.positions[2 * j] + dy * P.positions[2 * j + 1])
                    << "node " << k << " seed " << j << " t " << t;
        }
    }
}

// The trial walk without pruning yields the start list first, in order and
// with its duplicates, then the engine's walk order without the start seeds.
TEST(TrialCell, StartListComesFirstAndIsSkippedInTheLeaves) {
    std::mt19937_64 rng(14);
    CpuThreadPool pool(1);
    TrialProblem T(random_points(90, rng), unit_square(), square_ids(), random_image(2, 2, rng), &pool, rng, 0.0, 0.0);
    SweepProblem const& P = T.problem;
    engine::EngineSeeds const bundle =
        engine::dense_bsp_seeds(P.positions.data(), P.weights.data(), P.n, P.tree.first.data(), P.tree.end.data(),
                                P.tree.box.data(), P.slope.data(), P.offset.data(), P.tree.node_count());
    engine::CellArrays<double> const unpruned{0, nullptr, nullptr, false};
    long long const i = 37;
    std::vector<long long> engine_order;
    {
        auto const ctx = engine::make_seed_ctx<double>(bundle, i);
        engine::BspWalk walk{};
        engine::CutPlane<double> plane;
        while (engine::next_cutting_seed<engine::FusedArith>(ctx, unpruned, walk, plane)) engine_order.push_back(plane.id);
    }
    ASSERT_EQ(static_cast<long long>(engine_order.size()), P.n - 1);
    auto const leaf_of_i = [&] {
        for (long long k = 0; k < P.tree.node_count(); ++k)
            if (P.tree.left[k] < 0 && P.tree.first[k] <= i && i < P.tree.end[k])
                return std::pair{P.tree.first[k], P.tree.end[k]};
        return std::pair{0LL, 0LL};
    }();
    ASSERT_LT(leaf_of_i.first + 1, leaf_of_i.second);
    std::int32_t const in_leaf = static_cast<std::int32_t>(leaf_of_i.first == i ? i + 1 : leaf_of_i.first);
    std::int32_t const last = static_cast<std::int32_t>(engine_order.back());
    std::vector<StartList> const lists = {
        {},
        {in_leaf},
        {in_leaf, in_leaf},
        {0, 1, 2, static_cast<std::int32_t>(P.n - 1)},
        {std::min(in_leaf, last), std::max(in_leaf, last)},
    };
    for (StartList list : lists) {
        std::sort(list.begin(), list.end());
        TrialSeeds seeds = T.seeds(0.0);
        seeds.set_start(list);
        TrialCtx const ctx = make_trial_ctx(seeds, i);
        TrialWalk walk{};
        engine::CutPlane<double> plane;
        std::vector<long long> got;
        while (next_cutting_seed(ctx, unpruned, walk, plane)) got.push_back(plane.id);
        std::vector<long long> want(list.begin(), list.end());
        std::set<long long> const listed(list.begin(), list.end());
        for (long long j : engine_order)
            if (!listed.count(j)) want.push_back(j);
        EXPECT_EQ(got, want) << "start list of " << list.size();
        EXPECT_FALSE(next_cutting_seed(ctx, unpruned, walk, plane));
    }
}

struct Candidates {
    std::vector<long long> ids;
    void body(int) {}
    void arrays(int) {}
    void candidate(long long j) { ids.push_back(j); }
};

// In an unbounded domain the unbounded phase takes the start list first; the
// kernel resumes with whatever of it is left, and neither phase tries a start
// seed from the tree again.
TEST(TrialCell, KernelResumesTheStartListAfterTheUnboundedPhase) {
    std::mt19937_64 rng(15);
    CpuThreadPool pool(1);
    TrialProblem T(random_points(200, rng), wedge(), wedge_ids(), random_image(2, 2, rng), &pool, rng, 0.004, 0.01);
    SweepProblem const& P = T.problem;
    engine::Local2Buffer<double> buf(128);
    int resumed = 0, handed_over = 0;
    for (long long p = 0; p < P.n; p += 3) {
        auto const exact = T.exact_cell(P.tree.seed_order[p], 0.5);
        StartList list;
        for (long long id : exact.ids)
            if (id >= 0) list.push_back(static_cast<std::int32_t>(T.sweep.tree_position[id]));
        if (list.empty()) continue;
        list.push_back(list.front());
        std::sort(list.begin(), list.end());
        TrialSeeds seeds = T.seeds(0.5);
        seeds.set_start(list);
        TrialCtx const ctx = make_trial_ctx(seeds, p);
        TrialWalk walk{};
        ASSERT_TRUE(load_domain(buf.cell(), P.domain));
        auto const end = engine::unbounded_phase<engine::FusedArith>(buf.cell(), ctx, walk);
        if (end != engine::UnboundedEnd::bounded) continue;
        ++handed_over;
        std::vector<long long> const rest(list.begin() + walk.start_cursor, list.end());
        Candidates trace;
        ASSERT_EQ((engine::clip_kernel<engine::FusedArith, engine::Sse2Lanes<double>>(buf.cell(), ctx, walk, trace)), 0);
        // The kernel's first candidates are the start seeds the phase left.
        std::vector<long long> head(trace.ids.begin(), trace.ids.begin() + std::min(trace.ids.size(), rest.size()));
        EXPECT_EQ(head, rest) << p;
        resumed += !rest.empty();
        std::set<long long> const listed(list.begin(), list.end());
        for (std::size_t m = rest.size(); m < trace.ids.size(); ++m) {
            EXPECT_FALSE(listed.count(trace.ids[m])) << "start seed " << trace.ids[m] << " again, cell " << p;
            EXPECT_NE(trace.ids[m], p);
        }
        EXPECT_TRUE(test::same_cell(input_ids(buf.cell(), P), exact, test::double_tolerance(100.0), identity)) << p;
    }
    EXPECT_GT(handed_over, 10);
    EXPECT_GT(resumed, 0);
}

// Two seeds; the cell of tree position 0 at the given capacity: the domain
// does not fit, the kernel's capacity test, a cut to 9 vertices in the arrays.
TEST(TrialCell, CapacityTooSmallReportsThree) {
    struct Case {
        int sides;
        std::vector<double> seeds;
        int capacity;
        int result;
        int vertices;
    } const cases[] = {
        {12, {0.3, 0.5, 0.72, 0.5}, 11, 3, 0}, {12, {0.3, 0.5, 0.72, 0.5}, 12, 0, 9},
        {8, {0.5, 0.5, 1.4, 0.5}, 8, 3, 0},    {8, {0.5, 0.5, 1.4, 0.5}, 9, 0, 9},
        {4, {0.3, 0.5, 0.72, 0.5}, 7, 3, 0},
    };
    std::mt19937_64 rng(16);
    CpuThreadPool pool(1);
    for (auto const& c : cases) {
        DomainPolygon const domain = regular_polygon(c.sides, 0.5);
        TrialProblem T(c.seeds, domain.xy, domain.ids, random_image(2, 2, rng), &pool, rng, 0.0, 0.0);
        engine::Local2Buffer<double> buf(c.capacity);
        long long const p = T.sweep.tree_position[0];
        ASSERT_EQ(build_trial_cell(buf.cell(), T.problem.domain, T.seeds(0.0), p), c.result)
            << c.sides << " sides, capacity " << c.capacity;
        if (c.result != 0) continue;
        EXPECT_EQ(buf.cell().n, c.vertices);
        EXPECT_TRUE(test::same_cell(input_ids(buf.cell(), T.problem), T.exact_cell(0, 0.0), test::double_tolerance(1.0),
                                    identity));
    }
}

// The start list from a cell: the ids of its neighbour edges, tree position
// 0 included, ascending with repeats; boundary, pixel-line and infinite
// edges give none.
TEST(TrialCell, NeighboursOfACellAscending) {
    std::vector<double> const xy = {0, 0, 1, 0, 2, 1, 2, 2, 1, 3, 0, 2, -1, 1};
    std::vector<int> const ids = {7, -1, 0, INT_MIN, 3, 7, INT_MIN + 1};
    engine::Local2Buffer<double> buf(8);
    buf.assign(xy.data(), ids.data(), 7);
    StartList list = {99};
    collect_neighbours(buf.cell(), list);
    EXPECT_EQ(list, (StartList{0, 3, 7, 7}));
    buf.cell().n = 0;
    collect_neighbours(buf.cell(), list);
    EXPECT_TRUE(list.empty());
}

} // namespace
} // namespace zelk::zelkplan
