// The once-per-process device query of the BSP and cell units.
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

} // namespace zelk::detail
