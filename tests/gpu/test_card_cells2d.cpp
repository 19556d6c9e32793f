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
#include "gpu/support/emulator.hpp"
#include "gpu/support/entry.hpp"
#include "gpu/support/fake_cuda_api.hpp"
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
test::Diagram rings(std::vector<std::array<double, 2>> const& centres, int k, double r) {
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
    return test::make_diagram(xy, w, test::Bound::fitted);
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

struct OracleCase {
    const char* name;
    std::function<test::Diagram()> diagram;
    double density; // 0: the density tensor is absent (1.0)
    int deepest;    // the deepest pass some cell reaches: 0 first, 1 second, 2 shared, 3 global; -1 any
};

class Cells2dOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(Cells2dOracle, ProductMatchesExactCells) {
    OracleCase const& c = GetParam();
    reset_card();
    test::Diagram const d = c.diagram();
    Cells2dCall call(d, test_vector(d, 11, 3));
    if (c.density > 0) call.set_density(c.density);
    TakeArena arena;
    ASSERT_EQ(call.run(arena), nullptr);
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
        OracleCase{"ring_300", [] { return rings({{0.5, 0.5}}, 300, 0.3); }, 0.5, 3}),
    [](auto const& info) { return std::string(info.param.name); });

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
                                           StartCase{"two_cuts", {}, {1.0, 1.0, 1.4, -1.0, 0.5, 0.3}}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(Cells2d, RefusedTakeLeavesTheZeroFillAndLaunchesNothing) {
    test::Diagram const d = random_diagram(40, 2, 0.0, test::Bound::tight);
    zelk::testing::expect_refused_takes_launch_nothing([&] { return Cells2dCall(d, test_vector(d, 1)); }, 6);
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
