// Scripting of the fake CUDA layer of the test build. Device pointers are
// host memory there: memory sets and copies act at once, fills go to the
// host variant of the support unit, and launches run on the block emulator.
// Every call is logged; any call can be made to fail on its k-th use.
#pragma once

#include <vector>

#include <cuda_runtime_api.h>

namespace zelk::detail::fake_cuda {

enum class Call {
    get_last_error,
    stream_synchronize,
    device_synchronize,
    stream_is_capturing,
    get_device,
    device_get_attribute,
    func_get_attributes,
    func_set_attribute,
    occupancy,
    occupancy_with_flags,
    event_create,
    event_record,
    event_synchronize,
    event_elapsed_time,
    event_destroy,
    memset,
    memset_async,
    memcpy_async,
    launch_kernel,
    fill_contiguous,
    fill_strided,
    host_can_read,
};

// One call as it reached the layer. target is the device pointer, the
// kernel handle or the (first) event; the numbers are per call:
//   device_get_attribute: n0 attribute, n1 device
//   func_set_attribute:   n0 attribute, n1 value
//   occupancy*:           n0 block, n1 dynamic shared bytes, n2 flags
//   memset*, memcpy_async: n0 byte value (memset) or kind (memcpy), n1 bytes
//   launch_kernel:        n0 grid, n1 block, n2 dynamic shared bytes
//   fill_contiguous:      n0 count, n1 element bytes
//   fill_strided:         n0 axes, n1 element bytes, extents, strides
//   host_can_read:        n0 the answer
struct LogEntry {
    Call call = Call::get_last_error;
    cudaError_t result = cudaSuccess;
    cudaStream_t stream = nullptr;
    const void* target = nullptr;
    long long n0 = 0;
    long long n1 = 0;
    long long n2 = 0;
    std::vector<long long> extents;
    std::vector<long long> strides;
};

// Back to the defaults: no failures, nothing captured, empty log, no events.
void reset();

// The ordinal-th call of this kind after the last reset (from 1) returns
// code; ordinal 0 makes every call of the kind return it.
void fail(Call call, cudaError_t code, int ordinal = 1);

void set_capture_status(cudaStreamCaptureStatus status);
void set_device_attribute(cudaDeviceAttr attribute, int value);
void set_func_attributes(cudaFuncAttributes const& attributes);
void set_occupancy(int blocks_per_sm);
void set_elapsed_ms(float ms);
// Whether host_can_read answers yes (the default: the fake's device memory is
// host memory).
void set_host_can_read(bool readable);

std::vector<LogEntry> log();
int count(Call call);
// Events created and not yet destroyed.
int live_events();

} // namespace zelk::detail::fake_cuda
