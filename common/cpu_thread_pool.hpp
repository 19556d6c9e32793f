// The framework runtime's CPU thread pool, as the units of this system use it:
// one process-wide pool, a thread count read directly, and a fork-join call.
// The runtime library (libvorn_runtime) implements it; platform/runtime holds
// this project's stand-in for that library.
#pragma once

#include <functional>

#define VORN_RUNTIME_API __attribute__((visibility("default")))

namespace zelk {

struct CpuThreadPoolState;

class VORN_RUNTIME_API CpuThreadPool {
public:
    // Number of threads that run tasks of one call (the caller's included).
    int thread_count;

    // A pool of `threads` threads in all: threads - 1 workers plus the caller.
    explicit CpuThreadPool(int threads);
    ~CpuThreadPool();
    CpuThreadPool(CpuThreadPool const&) = delete;
    CpuThreadPool& operator=(CpuThreadPool const&) = delete;

    // Calls body(t) exactly once for every t in [0, T) and returns when every
    // call has returned; T <= 0 does nothing. Safe for concurrent callers.
    // Returns T (or 0), which callers do not read. When a call throws, no
    // further call starts; run_threads waits for the calls under way and then
    // rethrows the first exception on the calling thread.
    int run_threads(int T, std::function<void(int)> const& body);

private:
    CpuThreadPoolState* state_;
};

// The process pool, created on first use. Its thread count is the machine's,
// or VORN_CPU_THREADS when that is set to a positive integer.
VORN_RUNTIME_API CpuThreadPool* cpu_thread_pool();

} // namespace zelk
