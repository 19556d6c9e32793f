// Device memory operations of a card call on its stream.
#pragma once

#include "gpu/support/cuda_queue.hpp"

namespace zelk::detail {

// Clears bytes of device memory on the stream ("memset (zero fill)").
void zero_async(CudaQueue const& queue, void* device, long long bytes);

// Copies bytes from the device to the host on the stream and waits for it
// ("memcpy device -> host (read back)", then "sync (read back)").
void read_back(CudaQueue const& queue, void* host, const void* device, long long bytes);

} // namespace zelk::detail
