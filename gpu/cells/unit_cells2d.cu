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

#include "common/bind.hpp"
#include "common/tensor_view.hpp"
#include "gpu/cells/card_host.hpp"
#include "gpu/cells/cells2d.hpp"
#include "gpu/cells/kernels2d.hpp"
#include "gpu/support/entry.hpp"
#include "gpu/support/launch.hpp"

namespace zelk::gpu2d {
namespace {

template <class T>
T* slot_data(TensorArg const& arg) {
    return static_cast<T*>(arg.data);
}

} // namespace

bool prepare_cells2d(detail::CardCall& call, TensorArg const* t, CellPasses2d& passes) {
    long long const n = t[10].shape[0];
    long long const m = t[5].shape[0];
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

    auto const positions = Strided<double const, 2>{slot_data<double const>(t[10]), {16, 8}};
    auto const weights = Strided<double const, 1>{slot_data<double const>(t[11]), {8}};
    Problem2& pb = passes.problem;
    pb.nodes = nodes;
    pb.pos = pos;
    pb.wt = wt;
    pb.positions = positions;
    pb.weights = weights;
    pb.box_lo = {slot_data<double const>(t[0]), {8}};
    pb.box_hi = {slot_data<double const>(t[1]), {8}};
    pb.seed_order = {slot_data<long long const>(t[2]), {8}};
    pb.n = static_cast<int>(n);
    pb.depth = levels;
    pb.unit_density = 1.0;
    pb.density = slot_data<double const>(t[12]);
    pb.flag = 1;
    pb.stats = stats;
    pb.v = {slot_data<double const>(t[14]), {8}};
    pb.out = {slot_data<double>(t[15]), {8}};
    passes.lists = lists;
    passes.stats = stats;
    passes.slots = slots;
    passes.slot_bytes = f * slot_count * vertex_bytes;
    passes.capacity = static_cast<int>(f);
    passes.slot_count = slot_count;
    passes.node_count = m;

    if (m > 0)
        detail::launch_custom<make_nodes>(
            call.queue(), static_cast<int>((m + block_threads - 1) / block_threads), block_threads, 0, m,
            Strided<double const, 3>{slot_data<double const>(t[7]), {32, 16, 8}},
            Strided<double const, 2>{slot_data<double const>(t[8]), {16, 8}},
            Strided<double const, 1>{slot_data<double const>(t[9]), {8}},
            Strided<long long const, 1>{slot_data<long long const>(t[5]), {8}},
            Strided<long long const, 1>{slot_data<long long const>(t[6]), {8}}, nodes);
    if (n > 0)
        detail::launch_custom<pack_seeds>(call.queue(), static_cast<int>((n + block_threads - 1) / block_threads),
                                          block_threads, 0, n, positions, weights, pos, wt);
    return true;
}

} // namespace zelk::gpu2d

extern "C" VORN_UNIT_ENTRY const char* vorn_body_39a4c32fc53bed28cf4b(zelk::TensorArg const* tensors,
                                                                      long long const*,
                                                                      zelk::CallContext const* context) {
    using namespace zelk;
    if (context == nullptr) return detail::CardCall::without_context();
    detail::CardCall call(*context);
    auto const errors = bind_view<ErrorBufferView<CudaGlobalMemorySpace>>(tensors[16]);
    call.fill(errors);
    call.fill(bind_view<View1<double, CudaGlobalMemorySpace, _num_point>>(tensors[15]));
    call.query_device();
    gpu2d::CardErrorBuffer record{bind_view<ErrorBufferView<CudaKernelMemorySpace>>(tensors[16]), error_buffer_capacity};
    gpu2d::CellPasses2d passes;
    if (gpu2d::prepare_cells2d(call, tensors, passes)) passes.run(call.queue(), record);
    return call.finish();
}
