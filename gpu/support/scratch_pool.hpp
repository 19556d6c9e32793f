// The per-call scratch pool of the BSP and cell units: every device scratch
// take goes to the host through CallContext::take, padded and aligned here;
// the first refusal is latched so that the call stops asking, and becomes the
// text the entry returns. The pool never frees: the host owns the memory.
#pragma once

#include <climits>
#include <string>

#include "common/tensor_arg.hpp"

namespace zelk::detail {

// The host's take, or null when there is no context or no take function.
void* host_take(CallContext const* context, long long bytes, long long alignment);

struct ScratchPool {
    CallContext const* context = nullptr;
    bool refused = false;
    long long bytes_taken = 0;
    long long bytes_refused = 0;

    // At least `bytes` usable bytes aligned to 16, or null for a refusal.
    // Asks the host for (bytes + 19) & ~3 bytes with alignment 4; a request
    // below -15 bytes is refused without latching, one whose padded size
    // would pass the int64 range is a latched refusal.
    void* take(long long bytes);
};

// "vorn: the scratch pool refused <MB> MB ( <bytes> bytes ), after <MB> MB
// taken by this call. ..." with MB(x) = (x + 2^19) >> 20.
std::string scratch_refusal_message(ScratchPool const& pool);

// Size arithmetic for takes: a result beyond the int64 range saturates to
// LLONG_MAX, which the pool refuses.
inline long long scratch_product(long long a, long long b) {
    long long r;
    return __builtin_mul_overflow(a, b, &r) ? LLONG_MAX : r;
}
inline long long scratch_sum(long long a, long long b) {
    long long r;
    return __builtin_add_overflow(a, b, &r) ? LLONG_MAX : r;
}

} // namespace zelk::detail
