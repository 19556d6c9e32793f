// The 2-D card cell kernels. Every pass computes the power cell of the seed
// at tree position i inside the domain box by the pruned walk of the seed
// tree (gpu/cells/card_walk.hpp), cutting in double with coordinates
// relative to the seed (gpu/cells/cell_cuts2d.hpp), and writes the cell's
// row of the Hessian-vector product (gpu/cells/product2d.hpp). The register
// passes keep the polygon of one cell per thread in registers
// (gpu/cells/register_cells2d.hpp); the warp pass spreads it over a warp
// (gpu/cells/warp_cells2d.hpp).
#pragma once

#include "gpu/cells/card_cells.hpp"
#include "gpu/cells/cells2d.hpp"
#include "gpu/cells/register_cells2d.hpp"
#include "gpu/cells/warp_cells2d.hpp"
#include "gpu/support/launch.hpp"

namespace zelk::gpu2d {

struct make_nodes : detail::KernelBounds<block_threads> {
    template <class Th>
    ZELK_HD void operator()(Th& th, long long m, Strided<double const, 3> box, Strided<double const, 2> slope,
                            Strided<double const, 1> offset, Strided<long long const, 1> first,
                            Strided<long long const, 1> end, Node2* out) const {
        long long const t = static_cast<long long>(th.block_index()) * th.block_size() + th.thread_index();
        if (t >= m) return;
        Node2& node = out[t];
        node.box[0] = detail::float_round_down(box.at(t, 0, 0));
        node.box[1] = detail::float_round_down(box.at(t, 0, 1));
        node.box[2] = detail::float_round_up(box.at(t, 1, 0));
        node.box[3] = detail::float_round_up(box.at(t, 1, 1));
        node.slope_xy[0] = static_cast<float>(slope.at(t, 0));
        node.slope_xy[1] = static_cast<float>(slope.at(t, 1));
        node.offset = detail::float_round_up(offset.at(t));
        node.first = static_cast<int>(static_cast<unsigned>(static_cast<unsigned long long>(first.at(t))));
        node.end = static_cast<int>(static_cast<unsigned>(static_cast<unsigned long long>(end.at(t))));
    }
};

struct pack_seeds : detail::KernelBounds<block_threads> {
    template <class Th>
    ZELK_HD void operator()(Th& th, long long n, Strided<double const, 2> positions, Strided<double const, 1> weights,
                            KernelSeeds::Pos* pos, KernelSeeds::Wt* wt) const {
        long long const t = static_cast<long long>(th.block_index()) * th.block_size() + th.thread_index();
        if (t >= n) return;
        pos[t] = {positions.at(t, 0), positions.at(t, 1)};
        wt[t] = weights.at(t);
    }
};

// Pass 1: every tree position, 8 vertices; larger cells go to list A.
struct first_pass : detail::KernelBounds<block_threads, 1> {
    template <class Th>
    ZELK_HD void operator()(Th& th, Problem2 pb, TR* list_a) const {
        long long const t = static_cast<long long>(th.block_index()) * th.block_size() + th.thread_index();
        if (t >= pb.n) return;
        register_pass_cell<first_capacity>(pb, static_cast<int>(t), list_a, stat::over_first);
    }
};

// Pass 2, a persistent grid over list A, 16 vertices; larger cells go to
// list B.
struct second_pass : detail::KernelBounds<block_threads> {
    template <class Th>
    ZELK_HD void operator()(Th& th, Problem2 pb, TR const* list_a, TR* list_b) const {
        long long const count = static_cast<long long>(pb.stats->counter[stat::over_first]);
        long long const stride = static_cast<long long>(th.grid_size()) * th.block_size();
        for (long long e = static_cast<long long>(th.block_index()) * th.block_size() + th.thread_index(); e < count;
             e += stride)
            register_pass_cell<second_capacity>(pb, list_a[e], list_b, stat::over_second);
    }
};

// Passes 3 and 4: one warp per cell over the first `counter k` entries of
// the input list, c vertices per warp. With no slot buffer the workspace is
// shared memory and a cell that does not fit goes to the output list
// (counter 2); with the slot buffer it is the warp's own global slot and a
// cell that does not fit has failed. Compiled for seven blocks per
// multiprocessor, which holds it to 72 registers without a spill (the shared
// pass runs one block per multiprocessor whatever its registers).
struct warp_pass : detail::KernelBounds<block_threads, 7> {
    template <class Th>
    ZELK_HD void operator()(Th& th, Problem2 pb, TR const* in, int k, TR* out, unsigned char* slots, int c,
                            CardErrorBuffer errors) const {
        int const per_block = th.block_size() / 32;
        // Warps and list entries count below 2^31 (the variant's seed limit).
        int const warp = th.block_index() * per_block + th.warp();
        int const warps = th.grid_size() * per_block;
        int const count = static_cast<int>(pb.stats->counter[k]);
        long long const space = (static_cast<long long>(vertex_bytes) * c + 15) / 16 * 16;
        unsigned char* const base = slots != nullptr ? slots + warp * space
                                                     : th.dynamic_shared() + static_cast<long long>(th.warp()) * vertex_bytes * c;
        WarpPolygon poly{warp_space(base, c), 0, 0};
        for (int e = warp; e < count; e += warps) {
            int const i = in[e];
            th.sync_warp();
            bool const fits = start_warp_cell(th, pb, i, poly) && walk_warp_cell(th, pb, i, poly) == CellEnd::done;
            if (th.lane() != 0) continue;
            if (fits) {
                write_output(pb, i, poly.view());
            } else if (slots == nullptr) {
                list_append(pb.stats, stat::over_third, out, i);
            } else {
                write_zero_output(pb, i);
                record_failed_cell(pb.stats, errors, pb.seed_order.at(i));
            }
        }
    }
};

} // namespace zelk::gpu2d
