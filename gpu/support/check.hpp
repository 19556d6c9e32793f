// A failed CUDA call becomes an exception that leaves the card entry.
#pragma once

#include <cuda_runtime_api.h>

namespace zelk {

// Code 0 does nothing; any other code throws std::runtime_error with the text
// "CUDA: <step>: <the runtime's error string for the code>".
void cuda_check(cudaError_t code, const char* step);

} // namespace zelk
