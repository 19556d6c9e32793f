// Every host-side call of the card units into the CUDA runtime and into the
// framework's CUDA support unit goes through these functions. The card units
// link the real layer (cuda_api.cpp); the test build links a scriptable fake
// (fake_cuda_api.cpp) that runs kernels on the block emulator instead.
#pragma once

#include <cstddef>

#include <cuda_runtime_api.h>

namespace zelk::detail::cuda_api {

const char* get_error_string(cudaError_t code);
cudaError_t get_last_error();

cudaError_t stream_synchronize(cudaStream_t stream);
cudaError_t device_synchronize();
cudaError_t stream_is_capturing(cudaStream_t stream, cudaStreamCaptureStatus* status);

cudaError_t get_device(int* device);
cudaError_t device_get_attribute(int* value, cudaDeviceAttr attribute, int device);
cudaError_t func_get_attributes(cudaFuncAttributes* attributes, const void* kernel);
cudaError_t func_set_attribute(const void* kernel, cudaFuncAttribute attribute, int value);
cudaError_t occupancy_max_active_blocks(int* blocks, const void* kernel, int block,
                                        std::size_t dynamic_shared);
cudaError_t occupancy_max_active_blocks_with_flags(int* blocks, const void* kernel, int block,
                                                   std::size_t dynamic_shared, unsigned flags);

cudaError_t event_create(cudaEvent_t* event);
cudaError_t event_record(cudaEvent_t event, cudaStream_t stream);
cudaError_t event_synchronize(cudaEvent_t event);
cudaError_t event_elapsed_time(float* ms, cudaEvent_t start, cudaEvent_t stop);
cudaError_t event_destroy(cudaEvent_t event);

cudaError_t memset(void* device, int byte, std::size_t bytes);
cudaError_t memset_async(void* device, int byte, std::size_t bytes, cudaStream_t stream);
cudaError_t memcpy_async(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind,
                         cudaStream_t stream);

// Whether the host may read the device memory at p where it lies: never on a
// card (the units make no copy to check device data); always in the test
// build, whose device memory is host memory.
bool host_can_read(const void* p);

// One-dimensional grid of one-dimensional blocks; args holds the address of
// every kernel parameter in order.
cudaError_t launch_kernel(const void* kernel, int grid, int block, void** args,
                          std::size_t dynamic_shared, cudaStream_t stream);

// The framework's CUDA support unit.
cudaError_t fill_contiguous(cudaStream_t stream, void* data, long long count, const void* value,
                            int element_bytes);
cudaError_t fill_strided(cudaStream_t stream, void* data, int axes, const long long* extents,
                         const long long* byte_strides, const void* value, int element_bytes);

} // namespace zelk::detail::cuda_api
