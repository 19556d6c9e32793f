// unit_gpu_hessian_rows: sparse Hessian rows (neighbour ids and coefficients)
// for a batch of seeds on the card, one flat-kernel thread per row, each in
// its own row of the caller's scratch tensor.
//
// Tensors: 0, 1 box lo, hi; 2 seed order; 3, 4 left, right; 5, 6 node first,
// end; 7 node boxes; 8 positions (tree order); 9, 10 start vertices and cut
// ids; 11, 12 start vertex and cut count; 13 row seeds (tree positions);
// 14 ids; 15 coefficients; 16 counts; 17 scratch words; 18 reserved count;
// 19 words needed; 20 error buffer.
// Scalars: 0-3 shape values; 4, 5 start count limits; 6, 7 extents and 8, 9
// byte strides of the ids; 10-13 the same of the coefficients; 14 limit of
// the counts; 15 limit of the reserved count; 16 limit of the words needed;
// 17 number of rows.
#include "gpu/flat/flat_entry.hpp"
#include "gpu/flat/hessian_rows.hpp"
#include "gpu/support/entry.hpp"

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
VORN_DEVICE_OBJECT _num_vertex num_vertex;
VORN_DEVICE_OBJECT _dim_axis dim_axis;
VORN_DEVICE_OBJECT _num_cut num_cut;
VORN_DEVICE_OBJECT _batch_0 batch_0;
VORN_DEVICE_OBJECT _num_nbr num_nbr;
VORN_DEVICE_OBJECT _num_thread num_thread;
VORN_DEVICE_OBJECT _num_word num_word;

namespace {

using Global = CudaGlobalMemorySpace;

// A [rows][columns] view whose extents and byte strides come from scalars.
template <class View>
View strided_view(void* data, long long const* extents, long long const* strides) {
    View v{};
    v.data = static_cast<typename View::TF*>(data);
    v.set_extent(0, extents[0]);
    v.set_extent(1, extents[1]);
    v.set_stride(0, strides[0]);
    v.set_stride(1, strides[1]);
    return v;
}

} // namespace
} // namespace zelk

extern "C" VORN_UNIT_ENTRY const char* vorn_body_0feac3ed634039edf4bb(zelk::TensorArg const* t,
                                                                       long long const* s,
                                                                       zelk::CallContext const* context) {
    using namespace zelk;
    if (context == nullptr) return detail::CardCall::without_context();
    detail::CardCall call(*context);

    power_diagram_hessian_rows_inputs in{};
    auto& d = in.diagram;
    d.box_lo.data = static_cast<double*>(t[0].data);
    d.box_hi.data = static_cast<double*>(t[1].data);
    d.value_shape.storage.value = s[0];
    d.bsp.seed_order = bind_view<decltype(d.bsp.seed_order)>(t[2]);
    d.bsp.left = bind_view<decltype(d.bsp.left)>(t[3]);
    d.bsp.right = bind_view<decltype(d.bsp.right)>(t[4]);
    d.bsp.first = bind_view<decltype(d.bsp.first)>(t[5]);
    d.bsp.end = bind_view<decltype(d.bsp.end)>(t[6]);
    d.bsp.box = bind_view<decltype(d.bsp.box)>(t[7]);
    d.bsp.seed_shape.storage.value = s[1];
    d.bsp.node_shape.storage.value = s[2];
    d.positions = bind_view<decltype(d.positions)>(t[8]);
    d.last_shape.storage.value = s[3];
    flat::bind_input_polygon(in.start, t + 9, s + 4);
    in.seeds = bind_view<decltype(in.seeds)>(t[13]);

    auto const errors_global = bind_view<ErrorBufferView<Global>>(t[20]);
    KernelErrors const errors = flat::kernel_errors(t[20]);

    power_diagram_hessian_rows_outputs out{};
    auto& nb = out.neighbors;
    nb.ids = strided_view<NeighborView<int>>(t[14].data, s + 6, s + 8);
    nb.coefficients = strided_view<NeighborView<double>>(t[15].data, s + 10, s + 12);
    nb.counts.storage = bind_view<decltype(nb.counts.storage)>(t[16]);
    nb.counts.limit = s[14];
    nb.counts.policy = errors;
    nb.counts.id = 0;

    power_diagram_hessian_rows_scratch scratch{};
    auto& cs = scratch.scratch;
    cs.words = bind_view<decltype(cs.words)>(t[17]);
    flat::bind_reporting(cs.reserved_count, t[18], s[15], errors, 1);
    flat::bind_reporting(cs.words_needed, t[19], s[16], errors, 2);

    call.fill(errors_global);
    call.fill(strided_view<NeighborView<int, Global>>(t[14].data, s + 6, s + 8));
    call.fill(strided_view<NeighborView<double, Global>>(t[15].data, s + 10, s + 12));
    call.fill(bind_view<View1<int, Global, _batch_0>>(t[16]));
    call.fill(bind_view<PitchView<int, Global, _num_thread, _num_word>>(t[17]));
    call.fill_scalar(cs.reserved_count.storage);
    call.fill_scalar(cs.words_needed.storage);

    CartesianIndices<Tuple<long long>, Tuple<_batch_0>> rows{};
    rows.extents.head = s[17];
    submit_kernel(call.queue(), Dependencies<0>{}, power_diagram_hessian_rows_kernel{}, rows,
                  static_cast<int>(s[17]), static_cast<int>(cs.words.extent<0>()), std::tuple<>{}, in,
                  out, scratch)
        .wait();
    return nullptr;
}
