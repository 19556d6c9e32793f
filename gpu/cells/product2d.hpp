// A 2-D card cell's row of the Hessian-vector product: out[i] = sum over
// the neighbour edges (i, j) of rho |edge| / (2 |x_j - x_i|) (v[s(i)] -
// v[s(j)]), summed in edge order from edge 0, and the optional moments row,
// the sum of (a + b) times the term of edge a -> b; box and start edges
// (j < 0) add nothing.
#pragma once

#include "engine/portable.hpp"
#include "gpu/cells/cells2d.hpp"

namespace zelk::gpu2d {

// A polygon in memory, as the output reads it.
struct PolygonView {
    int n;
    double const* x;
    double const* y;
    int const* id;
};

// The sums of a cell's row: the product term and the moments.
struct RowSums {
    double sum = 0.0, gx = 0.0, gy = 0.0;
};

// What every edge of the cell of tree position i needs: rho, v[s(i)] and
// the seed's position.
struct RowFrame {
    double rho, s_i, xi, yi;
};

ZELK_HD inline RowFrame row_frame(Problem2 const& pb, int i) {
    return {pb.density != nullptr ? *pb.density : pb.unit_density, pb.v.at(pb.seed_order.at(i)),
            pb.positions.at(i, 0), pb.positions.at(i, 1)};
}

// The term of edge a -> b on the bisector with seed j >= 0:
// c = rho |b - a| / (2 |x_j - x_i|) (0 when x_j = x_i) times
// v[s(i)] - v[s(j)], and (a + b) times the term for the moments.
ZELK_HD inline void add_edge(Problem2 const& pb, RowFrame const& f, double ax, double ay, double bx, double by,
                             int j, RowSums& r) {
    double const dx = pb.pos[j].x - f.xi, dy = pb.pos[j].y - f.yi;
    double const d2 = dx * dx + dy * dy;
    double c = 0.0;
    if (d2 > 0.0) {
        double const ex = bx - ax, ey = by - ay;
        c = f.rho * engine::square_root(ex * ex + ey * ey) / (2.0 * engine::square_root(d2));
    }
    double const m = c * (f.s_i - pb.v.at(pb.seed_order.at(j)));
    r.sum += m;
    r.gx += (ax + bx) * m;
    r.gy += (ay + by) * m;
}

ZELK_HD inline void store_row(Problem2 const& pb, int i, RowSums const& r) {
    if (pb.out.data != nullptr) pb.out.at(i) = r.sum;
    if (pb.moments.data != nullptr) {
        pb.moments.at(i, 0) = r.gx;
        pb.moments.at(i, 1) = r.gy;
    }
}

// Writes out[i] (and the optional moments row) for the polygon of the cell,
// summed in edge order from edge 0.
ZELK_HD inline void write_output(Problem2 const& pb, int i, PolygonView const& cell) {
    RowSums r;
    int const n = cell.n;
    if (n >= 3) {
        RowFrame const f = row_frame(pb, i);
        for (int k = 0; k < n; ++k) {
            int const j = cell.id[k];
            if (j < 0) continue;
            int const k2 = k + 1 == n ? 0 : k + 1;
            add_edge(pb, f, cell.x[k], cell.y[k], cell.x[k2], cell.y[k2], j, r);
        }
    }
    store_row(pb, i, r);
}

ZELK_HD inline void write_zero_output(Problem2 const& pb, int i) {
    if (pb.out.data != nullptr) pb.out.at(i) = 0.0;
    if (pb.moments.data != nullptr) {
        pb.moments.at(i, 0) = 0.0;
        pb.moments.at(i, 1) = 0.0;
    }
}

} // namespace zelk::gpu2d
