// The test build's variant of the CUDA support unit: "device" memory is host
// memory there, so the fills run at once on the calling thread.
#include <cstring>

#include "common/cuda_support.hpp"
#include "platform/cuda_support/fill_layout.hpp"

extern "C" {

cudaError_t vorn_cuda_fill_contiguous(cudaStream_t, void* data, long long count, const void* value,
                                      int element_bytes) {
    if (element_bytes != 4 && element_bytes != 8) return cudaErrorInvalidValue;
    auto* bytes = static_cast<unsigned char*>(data);
    for (long long i = 0; i < count; ++i)
        std::memcpy(bytes + i * element_bytes, value, element_bytes);
    return cudaSuccess;
}

cudaError_t vorn_cuda_fill_strided(cudaStream_t, void* data, int axes, const long long* extents,
                                   const long long* byte_strides, const void* value,
                                   int element_bytes) {
    long long count = 0;
    if (!zelk::cuda_support::strided_count(axes, extents, element_bytes, &count))
        return cudaErrorInvalidValue;
    auto* bytes = static_cast<unsigned char*>(data);
    for (long long i = 0; i < count; ++i)
        std::memcpy(bytes + zelk::cuda_support::strided_offset(i, axes, extents, byte_strides),
                    value, element_bytes);
    return cudaSuccess;
}
}
