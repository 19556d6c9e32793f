/*
 * Serves the scratch pool's takes: each request is padded, handed to the host's take function
 * through the call context, counted, optionally traced and poisoned, and then rounded up to a
 * 16-aligned address. The first refusal latches in the pool, so later takes return null without
 * asking the host again. The refused and taken byte counts that take records are what
 * scratch_refusal_message reports. Tracing and poisoning are each turned on by a card switch.
 */
#include "gpu/support/scratch_pool.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "gpu/support/check.hpp"
#include "gpu/support/cuda_api.hpp"
#include "gpu/support/env.hpp"

namespace zelk::detail {
namespace {

constexpr long long take_alignment = 4;
constexpr int poison_byte = 0xff;

// Prints one TAKE line with the requested bytes, the outcome and the seconds since t0, then
// flushes so the line appears at once.
void trace(long long bytes, const char* result, std::chrono::steady_clock::time_point t0) {
    double const seconds = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now() - t0)
                                                   .count()) /
                           1e9;
    std::printf("TAKE %lld %s %.3f\n", bytes, result, seconds);
    std::fflush(stdout);
}

// The nearest multiple of 2^20 bytes, halves rounded up; written without the
// addition so that it holds over the whole int64 range.
long long megabytes(long long x) { return (x >> 20) + ((x >> 19) & 1); }

} // namespace

void* host_take(CallContext const* context, long long bytes, long long alignment) {
    if (context == nullptr || context->take == nullptr) return nullptr;
    return context->take(context->user, bytes, alignment);
}

void* ScratchPool::take(long long bytes) {
    bool const traced = card_switch(CardSwitch::takes);
    auto const t0 = std::chrono::steady_clock::now();
    void* p = nullptr;
    // A latched pool returns null straight away; a request below -15 also gets null but leaves
    // refused false.
    if (bytes >= -15 && !refused) {
        long long padded = LLONG_MAX;
        // The guard keeps bytes + 19 inside the int64 range; past it, padded stays LLONG_MAX and
        // is recorded as the refused size.
        if (bytes <= LLONG_MAX - 19) {
            // Rounds up to a multiple of 4 with at least 16 spare bytes: 100 bytes gives 119 & ~3
            // = 116.
            padded = (bytes + 19) & ~3LL;
            p = host_take(context, padded, take_alignment);
        }
        if (p == nullptr) {
            bytes_refused = padded;
            refused = true;
        } else {
            // Saturates at LLONG_MAX instead of wrapping when many takes add up.
            bytes_taken = scratch_sum(bytes_taken, padded);
        }
    }
    if (p == nullptr) {
        if (traced) trace(bytes, "REFUSED", t0);
        return nullptr;
    }
    if (traced) trace(bytes, "ok", t0);
    if (card_switch(CardSwitch::poison)) {
        // Fills bytes + 16 from the unaligned start, which the padded size (at least bytes + 16)
        // covers.
        cuda_check(cuda_api::memset(p, poison_byte, static_cast<std::size_t>(bytes + 16)),
                   "poison");
        // Waits for the device so the fill has finished and any failure of it is checked here.
        cuda_check(cuda_api::device_synchronize(), "poison ( sync )");
    }
    auto const address = reinterpret_cast<std::uintptr_t>(p);
    // Rounds up to a multiple of 16: an address ending in 0x1004 becomes 0x1010, skipping 12
    // bytes. The host's 4-alignment means at most 12 bytes are skipped, so 116 - 12 = 104 >= 100
    // bytes stay usable.
    return reinterpret_cast<void*>((address + 15) & ~static_cast<std::uintptr_t>(15));
}

std::string scratch_refusal_message(ScratchPool const& pool) {
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%lld MB ( %lld bytes ), after %lld",
                  megabytes(pool.bytes_refused), pool.bytes_refused, megabytes(pool.bytes_taken));
    return std::string("vorn: the scratch pool refused ") + numbers +
           " MB taken by this call. On a GPU the pool is XLA's ( at most "
           "`XLA_PYTHON_CLIENT_MEM_FRACTION` of the card, 0.75 by default ); on the CPU backend, "
           "XLA's pool answers \"No device memory allocator available on this platform\"";
}

} // namespace zelk::detail
