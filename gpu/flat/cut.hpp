// One convex polygon cut by one half-plane a X + b Y <= c on the card: the
// engine's half-plane cut in float, preceded, for a polygon with edges at
// infinity, by the engine's push-out of those edges. The polygon is held in
// scratch row 0; the new edge carries the given cut id.
#pragma once

#include <cstdint>

#include "common/cell.hpp"
#include "engine/cut.hpp"
#include "engine/push_out.hpp"
#include "gpu/flat/card_cell.hpp"

namespace zelk {

struct cut_inputs {
    long long id;
    FixedView1<double, 2, CudaKernelMemorySpace, _dim_axis> direction; // a, b
    View0<double, CudaKernelMemorySpace> offset;                        // c
    Polygon2<CudaKernelMemorySpace>::type cell;
};

struct cut_outputs {
    Polygon2<CudaKernelMemorySpace, KernelErrors>::type cell;
};

struct cut_scratch {
    CellScratch scratch;
};

// The single item, on one thread, always in scratch row 0.
struct cut_kernel {
    template <class Item>
    ZELK_HD void operator()(Item, int, cut_inputs const& in, cut_outputs const& out,
                            cut_scratch const& scratch) const {
        Local2<float> cell = scratch_cell(scratch.scratch, 0);
        int const n = polygon_count(in.cell);
        if (n > cell.capacity) {
            report_shortfall(scratch.scratch);
            return;
        }
        load_polygon(cell, in.cell, n);
        engine::CutPlane<float> const plane{
            static_cast<float>(in.direction(0)), static_cast<float>(in.direction(1)),
            static_cast<float>(*in.offset.data),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(in.id)))};
        engine::CutResult r;
        if (cell.unbounded) {
            engine::push_out_unbounded<CardArith>(cell, plane);
            r = engine::clip_half_plane_eq<CardArith>(cell, plane);
        } else {
            r = engine::clip_half_plane<CardArith>(cell, plane);
        }
        if (r == engine::CutResult::over_capacity) {
            report_shortfall(scratch.scratch);
            return;
        }
        write_polygon(out.cell, cell);
    }

    // The result of m vertices, unless a count is over its limit: then only
    // the counts (the clamped one reported) are written.
    template <class Polygon>
    ZELK_HD static void write_polygon(Polygon const& out, Local2<float> const& cell) {
        int const m = cell.n;
        if (!store_count(out.vertex_count, m) || !store_count(out.cut_count, m)) return;
        for (int k = 0; k < m; ++k) {
            out.vertices(k, 0) = static_cast<double>(cell.x[k]);
            out.vertices(k, 1) = static_cast<double>(cell.y[k]);
            out.cuts(k) = cell.cuts[k];
        }
    }
};

} // namespace zelk
