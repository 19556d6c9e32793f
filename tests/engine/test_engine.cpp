// engine_run as its callers use it: entry cases, capacity results, and
// results that must not depend on the capacity, on pruning or on the byte
// strides of the seed views.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/engine_run.hpp"
#include "engine/local2_buffer.hpp"
#include "tests/engine/diagram.hpp"

namespace {

using namespace zelk;
using test::Bound;
using test::Diagram;
using test::StartPolygon;
constexpr int inf = engine::cut_at_infinity;

template <class T>
struct Snapshot {
    int n;
    bool unbounded, eq_valid;
    std::vector<T> x, y;
    std::vector<int> cuts;
    explicit Snapshot(Local2<T> const& c)
        : n(c.n), unbounded(c.unbounded), eq_valid(c.eq_valid), x(c.x, c.x + std::max(c.n, 0)),
          y(c.y, c.y + std::max(c.n, 0)), cuts(c.cuts, c.cuts + std::max(c.n, 0)) {}
    bool operator==(Snapshot const& o) const {
        auto same_bits = [](std::vector<T> const& a, std::vector<T> const& b) {
            return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
        };
        return n == o.n && unbounded == o.unbounded && eq_valid == o.eq_valid && cuts == o.cuts && same_bits(x, o.x) &&
               same_bits(y, o.y);
    }
};

StartPolygon const unit = test::box_polygon(0, 0, 1, 1, -1);

template <class T>
int run(engine::Local2Buffer<T>& buf, StartPolygon const& start, engine::EngineSeeds const& seeds, long long i) {
    buf.assign(start.xy.data(), start.ids.data(), start.size());
    return engine::engine_run(buf.cell(), seeds, i);
}

TEST(EngineRun, DegenerateStartPolygons) {
    Diagram const d = test::make_diagram(test::random_points(50, 1), std::vector<double>(50, 0.0), Bound::tight);
    engine::EngineSeeds const seeds = d.seeds();
    engine::Local2Buffer<double> buf(16);
    std::vector<double> const far = {5.0, 5.0, 6.0, 5.0};
    // An empty record, bounded or not, and a bounded polygon of 1 or 2
    // vertices (no cell: its edges lie on one line) come back untouched.
    for (auto [n, ids] : {std::pair{0, std::vector<int>{}}, std::pair{1, std::vector<int>{-1}},
                          std::pair{2, std::vector<int>{-1, -2}}}) {
        buf.assign(far.data(), ids.data(), n);
        Snapshot<double> const before(buf.cell());
        EXPECT_EQ(engine::engine_run(buf.cell(), seeds, 0), 0);
        EXPECT_TRUE(Snapshot<double>(buf.cell()) == before) << n;
    }
    buf.cell().n = 0;
    buf.cell().unbounded = true;
    EXPECT_EQ(engine::engine_run(buf.cell(), seeds, 0), 0);
    EXPECT_EQ(buf.cell().n, 0);

    // An unbounded single vertex: velocities are zero, so it is either kept
    // (it lies in the seed's cell) or emptied.
    int const at_infinity[] = {inf};
    double const point[] = {d.xy[0], d.xy[1]};
    buf.assign(point, at_infinity, 1);
    EXPECT_EQ(engine::engine_run(buf.cell(), seeds, 0), 0);
    EXPECT_EQ(buf.cell().n, 1);
    buf.assign(point, at_infinity, 1);
    EXPECT_EQ(engine::engine_run(buf.cell(), seeds, 1), 0);
    EXPECT_EQ(buf.cell().n, 0);
    EXPECT_FALSE(buf.cell().unbounded);
}

TEST(EngineRun, UnboundedStartWithoutOtherSeedsStaysOpen) {
    std::vector<double> const xy = {0.5, 0.5};
    Diagram const d = test::make_diagram(xy, {0.0}, Bound::tight);
    StartPolygon start = unit;
    start.ids = {inf, -2, inf, -4};
    engine::Local2Buffer<float> buf(8);
    EXPECT_EQ(run(buf, start, d.seeds(), 0), 0);
    EXPECT_TRUE(buf.cell().unbounded);
    EXPECT_EQ(buf.cell().n, 4);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(buf.cell().x[k], float(start.xy[2 * k]));
}

TEST(EngineRun, CapacityTooSmall) {
    // The bisector x = 0.95 cuts the vertex (1, 0) off the 12-gon of radius
    // 1 alone (its neighbours have x = cos 30 deg): 13 vertices are needed.
    std::vector<double> const xy = {0.0, 0.0, 1.9, 0.0};
    Diagram const d = test::make_diagram(xy, {0.0, 0.0}, Bound::tight);
    engine::EngineSeeds const seeds = d.seeds();
    StartPolygon const dodecagon = test::regular_polygon(12, 0.0, 0.0, 1.0);
    long long const centre = d.tree.inverse[0];
    engine::Local2Buffer<double> exact_fit(12), roomy(13);
    EXPECT_EQ(run(exact_fit, dodecagon, seeds, centre), 3);
    EXPECT_EQ(run(roomy, dodecagon, seeds, centre), 0);
    EXPECT_EQ(roomy.cell().n, 13);
    // In the unbounded phase: the bisector x + y = 1 of seeds (0, 0) and
    // (1, 1) cuts only the corner (2, 2) off the plane's box [-1, 2]^2 (no
    // vertex moves: none approaches the line), which needs 5 entries.
    std::vector<double> const pair = {0.0, 0.0, 1.0, 1.0};
    Diagram const p = test::make_diagram(pair, {0.0, 0.0}, Bound::tight);
    StartPolygon plane = test::box_polygon(-1, -1, 2, 2, 0);
    plane.ids = {inf, inf, inf, inf};
    engine::Local2Buffer<double> four(4), five(5);
    EXPECT_EQ(run(four, plane, p.seeds(), p.tree.inverse[0]), 3);
    EXPECT_EQ(run(five, plane, p.seeds(), p.tree.inverse[0]), 0);
    EXPECT_EQ(five.cell().n, 5);
    EXPECT_TRUE(five.cell().unbounded);
    // The kernel needs 8 entries per array: capacity 7 is refused before
    // anything is read or written.
    engine::Local2Buffer<double> small(7);
    StartPolygon const pentagon = test::regular_polygon(5, 0.5, 0.5, 0.6);
    small.assign(pentagon.xy.data(), pentagon.ids.data(), 5);
    Snapshot<double> const before(small.cell());
    EXPECT_EQ(engine::engine_run(small.cell(), seeds, 0), 3);
    EXPECT_TRUE(Snapshot<double>(small.cell()) == before);
}

// Same cells, bit for bit, for every capacity that suffices, for pruning
// switched off (offset bound huge) and for the byte strides of padded views.
template <class T>
void check_metamorphic(StartPolygon const& start) {
    std::vector<double> const xy = test::random_points(2000, 4);
    std::vector<double> const w = test::random_weights(2000, 5, 2e-4);
    Diagram const tight = test::make_diagram(xy, w, Bound::tight);
    Diagram const fitted = test::make_diagram(xy, w, Bound::fitted);
    Diagram const open = test::make_diagram(xy, w, Bound::none);

    // Every array of `tight` copied into rows with padding.
    long long const n = tight.n(), m = tight.tree.node_count();
    std::vector<double> pos(5 * n), wt(3 * n), box(8 * m), slope(4 * m), off(2 * m);
    std::vector<long long> first(3 * m), end(3 * m);
    for (long long j = 0; j < n; ++j) pos[5 * j] = tight.xy[2 * j], pos[5 * j + 1] = tight.xy[2 * j + 1], wt[3 * j] = tight.w[j];
    for (long long p = 0; p < m; ++p) {
        first[3 * p] = tight.tree.first[p], end[3 * p] = tight.tree.end[p], off[2 * p] = tight.offset[p];
        for (int k = 0; k < 2; ++k) {
            slope[4 * p + 2 * k] = tight.slope[2 * p + k];
            box[8 * p + 3 * k] = tight.tree.box[4 * p + 2 * k];
            box[8 * p + 3 * k + 1] = tight.tree.box[4 * p + 2 * k + 1];
        }
    }
    engine::EngineSeeds padded{};
    padded.positions = {pos.data(), {40, 8}, {n, 2}};
    padded.weights = {wt.data(), {24}, {n}};
    padded.first = {first.data(), {24}, {m}};
    padded.end = {end.data(), {24}, {m}};
    padded.box = {box.data(), {64, 24, 8}, {m, 2, 2}};
    padded.weight_slope = {slope.data(), {32, 16}, {m, 2}};
    padded.weight_offset = {off.data(), {16}, {m}};

    // Dense views but one padded: only a bundle whose every stride is dense
    // is read as dense arrays.
    std::vector<engine::EngineSeeds> bundles = {fitted.seeds(), open.seeds(), padded};
    for (int k = 0; k < 7; ++k) {
        engine::EngineSeeds s = tight.seeds();
        if (k == 0) s.positions = padded.positions;
        if (k == 1) s.weights = padded.weights;
        if (k == 2) s.first = padded.first;
        if (k == 3) s.end = padded.end;
        if (k == 4) s.box = padded.box;
        if (k == 5) s.weight_slope = padded.weight_slope;
        if (k == 6) s.weight_offset = padded.weight_offset;
        bundles.push_back(s);
    }

    engine::Local2Buffer<T> base(64), other(64), tight_fit(16);
    for (long long i = 0; i < n; ++i) {
        ASSERT_EQ(run(base, start, tight.seeds(), i), 0);
        Snapshot<T> const want(base.cell());
        for (engine::EngineSeeds const& s : bundles) {
            ASSERT_EQ(run(other, start, s, i), 0);
            EXPECT_TRUE(Snapshot<T>(other.cell()) == want) << "seed " << i;
        }
        if (run(tight_fit, start, tight.seeds(), i) == 0) {
            EXPECT_TRUE(Snapshot<T>(tight_fit.cell()) == want) << i;
        }
    }
}

TEST(EngineRun, MetamorphicDouble) { check_metamorphic<double>(unit); }
TEST(EngineRun, MetamorphicFloat) { check_metamorphic<float>(unit); }
TEST(EngineRun, MetamorphicUnboundedStart) {
    StartPolygon start = test::box_polygon(-1, -1, 2, 2, 0);
    for (int& id : start.ids) id = inf;
    check_metamorphic<double>(start);
}

}  // namespace
