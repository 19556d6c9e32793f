// Flat kernels on the card: one functor applied to every item of an index
// space by a grid-stride loop in 128-thread blocks.
#pragma once

#include <algorithm>
#include <tuple>
#include <type_traits>

#include "common/index_space.hpp"
#include "common/queue_event.hpp"
#include "gpu/support/check.hpp"
#include "gpu/support/cuda_api.hpp"
#include "gpu/support/cuda_queue.hpp"
#include "gpu/support/launch.hpp"

namespace zelk {
namespace detail {

// The item of an index space at flat position i.
template <class I, class Count>
ZELK_HD I space_item(Range<I, Count> const&, long long i) {
    return static_cast<I>(i);
}
template <class Axis>
ZELK_HD long long space_item(CartesianIndices<Tuple<long long>, Tuple<Axis>> const&, long long i) {
    return i;
}
ZELK_HD inline long long space_item(CartesianIndices<Tuple<>, Tuple<>> const&, long long) {
    return 0;
}

namespace CudaQueueLaunch {

inline constexpr int flat_block = 128;

// Thread i < min(n_threads, n_items) keeps i as its task index and runs the
// functor for the items i, i + n_threads, i + 2 n_threads, ... below n_items.
template <class F, class Space, class Extra, class... A>
struct flat_kernel : KernelBounds<flat_block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, F f, Space space, int n_items, int n_threads, Extra,
                            A... a) const {
        long long const i =
            static_cast<long long>(th.block_index()) * th.block_size() + th.thread_index();
        if (i >= n_threads || i >= n_items) return;
        int const task = static_cast<int>(i);
        for (long long item = i; item < n_items; item += n_threads)
            f(space_item(space, item), task, a...);
    }
};

} // namespace CudaQueueLaunch
} // namespace detail

// Launches flat_kernel with t = min(T, n) threads (nothing when t <= 0, and
// the event is then already done) through the timing with the category
// "flat", checks the launch ("launch"); the event's waiter synchronises the
// stream ("sync").
template <class Deps, class Kernel, class Space, class Extra, class... Args>
QueueEvent submit_kernel(CudaQueue const& queue, Deps const& deps, Kernel&& kernel, Space&& space,
                         int n, int T, Extra extra, Args&&... args) {
    static_assert(std::is_same_v<Extra, std::tuple<>>);
    deps.wait();
    int const t = std::min(T, n);
    if (t <= 0) return QueueEvent({}, true);
    using Body = detail::CudaQueueLaunch::flat_kernel<std::decay_t<Kernel>, std::decay_t<Space>,
                                                      Extra, std::decay_t<Args>...>;
    constexpr int block = detail::CudaQueueLaunch::flat_block;
    int const grid = static_cast<int>((static_cast<long long>(t) + block - 1) / block);
    std::decay_t<Kernel> const f = kernel;
    std::decay_t<Space> const s = space;
    cudaStream_t stream = queue.stream;
    detail::timed_launch(
        detail::kernel_handle<Body, std::decay_t<Kernel>, std::decay_t<Space>, int, int, Extra,
                              std::decay_t<Args>...>(),
        "flat", grid, block, 0, stream,
        [&] { detail::launch_kernel<Body>(grid, block, 0, stream, f, s, n, t, extra, args...); });
    cuda_check(detail::cuda_api::get_last_error(), "launch");
    return QueueEvent(
        [stream] { cuda_check(detail::cuda_api::stream_synchronize(stream), "sync"); }, false);
}

} // namespace zelk
