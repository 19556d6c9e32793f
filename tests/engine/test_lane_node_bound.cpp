// The node test of the register kernel decides at its threshold by its own
// order of terms. Two seeds, each alone in a leaf; the leaf of seed j is
// given a weight offset E that puts the node bound at one vertex of the
// square cell exactly at 0 within a few units in the last place, where the
// lane order ((|q - v|^2 - |v - p_i|^2) + (w_i - E)) - (q . D) and the order
// axis by axis of the arrays walk round to opposite signs. (Such an E lies
// below seed j's weight, so it is no valid bound: the pruning it causes is
// visible in the cell.) The cell is cut by j exactly when the lane order
// admits the node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/engine_run.hpp"
#include "engine/local2_buffer.hpp"

namespace {

using namespace zelk;

template <class T>
struct Node {
    T lo_x, lo_y, hi_x, hi_y, slope_x, slope_y, offset;
};

template <class T>
T clamp_half_step(T v, T slope, T lo, T hi) {
    return std::min(std::max(v + slope * T(0.5), lo), hi);
}

// The bound of the lanes: both squared distances summed per point, their
// difference, the weight term added, the slope products subtracted last.
template <class T>
T lane_order(T vx, T vy, T xi, T yi, T wi, Node<T> const& nb) {
    T const qx = clamp_half_step(vx, nb.slope_x, nb.lo_x, nb.hi_x);
    T const qy = clamp_half_step(vy, nb.slope_y, nb.lo_y, nb.hi_y);
    T const gx = qx - vx, gy = qy - vy, sx = vx - xi, sy = vy - yi;
    return (((gx * gx + gy * gy) - (sx * sx + sy * sy)) + (wi - nb.offset)) - (qx * nb.slope_x + qy * nb.slope_y);
}

// The same terms accumulated axis by axis, from the weight term.
template <class T>
T axis_order(T vx, T vy, T xi, T yi, T wi, Node<T> const& nb) {
    T const qx = clamp_half_step(vx, nb.slope_x, nb.lo_x, nb.hi_x);
    T const qy = clamp_half_step(vy, nb.slope_y, nb.lo_y, nb.hi_y);
    T acc = wi - nb.offset;
    acc = ((qx - vx) * (qx - vx) + acc) - (vx - xi) * (vx - xi) - nb.slope_x * qx;
    acc = ((qy - vy) * (qy - vy) + acc) - (vy - yi) * (vy - yi) - nb.slope_y * qy;
    return acc;
}

struct Fixture {
    double xi, yi, xj, yj, slope_x, slope_y, offset;
    bool lanes_admit;
};

// Searches seeds, slopes and offsets until the two orders disagree at the
// most outside vertex (1, 1) and every other vertex is clearly rejected.
template <class T>
Fixture find_fixture(bool lanes_admit, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> U(0, 1);
    double const vx[3] = {0, 1, 0}, vy[3] = {0, 0, 1}; // the vertices other than (1, 1)
    for (int attempt = 0; attempt < 200000; ++attempt) {
        Fixture f{};
        f.xi = static_cast<T>(0.2 + 0.2 * U(rng));
        f.yi = static_cast<T>(0.3 + 0.2 * U(rng));
        f.xj = static_cast<T>(0.8 + 0.3 * U(rng));
        f.yj = static_cast<T>(0.8 + 0.3 * U(rng));
        f.slope_x = static_cast<T>(0.5 * U(rng));
        f.slope_y = static_cast<T>(0.5 * U(rng));
        Node<T> nb{T(f.xj), T(f.yj), T(f.xj), T(f.yj), T(f.slope_x), T(f.slope_y), T(0)};
        T const xi = T(f.xi), yi = T(f.yi);
        // The offset where the lane bound at (1, 1) crosses 0, then its
        // neighbours in the last place.
        T e = lane_order<T>(1, 1, xi, yi, 0, nb);
        for (int step = -6; step <= 6; ++step) {
            nb.offset = e;
            for (int k = 0; k < std::abs(step); ++k) nb.offset = std::nextafter(nb.offset, step < 0 ? T(-1) : T(1));
            bool const lane = lane_order<T>(1, 1, xi, yi, 0, nb) <= 0;
            bool const axis = axis_order<T>(1, 1, xi, yi, 0, nb) <= 0;
            if (lane == axis || lane != lanes_admit) continue;
            bool others_clear = true;
            for (int k = 0; k < 3; ++k)
                others_clear = others_clear && lane_order<T>(T(vx[k]), T(vy[k]), xi, yi, 0, nb) > T(0.01) &&
                               axis_order<T>(T(vx[k]), T(vy[k]), xi, yi, 0, nb) > T(0.01);
            if (!others_clear) continue;
            f.offset = nb.offset;
            f.lanes_admit = lane;
            return f;
        }
    }
    ADD_FAILURE() << "no configuration where the two orders disagree";
    return {};
}

// Runs the cell of seed i (tree position 0) on the unit square: a root that
// admits everything, the leaf of i with its own weight, the leaf of j with the
// fixture's slope and offset. True when seed j cut the cell.
template <class T>
bool cut_by_j(Fixture const& f) {
    std::vector<double> const xy = {f.xi, f.yi, f.xj, f.yj}, w = {0.0, 0.0};
    std::vector<long long> const first = {0, 0, 1}, end = {2, 1, 2};
    std::vector<double> const box = {std::min(f.xi, f.xj), std::min(f.yi, f.yj), std::max(f.xi, f.xj),
                                     std::max(f.yi, f.yj), f.xi, f.yi, f.xi, f.yi, f.xj, f.yj, f.xj, f.yj};
    std::vector<double> const slope = {0, 0, 0, 0, f.slope_x, f.slope_y}, offset = {1e6, 0.0, f.offset};
    engine::EngineSeeds const seeds =
        engine::dense_bsp_seeds(xy.data(), w.data(), 2, first.data(), end.data(), box.data(), slope.data(),
                                offset.data(), 3);
    std::vector<double> const square = {0, 0, 1, 0, 1, 1, 0, 1};
    std::vector<int> const ids = {-1, -2, -3, -4};
    engine::Local2Buffer<T> buf(16);
    buf.assign(square.data(), ids.data(), 4);
    EXPECT_EQ(engine::engine_run(buf.cell(), seeds, 0), 0);
    Local2<T> const& c = buf.cell();
    return std::find(c.cuts, c.cuts + c.n, 1) != c.cuts + c.n;
}

template <class T>
void lanes_decide() {
    for (bool admit : {true, false}) {
        Fixture const f = find_fixture<T>(admit, admit ? 5 : 6);
        EXPECT_EQ(cut_by_j<T>(f), admit) << (admit ? "the lane order admits, the axis order prunes"
                                                   : "the lane order prunes, the axis order admits");
        // A clearly valid offset (j's own weight) always lets j cut.
        Fixture valid = f;
        valid.offset = 0;
        EXPECT_TRUE(cut_by_j<T>(valid));
    }
}

// Offsets across the threshold, a few units in the last place apart, on many
// configurations: the cell is cut exactly where the lane order admits, so
// any other order of the terms disagrees somewhere.
template <class T>
void threshold_sweep() {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> U(0, 1);
    int admitted = 0, pruned = 0;
    for (int config = 0; config < 60; ++config) {
        Fixture f{};
        f.xi = static_cast<T>(0.2 + 0.2 * U(rng));
        f.yi = static_cast<T>(0.3 + 0.2 * U(rng));
        f.xj = static_cast<T>(0.8 + 0.3 * U(rng));
        f.yj = static_cast<T>(0.8 + 0.3 * U(rng));
        f.slope_x = static_cast<T>(0.5 * U(rng));
        f.slope_y = static_cast<T>(0.5 * U(rng));
        Node<T> nb{T(f.xj), T(f.yj), T(f.xj), T(f.yj), T(f.slope_x), T(f.slope_y), T(0)};
        T const e = lane_order<T>(1, 1, T(f.xi), T(f.yi), 0, nb);
        for (int step = -4; step <= 4; ++step) {
            nb.offset = e;
            for (int k = 0; k < std::abs(step); ++k) nb.offset = std::nextafter(nb.offset, step < 0 ? T(-1) : T(1));
            f.offset = nb.offset;
            bool const lane = lane_order<T>(1, 1, T(f.xi), T(f.yi), 0, nb) <= 0;
            (lane ? admitted : pruned) += 1;
            EXPECT_EQ(cut_by_j<T>(f), lane) << "configuration " << config << ", offset " << step << " ulp";
        }
    }
    EXPECT_GT(admitted, 20);
    EXPECT_GT(pruned, 20);
}

TEST(LaneNodeBound, DoubleCellsAdmitByTheLaneOrder) {
    lanes_decide<double>();
    threshold_sweep<double>();
}
TEST(LaneNodeBound, FloatCellsAdmitByTheLaneOrder) {
    lanes_decide<float>();
    threshold_sweep<float>();
}

} // namespace
