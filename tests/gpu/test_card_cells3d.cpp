// The 3-D card cell entry run whole on the block emulator: the Hessian-vector
// product against exact faces, the passes that hand cells on, the global-only
// switch, failed cells, refusals and the statistics line.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/bind.hpp"
#include "gpu/cells/cells3d.hpp"
#include "gpu/cells/kernels3d.hpp"
#include "gpu/support/emulator.hpp"
#include "gpu/support/entry.hpp"
#include "gpu/support/fake_cuda_api.hpp"
#include "tests/bits.hpp"
#include "tests/gpu/card_testing.hpp"
#include "tests/gpu/cells_testing.hpp"
#include "tests/gpu/cells3d_testing.hpp"

namespace fake = zelk::detail::fake_cuda;
using fake::Call;
using zelk::host::TakeArena;
using zelk::testing::Cells3dCall;
using zelk::testing::Diagram3;
using zelk::testing::make_diagram3;
using zelk::testing::oracle_row3;
namespace gpu3d = zelk::gpu3d;

namespace {

using zelk::testing::reset_card;
using zelk::testing::stats_of;
using zelk::testing::test_sm_count;

// v by input index, a smooth function of the seed's position.
std::vector<double> test_vector(Diagram3 const& d, unsigned seed, long long extra = 0) {
    std::vector<double> v(static_cast<std::size_t>(d.n() + extra), -2.0);
    for (long long p = 0; p < d.n(); ++p)
        v[static_cast<std::size_t>(d.seed_order[p])] =
            std::sin(4.0 * d.xyz[3 * p] + seed) + std::cos(3.0 * d.xyz[3 * p + 1]) - d.xyz[3 * p + 2];
    return v;
}

// A seed at each centre and k seeds spread over a sphere of radius r around
// it (a Fibonacci lattice), so that the centre's cell has k faces.
Diagram3 spheres(std::vector<std::array<double, 3>> const& centres, int k, double r) {
    std::vector<double> xyz;
    for (auto const& c : centres) {
        xyz.insert(xyz.end(), c.begin(), c.end());
        for (int q = 0; q < k; ++q) {
            double const z = 1.0 - (2.0 * q + 1.0) / k;
            double const t = q * M_PI * (3.0 - std::sqrt(5.0));
            double const s = std::sqrt(1.0 - z * z);
            xyz.insert(xyz.end(), {c[0] + r * s * std::cos(t), c[1] + r * s * std::sin(t), c[2] + r * z});
        }
    }
    return make_diagram3(xyz, std::vector<double>(xyz.size() / 3, 0.0), true);
}

Diagram3 random3(long long n, unsigned seed, double spread, bool fitted, long long leaf = 6) {
    std::vector<double> w(static_cast<std::size_t>(n));
    std::mt19937_64 rng(seed + 1);
    std::uniform_real_distribution<double> u(0.0, spread);
    for (double& x : w) x = u(rng);
    return make_diagram3(zelk::testing::random_points3(n, seed), w, fitted, leaf);
}

// A regular lattice: cubic cells whose corners lie on many bisectors at
// once, so that cuts pass exactly through vertices.
Diagram3 lattice3(int k) {
    std::vector<double> xyz;
    for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b)
            for (int c = 0; c < k; ++c) xyz.insert(xyz.end(), {(a + 0.5) / k, (b + 0.5) / k, (c + 0.5) / k});
    return make_diagram3(xyz, std::vector<double>(xyz.size() / 3, 0.0), false);
}

// Pairs of seeds at one point, with equal weights or the second heavier.
Diagram3 coincident3() {
    std::vector<double> xyz, w;
    for (int q = 0; q < 10; ++q) {
        double const p[3] = {0.1 + 0.08 * q, 0.15 + 0.07 * ((q * 3) % 10), 0.2 + 0.06 * ((q * 7) % 10)};
        for (int c = 0; c < 2; ++c) {
            xyz.insert(xyz.end(), p, p + 3);
            w.push_back(q % 2 == 0 ? 0.0 : 0.002 * c);
        }
    }
    return make_diagram3(xyz, w, false);
}

int expect_oracle(Diagram3 const& d, std::vector<double> const& v, std::vector<double> const& out, double rho) {
    int faces = 0;
    for (long long i = 0; i < d.n(); ++i) {
        auto const row = oracle_row3(d, v, i, rho);
        faces += row.faces;
        EXPECT_NEAR(out[static_cast<std::size_t>(i)], row.out, 1e-9 * row.scale + 1e-300) << "tree position " << i;
    }
    return faces;
}

// The product of the test vector on d, run whole on the emulator; a
// density of 0 leaves the density tensor out (1.0).
Cells3dCall run_product(Diagram3 const& d, double density, TakeArena& arena) {
    reset_card();
    Cells3dCall call(d, test_vector(d, 5, 2));
    if (density > 0) {
        call.has_density = true;
        call.density = density;
    }
    EXPECT_EQ(call.run(arena), nullptr);
    return call;
}

struct OracleCase {
    const char* name;
    std::function<Diagram3()> diagram;
    double density; // 0: the density tensor is absent (1.0)
    int deepest;    // the deepest pass some cell reaches: 0, 1 or 2; -1 any
};

class Cells3dOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(Cells3dOracle, ProductMatchesExactFaces) {
    OracleCase const& c = GetParam();
    Diagram3 const d = c.diagram();
    TakeArena arena;
    Cells3dCall const call = run_product(d, c.density, arena);
    int const faces = expect_oracle(d, call.v, call.out, c.density > 0 ? c.density : 1.0);
    EXPECT_EQ(call.errors, std::vector<int>(25, 0));
    gpu3d::CardCellStats const s = stats_of(arena);
    for (int pass = 0; pass < 2 && c.deepest >= 0; ++pass)
        EXPECT_EQ(s.counter[pass] > 0, c.deepest > pass) << "counter " << pass;
    EXPECT_EQ(s.counter[zelk::gpu2d::stat::failed], 0u);
    if (c.deepest >= 0) {
        EXPECT_EQ(s.counter[zelk::gpu2d::stat::facets], static_cast<unsigned long long>(faces));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Diagrams, Cells3dOracle,
    ::testing::Values(OracleCase{"random_fitted", [] { return random3(36, 3, 0.01, true); }, 0, 0},
                      OracleCase{"random_weighted", [] { return random3(36, 8, 0.04, false); }, 1.5, 0},
                      OracleCase{"zero_weights", [] { return random3(20, 4, 0.0, false); }, 0, 0},
                      OracleCase{"one_seed_leaves", [] { return random3(30, 5, 0.01, true, 1); }, 0, 0},
                      OracleCase{"coincident", coincident3, 0, -1},
                      OracleCase{"lattice", [] { return lattice3(4); }, 0, -1},
                      OracleCase{"one_seed", [] { return random3(1, 1, 0.0, false); }, 0, 0},
                      OracleCase{"sphere_20", [] { return spheres({{0.5, 0.5, 0.5}}, 20, 0.3); }, 0, 0},
                      OracleCase{"sphere_36", [] { return spheres({{0.5, 0.5, 0.5}}, 36, 0.3); }, 0, 1},
                      OracleCase{"sphere_70", [] { return spheres({{0.5, 0.5, 0.5}}, 70, 0.3); }, 2.0, 2}),
    [](auto const& info) { return std::string(info.param.name); });

// Every bit of the product on fixed diagrams, against hashes recorded from
// the kernels run here (host arithmetic without contraction, so every fused
// multiply-add is the one the kernels write): a change in the arithmetic of
// the bisectors, the cuts or the face terms moves them, where the oracle's
// tolerance would not see it.
TEST(Cells3d, ProductBitsAsRecorded) {
    struct Case {
        const char* name;
        std::function<Diagram3()> diagram;
        double density;
        const char* expected;
    };
    std::vector<Case> const cases{
        {"random_fitted", [] { return random3(36, 3, 0.01, true); }, 0, "d1068811269085d8"},
        {"random_weighted", [] { return random3(36, 8, 0.04, false); }, 1.5, "e6a574061b5b310f"},
        {"sphere_36", [] { return spheres({{0.5, 0.5, 0.5}}, 36, 0.3); }, 0, "abd52f967932a05b"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        TakeArena arena;
        EXPECT_EQ(zelk::testing::bits_hash(run_product(c.diagram(), c.density, arena).out), c.expected);
    }
}

TEST(Cells3d, WarpPassesGiveTheSameBitsUnderEverySchedule) {
    Diagram3 const d = spheres({{0.5, 0.45, 0.5}}, 24, 0.25);
    zelk::testing::expect_the_same_bits_under_every_schedule([&] { return Cells3dCall(d, test_vector(d, 2)); });
}

template <class Edit>
const char* run_prepared(Cells3dCall& call, TakeArena& arena, Edit const& edit) {
    call.bind();
    return zelk::testing::run_prepared(call.args, arena, &gpu3d::prepare_cells3d, edit);
}

// With the switch every cell goes to the last pass; there a capacity below
// what most cells need makes them fail, the others are those of an ordinary
// call (checked against the oracle above).
TEST(Cells3d, GlobalOnlySendsEveryCellToTheLastPassWhereCellsMayFail) {
    zelk::testing::in_fresh_process([] {
        setenv("ZELK_CARD_GLOBAL_ONLY", "", 1);
        reset_card();
        std::string failures;
        Diagram3 const d = random3(24, 6, 0.01, true);
        Cells3dCall plain(d, test_vector(d, 3));
        TakeArena plain_arena;
        zelk::testing::expect_equal(failures, plain.run(plain_arena) == nullptr, true, "result");
        gpu3d::CardCellStats const s = stats_of(plain_arena);
        zelk::testing::expect_equal(failures, s.counter[0], 24u, "counter 0");
        zelk::testing::expect_equal(failures, s.counter[1], 24u, "counter 1");
        for (long long i = 0; i < d.n(); ++i) {
            auto const row = oracle_row3(d, plain.v, i, 1.0);
            if (std::fabs(plain.out[static_cast<std::size_t>(i)] - row.out) > 1e-9 * row.scale + 1e-300)
                failures += "cell " + std::to_string(i) + " differs from the oracle\n";
        }

        Cells3dCall call(d, test_vector(d, 3));
        std::fill(call.out.begin(), call.out.end(), 5.0);
        std::fill(call.errors.begin(), call.errors.end(), 0);
        TakeArena arena;
        auto const small = [](gpu3d::CellPasses3d& p) {
            p.capacity = 20;
            p.faces = static_cast<int>(gpu3d::face_capacity_3d(20));
        };
        zelk::testing::expect_equal(failures, run_prepared(call, arena, small) == nullptr, true, "forced result");
        unsigned long long const failed = stats_of(arena).counter[zelk::gpu2d::stat::failed];
        unsigned long long zeros = 0;
        bool recorded = false;
        for (long long i = 0; i < d.n(); ++i) {
            double const got = call.out[static_cast<std::size_t>(i)];
            if (got == plain.out[static_cast<std::size_t>(i)]) continue;
            if (got != 0.0) failures += "cell " + std::to_string(i) + " neither failed nor as before\n";
            ++zeros;
            recorded = recorded || call.errors[3] == d.seed_order[i];
        }
        zelk::testing::expect_equal(failures, failed > 1 && failed >= zeros, true, "failed cells counted");
        zelk::testing::expect_equal(failures, call.errors[0], 1, "records");
        zelk::testing::expect_equal(failures, call.errors[1] == 2 && call.errors[2] == 1, true, "record kind");
        zelk::testing::expect_equal(failures, recorded || zeros < failed, true, "record names a failed cell");
        return failures;
    });
}

TEST(Cells3d, RefusedTakeLeavesTheZeroFillAndLaunchesNothing) {
    Diagram3 const d = random3(20, 2, 0.0, false);
    zelk::testing::expect_refused_takes_launch_nothing([&] { return Cells3dCall(d, test_vector(d, 1)); }, 5);
}

TEST(Cells3d, ARefusedSlotBufferIsTheOnlyTake) {
    Diagram3 const d = random3(20, 2, 0.0, false);
    zelk::testing::expect_nothing_taken_after_a_refused_slot_buffer([&] { return Cells3dCall(d, test_vector(d, 1)); });
}

// f = min(max(2 N + 8, 64), 32768) and g = f / 2 + 64 size the first take,
// 64 slots of the eight arrays of the slot table; refusing it shows the
// size asked for at any N.
TEST(Cells3d, LastPassCapacitiesFollowTheSeedCount) {
    struct Case {
        long long n, f, g;
    };
    auto const slot = [](long long f, long long g) {
        auto r = [](long long b) { return (b + 15) / 16 * 16; };
        return r(32 * g) + 2 * r(4 * g) + r(4 * g) + 3 * r(8 * f) + r(4 * f) + r(8 * f) + 6 * r(8 * f) + 4 * r(12 * f);
    };
    ASSERT_EQ(slot(64, 96), 12672);
    Diagram3 const d = random3(5, 1, 0.0, false);
    for (Case const c : {Case{0, 64, 96}, Case{28, 64, 96}, Case{29, 66, 97}, Case{16379, 32766, 16447},
                         Case{16380, 32768, 16448}, Case{16381, 32768, 16448}, Case{50000, 32768, 16448}})
        zelk::testing::expect_slot_buffer_take([&] { return Cells3dCall(d, test_vector(d, 1)); }, c.n,
                                               slot(c.f, c.g));
}

// The node records: the box widened to float (lower corner toward -inf,
// upper toward +inf), the slope to nearest, the offset toward +inf, the
// range as the low 32 bits of its int64 values.
TEST(Cells3d, NodeRecordsRoundTheBoxOutwardAndTheOffsetUp) {
    double const third = 1.0 / 3.0;
    // [node][lo/hi][axis]
    std::vector<double> const box = {0.1, -0.1, third, 0.7, -third, 0.3, -0.7, 0.1, -third, 2.0, third, -0.1};
    std::vector<double> const slope = {0.1, -third, -0.1, third, 0.0, 1.5};
    std::vector<double> const offset = {0.1, -third};
    std::vector<long long> const first = {(1LL << 32) + 9, 5};
    std::vector<long long> const end = {12, (3LL << 32) + 7};
    std::vector<gpu3d::Node3> nodes(2);
    fake::reset();
    zelk::CudaQueue const queue{reinterpret_cast<cudaStream_t>(0x3)};
    zelk::detail::launch_custom<gpu3d::make_nodes>(
        queue, 1, 128, 0, 2LL, zelk::gpu2d::Strided<double const, 3>{box.data(), {48, 24, 8}},
        zelk::gpu2d::Strided<double const, 2>{slope.data(), {24, 8}},
        zelk::gpu2d::Strided<double const, 1>{offset.data(), {8}},
        zelk::gpu2d::Strided<long long const, 1>{first.data(), {8}},
        zelk::gpu2d::Strided<long long const, 1>{end.data(), {8}}, nodes.data());
    zelk::testing::expect_node_roundings<3>(nodes, box, slope, offset);
    EXPECT_EQ(nodes[0].first, 9);
    EXPECT_EQ(nodes[0].end, 12);
    EXPECT_EQ(nodes[1].first, 5);
    EXPECT_EQ(nodes[1].end, 7);
}

// Two seeds on the box's diagonal whose bisector cuts off the corner
// (1, 1, 1) alone: the centre's cell has 8 - 1 + 3 = 10 vertices. With
// every cell sent to the last pass, a capacity of 10 holds it and 9 fails
// it (output 0, counted, recorded).
TEST(Cells3d, TheLastPassHoldsACellOfExactlyItsCapacity) {
    Diagram3 const d = make_diagram3({0.5, 0.5, 0.5, 1.1, 1.1, 1.1}, {0.0, 0.0}, false);
    for (int capacity : {10, 9}) {
        reset_card();
        Cells3dCall call(d, {1.0, -2.0});
        std::fill(call.errors.begin(), call.errors.end(), 0);
        TakeArena arena;
        ASSERT_EQ(run_prepared(call, arena,
                               [&](gpu3d::CellPasses3d& p) {
                                   p.problem.global_only = 1;
                                   p.capacity = capacity;
                                   p.faces = static_cast<int>(gpu3d::face_capacity_3d(capacity));
                               }),
                  nullptr);
        bool const fails = capacity < 10;
        gpu3d::CardCellStats const s = stats_of(arena);
        EXPECT_EQ(s.counter[zelk::gpu2d::stat::failed], fails ? 1u : 0u) << capacity;
        std::vector<int> record(25, 0);
        for (long long i = 0; i < 2; ++i) {
            bool const centre = d.seed_order[i] == 0;
            double const want = centre && fails ? 0.0 : oracle_row3(d, call.v, i, 1.0).out;
            EXPECT_NEAR(call.out[static_cast<std::size_t>(i)], want, 1e-12) << capacity << " position " << i;
        }
        if (fails) record[0] = 1, record[1] = 2, record[2] = 1, record[3] = 0;
        EXPECT_EQ(call.errors, record) << capacity;
    }
}

// Vertex slots and crossings are int16 ids, so a polytope holds 2^15 vertices
// at most, whatever its workspace. A prism over a 16384-gon fills the slots
// 0 to 32767 of a workspace for 40000; cutting off one top corner (one
// vertex out, three in) would put the new vertices at the ids 32768 and
// 32769. The cut must overflow, or leave a graph whose every edge is paired.
TEST(Cells3d, APolytopeHoldsNoMoreVerticesThanItsInt16IdsReach) {
    int const ring = 16384, capacity = 40000;
    std::vector<std::max_align_t> buffer(static_cast<std::size_t>(gpu3d::polytope_bytes(capacity)) /
                                             sizeof(std::max_align_t) + 1);
    gpu3d::PolytopeSpace const ws =
        gpu3d::polytope_space(reinterpret_cast<unsigned char*>(buffer.data()), capacity);
    // Bottom vertex i in slot i, top vertex i in slot ring + i, counter-
    // clockwise seen from above; side face i between the columns i and i + 1.
    // Neighbours counter-clockwise seen from outside: (bottom i - 1, bottom
    // i + 1, top i) and (top i + 1, top i - 1, bottom i).
    for (int i = 0; i < ring; ++i) {
        double const t = 2 * M_PI * i / ring;
        int const prev = (i + ring - 1) % ring, next = (i + 1) % ring;
        int const b = i, top = ring + i;
        ws.x()[b] = ws.x()[top] = std::cos(t);
        ws.y()[b] = ws.y()[top] = std::sin(t);
        ws.z()[b] = -1.0;
        ws.z()[top] = 1.0;
        std::int16_t const nb_b[3] = {static_cast<std::int16_t>(prev), static_cast<std::int16_t>(next),
                                      static_cast<std::int16_t>(top)};
        std::int16_t const nb_t[3] = {static_cast<std::int16_t>(ring + next), static_cast<std::int16_t>(ring + prev),
                                      static_cast<std::int16_t>(b)};
        std::int32_t const fc_b[3] = {gpu3d::box_face(2, 0), i, prev};
        std::int32_t const fc_t[3] = {gpu3d::box_face(2, 1), prev, i};
        for (int k = 0; k < 3; ++k) {
            ws.nb()[3 * b + k] = nb_b[k];
            ws.nb()[3 * top + k] = nb_t[k];
            ws.fc()[3 * b + k] = fc_b[k];
            ws.fc()[3 * top + k] = fc_t[k];
        }
    }
    // Top vertex 0 lies at d . v = 2 for d = (1, 0, 1), its neighbours at
    // 2 - (1 - cos(2 pi / ring)), every other vertex further in.
    double const off = 2 - 0.5 * (1 - std::cos(2 * M_PI / ring));
    gpu3d::PolyCut result{};
    int slots = 0, live = 0;
    zelk::detail::emu::run({1, 32, 0}, [&](zelk::detail::emu::Thread& th) {
        gpu3d::Polytope poly{ws, 2 * ring, 2 * ring};
        gpu3d::PolyCut const r = gpu3d::cut_polytope(th, poly, 1.0, 0.0, 1.0, off, 7);
        if (th.lane() == 0) result = r, slots = poly.slots, live = poly.live;
    });
    if (result == gpu3d::PolyCut::overflow) {
        EXPECT_EQ(live, 2 * ring);
        return;
    }
    ASSERT_EQ(result, gpu3d::PolyCut::cut);
    EXPECT_EQ(live, 2 * ring + 2);
    int present = 0;
    for (int s = 0; s < slots; ++s) {
        if (ws.nb()[3 * s] < 0) continue;
        ++present;
        for (int k = 0; k < 3; ++k) {
            int const u = ws.nb()[3 * s + k];
            ASSERT_TRUE(u >= 0 && u < slots && ws.nb()[3 * u] >= 0) << "slot " << s << " edge " << k << ": " << u;
            EXPECT_GE(gpu3d::back_edge(ws, u, s), 0) << "slot " << s << " edge " << k;
        }
    }
    EXPECT_EQ(present, live);
}

TEST(Cells3d, TakesAndLaunchesFollowThePassPlan) {
    struct Case {
        long long n, m;
    };
    for (Case const c : {Case{30, -1}, Case{0, 0}, Case{0, 1}}) {
        reset_card();
        Diagram3 const d = random3(c.n > 0 ? c.n : 1, 4, 0.0, false);
        Cells3dCall call(d, test_vector(d, 1));
        call.n = c.n;
        if (c.m >= 0) call.m = c.m;
        if (c.n == 0) call.out.clear();
        TakeArena arena;
        ASSERT_EQ(call.run(arena), nullptr);
        long long const n = call.n, m = call.m;
        long long const f = std::min(std::max(2 * n + 8, 64LL), 32768LL), g = f / 2 + 64;
        std::vector<long long> const asked = {64 * gpu3d::slot_bytes_3d(f, g), 48 * std::max(m, 1LL),
                                              32 * std::max(n, 1LL), 8 * std::max(n, 1LL), 64};
        ASSERT_EQ(arena.takes().size(), asked.size());
        for (std::size_t k = 0; k < asked.size(); ++k)
            EXPECT_EQ(arena.takes()[k].bytes, (asked[k] + 19) & ~3LL) << n << " " << k;
        std::vector<std::array<long long, 3>> launches, want;
        for (auto const& e : fake::log())
            if (e.call == Call::launch_kernel) launches.push_back({e.n0, e.n1, e.n2});
        if (m > 0) want.push_back({(m + 127) / 128, 128, 0});
        if (n > 0) {
            want.push_back({(n + 127) / 128, 128, 0});
            want.push_back({(n + 3) / 4, 128, 17408});
            want.push_back({test_sm_count, 128, 34816});
            want.push_back({16, 128, 0});
        }
        EXPECT_EQ(launches, want) << n;
        EXPECT_EQ(fake::count(Call::memset_async), 1);
    }
}

TEST(Cells3d, TreesBeyondTheVariantAreRefusedOnEveryCall) {
    Diagram3 const d = random3(5, 1, 0.0, false);
    zelk::testing::expect_variant_refusals(
        [&] { return Cells3dCall(d, test_vector(d, 1)); },
        "zelk::gpu3d: the variant chosen does not hold this tree ( see `PowerDiagram_Bsp._card_variant` )",
        {{5, 1LL << 32, true}, {5, 2147483648LL, true}, {2147483640LL, 0, true}, {2147483640LL, 7, true},
         {1, 2147483647LL, false}});
}

TEST(Cells3d, TreesTheWalkWouldLeaveAreRefusedBeforeAnyTake) {
    Diagram3 const d = random3(50, 4, 0.002, true);
    zelk::testing::expect_refused_trees<Cells3dCall>(
        [&] { return Cells3dCall(d, test_vector(d, 1)); },
        "zelk::gpu3d: the variant chosen does not hold this tree ( see `PowerDiagram_Bsp._card_variant` )",
        zelk::testing::trees_the_walk_would_leave<Cells3dCall, 3>());
}

TEST(Cells3d, StatisticsLineIsReadBackAndPrinted) {
    zelk::testing::in_fresh_process([] {
        setenv("ZELK_CARD_STATS", "1", 1);
        reset_card();
        std::string failures;
        Diagram3 const d = spheres({{0.5, 0.5, 0.5}}, 36, 0.3);
        Cells3dCall call(d, test_vector(d, 1));
        TakeArena arena;
        ::testing::internal::CaptureStdout();
        call.run(arena);
        std::string const printed = ::testing::internal::GetCapturedStdout();
        gpu3d::CardCellStats const s = stats_of(arena);
        long long const n = d.n();
        char want[512];
        std::snprintf(want, sizeof want,
                      "[card cells 3d] n %lld, over 64 vertices %llu ( %.3f %% ), over 128 vertices %llu ( %.4f %% ), "
                      "( third pass: 64 slots of %lld vertices ), failed %llu, facets %llu\n",
                      n, s.counter[0], 100.0 * double(s.counter[0]) / double(n), s.counter[1],
                      100.0 * double(s.counter[1]) / double(n), 2 * n + 8, s.counter[4], s.counter[3]);
        zelk::testing::expect_equal(failures, printed, std::string(want), "line");
        zelk::testing::expect_equal(failures, s.counter[0] > 0 && s.counter[3] > 0, true, "counters");
        return failures;
    });
}

} // namespace
