// Persistent fork-join pool. A call publishes one job; workers and the caller
// claim index chunks from the job's atomic cursor until it runs dry. The job
// lives on the caller's stack, so the caller waits until no worker holds it.
#include "platform/runtime/cpu_thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk {

namespace {

struct Job {
    std::function<void(int)> const* body;
    int count;
    int chunk;
    std::atomic<long long> next{0}; // 64-bit: overshoot past INT_MAX must not wrap
    int holders = 0; // workers inside the job; guarded by the pool mutex
};

// Claims and runs chunks until the cursor passes the end.
void drain(Job& job) {
    for (;;) {
        long long const b = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
        if (b >= job.count) return;
        long long const e = std::min<long long>(job.count, b + job.chunk);
        for (long long t = b; t < e; ++t) (*job.body)(static_cast<int>(t));
    }
}

} // namespace

struct CpuThreadPoolState {
    std::mutex mutex;
    std::condition_variable work;     // a job was published, or stop
    std::condition_variable released; // a worker left a job
    std::deque<Job*> jobs;
    bool stop = false;
    std::vector<std::thread> workers;

    void worker_loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stop || !jobs.empty(); });
            if (stop) return;
            Job* job = jobs.front();
            ++job->holders;
            lock.unlock();
            drain(*job);
            lock.lock();
            // The cursor ran dry: nobody else needs to enter this job.
            auto it = std::find(jobs.begin(), jobs.end(), job);
            if (it != jobs.end()) jobs.erase(it);
            if (--job->holders == 0) released.notify_all();
        }
    }
};

CpuThreadPool::CpuThreadPool(int threads)
    : thread_count(std::max(threads, 1)), state_(new CpuThreadPoolState) {
    state_->workers.reserve(thread_count - 1);
    for (int i = 1; i < thread_count; ++i)
        state_->workers.emplace_back([s = state_] { s->worker_loop(); });
}

CpuThreadPool::~CpuThreadPool() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    state_->work.notify_all();
    for (auto& w : state_->workers) w.join();
    delete state_;
}

int CpuThreadPool::run_threads(int T, std::function<void(int)> const& body) {
    if (T <= 0) return 0;
    Job job;
    job.body = &body;
    job.count = T;
    // A few chunks per thread keep the cursor cold when tasks are tiny
    // (one fill element each) and still balance uneven tasks.
    job.chunk = std::max(1, T / (thread_count * 16));
    if (thread_count > 1 && T > 1) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->jobs.push_back(&job);
        }
        state_->work.notify_all();
    }
    drain(job);
    if (thread_count > 1 && T > 1) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        auto it = std::find(state_->jobs.begin(), state_->jobs.end(), &job);
        if (it != state_->jobs.end()) state_->jobs.erase(it);
        // Every claimed chunk is run by a holder before it lets go, so once no
        // worker holds the job all T calls have returned; the mutex makes
        // their writes visible here.
        state_->released.wait(lock, [&] { return job.holders == 0; });
    }
    return T;
}

CpuThreadPool* cpu_thread_pool() {
    static CpuThreadPool* pool = [] {
        int threads = static_cast<int>(std::thread::hardware_concurrency());
        if (char const* env = std::getenv("VORN_CPU_THREADS")) {
            char* end = nullptr;
            long v = std::strtol(env, &end, 10);
            if (end != env && *end == '\0' && v > 0 && v <= 4096) threads = static_cast<int>(v);
        }
        return new CpuThreadPool(std::max(threads, 1));
    }();
    return pool;
}

} // namespace zelk
