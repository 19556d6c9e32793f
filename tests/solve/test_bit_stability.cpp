// Bit stability of the geometric hot paths: hashes of every bit of the
// engine's cells (double and float), of the pixel integrals over bounded and
// unbounded cells, of the trial-weight cells and of the sweep outputs
// (masses, Facets, barycentres, cost) on fixed problems, against hashes
// recorded before any optimisation of these paths. A change of one last bit
// anywhere fails the case; the oracle tests say whether the new bits are
// still right, this test says that they did not move.
#include "engine/engine_run.hpp"
#include "engine/local2_buffer.hpp"
#include "engine/push_out.hpp"
#include "solve/newton/trial_cell.hpp"
#include "solve/sweep/pixel_integrals.hpp"
#include "tests/engine/diagram.hpp"
#include "tests/solve/sweep_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace zelk::zelkplan {
namespace {

// FNV-1a over the object representation of each value.
struct BitHash {
    // Every case starts the hash from this same value. Each added value changes the state that
    // later values mix with, so the hash depends on both the values and the order in which they
    // are added.
    std::uint64_t h = 1469598103934665603ull;
    template <class V>
    void add(V v) {
        // The bytes of v are copied, not converted, so 0.0 and -0.0 give different hashes, and so
        // do NaNs with different bits. Because the raw bytes are used, a recorded hash only holds
        // on a platform with the same byte order.
        unsigned char b[sizeof(V)];
        std::memcpy(b, &v, sizeof(V));
        // Each byte is XORed in and the state is then multiplied, as in FNV-1a. The product wraps
        // modulo 2^64 because the state is unsigned.
        for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
    }
    template <class T>
    void add_cell(Local2<T> const& c) {
        // The vertex count and the unbounded flag go in before the vertices. Only the first n
        // entries of x, y and cuts are hashed, so stale entries left in a reused buffer past n
        // never reach the hash.
        add(c.n);
        add(c.unbounded);
        for (int k = 0; k < c.n; ++k) {
            add(c.x[k]);
            add(c.y[k]);
            add(c.cuts[k]);
        }
    }
};

std::string hex(std::uint64_t h) {
    char s[19];
    // The hash is written as sixteen hex digits with leading zeros. A mismatch then shows both the
    // got and the expected hash as readable strings in the failure message.
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(h));
    return s;
}

struct Case {
    std::string name;
    // The problem is built only when the hash is called, so the large diagrams are made when the
    // test runs, not when cases() builds the list for the instantiation.
    std::function<std::uint64_t()> hash;
    char const* expected;
};

// Makes gtest print a parameter by its name, since neither std::function nor the raw pointer
// prints usefully.
void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

test::StartPolygon plane_polygon() {
    test::StartPolygon p = test::box_polygon(-1.0, -1.0, 2.0, 2.0, 0);
    // The ids of every edge of the box become engine::cut_at_infinity, replacing the id 0 given to
    // box_polygon. The plane cases start every cell from this polygon.
    for (int& id : p.ids) id = engine::cut_at_infinity;
    return p;
}

template <class T>
std::uint64_t engine_cells(test::Diagram const& d, test::StartPolygon const& start, int capacity) {
    engine::EngineSeeds const seeds = d.seeds();
    engine::Local2Buffer<T> buf(capacity);
    BitHash h;
    for (long long i = 0; i < d.n(); ++i) {
        // The buffer is reused across cells, so each cell must first be reset to the start
        // polygon. Without this, cell i would be cut from what is left of cell i - 1.
        buf.assign(start.xy.data(), start.ids.data(), start.size());
        // The value engine_run returns is hashed as well as the cell it leaves. A change in that
        // returned value alone therefore also fails the case.
        h.add(engine::engine_run(buf.cell(), seeds, i));
        h.add_cell(buf.cell());
    }
    return h.h;
}

template <class T>
std::function<std::uint64_t()> engine_case(long long n, unsigned seed, double spread, test::Bound b,
                                           test::StartPolygon start, int capacity) {
    // Captures by value, so the lambda owns its copy of the start polygon. The points use seed and
    // the weights use seed + 1, so the two are drawn from different streams.
    return [=] {
        test::Diagram const d = test::make_diagram(test::random_points(n, seed),
                                                   test::random_weights(n, seed + 1, spread), b);
        return engine_cells<T>(d, start, capacity);
    };
}

// The three integrals of every cell of the diagram, computed by the engine
// from start, over a sheared image that covers part of the cells.
std::uint64_t pixel_integrals_of_cells(long long n, unsigned seed, test::StartPolygon const& start,
                                       bool with_equations) {
    test::Diagram const d =
        test::make_diagram(test::random_points(n, seed), test::random_weights(n, seed + 1, 1e-3), test::Bound::fitted);
    engine::EngineSeeds const seeds = d.seeds();
    std::mt19937_64 rng(seed);
    testing::PixelSetup im = testing::random_image(23, 31, rng);
    // The origin and axes are overwritten after random_image, with axes that are neither
    // orthogonal nor aligned with x and y. Pixel edges therefore cross the cell edges at oblique
    // angles.
    im.origin[0] = 0.1;
    im.origin[1] = -0.05;
    im.axes[0][0] = 0.037;
    im.axes[0][1] = 0.011;
    im.axes[1][0] = -0.007;
    im.axes[1][1] = 0.029;
    PixelGrid const grid{im.values.data(), 8 * im.cols, im.rows, im.cols,
                         {im.origin[0], im.origin[1]},
                         {{im.axes[0][0], im.axes[0][1]}, {im.axes[1][0], im.axes[1][1]}}};
    // clip is scratch space for the three integral calls and is reused from cell to cell. It needs
    // no reset between cells because the scratch wraps it afresh each time.
    engine::Local2Buffer<double> cell(64), clip(64);
    BitHash h;
    for (long long i = 0; i < d.n(); ++i) {
        cell.assign(start.xy.data(), start.ids.data(), start.size());
        engine::engine_run(cell.cell(), seeds, i);
        // Only unbounded cells get their equations, and only in the equations case. That case
        // differs from pixels_unbounded in this flag and in its seed.
        if (with_equations && cell.cell().unbounded) {
            // The records of the unbounded phase: current equations.
            engine::compute_edge_equations<engine::FusedArith>(cell.cell());
            cell.cell().eq_valid = true;
        }
        // The failed flag starts false for each cell and is hashed after the first integral call.
        ClipScratch scratch{&clip.cell(), false};
        double mass = 0, first[2] = {0, 0}, second = 0;
        // At least one entry is allocated so that data() points into storage even for a cell with
        // no edges.
        std::vector<double> flux(std::max(cell.cell().n, 1), 0.0);
        cell_mass_and_facet_integrals(grid, cell.cell(), scratch, mass, flux.data());
        h.add(scratch.failed);
        h.add(mass);
        for (int k = 0; k < cell.cell().n; ++k) h.add(flux[k]);
        // The mass is set to zero before each of the three calls, so each hashed mass starts from
        // the same value whether a call adds to it or overwrites it.
        mass = 0;
        cell_moments(grid, cell.cell(), scratch, mass, first, second);
        h.add(mass);
        h.add(first[0]);
        h.add(first[1]);
        h.add(second);
        mass = 0;
        cell_mass(grid, cell.cell(), scratch, mass);
        h.add(mass);
    }
    return h.h;
}

struct SweepCase {
    long long n;
    unsigned seed;
    long long rows, cols;
    double weight_spread;
    bool polygon_domain;
    bool sheared;
};

std::uint64_t sweep_outputs(SweepCase const& c) {
    using namespace testing;
    // One generator draws the image, then the points, then the weights, so the order of these
    // draws is part of what the recorded hash fixes.
    std::mt19937_64 rng(c.seed);
    PixelSetup im = random_image(c.rows, c.cols, rng);
    if (c.sheared) {
        im.origin[0] = -0.05;
        im.origin[1] = 0.08;
        // The tilts are divided by the pixel counts, so across the whole image the shear offsets
        // come to 0.13 and -0.11 whatever rows and cols are.
        im.axes[0][1] = 0.13 / static_cast<double>(c.rows);
        im.axes[1][0] = -0.11 / static_cast<double>(c.cols);
    }
    std::vector<double> xy = random_points(c.n, rng, 0.03, 0.97);
    // The 12-gon is built in every case but is used only when polygon_domain is set.
    DomainPolygon const poly = regular_polygon(12, 0.49);
    CpuThreadPool pool(3);
    SweepProblem P(xy, c.polygon_domain ? poly.xy : unit_square(), c.polygon_domain ? poly.ids : square_ids(),
                   std::move(im), &pool);
    SweepT sweep = P.sweep(8);
    std::uniform_real_distribution<double> U(0, c.weight_spread);
    std::vector<double> w(c.n);
    for (double& v : w) v = U(rng);
    sweep.set_weights(w);
    std::vector<double> masses, bary;
    std::vector<Facet> facets;
    double cost = 0;
    sweep.measures(masses, &facets);
    BitHash h;
    for (double m : masses) h.add(m);
    for (Facet const& f : facets) {
        h.add(f.i);
        h.add(f.j);
        h.add(f.value);
    }
    // Masses are hashed from both calls, with and without Facets, so the two paths of measures are
    // each pinned.
    sweep.measures(masses, nullptr);
    for (double m : masses) h.add(m);
    sweep.moments(bary, cost);
    for (double b : bary) h.add(b);
    h.add(cost);

    // Trial cells at a step along a direction affine in the position.
    std::vector<double> dw(c.n), dw_slope(2 * P.tree.node_count(), 0.0), dw_offset(P.tree.node_count(), 0.0);
    // The direction is affine in position. For example, a seed at (0.5, 0.25) gets 1e-4 * (0.35 -
    // 0.1) = 2.5e-5.
    for (long long g = 0; g < c.n; ++g) dw[g] = 1e-4 * (0.7 * xy[2 * g] - 0.4 * xy[2 * g + 1]);
    for (long long k = 0; k < P.tree.node_count(); ++k) {
        double top = -INFINITY;
        // A node's offset is the largest dw among the seeds in its range [first, end), reached
        // through seed_order. A node with an empty range keeps 0 rather than minus infinity. The
        // slopes all stay zero.
        for (long long p = P.tree.first[k]; p < P.tree.end[k]; ++p) top = std::max(top, dw[P.tree.seed_order[p]]);
        dw_offset[k] = top > -INFINITY ? top : 0.0;
    }
    TrialSeeds seeds = trial_seeds(P.diagram, w.data(), dw.data(), dw_slope.data(), dw_offset.data());
    seeds.set_step(0.5);
    engine::Local2Buffer<double> buf(128);
    for (long long p = 0; p < c.n; ++p) {
        h.add(build_trial_cell(buf.cell(), P.domain, seeds, p));
        h.add_cell(buf.cell());
    }
    return h.h;
}

// The node bounds that Sweep::set_weights writes into the output diagram:
// half the seeds spread over the square, half in a steep thin band (nodes
// whose |Sxy| exceeds |Sxx|), with weights smooth plus noise that grows
// along x, so that some nodes keep a fitted slope and others do not.
std::uint64_t node_bounds(long long n, unsigned seed) {
    using namespace testing;
    std::mt19937_64 rng(seed);
    // Half the seeds are uniform; the other n - n/2 seeds (one more when n is odd) lie in the
    // band.
    std::vector<double> xy = random_points(n / 2, rng, 0.03, 0.97);
    std::uniform_real_distribution<double> U(0, 1);
    for (long long g = n / 2; g < n; ++g) {
        double const t = U(rng);
        xy.push_back(0.3 + 0.25 * t + 0.01 * U(rng));
        // t moves a seed along the band. For example, t = 0.5 gives x in [0.425, 0.435] and y =
        // 0.5, so y changes 0.9 for every 0.25 change in x.
        xy.push_back(0.05 + 0.9 * t);
    }
    CpuThreadPool pool(3);
    SweepProblem P(xy, unit_square(), square_ids(), random_image(16, 16, rng), &pool);
    SweepT sweep = P.sweep(8);
    std::vector<double> w(n);
    for (long long g = 0; g < n; ++g) {
        double const x = xy[2 * g], y = xy[2 * g + 1];
        // The noise term is 1e-3 * x^3 times a draw in [-0.5, 0.5), so it is at most about 5e-4 at
        // x = 1 and near zero at x = 0.
        w[g] = 0.3 * x - 0.7 * y + 0.2 * x * y + 1e-3 * x * x * x * (U(rng) - 0.5);
    }
    sweep.set_weights(w);
    BitHash h;
    // Only the slopes and offsets that set_weights wrote into the problem are hashed, not the
    // sweep's other outputs.
    for (double v : P.slope) h.add(v);
    for (double v : P.offset) h.add(v);
    return h.h;
}

std::vector<Case> cases() {
    using test::Bound;
    test::StartPolygon const unit = test::box_polygon(0.0, 0.0, 1.0, 1.0, -1);
    test::StartPolygon const many = test::regular_polygon(12, 0.5, 0.5, 0.6);
    test::StartPolygon const plane = plane_polygon();
    std::vector<Case> v;
    // Every case uses its own seed, so no two cases hash the same points.
    v.push_back({"engine_double_fitted", engine_case<double>(3000, 11, 3e-3, Bound::fitted, unit, 64),
                 "fea4af7ec16a90a1"});
    v.push_back({"engine_double_tight_dodecagon", engine_case<double>(800, 13, 1e-3, Bound::tight, many, 64),
                 "bd8d76d0cd535db5"});
    v.push_back({"engine_double_plane", engine_case<double>(300, 15, 1e-3, Bound::fitted, plane, 64),
                 "0b8ace9c865db80b"});
    v.push_back({"engine_float_fitted", engine_case<float>(3000, 17, 3e-3, Bound::fitted, unit, 64),
                 "1cc51f9243eda409"});
    v.push_back({"engine_float_plane", engine_case<float>(300, 19, 1e-3, Bound::tight, plane, 64),
                 "aa3da13210568f5e"});
    v.push_back({"pixels_bounded", [=] { return pixel_integrals_of_cells(400, 21, unit, false); },
                 "bb84a4f086e63b14"});
    v.push_back({"pixels_unbounded", [=] { return pixel_integrals_of_cells(60, 23, plane, false); },
                 "23da3fb7a50beec6"});
    v.push_back({"pixels_unbounded_equations", [=] { return pixel_integrals_of_cells(60, 25, plane, true); },
                 "a2a1ff3b8000cad4"});
    v.push_back({"sweep_small_cells", [] { return sweep_outputs({4000, 31, 64, 64, 2e-4, false, false}); },
                 "8fb769e55b94fe44"});
    v.push_back({"sweep_large_cells", [] { return sweep_outputs({60, 33, 200, 170, 1e-2, false, false}); },
                 "73905c7ea99a6061"});
    v.push_back({"sweep_sheared_polygon", [] { return sweep_outputs({700, 35, 47, 53, 1e-3, true, true}); },
                 "515b08fceed6852e"});
    v.push_back({"sweep_node_bounds", [] { return node_bounds(6000, 37); }, "eb9239fbf192c535"});
    return v;
}

class BitStability : public ::testing::TestWithParam<Case> {};

TEST_P(BitStability, HashesAsRecorded) {
    Case const& c = GetParam();
    // Compared as strings so that the failure prints the new hash.
    EXPECT_EQ(hex(c.hash()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Hashes, BitStability, ::testing::ValuesIn(cases()),
                         [](auto const& info) { return info.param.name; });

} // namespace
} // namespace zelk::zelkplan
