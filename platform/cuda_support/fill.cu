// The CUDA support unit's fills: grid-stride kernels for 4- and 8-byte
// elements; the value, extents and strides are copied into the launch.
#include <cstring>

#include "common/cuda_support.hpp"
#include "platform/cuda_support/fill_layout.hpp"

namespace {

using zelk::cuda_support::max_axes;

constexpr int fill_block = 256;
constexpr long long most_fill_blocks = 4096;

struct Layout {
    int axes;
    long long extents[max_axes];
    long long byte_strides[max_axes];
};

template <class T>
__global__ void fill_dense(T* data, long long count, T value) {
    long long step = static_cast<long long>(gridDim.x) * blockDim.x;
    for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < count;
         i += step)
        data[i] = value;
}

template <class T>
__global__ void fill_layout(unsigned char* data, long long count, Layout layout, T value) {
    long long step = static_cast<long long>(gridDim.x) * blockDim.x;
    for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < count;
         i += step) {
        long long offset =
            zelk::cuda_support::strided_offset(i, layout.axes, layout.extents, layout.byte_strides);
        *reinterpret_cast<T*>(data + offset) = value;
    }
}

unsigned grid_for(long long count) {
    long long blocks = (count + fill_block - 1) / fill_block;
    return static_cast<unsigned>(blocks < most_fill_blocks ? blocks : most_fill_blocks);
}

template <class T>
T value_of(const void* value) {
    T v;
    std::memcpy(&v, value, sizeof(T));
    return v;
}

} // namespace

extern "C" {

cudaError_t vorn_cuda_fill_contiguous(cudaStream_t stream, void* data, long long count,
                                      const void* value, int element_bytes) {
    if (element_bytes != 4 && element_bytes != 8) return cudaErrorInvalidValue;
    if (count <= 0) return cudaSuccess;
    if (element_bytes == 4)
        fill_dense<<<grid_for(count), fill_block, 0, stream>>>(static_cast<unsigned*>(data), count,
                                                               value_of<unsigned>(value));
    else
        fill_dense<<<grid_for(count), fill_block, 0, stream>>>(
            static_cast<unsigned long long*>(data), count, value_of<unsigned long long>(value));
    return cudaGetLastError();
}

cudaError_t vorn_cuda_fill_strided(cudaStream_t stream, void* data, int axes,
                                   const long long* extents, const long long* byte_strides,
                                   const void* value, int element_bytes) {
    long long count = 0;
    if (!zelk::cuda_support::strided_count(axes, extents, element_bytes, &count))
        return cudaErrorInvalidValue;
    if (count == 0) return cudaSuccess;
    Layout layout{};
    layout.axes = axes;
    for (int k = 0; k < axes; ++k) {
        layout.extents[k] = extents[k];
        layout.byte_strides[k] = byte_strides[k];
    }
    auto* bytes = static_cast<unsigned char*>(data);
    if (element_bytes == 4)
        fill_layout<<<grid_for(count), fill_block, 0, stream>>>(bytes, count, layout,
                                                                value_of<unsigned>(value));
    else
        fill_layout<<<grid_for(count), fill_block, 0, stream>>>(
            bytes, count, layout, value_of<unsigned long long>(value));
    return cudaGetLastError();
}
}
