/*
 * Times kernel launches for this unit's registry. timing_begin finds or creates the kernel's
 * record and records a start event; timing_end records the stop event and queues the pair as
 * pending. Pending pairs are synchronised and summed only when the host reads or resets through
 * the extern "C" functions, so a launch never waits on its own timing. One mutex guards the
 * records, the kernel list and the pending pairs. Failures of the statistics queries are swallowed
 * and the runtime's last error is cleared; failures to create or record events throw after
 * releasing that launch's events.
 */
#include "gpu/support/timing.hpp"

#include <cstring>

#include "gpu/support/check.hpp"
#include "gpu/support/cuda_api.hpp"
#include "gpu/support/env.hpp"

namespace zelk::detail {
namespace {

// The result of a call whose failure the registry ignores. The runtime keeps
// a failure as its last error, where the check after the unit's next launch
// would report it although that launch succeeded; so it is cleared here.
bool unchecked(cudaError_t code) {
    if (code == cudaSuccess) return true;
    cuda_api::get_last_error();
    return false;
}

// Collects every pending pair; a pair whose events fail is skipped.
void drain(CudaQueueTiming& r) {
    for (PendingTiming const& p : r.pending) {
        float ms = 0.0f;
        if (unchecked(cuda_api::event_synchronize(p.stop)) &&
            unchecked(cuda_api::event_elapsed_time(&ms, p.start, p.stop))) {
            // p.index came from kernel_timing_index, and records only ever grows, so the index is
            // still valid.
            KernelTimingRecord& rec = r.records[static_cast<std::size_t>(p.index)];
            rec.launches += 1;
            rec.total_ms += ms;
        }
        // Both events are destroyed whether or not their timing was collected, so a failed pair
        // leaks nothing.
        unchecked(cuda_api::event_destroy(p.start));
        unchecked(cuda_api::event_destroy(p.stop));
    }
    r.pending.clear();
}

void destroy_events(TimedLaunch const& t) {
    if (t.start) unchecked(cuda_api::event_destroy(t.start));
    if (t.stop) unchecked(cuda_api::event_destroy(t.stop));
}

// Throws the CUDA failure of a timing step after releasing the events of the
// launch, so that a failed launch leaves no events behind.
void check_or_release(cudaError_t code, const char* step, TimedLaunch const& t) {
    if (code == cudaSuccess) return;
    destroy_events(t);
    cuda_check(code, step);
}

cudaEvent_t create_event(TimedLaunch const& t) {
    cudaEvent_t e = nullptr;
    // On the second call t.start is already set, so a failure there releases the start event
    // before throwing; on the first call both events are still null and are skipped.
    check_or_release(cuda_api::event_create(&e), "event (timing)", t);
    return e;
}

} // namespace

CudaQueueTiming::CudaQueueTiming() : enabled(kernel_timing_switch()) {}

CudaQueueTiming& CudaQueueTiming::instance() {
    // The registry is built on first use, so the timing switch is read once per unit and later
    // changes to it are not seen.
    static CudaQueueTiming registry;
    return registry;
}

int kernel_timing_index(const void* kernel, const char* category, int block, int dynamic_shared) {
    CudaQueueTiming& r = CudaQueueTiming::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::size_t i = 0;
    while (i < r.kernels.size() && r.kernels[i] != kernel) ++i;
    if (i == r.kernels.size()) {
        KernelTimingRecord rec{};
        rec.category = category;
        cudaFuncAttributes a{};
        // If the query fails, the value-initialised record keeps zeros for these fields.
        if (unchecked(cuda_api::func_get_attributes(&a, kernel))) {
            rec.registers = a.numRegs;
            rec.local_bytes = static_cast<int>(a.localSizeBytes);
            rec.static_shared_bytes = static_cast<int>(a.sharedSizeBytes);
        }
        int device = 0;
        unchecked(cuda_api::get_device(&device));
        unchecked(cuda_api::device_get_attribute(&rec.threads_per_sm,
                                                 cudaDevAttrMaxThreadsPerMultiProcessor, device));
        unchecked(cuda_api::device_get_attribute(&rec.sm_count, cudaDevAttrMultiProcessorCount, device));
        r.records.push_back(rec);
        r.kernels.push_back(kernel);
    }
    KernelTimingRecord& rec = r.records[i];
    // A new record starts with block 0, so its first launch with a non-zero block queries
    // occupancy. A change of dynamic_shared alone does not trigger a new query.
    if (rec.block != block) {
        rec.block = block;
        int blocks = 0;
        unchecked(cuda_api::occupancy_max_active_blocks(&blocks, kernel, block,
                                                        static_cast<std::size_t>(dynamic_shared)));
        rec.blocks_per_sm = blocks;
    }
    return static_cast<int>(i);
}

TimedLaunch timing_begin(const void* kernel, const char* category, int block, int dynamic_shared,
                         cudaStream_t stream) {
    TimedLaunch t;
    if (!CudaQueueTiming::instance().enabled) return t;
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    // If this query fails, status stays None and the launch is timed.
    unchecked(cuda_api::stream_is_capturing(stream, &status));
    if (status != cudaStreamCaptureStatusNone) return t;
    t.index = kernel_timing_index(kernel, category, block, dynamic_shared);
    t.start = create_event(t);
    t.stop = create_event(t);
    // A failed record releases both events and throws; timed stays false in the copy that is never
    // returned.
    check_or_release(cuda_api::event_record(t.start, stream), "event record (timing)", t);
    t.timed = true;
    return t;
}

void timing_end(TimedLaunch const& t, int grid, cudaStream_t stream) {
    // If the stop event cannot be recorded, both events are released and the pair is never queued.
    check_or_release(cuda_api::event_record(t.stop, stream), "event record (timing)", t);
    CudaQueueTiming& r = CudaQueueTiming::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Only the grid of the most recent timed launch of the kernel is kept.
    r.records[static_cast<std::size_t>(t.index)].grid = grid;
    r.pending.push_back({t.start, t.stop, t.index});
}

void timing_abandon(TimedLaunch const& t) { destroy_events(t); }

} // namespace zelk::detail

using zelk::detail::CudaQueueTiming;

extern "C" {

bool vorn_kernel_timing_enabled() { return CudaQueueTiming::instance().enabled; }

// Drains first so that totals include every finished launch. It always returns the record count
// and writes the outputs only for an index in range; an index of -1 therefore just returns the
// count. The last field is 1 only for the category "grouped".
int vorn_kernel_timing_read(int index, double* total_ms, zelk::detail::KernelTimingStats* stats) {
    CudaQueueTiming& r = CudaQueueTiming::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    zelk::detail::drain(r);
    int count = static_cast<int>(r.records.size());
    if (index >= 0 && index < count) {
        zelk::detail::KernelTimingRecord const& rec = r.records[static_cast<std::size_t>(index)];
        *total_ms = rec.total_ms;
        *stats = {rec.launches,      rec.registers,
                  rec.local_bytes,   rec.static_shared_bytes,
                  rec.block,         rec.grid,
                  rec.blocks_per_sm, rec.threads_per_sm,
                  rec.sm_count,      std::strcmp(rec.category, "grouped") == 0 ? 1 : 0};
    }
    return count;
}

// Zeroes only the totals and launch counts; kernels, attributes, block, grid and occupancy stay.
void vorn_kernel_timing_reset() {
    CudaQueueTiming& r = CudaQueueTiming::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    zelk::detail::drain(r);
    for (zelk::detail::KernelTimingRecord& rec : r.records) {
        rec.total_ms = 0.0;
        rec.launches = 0;
    }
}
}
