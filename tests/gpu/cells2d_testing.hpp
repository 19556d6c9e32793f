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

// The 17 tensors of one call; outputs and the error buffer start poisoned so
// that the zero fills show.
struct Cells2dCall {
    Cells2dCall(test::Diagram const& d, std::vector<double> v_in, double lo = 0.0, double hi = 1.0)
        : box_lo{lo, lo}, box_hi{hi, hi}, seed_order(d.tree.seed_order), first(d.tree.first),
          end(d.tree.end), node_box(d.tree.box), slope(d.slope), offset(d.offset), positions(d.xy),
          weights(d.w), v(std::move(v_in)), out(d.w.size(), poison), errors(25, 77) {
        n = static_cast<long long>(weights.size());
        m = static_cast<long long>(first.size());
        bind();
    }

    void bind() {
        shape = {2, n, m, m, m, m, m, 2, 2, m, 2, m, n, 2, n, n, 1, 1, 1,
                 static_cast<long long>(v.size()), static_cast<long long>(out.size()),
                 static_cast<long long>(errors.size())};
        long long const* s = shape.data();
        auto arg = [](void const* p, long long const* sh) {
            return TensorArg{const_cast<void*>(p), sh, 0};
        };
        args = {arg(box_lo.data(), s + 0),     arg(box_hi.data(), s + 0),
                arg(seed_order.data(), s + 1), arg(first.data(), s + 2),
                arg(end.data(), s + 3),        arg(first.data(), s + 4),
                arg(end.data(), s + 5),        arg(node_box.data(), s + 6),
                arg(slope.data(), s + 9),      arg(offset.data(), s + 11),
                arg(positions.data(), s + 12), arg(weights.data(), s + 14),
                arg(has_density ? &density : nullptr, nullptr),
                arg(nullptr, nullptr),         arg(v.data(), s + 19),
                arg(out.data(), s + 20),       arg(errors.data(), s + 21)};
    }

    const char* run(host::TakeArena& arena) {
        bind();
        return call_entry(&vorn_body_39a4c32fc53bed28cf4b, args, arena);
    }

    void set_density(double rho) {
        has_density = true;
        density = rho;
    }

    std::vector<double> box_lo, box_hi;
    std::vector<long long> seed_order, first, end;
    std::vector<double> node_box, slope, offset, positions, weights;
    bool has_density = false;
    double density = 1.0;
    std::vector<double> v, out;
    std::vector<int> errors;
    long long n = 0, m = 0;
    std::vector<long long> shape; // n and m as the entry sees them; tests may change them
    std::vector<TensorArg> args;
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
