// Host-side pieces shared by the two card cell units: the limits of the
// 32-level variant, the dense views of the 17 argument slots, the fields
// both kernel argument blocks share, and the entry around a unit's
// preparation and passes.
#pragma once

#include <cstdio>
#include <stdexcept>

#include "common/bind.hpp"
#include "common/tensor_arg.hpp"
#include "common/tensor_view.hpp"
#include "engine/bsp_layout.hpp"
#include "gpu/cells/card_cells.hpp"
#include "gpu/support/cuda_api.hpp"
#include "gpu/support/entry.hpp"
#include "gpu/support/launch.hpp"

namespace zelk::gpu2d {

// The variant holds trees of at most 32 levels, node indices of 31 bits and
// seed counts that leave room for the last pass's capacity in an int32.
inline bool variant_holds(long long n, long long m, int levels) {
    return n <= 2147483639LL && m <= 2147483647LL && levels <= 32;
}

// Throws "<unit>: the variant chosen does not hold this tree ( see
// `PowerDiagram_Bsp._card_variant` )".
[[noreturn]] inline void refuse_tree(const char* unit) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "%s: the variant chosen does not hold this tree ( see `PowerDiagram_Bsp._card_variant` )", unit);
    throw std::runtime_error(text);
}

// Refuses a tree beyond the variant.
inline void check_variant(const char* unit, long long n, long long m, int levels) {
    if (!variant_holds(n, m, levels)) refuse_tree(unit);
}

// L, the bit length of the node count (0 for no nodes).
inline int tree_levels(long long m) {
    return m <= 0 ? 0 : engine::bit_length(static_cast<unsigned long long>(m));
}

// The slots of a D-dimensional call as dense views with the fixed strides.
template <int D>
struct Slots {
    TensorArg const* t;

    template <class T>
    T* data(int k) const {
        return static_cast<T*>(t[k].data);
    }
    long long seeds() const { return t[10].shape[0]; }
    long long nodes() const { return t[5].shape[0]; }
    Strided<double const, 2> positions() const { return {data<double const>(10), {8 * D, 8}}; }
    Strided<double const, 1> weights() const { return {data<double const>(11), {8}}; }
    Strided<double const, 3> node_box() const { return {data<double const>(7), {16 * D, 8 * D, 8}}; }
    Strided<double const, 2> node_slope() const { return {data<double const>(8), {8 * D, 8}}; }
    Strided<double const, 1> node_offset() const { return {data<double const>(9), {8}}; }
    Strided<long long const, 1> index(int k) const { return {data<long long const>(k), {8}}; }
};

// Refuses, with the variant's text, a tree that the walk would leave: a node
// count that is not 2^L - 1 (the children of the last level's parents would
// lie past the node array), or a node range outside [0, N] (a leaf would
// reach past the seeds), where the host can read the ranges. A card's host
// sees only the extents; the test build's device memory is host memory. The
// entry checks after its takes, before its first launch; without seeds no
// pass walks the tree.
template <int D>
void check_tree(const char* unit, Slots<D> const& s) {
    long long const n = s.seeds();
    long long const m = s.nodes();
    if (n <= 0 || m <= 0) return;
    if (!engine::is_complete_tree(m)) refuse_tree(unit);
    long long const* first = s.template data<long long const>(5);
    long long const* end = s.template data<long long const>(6);
    if (!detail::cuda_api::host_can_read(first) || !detail::cuda_api::host_can_read(end)) return;
    for (long long p = 0; p < m; ++p)
        if (first[p] < 0 || first[p] > n || end[p] < 0 || end[p] > n) refuse_tree(unit);
}

// The fields of a kernel argument block that both units fill alike.
template <int D, class P>
void fill_shared_fields(P& pb, Slots<D> const& s, int levels, CardCellStats* stats) {
    pb.positions = s.positions();
    pb.weights = s.weights();
    pb.box_lo = {s.template data<double const>(0), {8}};
    pb.box_hi = {s.template data<double const>(1), {8}};
    pb.seed_order = s.index(2);
    pb.n = static_cast<int>(s.seeds());
    pb.depth = levels;
    pb.unit_density = 1.0;
    pb.density = s.template data<double const>(12);
    pb.flag = 1;
    pb.stats = stats;
    pb.v = {s.template data<double const>(14), {8}};
    pb.out = {s.template data<double>(15), {8}};
}

template <class MakeNodes, int D, class NodeT>
void launch_make_nodes(detail::CardCall& call, Slots<D> const& s, NodeT* nodes) {
    long long const m = s.nodes();
    if (m <= 0) return;
    detail::launch_custom<MakeNodes>(call.queue(), static_cast<int>((m + block_threads - 1) / block_threads),
                                     block_threads, 0, m, s.node_box(), s.node_slope(), s.node_offset(), s.index(5),
                                     s.index(6), nodes);
}

// The entry of a cell unit: the zero fills of the error buffer and the
// output, the device query, then the unit's preparation and passes.
template <class Passes>
const char* cell_entry(TensorArg const* tensors, CallContext const* context,
                       bool (*prepare)(detail::CardCall&, TensorArg const*, Passes&)) {
    if (context == nullptr) return detail::CardCall::without_context();
    detail::CardCall call(*context);
    call.fill(bind_view<ErrorBufferView<CudaGlobalMemorySpace>>(tensors[16]));
    call.fill(bind_view<View1<double, CudaGlobalMemorySpace, _num_point>>(tensors[15]));
    call.query_device();
    CardErrorBuffer const record{bind_view<ErrorBufferView<CudaKernelMemorySpace>>(tensors[16]),
                                 error_buffer_capacity};
    Passes passes;
    if (prepare(call, tensors, passes)) passes.run(call.queue(), record);
    return call.finish();
}

} // namespace zelk::gpu2d
