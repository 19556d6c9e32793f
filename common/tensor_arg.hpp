// The packed arguments of a unit entry: one TensorArg per tensor, the int64
// scalar array, and the call context that only the card units read.
#pragma once

#include <cstddef>

struct CUstream_st; // the CUDA runtime's stream object; cudaStream_t is a pointer to it

namespace zelk {

struct TensorArg {
    void* data;              // first element (host or device memory)
    long long const* shape;  // extents, outer axis first; not read for a 0-D tensor
    long long reserved;      // read by no unit
};

static_assert(sizeof(TensorArg) == 24 && offsetof(TensorArg, shape) == 8 &&
              offsetof(TensorArg, reserved) == 16);

struct CallContext {
    CUstream_st* stream;
    // Device memory of at least `bytes` bytes aligned to `alignment`, valid for
    // the stream work of the call; null refuses the take.
    void* (*take)(void* user, long long bytes, long long alignment);
    void* user;
};

using UnitEntry = char const* (*)(TensorArg const* tensors, long long const* scalars,
                                  CallContext const* context);

} // namespace zelk
