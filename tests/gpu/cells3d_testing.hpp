// 3-D diagrams for the card cell tests: the host's seed tree with per-node
// weight bounds, calls of the 3-D entry over host memory, and the
// Hessian-vector product of exact faces as the oracle.
#pragma once

#include <gmpxx.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "common/tensor_arg.hpp"
#include "gpu/cells/cells_entries.hpp"
#include "platform/host/cpu_bsp.hpp"
#include "platform/host/take_arena.hpp"
#include "tests/gpu/cells_testing.hpp"
#include "tests/oracle/exact_cell.hpp"


namespace zelk::testing {

struct Diagram3 {
    int levels = 0;
    std::vector<long long> seed_order, first, end; // first/end per node
    std::vector<double> box, slope, offset;        // [M][2][3], [M][3], [M]
    std::vector<double> xyz, w;                    // tree order

    long long n() const { return static_cast<long long>(w.size()); }
    long long m() const { return static_cast<long long>(first.size()); }
};

// Seeds in input order over the host's tree of the card build, with leaves
// of at most `leaf` seeds. fitted: per node a least-squares weight slope
// with the smallest offset that bounds its seeds; else slope 0 and the
// node's largest weight.
inline Diagram3 make_diagram3(std::vector<double> const& xyz, std::vector<double> const& w, bool fitted,
                              long long leaf = 6) {
    Diagram3 d;
    long long const n = static_cast<long long>(w.size());
    host::CpuBsp const tree = host::build_cpu_bsp3(xyz.data(), n, leaf);
    long long const m = tree.node_count();
    d.levels = tree.levels;
    d.seed_order = tree.seed_order;
    d.first = tree.first;
    d.end = tree.end;
    d.box = tree.box;
    d.xyz = host::to_tree_order(tree, xyz.data(), 3);
    d.w = host::to_tree_order(tree, w.data(), 1);
    d.slope.assign(3 * m, 0.0);
    d.offset.assign(m, 0.0);
    for (long long p = 0; p < m; ++p) {
        long long const b = d.first[p], e = d.end[p];
        if (e <= b) continue;
        double s[3] = {0, 0, 0};
        if (fitted && e - b >= 4) {
            double mean[4] = {0, 0, 0, 0};
            for (long long k = b; k < e; ++k) {
                for (int a = 0; a < 3; ++a) mean[a] += d.xyz[3 * k + a];
                mean[3] += d.w[k];
            }
            for (double& x : mean) x /= double(e - b);
            double a00 = 0, a01 = 0, a02 = 0, a11 = 0, a12 = 0, a22 = 0, r[3] = {0, 0, 0};
            for (long long k = b; k < e; ++k) {
                double const x = d.xyz[3 * k] - mean[0], y = d.xyz[3 * k + 1] - mean[1], z = d.xyz[3 * k + 2] - mean[2];
                double const dw = d.w[k] - mean[3];
                a00 += x * x, a01 += x * y, a02 += x * z, a11 += y * y, a12 += y * z, a22 += z * z;
                r[0] += x * dw, r[1] += y * dw, r[2] += z * dw;
            }
            double const det = a00 * (a11 * a22 - a12 * a12) - a01 * (a01 * a22 - a12 * a02) + a02 * (a01 * a12 - a11 * a02);
            if (std::fabs(det) > 1e-12 * (a00 * a11 * a22 + 1e-300)) {
                s[0] = (r[0] * (a11 * a22 - a12 * a12) - a01 * (r[1] * a22 - a12 * r[2]) + a02 * (r[1] * a12 - a11 * r[2])) / det;
                s[1] = (a00 * (r[1] * a22 - a12 * r[2]) - r[0] * (a01 * a22 - a12 * a02) + a02 * (a01 * r[2] - r[1] * a02)) / det;
                s[2] = (a00 * (a11 * r[2] - r[1] * a12) - a01 * (a01 * r[2] - r[1] * a02) + r[0] * (a01 * a12 - a11 * a02)) / det;
            }
        }
        double top = -INFINITY, scale = 0.0;
        for (long long k = b; k < e; ++k) {
            double const g = s[0] * d.xyz[3 * k] + s[1] * d.xyz[3 * k + 1] + s[2] * d.xyz[3 * k + 2];
            top = std::max(top, d.w[k] - g);
            scale = std::max(scale, std::fabs(g) + std::fabs(d.w[k]));
        }
        for (int a = 0; a < 3; ++a) d.slope[3 * p + a] = s[a];
        d.offset[p] = top + 1e-12 * scale;
    }
    return d;
}

inline std::vector<double> random_points3(long long n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> xyz(3 * n);
    for (double& x : xyz) x = u(rng);
    return xyz;
}

inline constexpr double poison3 = 77.0;

// One call of the 3-D entry.
struct Cells3dCall : CellsCallTensors<3> {
    Cells3dCall(Diagram3 const& d, std::vector<double> v_in) {
        box_lo = {0, 0, 0};
        box_hi = {1, 1, 1};
        seed_order = d.seed_order;
        first = d.first;
        end = d.end;
        node_box = d.box;
        slope = d.slope;
        offset = d.offset;
        positions = d.xyz;
        weights = d.w;
        v = std::move(v_in);
        out.assign(d.w.size(), poison3);
        errors.assign(25, 77);
        n = d.n();
        m = d.m();
    }

    const char* run(host::TakeArena& arena) {
        bind();
        return call_entry(&vorn_body_e67d2413337d1ebe0ffb, args, arena);
    }
};

struct OracleRow3 {
    double out = 0.0;
    double scale = 0.0;
    int faces = 0; // neighbour faces of positive area
};

// The row of tree position i from exact faces: the face on the bisector
// with j is the bisector plane inside the box and every other half-space,
// clipped exactly in the projection that drops the axis a of the largest
// |d_a|; its area over 2 |d| is rho A_projected / (2 |d_a|).
inline OracleRow3 oracle_row3(Diagram3 const& d, std::vector<double> const& v, long long i, double rho,
                              double lo = 0.0, double hi = 1.0) {
    long long const n = d.n();
    auto const q = [&](long long s, int a) { return mpq_class(d.xyz[3 * s + a]); };
    auto const half_space = [&](long long j, mpq_class (&dv)[3], mpq_class& off) {
        mpq_class sq = 0;
        for (int a = 0; a < 3; ++a) {
            dv[a] = q(j, a) - q(i, a);
            sq += q(j, a) * q(j, a) - q(i, a) * q(i, a);
        }
        off = (sq + mpq_class(d.w[i]) - mpq_class(d.w[j])) / 2;
    };
    std::vector<long long> order;
    for (long long j = 0; j < n; ++j)
        if (j != i) order.push_back(j);
    auto const dist2 = [&](long long j) {
        double s = 0;
        for (int a = 0; a < 3; ++a) s += (d.xyz[3 * j + a] - d.xyz[3 * i + a]) * (d.xyz[3 * j + a] - d.xyz[3 * i + a]);
        return s;
    };
    std::sort(order.begin(), order.end(), [&](long long s, long long t) { return dist2(s) < dist2(t); });
    OracleRow3 row;
    double const vi = v[static_cast<std::size_t>(d.seed_order[i])];
    for (long long j : order) {
        mpq_class dj[3], offj;
        half_space(j, dj, offj);
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (abs(dj[a]) > abs(dj[axis])) axis = a;
        if (dj[axis] == 0) continue;
        int const u = (axis + 1) % 3, w = (axis + 2) % 3;
        // x_axis = alpha + beta x_u + gamma x_w on the plane
        mpq_class const alpha = offj / dj[axis], beta = -dj[u] / dj[axis], gamma = -dj[w] / dj[axis];
        mpq_class const l(lo), h(hi);
        double const rect[8] = {lo, lo, hi, lo, hi, hi, lo, hi};
        int const ids[4] = {-1, -2, -3, -4};
        oracle::ExactPolygon face = oracle::exact_polygon(rect, ids, 4);
        oracle::exact_clip(face, beta, gamma, h - alpha, -5);
        oracle::exact_clip(face, -beta, -gamma, alpha - l, -6);
        for (long long k : order) {
            if (face.size() < 3) break;
            if (k == j) continue;
            mpq_class dk[3], offk;
            half_space(k, dk, offk);
            mpq_class const a = dk[u] + dk[axis] * beta, b = dk[w] + dk[axis] * gamma, c = offk - dk[axis] * alpha;
            // A seed at j's point with j's weight has the same bisector; the
            // face is counted once, for the lower tree position.
            if (k < j && dk[0] == dj[0] && dk[1] == dj[1] && dk[2] == dj[2] && offk == offj) face.clear();
            oracle::exact_clip(face, a, b, c, k);
        }
        mpq_class const area = abs(face.area());
        if (area == 0) continue;
        double const c = rho * mpq_class(area / (2 * abs(dj[axis]))).get_d();
        double const vj = v[static_cast<std::size_t>(d.seed_order[j])];
        row.out += c * (vi - vj);
        row.scale += c * (std::fabs(vi) + std::fabs(vj));
        ++row.faces;
    }
    return row;
}

} // namespace zelk::testing
