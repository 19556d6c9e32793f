// The 3-D card cell kernels. Every pass gives one warp per cell: the power
// cell of the seed at tree position i inside the domain box, a polytope
// clipped by the bisector planes that the pruned walk of the seed tree
// yields (gpu/cells/polytope3.hpp, gpu/cells/card_walk.hpp), and its row of
// the Hessian-vector product
//   out[i] = sum over faces (i, j) of rho area / (2 |x_j - x_i|) (v[s(i)] - v[s(j)]).
#pragma once

#include "engine/arith.hpp"
#include "engine/bisector.hpp"
#include "engine/walk.hpp"
#include "gpu/cells/card_walk.hpp"
#include "gpu/cells/cells3d.hpp"
#include "gpu/cells/polytope3.hpp"
#include "gpu/support/launch.hpp"

namespace zelk::gpu3d {

enum class CellEnd { done, overflow };

template <class Th>
ZELK_HD inline CellEnd compute_cell(Th& th, Problem3 const& pb, int i, Polytope& poly) {
    double const xi[3] = {pb.positions.at(i, 0), pb.positions.at(i, 1), pb.positions.at(i, 2)};
    double lo[3], hi[3];
    for (int d = 0; d < 3; ++d) {
        lo[d] = pb.box_lo.at(d) - xi[d];
        hi[d] = pb.box_hi.at(d) - xi[d];
    }
    th.sync_warp();
    start_box(th, poly, lo, hi);
    if (pb.depth <= 0) return CellEnd::done;
    NodeArray<Node3> const tree{pb.nodes};
    CardWalkCtx<3, Node3> ctx;
    {
        Seed3 const si = pb.seeds[i];
        double const seed[3] = {si.x, si.y, si.z};
        ctx = make_walk_ctx<3>(tree, i, pb.depth, seed, si.w);
    }
    CardWalk::Slots slots;
    CardWalk walk(slots, pb.depth);
    WarpNodeTest<3, Node3, Polytope, Th> const test{ctx, poly, &th};
    long long j;
    while (engine::walk_next<Arith>(ctx, walk, test, j)) {
        // The seed is read again for each cut, which keeps it out of the
        // registers that live through the walk.
        Seed3 const si = pb.seeds[i];
        Seed3 const sj = pb.seeds[j];
        double const d[3] = {sj.x - si.x, sj.y - si.y, sj.z - si.z};
        double const off = engine::card_bisector_c(d, si.w, sj.w);
        PolyCut const r = cut_polytope(th, poly, d[0], d[1], d[2], off, engine::bisector_id(j));
        if (r == PolyCut::overflow) return CellEnd::overflow;
        if (r == PolyCut::emptied) {
            poly.live = 0;
            break;
        }
    }
    return CellEnd::done;
}

// The cell's row, summed over its faces' edges: face F with unit normal n
// has area sum over its edges (v, w) of (v x w) . n / 2, and a face on the
// bisector with j has n = d / |d|, d = x_j - x_i, so each edge adds
// rho ((v x w) . d) / (4 |d|^2) (v[s(i)] - v[s(j)]). Lane 0 writes the
// output and counts the cell's neighbour faces.
template <class Th>
ZELK_HD inline void write_output(Th& th, Problem3 const& pb, int i, Polytope const& poly) {
    PolytopeSpace const& ws = poly.ws;
    double sum = 0.0;
    unsigned box_faces = 0;
    if (poly.live > 0) {
        double const rho = pb.density != nullptr ? *pb.density : pb.unit_density;
        double const s_i = pb.v.at(pb.seed_order.at(i));
        double const xi = pb.positions.at(i, 0), yi = pb.positions.at(i, 1), zi = pb.positions.at(i, 2);
        for (int s = th.lane(); s < poly.slots; s += 32) {
            if (!poly.present(s)) continue;
            for (int k = 0; k < 3; ++k) {
                std::int32_t const j = ws.fc()[3 * s + k];
                if (j < 0) {
                    box_faces |= 1u << (-1 - j);
                    continue;
                }
                int const w = ws.nb()[3 * s + k];
                Seed3 const sj = pb.seeds[j];
                double const dx = sj.x - xi, dy = sj.y - yi, dz = sj.z - zi;
                double const d2 = dx * dx + dy * dy + dz * dz;
                if (!(d2 > 0.0)) continue;
                double const cx = ws.y()[s] * ws.z()[w] - ws.z()[s] * ws.y()[w];
                double const cy = ws.z()[s] * ws.x()[w] - ws.x()[s] * ws.z()[w];
                double const cz = ws.x()[s] * ws.y()[w] - ws.y()[s] * ws.x()[w];
                double const c = rho * (cx * dx + cy * dy + cz * dz) / (4.0 * d2);
                sum += c * (s_i - pb.v.at(pb.seed_order.at(j)));
            }
        }
    }
    sum = warp_sum(th, sum);
    for (int off = 16; off > 0; off /= 2) box_faces |= th.shfl_xor(detail::full_warp, box_faces, off);
    if (th.lane() != 0) return;
    if (pb.out.data != nullptr) pb.out.at(i) = sum;
    if (poly.live > 0) {
        unsigned long long const faces = 2 + static_cast<unsigned long long>(poly.live) / 2;
        unsigned long long const neighbours = faces - static_cast<unsigned long long>(detail::popc(box_faces));
        detail::atomic_add(&pb.stats->counter[stat::facets], neighbours);
    }
}

// One warp per cell of the input, capacity c in the workspace at base. A
// cell that does not fit goes to the next list through `counter`, or, in
// the last pass (next == null), has failed.
template <class Th>
ZELK_HD inline void warp_cell(Th& th, Problem3 const& pb, int i, Polytope& poly, TR* next, int counter,
                              CardErrorBuffer const* errors) {
    if (pb.global_only != 0 && next != nullptr) {
        if (th.lane() == 0) list_append(pb.stats, counter, next, i);
        return;
    }
    if (compute_cell(th, pb, i, poly) == CellEnd::done) {
        write_output(th, pb, i, poly);
        return;
    }
    if (th.lane() != 0) return;
    if (next != nullptr) {
        list_append(pb.stats, counter, next, i);
    } else {
        if (pb.out.data != nullptr) pb.out.at(i) = 0.0;
        record_failed_cell(pb.stats, *errors, pb.seed_order.at(i));
    }
}

struct make_nodes : detail::KernelBounds<block_threads> {
    template <class Th>
    ZELK_HD void operator()(Th& th, long long m, Strided<double const, 3> box, Strided<double const, 2> slope,
                            Strided<double const, 1> offset, Strided<long long const, 1> first,
                            Strided<long long const, 1> end, Node3* out) const {
        long long const t = static_cast<long long>(th.block_index()) * th.block_size() + th.thread_index();
        if (t >= m) return;
        Node3& node = out[t];
        for (int d = 0; d < 3; ++d) {
            node.lo_xyz[d] = detail::float_round_down(box.at(t, 0, d));
            node.hi_xyz[d] = detail::float_round_up(box.at(t, 1, d));
            node.slope_xyz[d] = static_cast<float>(slope.at(t, d));
        }
        node.offset = detail::float_round_up(offset.at(t));
        node.first = static_cast<int>(static_cast<unsigned>(static_cast<unsigned long long>(first.at(t))));
        node.end = static_cast<int>(static_cast<unsigned>(static_cast<unsigned long long>(end.at(t))));
    }
};

struct pack_seeds : detail::KernelBounds<block_threads> {
    template <class Th>
    ZELK_HD void operator()(Th& th, long long n, Strided<double const, 2> positions, Strided<double const, 1> weights,
                            Seed3* seeds) const {
        long long const t = static_cast<long long>(th.block_index()) * th.block_size() + th.thread_index();
        if (t >= n) return;
        seeds[t] = {positions.at(t, 0), positions.at(t, 1), positions.at(t, 2), weights.at(t)};
    }
};

template <class Th>
ZELK_HD inline Polytope shared_polytope(Th& th, int c, int bytes_per_warp) {
    return {polytope_space(th.dynamic_shared() + static_cast<long long>(th.warp()) * bytes_per_warp, c), 0, 0};
}

// Pass 1: one warp per tree position, 64 vertices; larger cells go to list A.
struct first_pass : detail::KernelBounds<block_threads, 4> {
    template <class Th>
    ZELK_HD void operator()(Th& th, Problem3 pb, TR* list_a) const {
        long long const i = static_cast<long long>(th.block_index()) * warps_per_block + th.warp();
        if (i >= pb.n) return;
        Polytope poly = shared_polytope(th, first_capacity, first_shared_bytes / warps_per_block);
        warp_cell(th, pb, static_cast<int>(i), poly, list_a, stat::over_first, nullptr);
    }
};

// Pass 2, a persistent grid over list A, 128 vertices; larger cells go to
// list B.
struct second_pass : detail::KernelBounds<block_threads> {
    template <class Th>
    ZELK_HD void operator()(Th& th, Problem3 pb, TR const* list_a, TR* list_b) const {
        // List entries, cells and warps all count below 2^31 (the variant's
        // seed limit).
        int const count = static_cast<int>(pb.stats->counter[stat::over_first]);
        int const warps = th.grid_size() * warps_per_block;
        Polytope poly = shared_polytope(th, second_capacity, second_shared_bytes / warps_per_block);
        for (int e = th.block_index() * warps_per_block + th.warp(); e < count; e += warps)
            warp_cell(th, pb, list_a[e], poly, list_b, stat::over_second, nullptr);
    }
};

// Pass 3: 64 warps over list B, each in its own global slot of f vertices;
// a cell that still does not fit has failed.
struct third_pass : detail::KernelBounds<block_threads> {
    template <class Th>
    ZELK_HD void operator()(Th& th, Problem3 pb, TR const* list_b, unsigned char* slots, int f, int g,
                            CardErrorBuffer errors) const {
        long long const count = static_cast<long long>(pb.stats->counter[stat::over_second]);
        long long const warp = static_cast<long long>(th.block_index()) * warps_per_block + th.warp();
        long long const warps = static_cast<long long>(th.grid_size()) * warps_per_block;
        Polytope poly{polytope_space(slots + warp * slot_bytes_3d(f, g), f), 0, 0};
        for (long long e = warp; e < count; e += warps)
            warp_cell(th, pb, list_b[e], poly, static_cast<TR*>(nullptr), 0, &errors);
    }
};

} // namespace zelk::gpu3d
