#include "platform/runtime/cpu_thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

struct Case {
    int threads;
    int tasks;
};

class ExactlyOnce : public testing::TestWithParam<Case> {};

TEST_P(ExactlyOnce, EveryIndexRunsOnceAndWritesAreVisible) {
    auto [threads, tasks] = GetParam();
    zelk::CpuThreadPool pool(threads);
    EXPECT_EQ(pool.thread_count, threads);
    // Plain (non-atomic) writes: the pool must make them visible on return.
    std::vector<int> hits(static_cast<size_t>(std::max(tasks, 0)), 0);
    std::atomic<long long> calls{0};
    pool.run_threads(tasks, [&](int t) {
        ASSERT_GE(t, 0);
        ASSERT_LT(t, tasks);
        hits[t] += 1;
        calls.fetch_add(1, std::memory_order_relaxed);
    });
    EXPECT_EQ(calls.load(), std::max(tasks, 0));
    for (int t = 0; t < tasks; ++t) ASSERT_EQ(hits[t], 1) << "task " << t;
}

std::vector<Case> cases() {
    std::vector<Case> v;
    for (int threads : {1, 3, 8})
        for (int tasks : {-5, 0, 1, 7, 10, 1000000}) v.push_back({threads, tasks});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Table, ExactlyOnce, testing::ValuesIn(cases()),
                         [](auto const& info) {
                             auto t = info.param.tasks;
                             return "threads" + std::to_string(info.param.threads) + "_tasks" +
                                    (t < 0 ? "neg" + std::to_string(-t) : std::to_string(t));
                         });

TEST(ThreadPool, ConcurrentCallersEachGetTheirOwnIndices) {
    zelk::CpuThreadPool pool(4);
    constexpr int callers = 6, tasks = 20000;
    std::vector<std::vector<int>> hits(callers, std::vector<int>(tasks, 0));
    std::vector<std::thread> host;
    for (int c = 0; c < callers; ++c)
        host.emplace_back([&, c] {
            for (int round = 0; round < 5; ++round)
                pool.run_threads(tasks, [&](int t) { hits[c][t] += 1; });
        });
    for (auto& h : host) h.join();
    for (int c = 0; c < callers; ++c)
        for (int t = 0; t < tasks; ++t) ASSERT_EQ(hits[c][t], 5);
}

TEST(ThreadPool, TasksOverlapWhenThereAreThreads) {
    // With several threads, tasks of one call can run at the same time: a task
    // that waits for a second one to start must not deadlock.
    zelk::CpuThreadPool pool(2);
    std::atomic<int> started{0};
    pool.run_threads(2, [&](int) {
        started.fetch_add(1);
        while (started.load() < 2) std::this_thread::yield();
    });
    EXPECT_EQ(started.load(), 2);
}

TEST(ThreadPool, ProcessPoolIsOneObject) {
    auto* a = zelk::cpu_thread_pool();
    auto* b = zelk::cpu_thread_pool();
    EXPECT_EQ(a, b);
    EXPECT_GE(a->thread_count, 1);
    if (char const* env = std::getenv("VORN_CPU_THREADS")) {
        EXPECT_EQ(a->thread_count, std::atoi(env));
    }
}

} // namespace
