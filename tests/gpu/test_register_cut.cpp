// The cuts of the card's register passes (8 and 16 lanes) and of its warp
// pass against the engine's arrays cut with the same arithmetic, bit for
// bit: the same result, and the same polygon up to rotation. Convex
// polygons give one run of outside vertices; zigzag vertex lists give
// several, where the run around the largest distance (the lowest index on
// ties) is removed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/cut.hpp"
#include "engine/local2_buffer.hpp"
#include "gpu/cells/kernels2d.hpp"
#include "gpu/support/fake_cuda_api.hpp"

namespace {

using zelk::engine::CutPlane;
using zelk::engine::CutResult;
namespace gpu2d = zelk::gpu2d;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Counts {
    int cuts = 0, several = 0, overflows = 0, emptied = 0;
};

// n vertices around the unit circle from a random phase: a convex polygon,
// or a zigzag one (every other vertex pulled in) whose cuts may leave
// several runs outside.
void random_polygon(std::mt19937_64& rng, int n, bool zigzag, std::vector<double>& x, std::vector<double>& y) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    x.resize(static_cast<std::size_t>(n));
    y.resize(static_cast<std::size_t>(n));
    double const phase = u(rng);
    for (int k = 0; k < n; ++k) {
        double const t = phase + 2.0 * M_PI * k / n;
        double const r = zigzag ? (k % 2 == 0 ? 1.0 : 0.3 + 0.2 * u(rng)) : 1.0 + 0.05 * u(rng);
        x[k] = r * std::cos(t);
        y[k] = r * std::sin(t);
    }
}

// The arrays cut's polygon and a card cut's (x, y, id), the same bit for bit
// up to rotation; the card's new edge, between its two new vertices, is its
// second last.
void expect_same_up_to_rotation(zelk::Local2<double> const& cell, std::vector<double> const& x,
                                std::vector<double> const& y, std::vector<int> const& id, int plane_id,
                                std::string const& what) {
    int const m = cell.n;
    ASSERT_EQ(static_cast<int>(x.size()), m) << what;
    int shift = -1;
    for (int k = 0; k < m && shift < 0; ++k)
        if (same_bits(cell.x[k], x[0]) && same_bits(cell.y[k], y[0]) && cell.cuts[k] == id[0]) shift = k;
    ASSERT_GE(shift, 0) << what;
    for (int k = 0; k < m; ++k) {
        int const q = (shift + k) % m;
        ASSERT_TRUE(same_bits(cell.x[q], x[k]) && same_bits(cell.y[q], y[k])) << what << " vertex " << k;
        ASSERT_EQ(cell.cuts[q], id[k]) << what << " edge " << k;
    }
    ASSERT_EQ(id[m - 2], plane_id) << what;
}

template <int W>
void compare_one(std::mt19937_64& rng, int n, bool zigzag, Counts& counts) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    zelk::engine::Local2Buffer<double> buffer(W);
    zelk::Local2<double>& cell = buffer.cell();
    gpu2d::RegisterPolygon<W> p;
    std::vector<double> x, y;
    random_polygon(rng, n, zigzag, x, y);
    for (int k = 0; k < n; ++k) {
        cell.x[k] = p.c.x.v[k] = x[k];
        cell.y[k] = p.c.y.v[k] = y[k];
        cell.cuts[k] = p.c.id.v[k] = 100 + k;
    }
    cell.n = p.n = n;
    double const angle = M_PI * u(rng);
    double const a = std::cos(angle), b = std::sin(angle);
    CutPlane<double> const plane{a, b, 0.9 * u(rng), 7};

    int outside = 0, starts = 0;
    for (int k = 0; k < n; ++k) {
        auto out = [&](int q) { return a * cell.x[q] + b * cell.y[q] - plane.c > 0.0; };
        outside += out(k);
        starts += out(k) && !out((k + n - 1) % n);
    }

    gpu2d::LaneCutEnd const got = gpu2d::register_cut(p, plane);
    CutResult const want = zelk::engine::clip_half_plane<gpu2d::Arith>(cell, plane);
    std::string const what = "n " + std::to_string(n) + " lanes " + std::to_string(W);
    switch (want) {
    case CutResult::unchanged: ASSERT_EQ(got, gpu2d::LaneCutEnd::unchanged) << what; return;
    case CutResult::emptied:
        ASSERT_EQ(got, gpu2d::LaneCutEnd::emptied) << what;
        ++counts.emptied;
        return;
    case CutResult::over_capacity:
        ASSERT_EQ(got, gpu2d::LaneCutEnd::overflow) << what;
        ASSERT_EQ(p.n, n) << what;
        ++counts.overflows;
        return;
    case CutResult::cut: break;
    }
    ASSERT_EQ(got, gpu2d::LaneCutEnd::cut) << what;
    ASSERT_EQ(p.n, cell.n) << what;
    ++counts.cuts;
    counts.several += starts > 1;
    std::vector<double> gx, gy;
    std::vector<int> gid;
    for (int k = 0; k < p.n; ++k) {
        gx.push_back(p.c.x.v[k]);
        gy.push_back(p.c.y.v[k]);
        gid.push_back(p.c.id.v[k]);
    }
    expect_same_up_to_rotation(cell, gx, gy, gid, plane.id, what);
}

template <int W>
Counts compare_all(unsigned seed) {
    std::mt19937_64 rng(seed);
    Counts counts;
    for (int n = 3; n <= W; ++n)
        for (int trial = 0; trial < 400; ++trial) {
            compare_one<W>(rng, n, trial % 2 == 1, counts);
            if (::testing::Test::HasFatalFailure()) return counts;
        }
    return counts;
}

TEST(RegisterCut, EightLanesMatchTheArraysCut) {
    Counts const c = compare_all<8>(3);
    EXPECT_GT(c.cuts, 1000);
    EXPECT_GT(c.several, 25);
    EXPECT_GT(c.overflows, 10);
    EXPECT_GT(c.emptied, 10);
}

TEST(RegisterCut, SixteenLanesMatchTheArraysCut) {
    Counts const c = compare_all<16>(5);
    EXPECT_GT(c.cuts, 2000);
    EXPECT_GT(c.several, 200);
    EXPECT_GT(c.overflows, 10);
    EXPECT_GT(c.emptied, 10);
}

// Hand-made vertex lists whose two runs of outside vertices share the
// largest distance to the line x <= 0.5: the run of the first of them in
// index order is the one removed (the lanes at 40 vertices put the two
// ties on vertices 2 and 34, which one lane of a warp holds).
struct TieCase {
    const char* name;
    std::vector<double> xy;
    int removed, kept; // the tied vertices
};

std::vector<TieCase> tie_cases() {
    std::vector<double> forty;
    for (int k = 0; k < 40; ++k) {
        double const t = 2.0 * M_PI * k / 40;
        forty.insert(forty.end(), {0.3 * std::cos(t), 0.3 * std::sin(t)});
    }
    forty[4] = 1.0, forty[5] = 0.2;
    forty[68] = 1.0, forty[69] = -0.2;
    return {{"first_run_at_0", {1, 2, 0, 1, 1, 0, 0, -1, -1, 0}, 0, 2},
            {"first_run_at_1", {0, 1, 1, 2, 0, 0, 1, -1}, 1, 3},
            {"ties_in_one_lane", forty, 2, 34}};
}

CutPlane<double> const tie_plane{1.0, 0.0, 0.5, 7};

template <int W>
void expect_the_first_tied_run_removed() {
    for (TieCase const& c : tie_cases()) {
        int const n = static_cast<int>(c.xy.size() / 2);
        if (n > W) continue;
        zelk::engine::Local2Buffer<double> buffer(W);
        zelk::Local2<double>& cell = buffer.cell();
        gpu2d::RegisterPolygon<W> p;
        for (int k = 0; k < n; ++k) {
            cell.x[k] = p.c.x.v[k] = c.xy[2 * k];
            cell.y[k] = p.c.y.v[k] = c.xy[2 * k + 1];
            cell.cuts[k] = p.c.id.v[k] = 100 + k;
        }
        cell.n = p.n = n;
        ASSERT_EQ(zelk::engine::clip_half_plane<gpu2d::Arith>(cell, tie_plane), CutResult::cut) << c.name;
        ASSERT_EQ(gpu2d::register_cut(p, tie_plane), gpu2d::LaneCutEnd::cut) << c.name;
        ASSERT_EQ(p.n, cell.n) << c.name;
        auto const holds = [&](int v) {
            bool found = false;
            for (int k = 0; k < p.n; ++k)
                found = found || (p.c.x.v[k] == c.xy[2 * v] && p.c.y.v[k] == c.xy[2 * v + 1]);
            return found;
        };
        EXPECT_FALSE(holds(c.removed)) << c.name;
        EXPECT_TRUE(holds(c.kept)) << c.name;
    }
}

TEST(RegisterCut, TiedRunsLoseTheFirstInIndexOrder) {
    expect_the_first_tied_run_removed<8>();
    expect_the_first_tied_run_removed<16>();
}

// The warp pass's cut, one warp on the emulator over a workspace of
// capacity c, against the engine's arrays cut of capacity c: the same
// result and, after a cut, the same polygon up to rotation (the warp puts
// the kept vertices first, from the one after the removed run, and the two
// new vertices last).
struct warp_cut_once : zelk::detail::KernelBounds<32> {
    template <class Th>
    ZELK_HD void operator()(Th& th, unsigned char* space, int capacity, int n, CutPlane<double> plane,
                            int* result) const {
        gpu2d::WarpPolygon poly{gpu2d::warp_space(space, capacity), 0, n};
        gpu2d::WarpCut const r = gpu2d::warp_cut(th, poly, plane);
        if (th.lane() == 0) {
            result[0] = static_cast<int>(r);
            result[1] = poly.n;
            result[2] = poly.buffer;
        }
    }
};

struct WarpCutOutcome {
    gpu2d::WarpCut result;
    std::vector<double> x, y;
    std::vector<int> id;
};

WarpCutOutcome warp_cut_of(std::vector<double> const& x, std::vector<double> const& y, std::vector<int> const& id,
                           int capacity, CutPlane<double> const& plane) {
    std::vector<double> space(static_cast<std::size_t>(6 * capacity + 2));
    auto const at = reinterpret_cast<std::uintptr_t>(space.data());
    auto* const base = reinterpret_cast<unsigned char*>((at + 15) & ~std::uintptr_t{15});
    gpu2d::WarpSpace const ws = gpu2d::warp_space(base, capacity);
    int const n = static_cast<int>(x.size());
    for (int k = 0; k < n; ++k) {
        ws.x(0)[k] = x[k];
        ws.y(0)[k] = y[k];
        ws.id(0)[k] = id[k];
    }
    int result[3] = {-1, -1, -1};
    zelk::detail::fake_cuda::reset();
    zelk::CudaQueue const queue{reinterpret_cast<cudaStream_t>(0x3)};
    zelk::detail::launch_custom<warp_cut_once>(queue, 1, 32, 0, base, capacity, n, plane, &result[0]);
    WarpCutOutcome out{static_cast<gpu2d::WarpCut>(result[0]), {}, {}, {}};
    for (int k = 0; k < result[1]; ++k) {
        out.x.push_back(ws.x(result[2])[k]);
        out.y.push_back(ws.y(result[2])[k]);
        out.id.push_back(ws.id(result[2])[k]);
    }
    return out;
}

void compare_warp_cut(std::vector<double> const& x, std::vector<double> const& y, int capacity,
                      CutPlane<double> const& plane, Counts& counts, std::string const& what) {
    int const n = static_cast<int>(x.size());
    std::vector<int> id(static_cast<std::size_t>(n));
    zelk::engine::Local2Buffer<double> buffer(capacity);
    zelk::Local2<double>& cell = buffer.cell();
    for (int k = 0; k < n; ++k) {
        id[k] = 100 + k;
        cell.x[k] = x[k];
        cell.y[k] = y[k];
        cell.cuts[k] = id[k];
    }
    cell.n = n;
    WarpCutOutcome const got = warp_cut_of(x, y, id, capacity, plane);
    CutResult const want = zelk::engine::clip_half_plane<gpu2d::Arith>(cell, plane);
    switch (want) {
    case CutResult::unchanged: ASSERT_EQ(got.result, gpu2d::WarpCut::unchanged) << what; return;
    case CutResult::emptied:
        ASSERT_EQ(got.result, gpu2d::WarpCut::emptied) << what;
        ++counts.emptied;
        return;
    case CutResult::over_capacity:
        ASSERT_EQ(got.result, gpu2d::WarpCut::overflow) << what;
        ASSERT_EQ(got.x, x) << what;
        ++counts.overflows;
        return;
    case CutResult::cut: break;
    }
    ASSERT_EQ(got.result, gpu2d::WarpCut::cut) << what;
    ++counts.cuts;
    expect_same_up_to_rotation(cell, got.x, got.y, got.id, plane.id, what);
}

TEST(WarpCut, MatchesTheArraysCut) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Counts counts;
    for (int n : {3, 4, 7, 31, 32, 33, 40, 64, 70}) {
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<double> x, y;
            random_polygon(rng, n, trial % 2 == 1, x, y);
            double const angle = M_PI * u(rng);
            CutPlane<double> const plane{std::cos(angle), std::sin(angle), 0.9 * u(rng), 7};
            // Capacities from the vertex count (every cut that cuts
            // overflows) to two more.
            int const capacity = n + trial % 3;
            compare_warp_cut(x, y, capacity, plane, counts, "n " + std::to_string(n) + " trial " + std::to_string(trial));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    for (TieCase const& c : tie_cases()) {
        std::vector<double> x, y;
        for (std::size_t k = 0; k < c.xy.size(); k += 2) {
            x.push_back(c.xy[k]);
            y.push_back(c.xy[k + 1]);
        }
        compare_warp_cut(x, y, static_cast<int>(x.size()) + 2, tie_plane, counts, c.name);
    }
    EXPECT_GT(counts.cuts, 100);
    EXPECT_GT(counts.overflows, 20);
    EXPECT_GT(counts.emptied, 5);
}

} // namespace
