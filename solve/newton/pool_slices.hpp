// Static slices of an index range on the pool's threads: task t gets
// [n·t/T, n·(t+1)/T), so every slice is fixed by n and T alone.
#pragma once

#include "common/cpu_thread_pool.hpp"

#include <cstddef>
#include <functional>

namespace zelk::zelkplan {

// body(b, e) once per slice, on all of the pool's threads.
template <class Body>
void run_slices(CpuThreadPool& pool, std::size_t n, Body const& body) {
    std::size_t const T = static_cast<std::size_t>(pool.thread_count > 1 ? pool.thread_count : 1);
    auto const slice = [n, T](std::size_t t) { return n * t / T; };
    pool.run_threads(static_cast<int>(T), std::function<void(int)>([&](int t) {
                         auto const k = static_cast<std::size_t>(t);
                         body(slice(k), slice(k + 1));
                     }));
}

} // namespace zelk::zelkplan
