// engine_run against the plain second implementation of tests/oracle, bit
// for bit: result, vertex count, flags, coordinates and ids of every cell, in
// double and float, over bounded, many-sided and unbounded start polygons and
// capacities that force the capacity result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "engine/engine_run.hpp"
#include "engine/local2_buffer.hpp"
#include "tests/engine/diagram.hpp"
#include "tests/oracle/reference_engine.hpp"

namespace {

using namespace zelk;
using test::Bound;
using test::Diagram;
using test::StartPolygon;

// capacity is the buffer size handed to both implementations; values of 8 and 12 are small enough
// to reach the capacity result.
struct ReferenceCase {
    std::string name;
    std::function<Diagram()> diagram;
    StartPolygon start;
    int capacity;
};

void PrintTo(ReferenceCase const& c, std::ostream* os) { *os << c.name; }

// s is taken by value, so the caller's polygon keeps its ids; each listed index k marks edge k as
// lying at infinity.
StartPolygon with_infinite_edges(StartPolygon s, std::vector<int> const& edges) {
    for (int k : edges) s.ids[k] = engine::cut_at_infinity;
    return s;
}

std::vector<double> grid_points(int side) {
    std::vector<double> xy;
    for (int a = 0; a < side; ++a)
        for (int b = 0; b < side; ++b) xy.push_back((b + 0.5) / side), xy.push_back((a + 0.5) / side);
    return xy;
}

// Seeds rounded to a 1/64 grid (many coincident and cocircular seeds), moved
// by offset and scaled: rounding then leaves several outside runs and ties.
std::function<Diagram()> quantized(unsigned seed, double offset, double scale, double spread, Bound b) {
    // Each coordinate c becomes offset + scale * round(64c) / 64: c = 0.3 gives round(19.2) = 19,
    // that is 0.296875, before offset and scale. The weight spread is multiplied by scale squared
    // because power distances are squared lengths.
    return [=] {
        std::vector<double> xy = test::random_points(3000, seed);
        for (double& c : xy) c = offset + scale * std::round(c * 64) / 64;
        return test::make_diagram(xy, test::random_weights(3000, seed + 1, spread * scale * scale), b);
    };
}

std::vector<ReferenceCase> cases() {
    auto rnd = [](long long n, unsigned seed, double spread, Bound b, int levels = 0) {
        return [=] {
            return test::make_diagram(test::random_points(n, seed), test::random_weights(n, seed + 1, spread), b,
                                      levels);
        };
    };
    StartPolygon const unit = test::box_polygon(0.0, 0.0, 1.0, 1.0, -1);
    StartPolygon const many = test::regular_polygon(12, 0.5, 0.5, 0.6);
    StartPolygon const plane = with_infinite_edges(test::box_polygon(-1.0, -1.0, 2.0, 2.0, 0), {0, 1, 2, 3});
    // A strip: the box [-0.5, 1.5] x [0.2, 0.7] with edges 1 and 3 at infinity and the other ids
    // -1.
    StartPolygon const strip = with_infinite_edges(test::box_polygon(-0.5, 0.2, 1.5, 0.7, -1), {1, 3});
    std::vector<ReferenceCase> v;
    v.push_back({"random_tight", rnd(400, 31, 1e-3, Bound::tight), unit, 64});
    v.push_back({"random_fitted", rnd(600, 33, 3e-3, Bound::fitted), unit, 64});
    v.push_back({"random_unpruned", rnd(200, 35, 1e-3, Bound::none), unit, 64});
    v.push_back({"empty_cells", rnd(200, 37, 8e-2, Bound::fitted), unit, 64});
    v.push_back({"one_level", rnd(25, 39, 1e-3, Bound::tight, 1), unit, 64});
    v.push_back({"empty_leaves", rnd(40, 41, 1e-3, Bound::fitted, 7), unit, 64});
    v.push_back({"dodecagon", rnd(60, 43, 1e-3, Bound::fitted), many, 64});
    // A 12-gon in a 12-entry buffer: both implementations must return the same code, including the
    // capacity result.
    v.push_back({"dodecagon_capacity_12", rnd(8, 45, 1e-3, Bound::tight), many, 12});
    v.push_back({"few_seeds_capacity_8", rnd(12, 47, 1e-3, Bound::tight), unit, 8});
    v.push_back({"plane", rnd(150, 49, 1e-3, Bound::fitted), plane, 64});
    v.push_back({"plane_capacity_8", rnd(30, 51, 1e-3, Bound::tight), plane, 8});
    v.push_back({"strip", rnd(150, 53, 1e-3, Bound::tight), strip, 64});
    v.push_back({"grid_ties", [] { return test::make_diagram(grid_points(10), std::vector<double>(100, 0.0), Bound::tight); },
                 unit, 64});
    v.push_back({"grid_ties_plane",
                 [] { return test::make_diagram(grid_points(6), std::vector<double>(36, 0.0), Bound::fitted); }, plane,
                 64});
    // Near 1e5 the float spacing is 2^-7 = 1/128, so the 1/64 grid is still exact in float while
    // large absolute coordinates are exercised.
    v.push_back({"quantized_far", quantized(104, 1e5, 1.0, 0.0, Bound::tight),
                 test::box_polygon(1e5, 1e5, 1e5 + 1, 1e5 + 1, -1), 64});
    v.push_back({"quantized_tiny", quantized(106, 0.0, 1e-7, 0.0, Bound::fitted),
                 test::box_polygon(0.0, 0.0, 1e-7, 1e-7, -1), 64});
    v.push_back({"quantized_capacity_8", quantized(101, 1e-3, 1.0, 1e-3, Bound::tight),
                 test::box_polygon(1e-3, 1e-3, 1.001, 1.001, -1), 8});
    return v;
}

template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
void compare_every_cell(ReferenceCase const& c) {
    Diagram const d = c.diagram();
    engine::EngineSeeds const seeds = d.seeds();
    // Built from the diagram's raw dense arrays rather than from the EngineSeeds views.
    oracle::RefTree const tree{d.xy.data(), d.w.data(), d.tree.first.data(), d.tree.end.data(),
                               d.tree.box.data(), d.slope.data(), d.offset.data(), d.tree.node_count()};
    engine::Local2Buffer<T> buf(c.capacity);
    int mismatches = 0;
    // Stops after three mismatching seeds.
    for (long long i = 0; i < d.n() && mismatches < 3; ++i) {
        buf.assign(c.start.xy.data(), c.start.ids.data(), c.start.size());
        int const got = engine::engine_run(buf.cell(), seeds, i);
        oracle::RefCell<T> ref;
        // The reference starts from the same polygon cast to T, and is marked unbounded if any
        // edge id is cut_at_infinity.
        ref.n = c.start.size();
        for (int k = 0; k < ref.n; ++k) {
            ref.x.push_back(static_cast<T>(c.start.xy[2 * k]));
            ref.y.push_back(static_cast<T>(c.start.xy[2 * k + 1]));
            ref.ids.push_back(c.start.ids[k]);
            ref.unbounded = ref.unbounded || c.start.ids[k] == engine::cut_at_infinity;
        }
        // Runs with the same capacity and rewrites ref in place.
        int const want = oracle::reference_engine_run(tree, i, c.capacity, ref);
        Local2<T> const& cell = buf.cell();
        // The cells are compared even when both runs return the capacity result. The loop below
        // stops at the first vertex that differs, and eq_valid is not part of the comparison.
        bool same = got == want && cell.n == ref.n && cell.unbounded == ref.unbounded;
        for (int k = 0; same && k < cell.n; ++k)
            same = same_bits(cell.x[k], ref.x[k]) && same_bits(cell.y[k], ref.y[k]) && cell.cuts[k] == ref.ids[k];
        EXPECT_TRUE(same) << c.name << " seed " << i << ": result " << got << " vs " << want << ", n " << cell.n
                          << " vs " << ref.n;
        mismatches += !same;
    }
}

class EngineReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(EngineReference, DoubleBitForBit) { compare_every_cell<double>(GetParam()); }
// The float run needs the same bits, not merely close values.
TEST_P(EngineReference, FloatBitForBit) { compare_every_cell<float>(GetParam()); }

// Each instance is named after its case, such as Diagrams/EngineReference.FloatBitForBit/strip.
INSTANTIATE_TEST_SUITE_P(Diagrams, EngineReference, ::testing::ValuesIn(cases()),
                         [](auto const& info) { return info.param.name; });

}  // namespace
