// The sweep over all cells against brute force: every cell clipped by every
// bisector in exact rational arithmetic, integrated by the exact pixel
// oracle; plus conservation, finite differences of masses, regrowth of the
// cell capacity and the memory guard.
#include "tests/solve/oracle_image.hpp"
#include "tests/solve/sweep_fixture.hpp"

#include "tests/bits.hpp"
#include "tests/oracle/exact_cell.hpp"
#include "tests/oracle/pixel_oracle.hpp"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>

namespace zelk::zelkplan {
namespace {

using namespace testing;

// Per seed (input order): the exact cell's integrals and its Facets.
struct Reference {
    std::vector<double> mass, bary;
    double cost = 0;
    std::map<std::pair<long long, long long>, double> facets;
};

Reference brute_force(SweepProblem const& P, std::vector<double> const& w) {
    Reference ref;
    ref.mass.assign(P.n, 0.0);
    ref.bary.assign(2 * P.n, 0.0);
    auto im = oracle_image(P.pixels);
    auto start = zelk::oracle::exact_polygon(P.domain_xy.data(), P.domain_ids.data(), P.vertex_count);
    for (long long i = 0; i < P.n; ++i) {
        auto cell = zelk::oracle::exact_power_cell(P.input_xy.data(), w.data(), P.n, i, start);
        double px = P.input_xy[2 * i], py = P.input_xy[2 * i + 1];
        ref.bary[2 * i] = px;
        ref.bary[2 * i + 1] = py;
        if (cell.size() < 3) continue;
        std::vector<double> x, y;
        for (int k = 0; k < cell.size(); ++k) {
            x.push_back(cell.x[k].get_d());
            y.push_back(cell.y[k].get_d());
        }
        auto r = oracle::pixel_integrals(im, x, y);
        ref.mass[i] = r.mass;
        if (r.mass > 0) {
            ref.bary[2 * i] = r.first[0] / r.mass;
            ref.bary[2 * i + 1] = r.first[1] / r.mass;
        }
        ref.cost += r.second - 2 * (px * r.first[0] + py * r.first[1]) + (px * px + py * py) * r.mass;
        for (int k = 0; k < cell.size(); ++k) {
            long long j = cell.ids[k];
            if (j < 0) continue;
            double d = std::hypot(P.input_xy[2 * j] - px, P.input_xy[2 * j + 1] - py);
            ref.facets[{i, j}] += r.flux[k] / (2 * d);
        }
    }
    return ref;
}

std::map<std::pair<long long, long long>, double> facet_map(std::vector<Facet> const& f) {
    std::map<std::pair<long long, long long>, double> m;
    for (auto const& e : f) m[{e.i, e.j}] += e.value;
    return m;
}

std::vector<double> random_weights(long long n, double scale, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> U(0, scale);
    std::vector<double> w(n);
    for (double& v : w) v = U(rng);
    return w;
}

TEST(Sweep, ConstructionSizesAndTreePositions) {
    std::mt19937_64 rng(1);
    CpuThreadPool pool(3);
    SweepProblem P(random_points(40, rng), unit_square(), square_ids(), random_image(4, 4, rng), &pool);
    struct Case {
        long long requested, v, entries;
    } const cases[] = {{0, 8, 288}, {5, 8, 288}, {8, 8, 288}, {9, 9, 416 + 16}, {16, 16, 560}};
    for (auto const& c : cases) {
        SweepT s = P.sweep(c.requested);
        EXPECT_EQ(s.thread_count, 3);
        EXPECT_EQ(s.vertices_per_cell, c.v);
        ASSERT_EQ(s.scratch.size(), 3u);
        EXPECT_EQ(static_cast<long long>(s.scratch[2].size()), c.entries);
        EXPECT_EQ(s.thread_facets.size(), 3u);
        EXPECT_EQ(s.regrowths + s.diag_count, 0);
    }
    SweepT s = P.sweep();
    for (long long p = 0; p < P.n; ++p) EXPECT_EQ(s.tree_position[P.tree.seed_order[p]], p);
    pool.thread_count = 0;  // a pool that reports no threads still runs one task
    EXPECT_EQ(P.sweep().thread_count, 1);
}

TEST(Sweep, SetWeightsWritesTreeOrderAndNodeBounds) {
    std::mt19937_64 rng(2);
    CpuThreadPool pool(4);
    // Five levels for 12 seeds: some nodes are empty.
    SweepProblem P(random_points(12, rng), unit_square(), square_ids(), random_image(4, 4, rng), &pool, 5);
    SweepT s = P.sweep();
    std::vector<double> w(P.n);
    for (long long i = 0; i < P.n; ++i) w[i] = 0.3 * P.input_xy[2 * i] - 0.2 * P.input_xy[2 * i + 1] + 0.01 * (i % 3);
    s.set_weights(w);
    for (long long p = 0; p < P.n; ++p) EXPECT_EQ(P.weights[p], w[P.tree.seed_order[p]]);
    int empty = 0;
    for (long long k = 0; k < P.tree.node_count(); ++k) {
        if (P.tree.first[k] >= P.tree.end[k]) {
            ++empty;
            EXPECT_EQ(P.slope[2 * k], 0);
            EXPECT_EQ(P.slope[2 * k + 1], 0);
            EXPECT_EQ(P.offset[k], 0);
            continue;
        }
        NodeBound b = node_majorant(P.diagram.positions, P.weights, P.tree.first[k], P.tree.end[k]);
        EXPECT_EQ(b.slope_x, P.slope[2 * k]);
        EXPECT_EQ(b.offset, P.offset[k]);
        for (long long m = P.tree.first[k]; m < P.tree.end[k]; ++m) {
            mpq_class bound = mpq_class(P.offset[k]) + mpq_class(P.slope[2 * k]) * P.positions[2 * m] +
                              mpq_class(P.slope[2 * k + 1]) * P.positions[2 * m + 1];
            EXPECT_LE(mpq_class(P.weights[m]), bound) << "node " << k;
        }
    }
    EXPECT_GT(empty, 0);
    EXPECT_GT(s.majorant_seconds, 0);
}

// A sheared image over part of the domain: some cells lie partly or wholly
// outside it.
PixelSetup sheared_image(std::mt19937_64& rng) {
    PixelSetup im = random_image(9, 7, rng);
    im.origin[0] = -0.1;
    im.origin[1] = 0.05;
    im.axes[0][0] = 0.1;
    im.axes[0][1] = 0.02;
    im.axes[1][0] = -0.03;
    im.axes[1][1] = 0.11;
    return im;
}

TEST(Sweep, MeasuresAndMomentsMatchExactCells) {
    std::mt19937_64 rng(3);
    CpuThreadPool pool(3);
    SweepProblem P(random_points(300, rng), unit_square(), square_ids(), sheared_image(rng), &pool);
    SweepT s = P.sweep();
    auto w = random_weights(P.n, 0.004, rng);
    s.set_weights(w);
    std::vector<double> masses;
    std::vector<Facet> facets;
    s.measures(masses, &facets);
    std::vector<double> bary;
    double cost = 0;
    s.moments(bary, cost);
    EXPECT_EQ(s.diag_count, 2);

    Reference ref = brute_force(P, w);
    for (long long i = 0; i < P.n; ++i) {
        EXPECT_NEAR(masses[i], ref.mass[i], 1e-12 + 1e-9 * ref.mass[i]) << i;
        if (ref.mass[i] > 1e-9) {
            EXPECT_NEAR(bary[2 * i], ref.bary[2 * i], 1e-7) << i;
            EXPECT_NEAR(bary[2 * i + 1], ref.bary[2 * i + 1], 1e-7) << i;
        }
    }
    EXPECT_NEAR(cost, ref.cost, 1e-10);
    auto got = facet_map(facets);
    for (auto const& [key, v] : ref.facets) {
        double g = got.count(key) ? got[key] : 0.0;
        EXPECT_NEAR(g, v, 1e-9 * (1 + v)) << key.first << " " << key.second;
    }
    for (auto const& [key, v] : got) {
        EXPECT_TRUE(ref.facets.count(key) || std::fabs(v) < 1e-9) << key.first << " " << key.second;
        // Each pair from both sides, with (nearly) the same value.
        auto other = got.find({key.second, key.first});
        ASSERT_NE(other, got.end());
        EXPECT_NEAR(other->second, v, 1e-9 * (1 + v));
    }
}

TEST(Sweep, MassesAndMomentsAddUpToTheDomainIntegral) {
    std::mt19937_64 rng(4);
    CpuThreadPool pool(8);
    // A hexagonal domain over a rotated image.
    DomainPolygon hex = regular_polygon(6, 0.5);
    PixelSetup im = random_image(40, 50, rng);
    im.origin[0] = 0.5;
    im.origin[1] = -0.2;
    double c = std::cos(0.6) * 0.03, sn = std::sin(0.6) * 0.03;
    im.axes[0][0] = c;
    im.axes[0][1] = sn;
    im.axes[1][0] = -sn;
    im.axes[1][1] = c;
    SweepProblem P(random_points(3000, rng, 0.05, 0.95), hex.xy, hex.ids, im, &pool);
    SweepT s = P.sweep();
    s.set_weights(random_weights(P.n, 4e-4, rng));
    std::vector<double> masses, bary;
    double cost;
    s.measures(masses, nullptr);
    s.moments(bary, cost);
    std::vector<double> hx, hy;
    for (int k = 0; k < 6; ++k) {
        hx.push_back(hex.xy[2 * k]);
        hy.push_back(hex.xy[2 * k + 1]);
    }
    auto whole = oracle::pixel_integrals(oracle_image(P.pixels), hx, hy);
    double total = 0, fx = 0, fy = 0;
    for (long long i = 0; i < P.n; ++i) {
        total += masses[i];
        fx += masses[i] * bary[2 * i];
        fy += masses[i] * bary[2 * i + 1];
    }
    EXPECT_NEAR(total, whole.mass, 1e-11 * whole.mass);
    EXPECT_NEAR(fx, whole.first[0], 1e-10 * whole.mass);
    EXPECT_NEAR(fy, whole.first[1], 1e-10 * whole.mass);
    EXPECT_GT(cost, 0);
}

TEST(Sweep, FacetsAreMinusMassDerivatives) {
    std::mt19937_64 rng(5);
    CpuThreadPool pool(2);
    SweepProblem P(random_points(60, rng), unit_square(), square_ids(), random_image(13, 11, rng), &pool);
    SweepT s = P.sweep();
    auto w = random_weights(P.n, 0.01, rng);
    s.set_weights(w);
    std::vector<double> masses;
    std::vector<Facet> facets;
    s.measures(masses, &facets);
    auto f = facet_map(facets);
    double const h = 1e-7;
    int checked = 0;
    for (long long j = 0; j < P.n; j += 7) {
        auto wp = w, wm = w;
        wp[j] += h;
        wm[j] -= h;
        std::vector<double> mp, mm;
        s.set_weights(wp);
        s.measures(mp, nullptr);
        s.set_weights(wm);
        s.measures(mm, nullptr);
        for (long long i = 0; i < P.n; ++i) {
            if (i == j) continue;
            double fd = -(mp[i] - mm[i]) / (2 * h);
            double want = f.count({i, j}) ? f[{i, j}] : 0.0;
            EXPECT_NEAR(fd, want, 2e-5 * (1 + want)) << i << " " << j;
            checked += want > 0;
        }
    }
    EXPECT_GT(checked, 20);
}

// Everything one measures and one moments pass give, from weights w.
struct PassOutputs {
    std::vector<double> masses, bary;
    std::vector<Facet> facets;
    double cost = 0;
};

PassOutputs run_passes(SweepT& s, std::vector<double> const& w) {
    PassOutputs o;
    s.set_weights(w);
    s.measures(o.masses, &o.facets);
    s.moments(o.bary, o.cost);
    return o;
}

// Equal to the last bit, Facets in the same order.
void expect_same_outputs(PassOutputs const& a, PassOutputs const& b) {
    EXPECT_EQ(a.masses, b.masses);
    EXPECT_EQ(a.bary, b.bary);
    EXPECT_EQ(a.cost, b.cost);
    ASSERT_EQ(a.facets.size(), b.facets.size());
    for (std::size_t k = 0; k < a.facets.size(); ++k) {
        EXPECT_EQ(a.facets[k].i, b.facets[k].i) << k;
        EXPECT_EQ(a.facets[k].j, b.facets[k].j) << k;
        EXPECT_EQ(a.facets[k].value, b.facets[k].value) << k;
    }
}

TEST(Sweep, RegrowthRepeatsThePassWithTheSameResults) {
    std::mt19937_64 rng(6);
    CpuThreadPool pool(2);
    // A 14-gon domain with four seeds: cells of more than 8 vertices.
    DomainPolygon poly = regular_polygon(14, 0.49);
    std::vector<double> xy = {0.3, 0.3, 0.7, 0.32, 0.68, 0.71, 0.33, 0.66};
    SweepProblem P(xy, poly.xy, poly.ids, random_image(8, 8, rng), &pool);
    std::vector<double> w = {0, 0.01, -0.01, 0.005};
    SweepT small = P.sweep(8);
    PassOutputs const a = run_passes(small, w);
    // The domain alone has 14 vertices: one doubling is enough for cells of
    // at most 16; moments reuses the grown capacity.
    EXPECT_EQ(small.regrowths, 1);
    EXPECT_EQ(small.vertices_per_cell, 16);
    EXPECT_EQ(small.scratch[1].size(), 560u);
    EXPECT_EQ(small.diag_count, 2);
    SweepT large = P.sweep(32);
    PassOutputs const b = run_passes(large, w);
    EXPECT_EQ(large.regrowths, 0);
    expect_same_outputs(a, b);
}

// Moments at the weights of the last measures pass read that pass's cells
// back instead of clipping them again: the barycentres and the cost must be
// the bits the engine's own cells give. Weights set again after the measures
// pass, even to a single changed weight, make the engine clip anew. Domains:
// a square; the same square with edges at infinity (the unbounded phase
// leaves edge equations in some cells, and hull cells stay unbounded); a
// 14-gon at capacity 8, whose measures pass is run again at 16.
TEST(Sweep, MomentsReadTheCellsOfTheLastMeasuresPassBitForBit) {
    struct Case {
        char const* name;
        DomainPolygon domain;
        long long capacity;
    };
    DomainPolygon const square{unit_square(), square_ids()};
    DomainPolygon plane = square;
    for (int& id : plane.ids) id = engine::cut_at_infinity;
    Case const cases[] = {{"square", square, 16}, {"edges at infinity", plane, 16},
                          {"14-gon", regular_polygon(14, 0.49), 8}};
    CpuThreadPool pool(3);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(21);
        SweepProblem P(random_points(700, rng, 0.1, 0.9), c.domain.xy, c.domain.ids, random_image(23, 31, rng),
                       &pool);
        auto const w = random_weights(P.n, 0.01 / static_cast<double>(P.n), rng);
        auto moments_of = [](SweepT& s, PassOutputs& o) { s.moments(o.bary, o.cost); };
        // The sweeps below share the problem's diagram: each sets its weights first.

        SweepT fresh = P.sweep(c.capacity);
        PassOutputs engine_cells;
        fresh.set_weights(w);
        moments_of(fresh, engine_cells);
        EXPECT_EQ(fresh.stored_moments, 0);

        SweepT s = P.sweep(c.capacity);
        PassOutputs const read = run_passes(s, w);
        EXPECT_EQ(s.stored_moments, 1);
        EXPECT_EQ(s.diag_count, 2);
        EXPECT_EQ(zelk::testing::bits(read.bary), zelk::testing::bits(engine_cells.bary));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read.cost), std::bit_cast<std::uint64_t>(engine_cells.cost));

        // The same sweep, measured at other weights, then set back to w.
        auto moved = w;
        moved[P.n / 2] += 0.5 / static_cast<double>(P.n);
        std::vector<double> masses;
        s.set_weights(moved);
        s.measures(masses, nullptr);
        s.set_weights(w);
        PassOutputs again;
        moments_of(s, again);
        EXPECT_EQ(s.stored_moments, 1);
        EXPECT_EQ(zelk::testing::bits(again.bary), zelk::testing::bits(engine_cells.bary));

        // Measured at w and moved after: the moments belong to the moved
        // weights.
        SweepT at_moved = P.sweep(c.capacity);
        PassOutputs moved_cells;
        at_moved.set_weights(moved);
        moments_of(at_moved, moved_cells);
        s.set_weights(w);
        s.measures(masses, nullptr);
        s.set_weights(moved);
        moments_of(s, again);
        EXPECT_EQ(s.stored_moments, 1);
        EXPECT_EQ(zelk::testing::bits(again.bary), zelk::testing::bits(moved_cells.bary));
        EXPECT_NE(zelk::testing::bits(moved_cells.bary), zelk::testing::bits(engine_cells.bary));
    }
}

// Cells go to the tasks as they come free, yet every output, the cost's
// rounding and the Facet order included, must be what the fixed share of
// blocks per task gives. Two schedules per task count k: k real threads, and
// a pool that reports k threads but runs the k tasks one after the other on
// the caller, so that the first task computes every cell. Cell counts that
// are no multiple of 32 or 256, below one chunk and over several blocks;
// started at capacity 8, so that some pass is cut short by a cell that does
// not fit and run again.
class SweepSchedule : public ::testing::TestWithParam<long long> {};

TEST_P(SweepSchedule, OutputsDoNotDependOnWhichTaskComputedWhichCell) {
    long long const n = GetParam();
    std::mt19937_64 rng(11);
    SweepProblem P(random_points(n, rng), unit_square(), square_ids(), random_image(37, 29, rng), nullptr);
    auto const w = random_weights(n, 0.3 / static_cast<double>(n), rng);
    PassOutputs single;
    for (int k : {1, 3, 8}) {
        CpuThreadPool threads(k);
        P.queue.pool = &threads;
        SweepT s = P.sweep(8);
        PassOutputs const dealt = run_passes(s, w);
        expect_same_outputs(run_passes(s, w), dealt);
        EXPECT_EQ(s.regrowths, 1) << k;

        CpuThreadPool serial(1);
        serial.thread_count = k;
        P.queue.pool = &serial;
        SweepT one = P.sweep(64);
        ASSERT_EQ(one.thread_count, k);
        expect_same_outputs(run_passes(one, w), dealt);
        EXPECT_EQ(one.regrowths, 0) << k;

        // What is computed per cell does not depend on k at all.
        if (k == 1) single = dealt;
        EXPECT_EQ(dealt.masses, single.masses) << k;
        EXPECT_EQ(dealt.bary, single.bary) << k;
        EXPECT_EQ(facet_map(dealt.facets), facet_map(single.facets)) << k;
        std::vector<long long> seen;
        for (auto const& f : dealt.facets)
            if (seen.empty() || seen.back() != f.i) seen.push_back(f.i);
        std::set<long long> const listed(seen.begin(), seen.end());
        std::vector<long long> order;  // cells with Facets, task t's blocks t, t + k, ... in turn
        for (int t = 0; t < k; ++t)
            for (long long b = 256 * t; b < n; b += 256 * k)
                for (long long p = b; p < std::min(b + 256, n); ++p)
                    if (listed.count(P.tree.seed_order[p])) order.push_back(P.tree.seed_order[p]);
        EXPECT_EQ(seen, order) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(CellCounts, SweepSchedule, ::testing::Values(20LL, 1000LL, 2085LL));

TEST(Sweep, FacetsComeInTaskThenBlockThenEdgeOrder) {
    std::mt19937_64 rng(7);
    CpuThreadPool pool(2);
    SweepProblem P(random_points(700, rng), unit_square(), square_ids(), random_image(5, 5, rng), &pool);
    SweepT s = P.sweep();
    s.set_weights(std::vector<double>(P.n, 0.0));
    std::vector<double> masses;
    std::vector<Facet> facets;
    s.measures(masses, &facets);
    std::vector<long long> order;  // input indices of the cells, as the tasks deal them
    for (int t = 0; t < 2; ++t)
        for (long long b = 256 * t; b < P.n; b += 512)
            for (long long p = b; p < std::min(b + 256, P.n); ++p) order.push_back(P.tree.seed_order[p]);
    std::vector<long long> seen;
    for (auto const& f : facets)
        if (seen.empty() || seen.back() != f.i) seen.push_back(f.i);
    EXPECT_EQ(seen, order);  // every cell here has neighbours
}

TEST(Sweep, EmptyDomainGivesEmptyCells) {
    std::mt19937_64 rng(8);
    CpuThreadPool pool(2);
    SweepProblem P(random_points(30, rng), {}, {}, random_image(4, 4, rng), &pool);
    SweepT s = P.sweep();
    s.set_weights(std::vector<double>(P.n, 0.0));
    std::vector<double> masses(3, 7.0), bary;
    std::vector<Facet> facets(2);
    double cost = -1;
    s.measures(masses, &facets);
    s.moments(bary, cost);
    EXPECT_EQ(masses, std::vector<double>(P.n, 0.0));
    EXPECT_TRUE(facets.empty());
    EXPECT_EQ(bary, P.input_xy);
    EXPECT_EQ(cost, 0);
}

// A negative density gives cells of negative mass: they keep their seeds as
// barycentres, like empty cells, and their cost still counts.
TEST(Sweep, CellsOfNegativeMassKeepTheirSeedsAsBarycentres) {
    std::mt19937_64 rng(12);
    CpuThreadPool pool(2);
    PixelSetup im = random_image(4, 4, rng);
    for (double& v : im.values) v = -v;
    SweepProblem P(random_points(30, rng), unit_square(), square_ids(), im, &pool);
    SweepT s = P.sweep();
    s.set_weights(std::vector<double>(P.n, 0.0));
    std::vector<double> bary;
    double cost = 0;
    s.moments(bary, cost);
    EXPECT_EQ(bary, P.input_xy);
    EXPECT_LT(cost, 0);
}

// Two seeds a distance d apart on a line across the domain [-1, 1] x [0, 1]
// of density 1: their bisector is a real edge of both cells, of flux 1. At
// d = 1e-150 (d^2 = 1e-300) each cell gives a Facet of value 1 / (2 d); at
// d = 1e-170, d^2 underflows to 0 and the neighbour counts as coincident:
// no Facet, and no infinite value.
TEST(Sweep, NeighbourAtDistanceZeroGivesNoFacet) {
    CpuThreadPool pool(1);
    PixelSetup im;
    im.rows = im.cols = 4;
    im.values.assign(16, 1.0);
    im.origin[0] = -1;
    im.axes[0][0] = 0.5;
    im.axes[1][1] = 0.25;
    for (double d : {1e-150, 1e-170}) {
        SweepProblem P({d, 0.5, 2 * d, 0.5}, {-1, 0, 1, 0, 1, 1, -1, 1}, square_ids(), im, &pool);
        SweepT s = P.sweep();
        s.set_weights({0.0, 0.0});
        std::vector<double> masses;
        std::vector<Facet> facets;
        s.measures(masses, &facets);
        EXPECT_NEAR(masses[0], 1.0, 1e-15) << d;
        EXPECT_NEAR(masses[1], 1.0, 1e-15) << d;
        if (d * d > 0) {
            ASSERT_EQ(facets.size(), 2u) << d;
            auto const f = facet_map(facets);
            EXPECT_NEAR(f.at({0, 1}), 0.5 / d, 1e-12 / d);
            EXPECT_NEAR(f.at({1, 0}), 0.5 / d, 1e-12 / d);
        } else {
            EXPECT_TRUE(facets.empty()) << facets.size() << " Facets, the first of value " << facets[0].value;
        }
    }
}

// A domain edge id that names no seed (beyond the last tree position) is
// boundary like a negative id: the same masses and Facets, and no read past
// the seed arrays.
TEST(Sweep, DomainIdsBeyondTheSeedsAreBoundary) {
    std::mt19937_64 rng(9);
    CpuThreadPool pool(2);
    std::vector<double> const xy = random_points(40, rng);
    PixelSetup const im = random_image(6, 6, rng);
    SweepProblem A(xy, unit_square(), square_ids(), im, &pool);
    SweepProblem B(xy, unit_square(), {40, 41, 1000000, INT_MAX}, im, &pool);
    std::vector<double> ma, mb;
    std::vector<Facet> fa, fb;
    for (SweepProblem* P : {&A, &B}) {
        SweepT s = P->sweep();
        s.set_weights(std::vector<double>(P->n, 0.0));
        s.measures(P == &A ? ma : mb, P == &A ? &fa : &fb);
    }
    EXPECT_EQ(ma, mb);
    ASSERT_EQ(fa.size(), fb.size());
    for (std::size_t k = 0; k < fa.size(); ++k) {
        EXPECT_EQ(fa[k].i, fb[k].i);
        EXPECT_EQ(fa[k].j, fb[k].j);
        EXPECT_EQ(fa[k].value, fb[k].value);
    }
}

using SweepDeathTest = ::testing::Test;

// The storage of the task lists: a block from 4 MiB on is 2 MiB aligned, and
// a list that grows from small blocks into a large one and shrinks back keeps
// its elements (AddressSanitizer checks that each block is released the way
// it was taken).
TEST(Sweep, LargeTaskListsKeepTheirElementsAcrossBlockSizes) {
    LargePageVector<Facet> v;
    long long const count = static_cast<long long>((std::size_t(4) << 20) / sizeof(Facet)) + 1000;
    for (long long k = 0; k < count; ++k) v.push_back({k, -k, 0.5 * static_cast<double>(k)});
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % (std::uintptr_t(2) << 20), 0u);
    for (long long k : {0LL, count / 2, count - 1}) {
        EXPECT_EQ(v[k].i, k);
        EXPECT_EQ(v[k].j, -k);
        EXPECT_EQ(v[k].value, 0.5 * static_cast<double>(k));
    }
    v.resize(10);
    v.shrink_to_fit();
    EXPECT_EQ(v.back().i, 9);
}

TEST(SweepDeathTest, MemoryGuardStopsBeforeAllocating) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::mt19937_64 rng(9);
    CpuThreadPool pool(2);
    // A 9-vertex domain needs v = 16; the guard sees half of a "machine" that
    // the 16-vertex buffers of two tasks (2 * 4 * 544 bytes) exceed.
    DomainPolygon poly = regular_polygon(9, 0.4);
    SweepProblem P(random_points(5, rng), poly.xy, poly.ids, random_image(4, 4, rng), &pool);
    EXPECT_DEATH(
        {
            sweep_physical_memory = [] { return 2.0 * 2 * 4 * 544 - 1; };
            SweepT s = P.sweep();
            s.set_weights(std::vector<double>(P.n, 0.0));
            std::vector<double> masses;
            s.measures(masses, nullptr);
        },
        "^zelkplan: the scratch of the cells reached 0\\.0 GiB \\( 16 vertices per cell \\), more than "
        "half of the memory of the machine, and a cell still does not fit -- giving up\n$");
    // A capacity that the records' int32 cannot hold ends the same way, also
    // when the machine's memory is unknown.
    EXPECT_DEATH(
        {
            sweep_physical_memory = [] { return 0.0; };
            SweepT s = P.sweep(2147483648LL);
        },
        "\\( 2147483648 vertices per cell \\), more than half of the memory of the machine");

    // Buffers of exactly half the machine still fit (the spare entries of
    // each buffer are not counted): the pass grows to 16 vertices and ends.
    sweep_physical_memory = [] { return 2.0 * 2 * 4 * 544; };
    {
        SweepT s = P.sweep();
        s.set_weights(std::vector<double>(P.n, 0.0));
        std::vector<double> masses;
        s.measures(masses, nullptr);
        EXPECT_EQ(s.vertices_per_cell, 16);
        EXPECT_EQ(s.regrowths, 1);
    }
    sweep_physical_memory = system_physical_memory;
}

} // namespace
} // namespace zelk::zelkplan
