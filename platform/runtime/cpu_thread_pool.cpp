// Persistent fork-join pool. A call publishes one job; workers and the caller
// claim index chunks from the job's atomic cursor until it runs dry. The job
// lives on the caller's stack, so the caller waits until no worker holds it.
// A task that throws ends the handing out of chunks; the first exception is
// kept in the job and rethrown on the calling thread once every holder has
// left, so neither a worker nor the caller's unwinding touches a dead job.
//
// Solvers issue fork-joins back to back (a multigrid cycle makes dozens per
// iteration), so idle workers and a waiting caller spin briefly before they
// block: a futex wake costs tens of microseconds per thread, a spin on a
// cache line a fraction of one. The spin is bounded in time, so an idle pool
// costs nothing measurable.
#include "common/cpu_thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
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
    std::atomic<int> holders{0};    // workers inside the job
    std::atomic<bool> failed{false};
    std::exception_ptr error;       // written once, by the thread that set `failed`
};

// Claims and runs chunks until the cursor passes the end. A throw moves the
// cursor to the end, so that no further chunk is started, and the first one
// is kept for the caller.
void drain(Job& job) noexcept {
    try {
        for (;;) {
            long long const b = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
            if (b >= job.count) return;
            long long const e = std::min<long long>(job.count, b + job.chunk);
            for (long long t = b; t < e; ++t) (*job.body)(static_cast<int>(t));
        }
    } catch (...) {
        job.next.store(job.count, std::memory_order_relaxed);
        if (!job.failed.exchange(true, std::memory_order_acq_rel)) job.error = std::current_exception();
    }
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until done() holds or the time budget runs out; true when done() held.
template <class Done>
bool spin_for(Done&& done, std::chrono::microseconds budget) {
    auto const start = std::chrono::steady_clock::now();
    for (unsigned k = 1;; ++k) {
        if (done()) return true;
        cpu_relax();
        if ((k & 63) == 0 && std::chrono::steady_clock::now() - start > budget) return done();
    }
}

// Guards the job queue. Its sections are a few instructions long and every
// idle worker enters one when a job appears, so a sleeping mutex would turn
// that burst into a chain of futex hand-offs.
class SpinLock {
public:
    void lock() {
        for (;;) {
            if (!flag_.exchange(true, std::memory_order_acquire)) return;
            while (flag_.load(std::memory_order_relaxed)) cpu_relax();
        }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

constexpr std::chrono::microseconds worker_spin{200};
constexpr std::chrono::microseconds caller_spin{200};

} // namespace

struct CpuThreadPoolState {
    SpinLock queue_lock;
    std::deque<Job*> jobs; // guarded by queue_lock
    std::atomic<bool> stopping{false};
    std::atomic<unsigned long long> published{0};
    // Blocking, after the spins: sleepers and waiting callers count themselves
    // (seq_cst) before they test their condition, and the other side tests the
    // counter after its change (seq_cst), so one of the two always sees the other.
    std::mutex sleep_mutex;
    std::condition_variable work;     // a job was published, or stop
    std::condition_variable released; // the last holder left a job
    std::atomic<int> sleepers{0};
    std::atomic<int> waiting_callers{0};
    std::vector<std::thread> workers;

    bool has_job() {
        std::lock_guard<SpinLock> lock(queue_lock);
        return !jobs.empty();
    }

    void publish(Job* job) {
        {
            std::lock_guard<SpinLock> lock(queue_lock);
            jobs.push_back(job);
        }
        published.fetch_add(1);
        if (sleepers.load() > 0) {
            std::lock_guard<std::mutex> lock(sleep_mutex);
            work.notify_all();
        }
    }

    // Removes a job whose cursor ran dry, so that nobody else enters it.
    void retire(Job* job) {
        std::lock_guard<SpinLock> lock(queue_lock);
        auto it = std::find(jobs.begin(), jobs.end(), job);
        if (it != jobs.end()) jobs.erase(it);
    }

    void leave(Job* job) {
        if (job->holders.fetch_sub(1) == 1 && waiting_callers.load() > 0) {
            std::lock_guard<std::mutex> lock(sleep_mutex);
            released.notify_all();
        }
    }

    void wait_released(Job& job) {
        if (spin_for([&] { return job.holders.load(std::memory_order_acquire) == 0; }, caller_spin)) return;
        std::unique_lock<std::mutex> lock(sleep_mutex);
        waiting_callers.fetch_add(1);
        released.wait(lock, [&] { return job.holders.load() == 0; });
        waiting_callers.fetch_sub(1);
    }

    Job* take() {
        std::lock_guard<SpinLock> lock(queue_lock);
        if (jobs.empty()) return nullptr;
        Job* job = jobs.front();
        // Under the queue lock: the caller retires its job under the same
        // lock before it waits for the holders, so it sees this increment.
        job->holders.fetch_add(1, std::memory_order_relaxed);
        return job;
    }

    void worker_loop() {
        for (;;) {
            unsigned long long const seen = published.load(std::memory_order_acquire);
            if (stopping.load(std::memory_order_relaxed)) return;
            if (Job* job = take()) {
                drain(*job);
                retire(job);
                leave(job);
                continue;
            }
            if (spin_for([&] {
                    return published.load(std::memory_order_acquire) != seen ||
                           stopping.load(std::memory_order_relaxed);
                }, worker_spin))
                continue;
            std::unique_lock<std::mutex> lock(sleep_mutex);
            sleepers.fetch_add(1);
            work.wait(lock, [&] { return stopping.load() || has_job(); });
            sleepers.fetch_sub(1);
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
        std::lock_guard<std::mutex> lock(state_->sleep_mutex);
        state_->stopping.store(true);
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
    bool const shared = thread_count > 1 && T > 1;
    if (shared) state_->publish(&job);
    drain(job);
    if (shared) {
        state_->retire(&job);
        // Every claimed chunk is run by a holder before it lets go, so once no
        // worker holds the job all T calls have returned; the release in
        // leave() and the acquire here make their writes visible.
        state_->wait_released(job);
    }
    if (job.error) std::rethrow_exception(job.error);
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
