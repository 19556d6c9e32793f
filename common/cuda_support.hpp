// The two fill functions of the framework's CUDA support unit
// (libvorn_unit_cuda_support). Each enqueues the setting of every element of a
// device range to one value on the stream and returns the CUDA error code of
// enqueuing it. Element sizes are 4 or 8 bytes. platform/cuda_support holds
// this project's stand-in for that unit.
#pragma once

#include <cuda_runtime_api.h>

#define VORN_CUDA_SUPPORT_EXPORT __attribute__((visibility("default")))

extern "C" {

VORN_CUDA_SUPPORT_EXPORT cudaError_t vorn_cuda_fill_contiguous(cudaStream_t stream, void* data,
                                                               long long count, const void* value,
                                                               int element_bytes);

// Element (i0, ..., i_{axes-1}) lies at data + sum of i_k * byte_strides[k].
VORN_CUDA_SUPPORT_EXPORT cudaError_t vorn_cuda_fill_strided(cudaStream_t stream, void* data,
                                                            int axes, const long long* extents,
                                                            const long long* byte_strides,
                                                            const void* value, int element_bytes);
}
