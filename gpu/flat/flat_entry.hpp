// Host-side binding shared by the entries of the flat cell units.
#pragma once

#include "common/bind.hpp"
#include "common/tensor_arg.hpp"
#include "gpu/flat/card_cell.hpp"

namespace zelk::flat {

// The call's error buffer as the kernels see it.
inline KernelErrors kernel_errors(TensorArg const& buffer) {
    return {bind_view<ErrorBufferView<CudaKernelMemorySpace>>(buffer), error_buffer_capacity};
}

// An int32 0-D shape variable that reports to the call's error buffer.
template <class Shape>
void bind_reporting(Shape& shape, TensorArg const& storage, long long limit, KernelErrors const& errors,
                    long long id) {
    shape.storage.data = static_cast<int*>(storage.data);
    shape.limit = limit;
    shape.policy = errors;
    shape.id = id;
}

// An input polygon from four consecutive tensors (vertices, cut ids,
// vertex count, cut count) and the two count limits.
template <class Polygon>
void bind_input_polygon(Polygon& polygon, TensorArg const* tensors, long long const* limits) {
    polygon.vertices = bind_view<decltype(polygon.vertices)>(tensors[0]);
    polygon.cuts = bind_view<decltype(polygon.cuts)>(tensors[1]);
    polygon.vertex_count.storage.data = static_cast<int*>(tensors[2].data);
    polygon.vertex_count.limit = limits[0];
    polygon.cut_count.storage.data = static_cast<int*>(tensors[3].data);
    polygon.cut_count.limit = limits[1];
}

} // namespace zelk::flat
