// unit_gpu_cut: one polygon cut by one half-plane on the card, by a single
// thread in row 0 of the caller's scratch tensor.
//
// Tensors: 0 direction (a, b); 1 offset c; 2, 3 input vertices and cut ids;
// 4, 5 input vertex and cut count; 6, 7 output vertices and cut ids; 8, 9
// output vertex and cut count; 10 scratch words; 11 reserved count; 12 words
// needed; 13 error buffer.
// Scalars: 0 cut id; 1, 2 input count limits; 3, 4 output count limits;
// 5 limit of the reserved count; 6 limit of the words needed.
#include "gpu/flat/cut.hpp"
#include "gpu/flat/flat_entry.hpp"
#include "gpu/support/entry.hpp"

namespace zelk {

VORN_DEVICE_OBJECT _dim_axis dim_axis;
VORN_DEVICE_OBJECT _num_vertex num_vertex;
VORN_DEVICE_OBJECT _num_cut num_cut;
VORN_DEVICE_OBJECT _num_thread num_thread;
VORN_DEVICE_OBJECT _num_word num_word;

} // namespace zelk

extern "C" VORN_UNIT_ENTRY const char* vorn_body_0d745900d18e7b6a83b1(zelk::TensorArg const* t,
                                                                       long long const* s,
                                                                       zelk::CallContext const* context) {
    using namespace zelk;
    using Global = CudaGlobalMemorySpace;
    if (context == nullptr) return detail::CardCall::without_context();
    detail::CardCall call(*context);

    KernelErrors const errors = flat::kernel_errors(t[13]);

    cut_inputs in{};
    in.id = s[0];
    in.direction.data = static_cast<double*>(t[0].data);
    in.offset.data = static_cast<double*>(t[1].data);
    flat::bind_input_polygon(in.cell, t + 2, s + 1);

    cut_outputs out{};
    out.cell.vertices = bind_view<decltype(out.cell.vertices)>(t[6]);
    out.cell.cuts = bind_view<decltype(out.cell.cuts)>(t[7]);
    flat::bind_reporting(out.cell.vertex_count, t[8], s[3], errors, 0);
    flat::bind_reporting(out.cell.cut_count, t[9], s[4], errors, 1);

    cut_scratch scratch{};
    auto& cs = scratch.scratch;
    cs.words = bind_view<decltype(cs.words)>(t[10]);
    flat::bind_reporting(cs.reserved_count, t[11], s[5], errors, 2);
    flat::bind_reporting(cs.words_needed, t[12], s[6], errors, 3);

    call.fill(bind_view<ErrorBufferView<Global>>(t[13]));
    call.fill(bind_view<RowsView<double, 2, Global, _num_vertex, _dim_axis>>(t[6]));
    call.fill(bind_view<View1<int, Global, _num_cut>>(t[7]));
    call.fill_scalar(out.cell.vertex_count.storage);
    call.fill_scalar(out.cell.cut_count.storage);
    call.fill(bind_view<PitchView<int, Global, _num_thread, _num_word>>(t[10]));
    call.fill_scalar(cs.reserved_count.storage);
    call.fill_scalar(cs.words_needed.storage);

    submit_kernel(call.queue(), Dependencies<0>{}, cut_kernel{}, CartesianIndices<Tuple<>, Tuple<>>{}, 1, 1,
                  std::tuple<>{}, in, out, scratch)
        .wait();
    return nullptr;
}
