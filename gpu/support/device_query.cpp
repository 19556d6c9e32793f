/*
 * Implements the two queries declared beside it. card_device fills a process-wide CardDevice once,
 * behind a double-checked flag. persistent_grid recomputes its answer on every call and leaves
 * caching to its callers.
 */
#include "gpu/support/device_query.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "gpu/support/check.hpp"
#include "gpu/support/cuda_api.hpp"

namespace zelk::detail {

CardDevice const& card_device() {
    static std::mutex mutex;
    static std::atomic<bool> done{false};
    static CardDevice device{};
    // The acquire load pairs with the release store below, so a caller that sees done also sees
    // every field of device without taking the mutex.
    if (done.load(std::memory_order_acquire)) return device;
    std::lock_guard<std::mutex> lock(mutex);
    if (!done.load(std::memory_order_relaxed)) {
        // The attributes are gathered into a local first, so a throw from any cuda_check leaves
        // device and done untouched and the next caller retries.
        CardDevice d{};
        cuda_check(cuda_api::get_device(&d.device), "get device");
        cuda_check(cuda_api::device_get_attribute(&d.warp_size, cudaDevAttrWarpSize, d.device),
                   "warp size");
        cuda_check(
            cuda_api::device_get_attribute(&d.sm_count, cudaDevAttrMultiProcessorCount, d.device),
            "SM count");
        cuda_check(cuda_api::device_get_attribute(&d.threads_per_sm,
                                                  cudaDevAttrMaxThreadsPerMultiProcessor, d.device),
                   "threads per SM");
        cuda_check(cuda_api::device_get_attribute(&d.shared_per_block,
                                                  cudaDevAttrMaxSharedMemoryPerBlock, d.device),
                   "shared mem per block");
        device = d;
        done.store(true, std::memory_order_release);
    }
    return device;
}

int persistent_grid(const void* kernel, int block, int dynamic_shared) {
    int device = 0;
    cuda_check(cuda_api::get_device(&device), "get device");
    int sm_count = 0;
    cuda_check(cuda_api::device_get_attribute(&sm_count, cudaDevAttrMultiProcessorCount, device),
               "SM count");
    int blocks = 0;
    cuda_check(cuda_api::occupancy_max_active_blocks_with_flags(
                   &blocks, kernel, block, static_cast<std::size_t>(dynamic_shared), 0),
               "occupancy");
    // An occupancy of 0 still yields one block per multiprocessor; 4 resident blocks on 80
    // multiprocessors give 320.
    return std::max(1, blocks) * sm_count;
}

} // namespace zelk::detail
