// The once-per-process device query of the BSP and cell units, and the
// grid of a persistent kernel.
#pragma once

namespace zelk::detail {

struct CardDevice {
    int device;
    int warp_size;
    int sm_count;
    int threads_per_sm;
    int shared_per_block;
};

// Queries the current device and four of its attributes, each checked with
// its own step ("get device", "warp size", "SM count", "threads per SM",
// "shared mem per block"). A failure throws and leaves the query undone, so
// the next call asks again; after one success it is never repeated.
CardDevice const& card_device();

// Blocks of a persistent grid for a kernel: max(1, its resident blocks per
// multiprocessor at this block size and dynamic shared memory, flags 0) times
// the multiprocessor count of the current device; checked with the steps
// "get device", "SM count" and "occupancy". A unit keeps the result in a
// function-local static, so that it is computed once per process and asked
// again after a failure.
int persistent_grid(const void* kernel, int block, int dynamic_shared);

} // namespace zelk::detail
