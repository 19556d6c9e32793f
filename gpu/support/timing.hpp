// Per-kernel timing of the card launches: when VORN_KERNEL_TIMING is on and
// the stream is not being captured into a graph, each launch is bracketed by
// two CUDA events that the registry collects when the host reads it.
#pragma once

#include <mutex>
#include <vector>

#include <cuda_runtime_api.h>

#include "gpu/support/kernel_timing.hpp"

namespace zelk::detail {

struct KernelTimingRecord {
    const char* category;
    double total_ms;
    long long launches;
    int registers;
    int local_bytes;
    int static_shared_bytes;
    int block;
    int grid;
    int blocks_per_sm;
    int threads_per_sm;
    int sm_count;
};

struct PendingTiming {
    cudaEvent_t start;
    cudaEvent_t stop;
    int index;
};

// One registry per unit: the support code is linked into every unit with
// hidden visibility, so each unit has its own.
struct CudaQueueTiming {
    CudaQueueTiming();

    bool enabled;
    std::vector<KernelTimingRecord> records;
    std::vector<const void*> kernels;
    std::vector<PendingTiming> pending;
    std::mutex mutex;

    static CudaQueueTiming& instance();
};

// The record index of the kernel, created on its first timed launch; the
// occupancy is queried again whenever the block size changes.
int kernel_timing_index(const void* kernel, const char* category, int block, int dynamic_shared);

// The events of one timed launch; timed is false when the launch goes
// untimed (timing off, or the stream is being captured).
struct TimedLaunch {
    bool timed = false;
    int index = -1;
    cudaEvent_t start = nullptr;
    cudaEvent_t stop = nullptr;
};

TimedLaunch timing_begin(const void* kernel, const char* category, int block, int dynamic_shared,
                         cudaStream_t stream);
void timing_end(TimedLaunch const& t, int grid, cudaStream_t stream);
void timing_abandon(TimedLaunch const& t);

// The launch closure performs the launch; a configuration the runtime refuses
// leaves its error for the caller's last-error query.
template <class Launch>
void timed_launch(const void* kernel, const char* category, int grid, int block, int dynamic_shared,
                  cudaStream_t stream, Launch&& launch) {
    TimedLaunch t = timing_begin(kernel, category, block, dynamic_shared, stream);
    if (!t.timed) {
        launch();
        return;
    }
    try {
        launch();
    } catch (...) {
        timing_abandon(t);
        throw;
    }
    timing_end(t, grid, stream);
}

} // namespace zelk::detail
