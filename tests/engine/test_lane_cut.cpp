// The rules of a cut written once for every lane backend: the run of
// outside vertices found from a bit mask against a plain scan of the mask,
// and the cut of a polygon in lanes against the arrays cut, bit for bit, for
// the kernel's 8-lane backends, the narrower blocks of its bodies and
// 16-lane instances as wide as the card's register passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/cut.hpp"
#include "engine/lane_cut.hpp"
#include "engine/lanes.hpp"
#include "engine/local2_buffer.hpp"

namespace {

using namespace zelk;
using engine::OutsideRun;
using engine::PlainArith;

// The run through vertex pivot by walking the mask: back while the
// predecessor is outside, forward while the successor is.
OutsideRun scanned_run(std::uint64_t m, int n, int pivot) {
    auto out = [&](int k) { return ((m >> k) & 1) != 0; };
    int first = pivot, last = pivot, count = 1;
    while (out((first + n - 1) % n)) first = (first + n - 1) % n, ++count;
    while (out((last + 1) % n)) last = (last + 1) % n, ++count;
    return {first, last, count, (first + n - 1) % n, (last + 1) % n};
}

int scanned_starts(std::uint64_t m, int n) {
    int starts = 0;
    for (int k = 0; k < n; ++k) starts += ((m >> k) & 1) && !((m >> ((k + n - 1) % n)) & 1);
    return starts;
}

void expect_run(OutsideRun const& got, OutsideRun const& want, std::uint64_t m, int n, int pivot) {
    EXPECT_EQ(got.first, want.first) << "mask " << m << " n " << n << " pivot " << pivot;
    EXPECT_EQ(got.last, want.last) << "mask " << m << " n " << n << " pivot " << pivot;
    EXPECT_EQ(got.count, want.count) << "mask " << m << " n " << n << " pivot " << pivot;
    EXPECT_EQ(got.before, want.before) << "mask " << m << " n " << n << " pivot " << pivot;
    EXPECT_EQ(got.after, want.after) << "mask " << m << " n " << n << " pivot " << pivot;
}

template <class Mask>
void check_mask(std::uint64_t m, int n) {
    Mask const mask = static_cast<Mask>(m);
    int const starts = scanned_starts(m, n);
    ASSERT_EQ(engine::several_runs(engine::run_starts(mask, n)), starts > 1) << m << " " << n;
    if (starts == 1) expect_run(engine::single_run(mask, n), scanned_run(m, n, engine::lowest_bit64(m)), m, n, -1);
    for (int pivot = 0; pivot < n; ++pivot)
        if ((m >> pivot) & 1) expect_run(engine::run_through(mask, n, pivot), scanned_run(m, n, pivot), m, n, pivot);
}

TEST(LaneCut, RunRulesMatchAScanOfTheMask) {
    // Every mask of a polygon of up to 12 vertices but none and all.
    for (int n = 3; n <= 12; ++n)
        for (std::uint64_t m = 1; m + 1 < (std::uint64_t(1) << n); ++m) {
            check_mask<unsigned>(m, n);
            check_mask<std::uint64_t>(m, n);
        }
    // Wide masks up to the 64 bits of the arrays cut.
    std::mt19937_64 rng(5);
    for (int n : {31, 32, 33, 63, 64})
        for (int t = 0; t < 2000; ++t) {
            std::uint64_t m = rng() & engine::vertex_mask<std::uint64_t>(n);
            if (t % 3 == 0) m &= rng();  // sparser runs
            if (m == 0 || m == engine::vertex_mask<std::uint64_t>(n)) continue;
            check_mask<std::uint64_t>(m, n);
        }
}

template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Cuts random N-gons inscribed in a circle by random lines, in lanes of L
// and in the arrays, and compares the two polygons vertex by vertex from the
// first kept vertex after the run (lane 0 of the lanes).
template <class L, int N>
void compare_with_arrays(std::mt19937_64& rng, int& compared) {
    using T = typename L::value_type;
    constexpr int W = L::width;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    engine::Local2Buffer<T> buf(W + 2);
    for (int trial = 0; trial < 400; ++trial) {
        std::vector<double> angle(N);
        for (double& a : angle) a = 2 * M_PI * u(rng);
        std::sort(angle.begin(), angle.end());
        // A block's loads read whole registers: 8 entries at least.
        constexpr int S = W < 8 ? 8 : W;
        T x[S], y[S], sd[S];
        std::int32_t id[S];
        for (int k = 0; k < S; ++k) x[k] = y[k] = sd[k] = std::numeric_limits<T>::quiet_NaN(), id[k] = 77;
        for (int k = 0; k < N; ++k) {
            x[k] = static_cast<T>(0.3 + std::cos(angle[k]));
            y[k] = static_cast<T>(-0.2 + std::sin(angle[k]));
            id[k] = -1 - k;
        }
        double const phi = 2 * M_PI * u(rng);
        engine::CutPlane<T> const plane{static_cast<T>(std::cos(phi)), static_cast<T>(std::sin(phi)),
                                        static_cast<T>(0.3 * std::cos(phi) - 0.2 * std::sin(phi) + 1.8 * u(rng) - 0.9),
                                        1000 + trial};
        unsigned outside = 0;
        for (int k = 0; k < N; ++k) {
            sd[k] = PlainArith::dot2(plane.a, x[k], plane.b, y[k]) - plane.c;
            outside |= (sd[k] > T(0) ? 1u : 0u) << k;
        }
        if (outside == 0 || outside == engine::vertex_mask<unsigned>(N)) continue;
        if (engine::several_runs(engine::run_starts(outside, N))) continue;
        OutsideRun const run = engine::single_run(outside, N);
        int const n2 = N - run.count + 2;
        if (n2 > W) continue;

        Local2<T>& cell = buf.cell();
        cell.n = N;
        cell.unbounded = cell.eq_valid = false;
        for (int k = 0; k < N; ++k) cell.x[k] = x[k], cell.y[k] = y[k], cell.cuts[k] = id[k];
        ASSERT_EQ(engine::clip_half_plane<PlainArith>(cell, plane), engine::CutResult::cut);
        ASSERT_EQ(cell.n, n2);

        engine::LaneCell<T, L> lanes{L::load(x), L::load(y), L::load_ids(id)};
        typename L::Vec d = L::load(sd);
        ASSERT_EQ((engine::lane_cut<N, PlainArith>(lanes, d, run, plane.id)), n2);
        T lx[S], ly[S];
        std::int32_t lid[S];
        L::store(lx, lanes.x);
        L::store(ly, lanes.y);
        L::store_ids(lid, lanes.id);

        int first_new = 0;
        while (cell.cuts[first_new] != plane.id) ++first_new;
        for (int k = 0; k < n2; ++k) {
            int const a = (first_new + 2 + k) % n2;
            ASSERT_TRUE(same_bits(lx[k], cell.x[a]) && same_bits(ly[k], cell.y[a]) && lid[k] == cell.cuts[a])
                << "N " << N << " lane " << k << " trial " << trial;
        }
        ++compared;
    }
}

template <class L, int... N>
void compare_every_count(std::integer_sequence<int, N...>) {
    std::mt19937_64 rng(L::width * 100 + sizeof(typename L::value_type));
    int compared = 0;
    (compare_with_arrays<L, N + 3>(rng, compared), ...);
    EXPECT_GT(compared, 200 * static_cast<int>(sizeof...(N)));
}

template <class L>
void compare_every_count() {
    compare_every_count<L>(std::make_integer_sequence<int, L::width - 2>{});
}

TEST(LaneCut, KernelLanesMatchTheArraysCut) {
    compare_every_count<engine::Sse2Lanes<double>>();
    compare_every_count<engine::Sse2Lanes<float>>();
    compare_every_count<engine::ScalarLanes<double>>();
    compare_every_count<engine::ScalarLanes<float>>();
}

// The blocks of the kernel's bodies: body N holds N + 1 lanes, so a cut
// that adds a vertex fills the last one and pairs or quads past it do not
// exist.
TEST(LaneCut, BodyBlocksMatchTheArraysCut) {
    compare_every_count<engine::Sse2Lanes<double, 4>>();
    compare_every_count<engine::Sse2Lanes<double, 5>>();
    compare_every_count<engine::Sse2Lanes<double, 6>>();
    compare_every_count<engine::Sse2Lanes<double, 7>>();
    compare_every_count<engine::Sse2Lanes<float, 4>>();
    compare_every_count<engine::Sse2Lanes<float, 5>>();
    compare_every_count<engine::Sse2Lanes<float, 6>>();
    compare_every_count<engine::Sse2Lanes<float, 7>>();
}

TEST(LaneCut, SixteenLanesMatchTheArraysCut) {
    compare_every_count<engine::ScalarLanes<double, 16>>();
    compare_every_count<engine::ScalarLanes<float, 16>>();
}

}  // namespace
