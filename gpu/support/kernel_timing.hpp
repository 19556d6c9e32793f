// The per-kernel timing exports of every card unit. Each unit answers over
// its own registry, so a host that loads several units reads each through
// that unit's own symbols (dlsym on the unit's handle).
#pragma once

#define VORN_WEAK_EXPORT __attribute__((visibility("default"), weak))

namespace zelk::detail {

// What vorn_kernel_timing_read writes per kernel: 80 bytes, every field int64.
struct KernelTimingStats {
    long long launches;
    long long registers;
    long long local_bytes;
    long long static_shared_bytes;
    long long block;
    long long grid;
    long long blocks_per_sm;
    long long threads_per_sm;
    long long sm_count;
    long long grouped;
};
static_assert(sizeof(KernelTimingStats) == 80);

} // namespace zelk::detail

extern "C" {

// Whether VORN_KERNEL_TIMING switched timing on for this process.
VORN_WEAK_EXPORT bool vorn_kernel_timing_enabled();

// Collects every finished timed launch, then, when 0 <= index < count, writes
// the kernel's summed milliseconds and statistics. Returns the number of
// timed kernels.
VORN_WEAK_EXPORT int vorn_kernel_timing_read(int index, double* total_ms,
                                             zelk::detail::KernelTimingStats* stats);

// Collects, then zeroes every kernel's total and launch count.
VORN_WEAK_EXPORT void vorn_kernel_timing_reset();
}
