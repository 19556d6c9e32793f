// unit_gpu_cells2d: for every seed of a 2-D power diagram, its power cell in
// the domain box on the card and that cell's row of the transport Hessian
// applied to a vector.
//
// Slots (17 TensorArg; the scalars are not read):
//   0, 1  box lo, box hi          double [2]
//   2     seed order              int64 [N]: input index of each tree position
//   3, 4  left, right             not read
//   5, 6  node first, end         int64 [M]
//   7     node box                double [M][2][2]
//   8     node weight slope       double [M][2]
//   9     node weight offset      double [M]
//   10    positions               double [N][2], tree order
//   11    weights                 double [N], tree order
//   12    density                 double 0-D; a null pointer is 1.0
//   13    not read
//   14    v                       double [>= 1 + max seed order]
//   15    output                  double [N], by tree position
//   16    error buffer            int32 [>= 25]
#include <cstring>

#include "gpu/cells/card_host.hpp"
#include "gpu/cells/cells_entries.hpp"
#include "gpu/cells/cells2d.hpp"
#include "gpu/cells/kernels2d.hpp"
#include "gpu/support/device_objects.hpp"

namespace zelk {

VORN_DEVICE_OBJECT _dim dim;
VORN_DEVICE_OBJECT _num_boundary num_boundary;
VORN_DEVICE_OBJECT _num_start num_start;
VORN_DEVICE_OBJECT _num_topo num_topo;
VORN_DEVICE_OBJECT _num_bsp_seed num_bsp_seed;
VORN_DEVICE_OBJECT _num_bsp_node num_bsp_node;
VORN_DEVICE_OBJECT _num_lohi num_lohi;
VORN_DEVICE_OBJECT _num_point num_point;
VORN_DEVICE_OBJECT _num_memo num_memo;

} // namespace zelk

namespace zelk::gpu2d {

bool prepare_cells2d(detail::CardCall& call, TensorArg const* t, CellPasses2d& passes) {
    Slots<2> const slots_of{t};
    long long const n = slots_of.seeds();
    long long const m = slots_of.nodes();
    std::memset(&passes, 0, sizeof passes);
    long long const f = last_capacity_2d(n);
    int const levels = tree_levels(m);
    if (m > 0 || n + 4 > 32767) check_variant("zelk::gpu2d", n, m, levels);

    detail::ScratchPool& pool = call.pool();
    auto* const slots = static_cast<unsigned char*>(pool.take(detail::scratch_product(f, slot_count * vertex_bytes)));
    if (slots == nullptr) return false;
    auto* const nodes = static_cast<Node2*>(pool.take(detail::scratch_product(m, sizeof(Node2))));
    auto* const pos = static_cast<KernelSeeds::Pos*>(pool.take(detail::scratch_product(n, sizeof(KernelSeeds::Pos))));
    auto* const wt = static_cast<KernelSeeds::Wt*>(pool.take(detail::scratch_product(n, sizeof(KernelSeeds::Wt))));
    auto* const lists = static_cast<TR*>(pool.take(detail::scratch_product(n, 2 * sizeof(TR))));
    auto* const stats = static_cast<CardCellStats*>(pool.take(sizeof(CardCellStats)));
    if (nodes == nullptr || pos == nullptr || wt == nullptr || lists == nullptr || stats == nullptr) return false;
    check_tree("zelk::gpu2d", slots_of);

    Problem2& pb = passes.problem;
    pb.nodes = nodes;
    pb.pos = pos;
    pb.wt = wt;
    fill_shared_fields(pb, slots_of, levels, stats);
    passes.lists = lists;
    passes.stats = stats;
    passes.slots = slots;
    passes.slot_bytes = f * slot_count * vertex_bytes;
    passes.capacity = static_cast<int>(f);
    passes.slot_count = slot_count;
    passes.node_count = m;

    launch_make_nodes<make_nodes>(call, slots_of, nodes);
    if (n > 0)
        detail::launch_custom<pack_seeds>(call.queue(), static_cast<int>((n + block_threads - 1) / block_threads),
                                          block_threads, 0, n, slots_of.positions(), slots_of.weights(), pos, wt);
    return true;
}

} // namespace zelk::gpu2d

extern "C" VORN_UNIT_ENTRY const char* vorn_body_39a4c32fc53bed28cf4b(zelk::TensorArg const* tensors,
                                                                      long long const*,
                                                                      zelk::CallContext const* context) {
    return zelk::gpu2d::cell_entry(tensors, context, &zelk::gpu2d::prepare_cells2d);
}
