// Calls of the 2-D card cell entry over host memory (the test build's
// device memory), and the Hessian-vector product of exact power cells as
// their oracle.
#pragma once

#include <cmath>
#include <vector>

#include "common/tensor_arg.hpp"
#include "gpu/cells/cells_entries.hpp"
#include "platform/host/take_arena.hpp"
#include "tests/gpu/cells_testing.hpp"
#include "tests/engine/diagram.hpp"
#include "tests/oracle/exact_cell.hpp"


namespace zelk::testing {

inline constexpr double poison = 77.0;

// One call of the 2-D entry.
struct Cells2dCall : CellsCallTensors<2> {
    Cells2dCall(test::Diagram const& d, std::vector<double> v_in, double lo = 0.0, double hi = 1.0) {
        box_lo = {lo, lo};
        box_hi = {hi, hi};
        seed_order = d.tree.seed_order;
        first = d.tree.first;
        end = d.tree.end;
        node_box = d.tree.box;
        slope = d.slope;
        offset = d.offset;
        positions = d.xy;
        weights = d.w;
        v = std::move(v_in);
        out.assign(d.w.size(), poison);
        errors.assign(25, 77);
        n = static_cast<long long>(weights.size());
        m = static_cast<long long>(first.size());
        bind();
    }

    const char* run(host::TakeArena& arena) {
        bind();
        return call_entry(&vorn_body_39a4c32fc53bed28cf4b, args, arena);
    }
};

// One row of the product over an exact cell: the sum and the magnitude of
// its terms (for the tolerance), and the cell's vertex count.
struct OracleRow {
    double out = 0.0;
    double scale = 0.0;
    double gx = 0.0, gy = 0.0;
    int vertices = 0;
};

// The exact cell of tree position i inside start, and its row of the
// product: sum over edges on the bisector with j of
// rho |edge| / (2 |x_j - x_i|) (v[s(i)] - v[s(j)]); moments sum
// (a + b) of each term with a, b the edge's ends relative to x_i.
inline OracleRow oracle_row(test::Diagram const& d, std::vector<double> const& v, long long i,
                            oracle::ExactPolygon const& start, double rho) {
    oracle::ExactPolygon const cell = oracle::exact_power_cell(d.xy.data(), d.w.data(), d.n(), i, start);
    OracleRow row;
    row.vertices = cell.size();
    if (cell.size() < 3) return row;
    double const xi = d.xy[2 * i], yi = d.xy[2 * i + 1];
    double const vi = v[static_cast<std::size_t>(d.tree.seed_order[i])];
    for (int k = 0; k < cell.size(); ++k) {
        long long const j = cell.ids[k];
        if (j < 0) continue;
        int const k2 = (k + 1) % cell.size();
        double const ax = cell.x[k].get_d() - xi, ay = cell.y[k].get_d() - yi;
        double const bx = cell.x[k2].get_d() - xi, by = cell.y[k2].get_d() - yi;
        double const dist = std::hypot(d.xy[2 * j] - xi, d.xy[2 * j + 1] - yi);
        double const c = rho * std::hypot(bx - ax, by - ay) / (2.0 * dist);
        double const term = c * (vi - v[static_cast<std::size_t>(d.tree.seed_order[j])]);
        row.out += term;
        row.scale += std::fabs(c) * (std::fabs(vi) + std::fabs(v[static_cast<std::size_t>(d.tree.seed_order[j])]));
        row.gx += (ax + bx) * term;
        row.gy += (ay + by) * term;
    }
    return row;
}

inline oracle::ExactPolygon exact_box(double lo, double hi) {
    double const xy[8] = {lo, lo, hi, lo, hi, hi, lo, hi};
    int const ids[4] = {-1, -2, -3, -4};
    return oracle::exact_polygon(xy, ids, 4);
}

} // namespace zelk::testing
