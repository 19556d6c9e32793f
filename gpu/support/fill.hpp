// Zero fills (and any one-value fills) of device views through the
// framework's CUDA support unit.
#pragma once

#include <type_traits>

#include "common/queue_event.hpp"
#include "common/tags.hpp"
#include "gpu/support/check.hpp"
#include "gpu/support/cuda_api.hpp"
#include "gpu/support/cuda_queue.hpp"

namespace zelk {

// Enqueues the setting of every element of the view to value: one dense run
// when the view is dense, else the strided fill over its axes. A view with an
// extent of 0 or less is not filled. The returned event's waiter
// synchronises the stream ("sync (fill)"), also when nothing was enqueued.
template <class View>
QueueEvent cuda_fill_view(CudaQueue const& queue, View const& view, typename View::TF value) {
    using T = typename View::TF;
    static_assert(std::is_same_v<typename View::memory_space, CudaGlobalMemorySpace>,
                  "a host-side view of device memory");
    static_assert(std::is_arithmetic_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),
                  "the support unit fills 4- and 8-byte elements");
    long long extents[View::rank + 1];
    long long strides[View::rank + 1];
    long long count = 1;
    bool overflow = false;
    [&]<int... K>(std::integer_sequence<int, K...>) {
        ((extents[K] = view.template extent<K>(), strides[K] = view.template stride<K>()), ...);
    }
    (std::make_integer_sequence<int, View::rank>{});
    for (int k = 0; k < View::rank; ++k) {
        if (extents[k] <= 0) {
            count = 0;
            break;
        }
        overflow = overflow || __builtin_mul_overflow(count, extents[k], &count);
    }
    cudaStream_t stream = queue.stream;
    if (overflow) {
        cuda_check(cudaErrorInvalidValue, "fill");
    } else if (count > 0) {
        cudaError_t code =
            view.is_dense()
                ? detail::cuda_api::fill_contiguous(stream, view.data, count, &value, sizeof(T))
                : detail::cuda_api::fill_strided(stream, view.data, View::rank, extents, strides,
                                                 &value, sizeof(T));
        cuda_check(code, "fill");
    }
    return QueueEvent(
        [stream] { cuda_check(detail::cuda_api::stream_synchronize(stream), "sync (fill)"); },
        false);
}

} // namespace zelk
