/*
 * Runs the pool's tasks in order on the calling thread, then passes T to testing_pool::after_run
 * if a hook is set; cpu_thread_pool returns one shared pool built with 3 threads.
 */
#include "common/cpu_thread_pool.hpp"
#include "tests/solve/recording_pool.hpp"

namespace zelk {

CpuThreadPool::CpuThreadPool(int threads) : thread_count(threads < 1 ? 1 : threads), state_(nullptr) {}
CpuThreadPool::~CpuThreadPool() = default;

int CpuThreadPool::run_threads(int T, std::function<void(int)> const& body) {
    for (int t = 0; t < T; ++t) body(t);
    if (testing_pool::after_run) testing_pool::after_run(T);
    // A zero or negative T runs no task and reports 0.
    return T > 0 ? T : 0;
}

CpuThreadPool* cpu_thread_pool() {
    static CpuThreadPool pool(3);
    return &pool;
}

} // namespace zelk
