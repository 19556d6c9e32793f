// Kernel launches of the card units. A kernel is a body type with a template
// call operator over the thread context, (Th& th, parameters...), written as
// host-device code: nvcc wraps it in the __global__ card_kernel, the test
// build runs it on the block emulator, and both go through the same runtime
// call (cuda_api::launch_kernel) and the same timing.
#pragma once

#include <type_traits>

#include "gpu/support/check.hpp"
#include "gpu/support/cuda_api.hpp"
#include "gpu/support/cuda_queue.hpp"
#include "gpu/support/device.hpp"
#include "gpu/support/timing.hpp"

#if defined(__CUDACC__)
#include "gpu/support/card_thread.hpp"
#else
#include "gpu/support/emulator.hpp"
#endif

namespace zelk::detail {

// Launch bounds of a body: the largest block it is compiled for and the
// blocks per multiprocessor the compiler must allow. A body states them by
// deriving from KernelBounds<...>; otherwise 1024 and 1.
template <int MaxThreads = 1024, int MinBlocks = 1>
struct KernelBounds {
    static constexpr int max_threads = MaxThreads;
    static constexpr int min_blocks = MinBlocks;
};

template <class Body, class = void>
struct BoundsOf : KernelBounds<> {};
template <class Body>
struct BoundsOf<Body, std::void_t<decltype(Body::max_threads), decltype(Body::min_blocks)>>
    : KernelBounds<Body::max_threads, Body::min_blocks> {};

#if defined(__CUDACC__)
template <class Body, class... A>
__global__ void __launch_bounds__(BoundsOf<Body>::max_threads, BoundsOf<Body>::min_blocks)
    card_kernel(A... a) {
    CardThread th;
    Body{}(th, a...);
}

// The handle by which the runtime knows the kernel of a body over parameter
// types A.
template <class Body, class... A>
const void* kernel_handle() {
    return reinterpret_cast<const void*>(&card_kernel<Body, A...>);
}
#else
template <class Body, class... A>
inline constexpr emu::Kernel emulated_kernel{&emu::run_kernel<Body, A...>,
                                             BoundsOf<Body>::max_threads};

template <class Body, class... A>
const void* kernel_handle() {
    return &emulated_kernel<Body, A...>;
}
#endif

// The bare launch; the result is also left for the last-error query.
template <class Body, class... A>
cudaError_t launch_kernel(int grid, int block, int dynamic_shared, cudaStream_t stream,
                          A const&... a) {
    void* args[sizeof...(A) + 1] = {const_cast<void*>(static_cast<const void*>(&a))...};
    return cuda_api::launch_kernel(kernel_handle<Body, A...>(), grid, block, args,
                                   static_cast<std::size_t>(dynamic_shared), stream);
}

// A unit's own kernel: timed with the category "custom", then checked with
// the step "launch (custom kernel)".
template <class Body, class... A>
void launch_custom(CudaQueue const& queue, int grid, int block, int dynamic_shared, A const&... a) {
    timed_launch(kernel_handle<Body, A...>(), "custom", grid, block, dynamic_shared, queue.stream,
                 [&] { launch_kernel<Body>(grid, block, dynamic_shared, queue.stream, a...); });
    cuda_check(cuda_api::get_last_error(), "launch (custom kernel)");
}

} // namespace zelk::detail
