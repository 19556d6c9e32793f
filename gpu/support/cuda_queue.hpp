// The card queue of one call: the caller's stream, on which every fill,
// memory set, copy, event and launch of the call is enqueued.
#pragma once

#include <cuda_runtime_api.h>

namespace zelk {

struct CudaQueue {
    cudaStream_t stream;
};

} // namespace zelk
