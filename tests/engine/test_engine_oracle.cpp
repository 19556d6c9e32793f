// engine_run against the exact cell of every seed: random diagrams and the
// degenerate ones (coincident, collinear and cocircular seeds, empty cells,
// one-level trees, empty leaves, start polygons of more than 8 vertices,
// start polygons with edges at infinity), in double and in float.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "engine/engine_run.hpp"
#include "engine/local2_buffer.hpp"
#include "tests/engine/cell_compare.hpp"
#include "tests/engine/diagram.hpp"

namespace {

using namespace zelk;
using test::Bound;
using test::Diagram;
using test::StartPolygon;

// One parameterised case: a name used as the test-name suffix and by PrintTo, a factory that
// builds the diagram only when a test body calls it, and the start polygon that every seed's cell
// is clipped from.
struct OracleCase {
    std::string name;
    std::function<Diagram()> diagram;
    StartPolygon start;
    bool plane = false;  // the start polygon's edges are at infinity
};

// Lets gtest print a failing parameter as its name rather than as raw bytes.
void PrintTo(OracleCase const& c, std::ostream* os) { *os << c.name; }


// The box [-1, 2]^2 with every edge id set to cut_at_infinity, which is how the plane is handed to
// engine_run.
StartPolygon plane_start() {
    StartPolygon s = test::box_polygon(-1.0, -1.0, 2.0, 2.0, 0);
    for (int& id : s.ids) id = engine::cut_at_infinity;
    return s;
}

// Random points with every y set to 0.5, so all n seeds lie on one horizontal line and their cells
// are parallel strips.
std::vector<double> collinear(int n, unsigned seed) {
    std::vector<double> xy = test::random_points(n, seed);
    for (int k = 0; k < n; ++k) xy[2 * k + 1] = 0.5;
    return xy;
}

// Centres of a side by side grid over the unit square, row by row: for side 12 the first point is
// (1/24, 1/24) and neighbours are 1/12 apart, so each four seeds around a grid corner lie on one
// circle.
std::vector<double> grid_points(int side) {
    std::vector<double> xy;
    for (int a = 0; a < side; ++a)
        for (int b = 0; b < side; ++b) xy.push_back((b + 0.5) / side), xy.push_back((a + 0.5) / side);
    return xy;
}

// 40 seeds twice at the same point and weight, 20 twice with different weights.
std::pair<std::vector<double>, std::vector<double>> coincident() {
    std::vector<double> base = test::random_points(60, 21);
    std::vector<double> xy = base, w(120, 0.0);
    xy.insert(xy.end(), base.begin(), base.end());
    // Copies 100 to 119 of base points 40 to 59 get weight 1e-3 while their originals keep 0;
    // copies 60 to 99 match their originals exactly.
    for (int k = 40; k < 60; ++k) w[60 + k] = 1e-3;
    return {xy, w};
}

std::vector<OracleCase> cases() {
    StartPolygon const unit = test::box_polygon(0.0, 0.0, 1.0, 1.0, -1);
    // Returns a factory rather than a diagram, so a case stores only its parameters; weights use
    // seed + 1 and levels is passed on to make_diagram, 0 by default.
    auto rnd = [](long long n, unsigned seed, double spread, Bound b, int levels = 0) {
        return [=] {
            return test::make_diagram(test::random_points(n, seed), test::random_weights(n, seed + 1, spread), b,
                                      levels);
        };
    };
    std::vector<OracleCase> v;
    v.push_back({"random_unweighted", rnd(300, 1, 0.0, Bound::tight), unit});
    v.push_back({"random_weighted_fitted", rnd(500, 2, 2e-3, Bound::fitted), unit});
    v.push_back({"random_10k", rnd(10000, 3, 1e-5, Bound::fitted), unit});
    v.push_back({"empty_cells", rnd(150, 4, 5e-2, Bound::tight), unit});
    v.push_back({"one_level", rnd(30, 5, 1e-3, Bound::tight, 1), unit});
    v.push_back({"empty_leaves", rnd(40, 6, 1e-3, Bound::fitted, 7), unit});
    v.push_back({"dodecagon_start", rnd(150, 7, 1e-3, Bound::tight), test::regular_polygon(12, 0.5, 0.5, 0.55)});
    // The plane flag makes check_all_cells give the exact oracle a large finite box, since the
    // oracle works on finite polygons.
    v.push_back({"random_plane", rnd(100, 8, 1e-3, Bound::tight), plane_start(), true});
    v.push_back({"coincident",
                 [] {
                     auto [xy, w] = coincident();
                     return test::make_diagram(xy, w, Bound::tight);
                 },
                 unit});
    v.push_back({"collinear_box", [] { return test::make_diagram(collinear(15, 9), std::vector<double>(15, 0.0), Bound::tight); }, unit});
    v.push_back({"collinear_plane",
                 [] { return test::make_diagram(collinear(15, 10), std::vector<double>(15, 0.0), Bound::tight); },
                 plane_start(), true});
    v.push_back({"cocircular_grid",
                 [] { return test::make_diagram(grid_points(12), std::vector<double>(144, 0.0), Bound::fitted); },
                 unit});
    return v;
}

// Seeds with equal position and weight are one seed to the diagram.
std::function<long long(long long)> canonical_ids(Diagram const& d) {
    // emplace keeps the existing entry for a repeated key, so first[j] is the lowest index with
    // the same position and weight: in coincident(), seed 60 + j maps to j for j < 40, and the 20
    // reweighted copies keep their own index.
    auto first = std::make_shared<std::vector<long long>>(d.n());
    std::map<std::tuple<double, double, double>, long long> seen;
    for (long long j = 0; j < d.n(); ++j)
        (*first)[j] = seen.emplace(std::make_tuple(d.xy[2 * j], d.xy[2 * j + 1], d.w[j]), j).first->second;
    // The table sits behind a shared_ptr so that the returned lambda owns it after this function
    // returns; negative ids are not seed indices and pass through unchanged.
    return [first](long long id) { return id >= 0 ? (*first)[id] : id; };
}

class EngineOracle : public ::testing::TestWithParam<OracleCase> {};

template <class T>
void check_all_cells(OracleCase const& c, Diagram const& d) {
    engine::EngineSeeds const seeds = d.seeds();
    StartPolygon exact_start = c.start;
    // Only the oracle sees the box [-1e4, 1e4]^2 with ids at infinity; engine_run still starts
    // from c.start.
    if (c.plane) exact_start = test::box_polygon(-1e4, -1e4, 1e4, 1e4, 0);
    if (c.plane)
        for (int& id : exact_start.ids) id = engine::cut_at_infinity;
    oracle::ExactPolygon const start = oracle::exact_polygon(exact_start.xy.data(), exact_start.ids.data(),
                                                             exact_start.size());
    auto const canon = canonical_ids(d);
    test::Tolerance const tol = std::is_same_v<T, double> ? test::double_tolerance(1.0) : test::float_tolerance(1.0);
    engine::Local2Buffer<T> buf(64);
    int failures = 0;
    // Stops after five failing seeds, so a broken case such as random_10k reports a few cells and
    // not thousands.
    for (long long i = 0; i < d.n() && failures < 5; ++i) {
        // Reloaded for every seed because engine_run clips the buffer's cell in place.
        buf.assign(c.start.xy.data(), c.start.ids.data(), c.start.size());
        ASSERT_EQ(engine::engine_run(buf.cell(), seeds, i), 0) << "seed " << i;
        oracle::ExactPolygon const want = oracle::exact_power_cell(d.xy.data(), d.w.data(), d.n(), i, start);
        // canon makes ids of coincident seeds compare as one seed.
        auto const r = test::same_cell(test::plain_cell(buf.cell()), want, tol, canon);
        EXPECT_TRUE(r) << c.name << " seed " << i;
        failures += !r;
    }
}

TEST_P(EngineOracle, DoubleCellsAreExact) {
    Diagram const d = GetParam().diagram();
    check_all_cells<double>(GetParam(), d);
}

// Float cells are checked with float_tolerance, so they need only be close to the exact cell.
TEST_P(EngineOracle, FloatCellsAreClose) {
    Diagram const d = GetParam().diagram();
    check_all_cells<float>(GetParam(), d);
}

// The name generator gives each instance its case name, such as
// Diagrams/EngineOracle.DoubleCellsAreExact/coincident.
INSTANTIATE_TEST_SUITE_P(Diagrams, EngineOracle, ::testing::ValuesIn(cases()),
                         [](auto const& info) { return info.param.name; });

}  // namespace
