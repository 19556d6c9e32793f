// Sparse rows of the transport Hessian for a batch of seeds of a diagram
// without weights: each row's cell is the start polygon clipped, in float, to
// the unweighted cell of its seed by the engine's walk and cuts, and the row
// lists per cell edge the neighbour's seed index (or the start polygon's
// negative edge id) and the coefficient |edge| / (2 |p_j - p_i|), summed at
// the neighbour's first edge.
#pragma once

#include <cstdint>

#include "common/cell.hpp"
#include "common/power_diagram.hpp"
#include "engine/engine_core.hpp"
#include "gpu/flat/card_cell.hpp"

namespace zelk {

struct power_diagram_hessian_rows_inputs {
    Diagram2<CudaKernelMemorySpace, false>::type diagram;
    Polygon2<CudaKernelMemorySpace>::type start;
    // Tree position of each row's seed.
    TensorView<long, Tuple<long long>, CudaKernelMemorySpace, Tuple<_batch_0>, Tuple<Ct<int, 8>>> seeds;
};

// [rows][columns] with run-time byte strides.
template <class T, class Space = CudaKernelMemorySpace>
using NeighborView =
    TensorView<T, Tuple<long long, long long>, Space, Tuple<_batch_0, _num_nbr>, Tuple<long long, long long>>;

struct Neighbors {
    NeighborView<int> ids;
    NeighborView<double> coefficients;
    ShapeVarView<View1<int, CudaKernelMemorySpace, _batch_0>, KernelErrors> counts;
};

struct power_diagram_hessian_rows_outputs {
    Neighbors neighbors;
};

struct power_diagram_hessian_rows_scratch {
    CellScratch scratch;
};

// The engine's seed bundle over a diagram without weights: every weight,
// weight slope and weight offset is 0, so the bisectors are the plain
// perpendicular bisectors and the node test compares squared distances.
struct UnweightedSeeds {
    using Diagram = Diagram2<CudaKernelMemorySpace, false>::type;
    Diagram const& d;

    ZELK_HD long long node_count() const { return d.bsp.first.extent<0>(); }
    ZELK_HD double position(long long j, int axis) const { return d.positions(j, axis); }
    ZELK_HD double weight(long long) const { return 0.0; }
    ZELK_HD long long node_first(long long p) const { return d.bsp.first(p); }
    ZELK_HD long long node_end(long long p) const { return d.bsp.end(p); }
    ZELK_HD double node_box(long long p, int corner, int axis) const { return d.bsp.box(p, corner, axis); }
    ZELK_HD double node_slope(long long, int) const { return 0.0; }
    ZELK_HD double node_offset(long long) const { return 0.0; }
};

namespace flat {

// The engine's cell loop: the unbounded phase (every node, push-out before
// each cut), then the pruned walk with the arrays cut, on the same walk
// state. False when a cut needs more than the record's capacity.
template <class Ctx>
ZELK_HD inline bool clip_to_cell(Local2<float>& cell, Ctx const& ctx) {
    engine::BspWalk walk{};
    if (cell.unbounded) {
        engine::UnboundedEnd const e = engine::unbounded_phase<CardArith>(cell, ctx, walk);
        if (e == engine::UnboundedEnd::over_capacity) return false;
        if (e == engine::UnboundedEnd::done) return true;
    }
    engine::NoKernelTrace trace;
    return engine::arrays_state<CardArith, false>(cell, ctx, walk,
                                                  static_cast<engine::CutPlane<float> const*>(nullptr),
                                                  trace) != 3;
}

// Row r of the outputs for a complete cell of m edges around the seed at
// tree position s.
ZELK_HD inline void write_row(power_diagram_hessian_rows_inputs const& in, Neighbors const& out, long long r,
                              long long s, Local2<float> const& cell) {
    int const m = cell.n;
    if (!store_count(out.counts, m, r)) return;
    auto const& bsp = in.diagram.bsp;
    for (int e = 0; e < m; ++e) {
        std::int32_t const j = cell.cuts[e];
        out.ids(r, e) = j >= 0 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(
                                     static_cast<unsigned long long>(bsp.seed_order(j))))
                               : j;
        out.coefficients(r, e) = 0.0;
    }
    double const xi = in.diagram.positions(s, 0), yi = in.diagram.positions(s, 1);
    for (int e = 0; e < m; ++e) {
        std::int32_t const j = cell.cuts[e];
        if (j < 0) continue;
        int const e2 = e + 1 == m ? 0 : e + 1;
        double const dx = static_cast<double>(cell.x[e2]) - static_cast<double>(cell.x[e]);
        double const dy = static_cast<double>(cell.y[e2]) - static_cast<double>(cell.y[e]);
        double const length = engine::square_root(dx * dx + dy * dy);
        double const gx = in.diagram.positions(j, 0) - xi, gy = in.diagram.positions(j, 1) - yi;
        double const distance = engine::square_root(gx * gx + gy * gy);
        int k = 0;
        while (cell.cuts[k] != j) ++k;
        out.coefficients(r, k) += length / (distance + distance);
    }
}

} // namespace flat

// Row r, by the thread with task index q in scratch row q.
struct power_diagram_hessian_rows_kernel {
    ZELK_HD void operator()(long long r, int q, power_diagram_hessian_rows_inputs const& in,
                            power_diagram_hessian_rows_outputs const& out,
                            power_diagram_hessian_rows_scratch const& scratch) const {
        long long const s = in.seeds(r);
        Local2<float> cell = scratch_cell(scratch.scratch, q);
        int const n = polygon_count(in.start);
        if (n > cell.capacity) {
            report_shortfall(scratch.scratch);
            return;
        }
        load_polygon(cell, in.start, n);
        if (n > 0) {
            UnweightedSeeds const seeds{in.diagram};
            auto const ctx = engine::make_seed_ctx<float>(seeds, s);
            if (!flat::clip_to_cell(cell, ctx)) {
                report_shortfall(scratch.scratch);
                return;
            }
        }
        flat::write_row(in, out.neighbors, r, s, cell);
    }
};

} // namespace zelk
