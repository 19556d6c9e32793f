// unit_gpu_hessian_rows whole on the block emulator: arguments packed as the
// host packs them, rows checked against the exact power cells of the
// unweighted diagram (coefficients |edge| / (2 |p_j - p_i|) summed per
// neighbour), and the shortfall, clamp and launch rules on small fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/tensor_arg.hpp"
#include "engine/walk.hpp"
#include "gpu/flat/card_cell.hpp"
#include "gpu/support/fake_cuda_api.hpp"
#include "platform/host/cpu_bsp.hpp"
#include "tests/gpu/card_testing.hpp"
#include "tests/engine/diagram.hpp"
#include "tests/oracle/exact_cell.hpp"

extern "C" const char* vorn_body_0feac3ed634039edf4bb(zelk::TensorArg const*, long long const*,
                                                      zelk::CallContext const*);

namespace {

using namespace zelk;
namespace fake = detail::fake_cuda;

constexpr int poison = 77;

// One call's tensors in host memory (the test build's device memory), the
// outputs poisoned, packed in the unit's slot order.
struct RowsCall {
    // inputs
    host::CpuBsp tree;
    std::vector<double> xy; // tree order
    test::StartPolygon start;
    std::vector<long> rows; // tree positions
    // layout of the outputs and the scratch
    long long columns = 32;
    long long id_row_pad = 0;    // extra int32 per row of the ids
    long long coef_column_step = 1; // doubles per column of the coefficients
    long long threads = 16;
    long long words = 288;
    long long count_limit = -1;
    long long needed_limit = -1;
    // outputs
    std::vector<int> ids, counts, scratch, errors;
    std::vector<double> coefficients;
    int reserved = poison, needed = poison;
    std::function<void()> script; // scripts the fake layer for the call

    long long r() const { return static_cast<long long>(rows.size()); }
    long long id_row() const { return columns + id_row_pad; }
    long long coef_row() const { return columns * coef_column_step; }
    int id(long long row, long long e) const { return ids[row * id_row() + e]; }
    double coefficient(long long row, long long e) const {
        return coefficients[row * coef_row() + e * coef_column_step];
    }

    void run() {
        long long const n = static_cast<long long>(xy.size() / 2), m = tree.node_count();
        int start_n = start.size(), start_cuts = start.size();
        ids.assign(std::max(1LL, r() * id_row()), poison);
        coefficients.assign(std::max(1LL, r() * coef_row()), NAN);
        counts.assign(std::max(1LL, r()), poison);
        scratch.assign(std::max(1LL, threads * words), poison);
        errors.assign(25, poison);
        std::vector<double> const lo{0.0, 0.0}, hi{1.0, 1.0};
        std::vector<std::array<long long, 3>> shapes = {
            {2}, {2}, {n}, {m}, {m}, {m}, {m}, {m, 2, 2}, {n, 2}, {start.size(), 2}, {start.size()}, {}, {}, {r()},
            {r(), columns}, {r(), columns}, {r()}, {threads, words}, {}, {}, {25}};
        void* data[21] = {const_cast<double*>(lo.data()), const_cast<double*>(hi.data()), tree.seed_order.data(),
                          tree.left.data(), tree.right.data(), tree.first.data(), tree.end.data(),
                          tree.box.data(), xy.data(), start.xy.data(), start.ids.data(), &start_n, &start_cuts,
                          rows.data(), ids.data(), coefficients.data(), counts.data(), scratch.data(),
                          &reserved, &needed, errors.data()};
        TensorArg args[21];
        for (int k = 0; k < 21; ++k) args[k] = {data[k], shapes[k].data(), 0};
        long long const scalars[18] = {n, n, m, n, -1, -1, r(), columns, 4 * id_row(), 4, r(), columns,
                                       8 * coef_row(), 8 * coef_column_step, count_limit, -1, needed_limit, r()};
        CallContext const context{reinterpret_cast<CUstream_st*>(0x5), nullptr, nullptr};
        fake::reset();
        if (script) script();
        ASSERT_EQ(vorn_body_0feac3ed634039edf4bb(args, scalars, &context), nullptr);
    }

    // The row's entries as a map: neighbour seed index -> summed coefficient;
    // checks that later edges of a neighbour and boundary edges carry 0.0.
    std::map<long long, double> neighbours(long long row, std::string& why) const {
        std::map<long long, double> got;
        for (int e = 0; e < counts[row]; ++e) {
            int const j = id(row, e);
            double const c = coefficient(row, e);
            if (j < 0 || got.count(j)) {
                if (c != 0.0) why += "a boundary or repeated entry carries " + std::to_string(c) + "\n";
                if (j >= 0) continue;
            } else {
                got[j] = c;
            }
        }
        return got;
    }
};

RowsCall diagram_call(std::vector<double> const& input_xy, test::StartPolygon start) {
    RowsCall call;
    long long const n = static_cast<long long>(input_xy.size() / 2);
    call.tree = host::build_cpu_bsp(input_xy.data(), n, 6);
    call.xy = host::to_tree_order(call.tree, input_xy.data(), 2);
    call.start = std::move(start);
    call.rows.resize(static_cast<std::size_t>(n));
    std::iota(call.rows.begin(), call.rows.end(), 0L);
    std::shuffle(call.rows.begin(), call.rows.end(), std::mt19937(7));
    return call;
}

test::StartPolygon plane_start() {
    test::StartPolygon s = test::box_polygon(-1.0, -1.0, 2.0, 2.0, 0);
    for (int& id : s.ids) id = INT_MIN;
    return s;
}

double get(std::map<long long, double> const& m, long long k) {
    auto const it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
}

struct OracleCase {
    std::string name;
    std::vector<double> xy;
    test::StartPolygon start;
    long long threads;
    long long id_row_pad, coef_column_step;
};

void PrintTo(OracleCase const& c, std::ostream* os) { *os << c.name; }

class RowsAgainstExactCells : public ::testing::TestWithParam<OracleCase> {};

// Coefficients within float tolerance of the exact cell's; neighbour ids are
// seed indices. A cell that keeps an edge at infinity has arbitrary lengths
// on its pushed-out edges, so only its neighbours are compared.
TEST_P(RowsAgainstExactCells, MatchInFloatTolerance) {
    OracleCase const& c = GetParam();
    RowsCall call = diagram_call(c.xy, c.start);
    call.threads = c.threads;
    call.id_row_pad = c.id_row_pad;
    call.coef_column_step = c.coef_column_step;
    call.run();
    EXPECT_EQ(call.errors[0], 0);
    EXPECT_EQ(call.needed, 0);
    long long const n = static_cast<long long>(call.xy.size() / 2);
    // Edges at infinity lie beyond every vertex of the diagram: the exact
    // cells are clipped to a box far outside the start polygon's.
    test::StartPolygon far = call.start;
    bool const plane = std::find(far.ids.begin(), far.ids.end(), INT_MIN) != far.ids.end();
    if (plane) far.xy = test::box_polygon(-1e6, -1e6, 1e6, 1e6, 0).xy;
    oracle::ExactPolygon const start = oracle::exact_polygon(far.xy.data(), far.ids.data(), far.size());
    for (long long row = 0; row < call.r(); ++row) {
        long long const s = call.rows[row];
        oracle::ExactPolygon const cell = oracle::exact_power_cell(call.xy.data(), nullptr, n, s, start);
        std::map<long long, double> want;
        for (int e = 0; e < cell.size(); ++e) {
            if (cell.ids[e] < 0) continue;
            int const e2 = e + 1 == cell.size() ? 0 : e + 1;
            mpq_class const dx = cell.x[e2] - cell.x[e], dy = cell.y[e2] - cell.y[e];
            long long const j = cell.ids[e];
            double const d = std::hypot(call.xy[2 * j] - call.xy[2 * s], call.xy[2 * j + 1] - call.xy[2 * s + 1]);
            want[call.tree.seed_order[j]] += std::sqrt(mpq_class(dx * dx + dy * dy).get_d()) / (2 * d);
        }
        std::string why;
        std::map<long long, double> const got = call.neighbours(row, why);
        ASSERT_EQ(why, "") << "row " << row;
        for (int e = call.counts[row]; e < call.columns; ++e) {
            ASSERT_EQ(call.id(row, e), 0);
            ASSERT_EQ(call.coefficient(row, e), 0.0);
        }
        std::map<long long, double> all = want;
        all.insert(got.begin(), got.end());
        bool const open = cell.has_edge_at_infinity();
        for (auto const& [j, unused] : all) {
            if (open) {
                if (want.count(j)) {
                    EXPECT_TRUE(got.count(j)) << "row " << row << " misses " << j;
                } else {
                    EXPECT_LE(get(got, j), 1e-4) << "row " << row << " has the extra neighbour " << j;
                }
            } else {
                EXPECT_NEAR(get(got, j), get(want, j), 1e-4) << "row " << row << " neighbour " << j;
            }
        }
    }
}

std::vector<double> grid_points(int side) {
    std::vector<double> xy;
    for (int a = 0; a < side; ++a)
        for (int b = 0; b < side; ++b) xy.push_back((b + 0.5) / side), xy.push_back((a + 0.5) / side);
    return xy;
}

INSTANTIATE_TEST_SUITE_P(
    Diagrams, RowsAgainstExactCells,
    ::testing::Values(
        OracleCase{"random_unit_square", test::random_points(300, 1), test::box_polygon(0, 0, 1, 1, -1), 37, 0, 1},
        OracleCase{"one_thread_padded_outputs", test::random_points(120, 2), test::box_polygon(0, 0, 1, 1, -1), 1,
                   3, 2},
        OracleCase{"cocircular_grid", grid_points(9), test::box_polygon(0, 0, 1, 1, -1), 50, 0, 1},
        OracleCase{"dodecagon_start", test::random_points(150, 3), test::regular_polygon(12, 0.5, 0.5, 0.6), 64, 0,
                   1},
        OracleCase{"open_plane", test::random_points(100, 4), plane_start(), 40, 0, 1}),
    [](auto const& info) { return info.param.name; });

// A small diagram: four seeds at the corners of a square around a centre seed.
RowsCall cross_call() {
    std::vector<double> const xy = {0.5, 0.5, 0.2, 0.2, 0.8, 0.2, 0.8, 0.8, 0.2, 0.8};
    RowsCall call = diagram_call(xy, test::box_polygon(0, 0, 1, 1, -1));
    call.rows = {static_cast<long>(call.tree.inverse[0])};
    return call;
}

TEST(HessianRows, NeighbourIdsAreSeedIndicesWithSummedCoefficients) {
    RowsCall call = cross_call();
    call.run();
    std::string why;
    auto const got = call.neighbours(0, why);
    EXPECT_EQ(why, "");
    EXPECT_EQ(call.counts[0], 4);
    // The centre's cell is the diamond |x - 0.5| + |y - 0.5| <= 0.3; each edge
    // has length 0.3 sqrt(2) at distance 0.3 sqrt(2) from the corner seed.
    ASSERT_EQ(got.size(), 4u);
    for (long long j = 1; j <= 4; ++j) EXPECT_NEAR(get(got, j), 0.5, 1e-6) << j;
}

// A start polygon whose two edges carry the same tree position: the first
// entry of that neighbour carries the sum, the second its id with 0.0.
TEST(HessianRows, ANeighbourOfTwoEdgesIsSummedAtItsFirstEntry) {
    RowsCall call = diagram_call({0.5, 0.5, 3.0, 3.0}, test::box_polygon(0, 0, 1, 1, -1));
    long long const centre = call.tree.inverse[0], far = call.tree.inverse[1];
    call.start.ids = {static_cast<int>(far), -2, static_cast<int>(far), -4};
    call.rows = {static_cast<long>(centre)};
    call.run();
    ASSERT_EQ(call.counts[0], 4);
    double const d = std::hypot(2.5, 2.5);
    EXPECT_EQ(std::vector<int>({call.id(0, 0), call.id(0, 1), call.id(0, 2), call.id(0, 3)}),
              std::vector<int>({1, -2, 1, -4}));
    EXPECT_NEAR(call.coefficient(0, 0), 2 / (2 * d), 1e-6);
    EXPECT_EQ(call.coefficient(0, 2), 0.0);
}

// What a row that is not computed leaves: the scratch shortfall (the words
// needed, or their limit with a record), the count clamp, the empty start.
struct EdgeCase {
    std::string name;
    long long words, needed_limit, count_limit;
    int start_vertices; // 0: an empty start polygon
    int counts;         // every row's count
    int needed;
    std::vector<int> records; // error buffer words 0 .. 3
};

void PrintTo(EdgeCase const& c, std::ostream* os) { *os << c.name; }

class RowsEdgeCases : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(RowsEdgeCases, WriteOnlyWhatTheRuleSays) {
    EdgeCase const& c = GetParam();
    // Ten rows of a ring of seeds: the cell of the centre seed is a
    // 16-gon, every other cell has at most 8 vertices.
    std::vector<double> xy = {0.5, 0.5};
    for (int k = 0; k < 16; ++k)
        xy.push_back(0.5 + 0.3 * std::cos(2 * M_PI * k / 16)), xy.push_back(0.5 + 0.3 * std::sin(2 * M_PI * k / 16));
    RowsCall call = diagram_call(xy, test::box_polygon(0, 0, 1, 1, -1));
    if (c.start_vertices == 0) call.start = {};
    long const centre = static_cast<long>(call.tree.inverse[0]);
    call.rows.assign(10, centre);
    call.words = c.words;
    call.threads = 3;
    call.needed_limit = c.needed_limit;
    call.count_limit = c.count_limit;
    call.run();
    EXPECT_EQ(call.counts, std::vector<int>(10, c.counts));
    EXPECT_EQ(std::count(call.ids.begin(), call.ids.end(), 0), static_cast<long>(call.ids.size()));
    EXPECT_EQ(std::count(call.coefficients.begin(), call.coefficients.end(), 0.0),
              static_cast<long>(call.coefficients.size()));
    EXPECT_EQ(call.needed, c.needed);
    EXPECT_EQ(call.reserved, 0);
    EXPECT_EQ(std::vector<int>(call.errors.begin(), call.errors.begin() + 4), c.records);
    int const stored = std::min(c.records[0], 8);
    for (int k = 1; k < stored; ++k)
        EXPECT_EQ(std::vector<int>(call.errors.begin() + 1 + 3 * k, call.errors.begin() + 4 + 3 * k),
                  std::vector<int>(c.records.begin() + 1, c.records.end()));
    EXPECT_EQ(std::count(call.errors.begin() + 1 + 3 * stored, call.errors.end(), 0), 24 - 3 * stored);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RowsEdgeCases,
    ::testing::Values(EdgeCase{"capacity_0_for_71_words", 71, -1, -1, 4, 0, 206, {0, 0, 0, 0}},
                      EdgeCase{"sixteen_gon_in_capacity_8", 72, -1, -1, 4, 0, 208, {0, 0, 0, 0}},
                      EdgeCase{"words_needed_over_its_limit", 72, 100, -1, 4, 0, 100, {10, 1, 2, 208}},
                      EdgeCase{"capacity_8_for_143_words", 143, -1, -1, 4, 0, 350, {0, 0, 0, 0}},
                      EdgeCase{"count_over_its_limit", 216, -1, 12, 4, 12, 0, {10, 1, 0, 16}},
                      EdgeCase{"count_limit_of_zero", 216, -1, 0, 4, 0, 0, {10, 1, 0, 16}},
                      EdgeCase{"empty_start_polygon", 71, 100, 0, 0, 0, 0, {0, 0, 0, 0}}),
    [](auto const& info) { return info.param.name; });

// The rows that the rule lets through at its edges: the centre's 16-gon of
// the ring above in 16 vertices (144 words) and at a count limit of 16, an
// outer cell in the 8 vertices of 72 words.
TEST(HessianRows, CapacityAndCountLimitAtTheirEdgesHoldTheRow) {
    struct Case {
        bool centre;
        long long words, count_limit;
        int count;
    };
    std::vector<double> xy = {0.5, 0.5};
    for (int k = 0; k < 16; ++k)
        xy.push_back(0.5 + 0.3 * std::cos(2 * M_PI * k / 16)), xy.push_back(0.5 + 0.3 * std::sin(2 * M_PI * k / 16));
    for (Case const c : {Case{true, 144, -1, 16}, Case{true, 216, 16, 16}, Case{false, 72, -1, 4}}) {
        RowsCall call = diagram_call(xy, test::box_polygon(0, 0, 1, 1, -1));
        call.rows = {static_cast<long>(call.tree.inverse[c.centre ? 0 : 1])};
        call.words = c.words;
        call.count_limit = c.count_limit;
        call.run();
        EXPECT_EQ(call.counts[0], c.count) << c.words;
        EXPECT_EQ(call.needed, 0) << c.words;
        EXPECT_EQ(call.errors, std::vector<int>(25, 0)) << c.words;
        std::string why;
        auto const got = call.neighbours(0, why);
        EXPECT_EQ(why, "");
        EXPECT_EQ(got.size(), c.centre ? 16u : 3u) << c.words;
    }
}

// Seeds at (0.3, 0.3) and (0.7, 0.7) in the unit square: the first one's
// cell is the triangle under x + y = 1, whose float vertices (1, 0) and
// (0, 1) are exact, so the coefficient is sqrt(2) / (2 d) in double, with
// d from the double positions.
TEST(HessianRows, TheCoefficientIsTakenInDoubleFromTheFloatCell) {
    RowsCall call = diagram_call({0.3, 0.3, 0.7, 0.7}, test::box_polygon(0, 0, 1, 1, -1));
    call.rows = {static_cast<long>(call.tree.inverse[0])};
    call.run();
    double const dx = 0.7 - 0.3;
    double const d = std::sqrt(dx * dx + dx * dx);
    std::string why;
    auto const got = call.neighbours(0, why);
    EXPECT_EQ(why, "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->first, 1);
    EXPECT_EQ(got.begin()->second, std::sqrt(2.0) / (d + d));
}

// The rows' node test at a vertex (x, y) of the cell of the seed (x_i, y_i):
// with q the vertex clamped to the node's float box,
// b = ((q_x - x)^2 - (x - x_i)^2) + ((q_y - y)^2 - (y - y_i)^2), each
// operation rounded to float in this order.
TEST(HessianRows, NodeTestSumsTheAxesSharesInFloat) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    int outside = 0;
    for (int trial = 0; trial < 5000; ++trial) {
        float const x = u(rng), y = u(rng), xi = u(rng), yi = u(rng);
        float lo_x = u(rng), lo_y = u(rng), hi_x = u(rng), hi_y = u(rng);
        if (hi_x < lo_x) std::swap(lo_x, hi_x);
        if (hi_y < lo_y) std::swap(lo_y, hi_y);
        engine::NodeBound<float> const nb{lo_x, lo_y, hi_x, hi_y, 0.0f, 0.0f, 0.0f};
        float const qx = x < lo_x ? lo_x : x > hi_x ? hi_x : x;
        float const qy = y < lo_y ? lo_y : y > hi_y ? hi_y : y;
        float const dx = qx - x, ex = x - xi, dy = qy - y, ey = y - yi;
        float const share_x = dx * dx - ex * ex, share_y = dy * dy - ey * ey;
        float const want = share_x + share_y;
        outside += qx != x && qy != y;
        float const got = engine::node_vertex_bound<CardArith>(x, y, xi, yi, 0.0f, nb);
        ASSERT_EQ(got, want) << trial;
    }
    EXPECT_GT(outside, 1000);
}

TEST(HessianRows, ASeedAloneKeepsTheStartPolygon) {
    for (bool open : {false, true}) {
        RowsCall call = diagram_call({0.3, 0.6}, open ? plane_start() : test::box_polygon(0, 0, 1, 1, -1));
        call.run();
        ASSERT_EQ(call.counts[0], 4) << open;
        for (int e = 0; e < 4; ++e) {
            EXPECT_EQ(call.id(0, e), call.start.ids[e]);
            EXPECT_EQ(call.coefficient(0, e), 0.0);
        }
    }
}

// Thread t = min(R, num_thread) handles the rows t apart in its own scratch
// row; without rows or threads nothing is launched after the fills.
TEST(HessianRows, RowsAreSpreadOverMinOfRowsAndThreads) {
    struct Case {
        long long rows, threads;
        int grid; // 0: no launch
    };
    std::vector<double> const xy = test::random_points(400, 9);
    std::vector<int> reference;
    for (Case c : {Case{400, 1000, 4}, Case{400, 300, 3}, Case{10, 300, 1}, Case{0, 300, 0}, Case{400, 0, 0}}) {
        RowsCall call = diagram_call(xy, test::box_polygon(0, 0, 1, 1, -1));
        call.rows.resize(static_cast<std::size_t>(c.rows));
        call.threads = c.threads;
        call.run();
        std::vector<fake::LogEntry> launches;
        for (auto const& e : fake::log())
            if (e.call == fake::Call::launch_kernel) launches.push_back(e);
        ASSERT_EQ(launches.size(), c.grid ? 3u : 2u) << c.rows << " " << c.threads;
        if (c.grid) {
            EXPECT_EQ(launches[2].n0, c.grid);
            EXPECT_EQ(launches[2].n1, 128);
        }
        long long const used = std::min(c.rows, c.threads);
        for (long long q = 0; q < c.threads; ++q) {
            bool const touched = std::any_of(call.scratch.begin() + q * call.words,
                                             call.scratch.begin() + (q + 1) * call.words, [](int w) { return w != 0; });
            ASSERT_EQ(touched, q < used) << "scratch row " << q;
        }
        if (c.rows == 400 && c.threads) {
            if (reference.empty()) reference = call.ids;
            EXPECT_EQ(call.ids, reference) << "the rows depend on the thread count";
        }
        if (!c.grid && c.rows > 0) {
            EXPECT_EQ(std::count(call.counts.begin(), call.counts.end(), 0), c.rows);
        }
    }
}

// The fills in their order, each waited: a padded output goes through the
// strided fill; then the two count fills and the rows kernel, each waited.
TEST(HessianRows, FillsAndLaunchesInTheEntrysOrder) {
    RowsCall call = cross_call();
    call.id_row_pad = 3;
    call.coef_column_step = 2;
    call.run();
    using fake::Call;
    std::vector<Call> calls;
    std::vector<const void*> targets;
    for (auto const& e : fake::log()) {
        if (e.call == Call::get_last_error) continue;
        calls.push_back(e.call);
        if (e.call == Call::fill_contiguous || e.call == Call::fill_strided) targets.push_back(e.target);
        if (e.call == Call::fill_strided && e.target == call.ids.data()) {
            EXPECT_EQ(e.extents, (std::vector<long long>{1, 32}));
            EXPECT_EQ(e.strides, (std::vector<long long>{4 * 35, 4}));
        }
        if (e.call == Call::fill_strided && e.target == call.coefficients.data()) {
            EXPECT_EQ(e.strides, (std::vector<long long>{8 * 64, 16}));
        }
    }
    std::vector<Call> const want = {
        Call::fill_contiguous, Call::stream_synchronize, Call::fill_strided,    Call::stream_synchronize,
        Call::fill_strided,    Call::stream_synchronize, Call::fill_contiguous, Call::stream_synchronize,
        Call::fill_contiguous, Call::stream_synchronize, Call::launch_kernel,   Call::stream_synchronize,
        Call::launch_kernel,   Call::stream_synchronize, Call::launch_kernel,   Call::stream_synchronize};
    EXPECT_EQ(calls, want);
    EXPECT_EQ(targets, (std::vector<const void*>{call.errors.data(), call.ids.data(), call.coefficients.data(),
                                                 call.counts.data(), call.scratch.data()}));
    EXPECT_EQ(std::vector<int>(call.ids.begin() + 32, call.ids.end()), std::vector<int>(3, poison));
    for (int e = 0; e < 32; ++e) ASSERT_TRUE(std::isnan(call.coefficients[2 * e + 1])) << "padding written";
}

TEST(HessianRows, AFailedLaunchLeavesTheEntryAsItsCudaText) {
    RowsCall call = cross_call();
    call.script = [] { fake::fail(fake::Call::get_last_error, cudaErrorLaunchOutOfResources, 3); };
    std::string const text = zelk::testing::what_of([&] { call.run(); });
    EXPECT_EQ(text, std::string("CUDA: launch: ") + cudaGetErrorString(cudaErrorLaunchOutOfResources));
}

} // namespace
