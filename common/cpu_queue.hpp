// The CPU queue over the runtime's thread pool and submit_kernel on it.
// Host code only; users link vorn_runtime.
#pragma once

#include "common/cpu_thread_pool.hpp"
#include "common/fill.hpp"
#include "common/index_space.hpp"
#include "common/queue_event.hpp"

#include <functional>
#include <tuple>
#include <utility>

namespace zelk {

struct CpuQueue {
    CpuThreadPool* pool;
};

// Task t of T runs the items [n*t/T, n*(t+1)/T), products in 64 bits, so the
// tasks cover [0, n) exactly once. Blocks until every task has returned; the
// event it returns has nothing left to wait for.
template <class Deps, class Kernel, class I, class Count, class Extra, class... Args>
QueueEvent submit_kernel(CpuQueue const& queue, Deps const& deps, Kernel&& kernel,
                         Range<I, Count>&& range, int n, int T, Extra, Args&&... args) {
    deps.wait();
    if (n <= 0 || T <= 0) return QueueEvent{};
    std::function<void(int)> body = [&n, &T, &kernel, &range, &args...](int t) {
        (void)range;
        long long const b = static_cast<long long>(n) * t / T;
        long long const e = static_cast<long long>(n) * (t + 1) / T;
        for (long long i = b; i < e; ++i) kernel(static_cast<I>(i), args...);
    };
    queue.pool->run_threads(T, body);
    return QueueEvent{};
}

namespace detail {

// Element count as a fill's item count: truncated to int32, as the units'
// fills take it; a count that does not fit 64 bits gives 0.
template <class View>
int fill_count(View const& v) {
    long long n = 1;
    if constexpr (View::rank > 0) {
        long long ext[View::rank];
        [&]<int... K>(std::integer_sequence<int, K...>) {
            ((ext[K] = v.template extent<K>()), ...);
        }(std::make_integer_sequence<int, View::rank>{});
        for (long long e : ext) {
            if (e <= 0) return 0;
            if (__builtin_mul_overflow(n, e, &n)) return 0;
        }
    }
    return static_cast<int>(n);
}

} // namespace detail

// Sets every element of a view, one task per element, and waits: a 0-D view
// by the Scalar functor; a two-dimensional view with a run-time row stride as
// one run when its rows are packed, else by the Strided functor; every other
// view, whose strides its type fixes densely, as one run.
template <class View>
void fill_view(CpuQueue const& queue, View const& view, typename View::TF value) {
    using detail::TensorViewFill;
    int const n = detail::fill_count(view);
    auto const run = [&](auto functor, auto range) {
        submit_kernel(queue, Dependencies<0>{}, functor, std::move(range), n, n, std::tuple<>{}, view, value)
            .wait();
    };
    using Flat = Range<long long, unsigned long>;
    unsigned long const count = n > 0 ? static_cast<unsigned long>(n) : 0ul;
    if constexpr (View::rank == 0) {
        run(TensorViewFill::Scalar{}, Range<int, unsigned long>{1});
    } else if constexpr (View::rank == 2 && tuple_runtime_v<0, typename View::strides_type>) {
        if (view.is_dense())
            run(TensorViewFill::Contiguous{}, Flat{count});
        else
            run(TensorViewFill::Strided{}, Flat{count});
    } else {
        run(TensorViewFill::Contiguous{}, Flat{count});
    }
}

} // namespace zelk
