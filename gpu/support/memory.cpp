/*
 * Wraps the runtime's asynchronous memset and device-to-host copy on a queue's stream, passing
 * each result to cuda_check with a step name. read_back also synchronises the stream, so the host
 * buffer is filled when it returns.
 */
#include "gpu/support/memory.hpp"

#include <cstddef>

#include "gpu/support/check.hpp"
#include "gpu/support/cuda_api.hpp"

namespace zelk::detail {

void zero_async(CudaQueue const& queue, void* device, long long bytes) {
    cuda_check(cuda_api::memset_async(device, 0, static_cast<std::size_t>(bytes), queue.stream),
               "memset (zero fill)");
}

void read_back(CudaQueue const& queue, void* host, const void* device, long long bytes) {
    cuda_check(cuda_api::memcpy_async(host, device, static_cast<std::size_t>(bytes),
                                      cudaMemcpyDeviceToHost, queue.stream),
               "memcpy device -> host (read back)");
    cuda_check(cuda_api::stream_synchronize(queue.stream), "sync (read back)");
}

} // namespace zelk::detail
