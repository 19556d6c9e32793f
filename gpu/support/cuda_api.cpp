// The card units' one layer over the CUDA runtime and the support unit.
#include "gpu/support/cuda_api.hpp"

#include "common/cuda_support.hpp"

namespace zelk::detail::cuda_api {

// The runtime's fixed text for a code; cuda_check still guards a null result by appending an empty
// string.
const char* get_error_string(cudaError_t code) { return cudaGetErrorString(code); }
// cudaGetLastError also resets the recorded error to cudaSuccess, so a second call reports only
// errors raised after the first.
cudaError_t get_last_error() { return cudaGetLastError(); }

cudaError_t stream_synchronize(cudaStream_t stream) { return cudaStreamSynchronize(stream); }
cudaError_t device_synchronize() { return cudaDeviceSynchronize(); }
// The status tells whether work on the stream is being captured into a graph; synchronizing such a
// stream is an error, so this is asked first.
cudaError_t stream_is_capturing(cudaStream_t stream, cudaStreamCaptureStatus* status) {
    return cudaStreamIsCapturing(stream, status);
}

cudaError_t get_device(int* device) { return cudaGetDevice(device); }
cudaError_t device_get_attribute(int* value, cudaDeviceAttr attribute, int device) {
    return cudaDeviceGetAttribute(value, attribute, device);
}
// kernel is the host-side address of the __global__ function, not a device pointer; the same holds
// for every kernel parameter below.
cudaError_t func_get_attributes(cudaFuncAttributes* attributes, const void* kernel) {
    return cudaFuncGetAttributes(attributes, kernel);
}
cudaError_t func_set_attribute(const void* kernel, cudaFuncAttribute attribute, int value) {
    return cudaFuncSetAttribute(kernel, attribute, value);
}
// Gives the number of blocks of the given size and dynamic shared bytes that can be resident on
// one multiprocessor at once.
cudaError_t occupancy_max_active_blocks(int* blocks, const void* kernel, int block,
                                        std::size_t dynamic_shared) {
    return cudaOccupancyMaxActiveBlocksPerMultiprocessor(blocks, kernel, block, dynamic_shared);
}
cudaError_t occupancy_max_active_blocks_with_flags(int* blocks, const void* kernel, int block,
                                                   std::size_t dynamic_shared, unsigned flags) {
    return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(blocks, kernel, block,
                                                                  dynamic_shared, flags);
}

cudaError_t event_create(cudaEvent_t* event) { return cudaEventCreate(event); }
cudaError_t event_record(cudaEvent_t event, cudaStream_t stream) {
    return cudaEventRecord(event, stream);
}
cudaError_t event_synchronize(cudaEvent_t event) { return cudaEventSynchronize(event); }
cudaError_t event_elapsed_time(float* ms, cudaEvent_t start, cudaEvent_t stop) {
    return cudaEventElapsedTime(ms, start, stop);
}
cudaError_t event_destroy(cudaEvent_t event) { return cudaEventDestroy(event); }

cudaError_t memset(void* device, int byte, std::size_t bytes) {
    return cudaMemset(device, byte, bytes);
}
// Unlike memset, the fill is queued on the stream and ordered with the work already queued there.
cudaError_t memset_async(void* device, int byte, std::size_t bytes, cudaStream_t stream) {
    return cudaMemsetAsync(device, byte, bytes, stream);
}
cudaError_t memcpy_async(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind,
                         cudaStream_t stream) {
    return cudaMemcpyAsync(dst, src, bytes, kind, stream);
}

bool host_can_read(const void*) { return false; }

// The grid and block counts become dim3 values with y and z equal to 1; the call only queues the
// kernel, so errors during its run appear at a later synchronization.
cudaError_t launch_kernel(const void* kernel, int grid, int block, void** args,
                          std::size_t dynamic_shared, cudaStream_t stream) {
    return cudaLaunchKernel(kernel, dim3(static_cast<unsigned>(grid)),
                            dim3(static_cast<unsigned>(block)), args, dynamic_shared, stream);
}

// Forwarded unchanged to the framework's support unit; its result is passed back as a runtime
// code.
cudaError_t fill_contiguous(cudaStream_t stream, void* data, long long count, const void* value,
                            int element_bytes) {
    return vorn_cuda_fill_contiguous(stream, data, count, value, element_bytes);
}
cudaError_t fill_strided(cudaStream_t stream, void* data, int axes, const long long* extents,
                         const long long* byte_strides, const void* value, int element_bytes) {
    return vorn_cuda_fill_strided(stream, data, axes, extents, byte_strides, value, element_bytes);
}

} // namespace zelk::detail::cuda_api
