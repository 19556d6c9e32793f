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

} // namespace zelk::flat
