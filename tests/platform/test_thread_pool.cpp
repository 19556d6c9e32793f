/*
 * Tests for CpuThreadPool::run_threads and for the process-wide pool. A parameter table over
 * thread and task counts checks that each index in [0, tasks) runs exactly once and that negative
 * counts run nothing. Further tests cover several host threads calling one pool at once, tasks
 * that must overlap, and a thrown exception that must reach the caller only after every running
 * task has returned. Death tests check, one child process each, how VORN_CPU_THREADS sets the
 * thread count.
 */
#include "common/cpu_thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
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
    // Each caller writes only its own row, so a task index delivered to the wrong caller shows up
    // as a miscount.
    std::vector<std::vector<int>> hits(callers, std::vector<int>(tasks, 0));
    std::vector<std::thread> host;
    for (int c = 0; c < callers; ++c)
        host.emplace_back([&, c] {
            // Five rounds per caller, so every entry must end at exactly 5.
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

// -- a task that throws ----------------------------------------------------------

struct TaskFailure : std::runtime_error {
    int task;
    explicit TaskFailure(int t) : std::runtime_error("task " + std::to_string(t)), task(t) {}
};

struct ThrowCase {
    char const* name;
    int tasks;
    std::vector<int> throwing; // task indices that throw
};

class Throwing : public testing::TestWithParam<std::tuple<int, ThrowCase>> {};

// The exception reaches the caller only after every call under way has
// returned, no call starts afterwards, and the pool serves the next call.
TEST_P(Throwing, RethrowsTheFirstOnTheCallerAfterEveryTaskHasReturned) {
    auto const& [threads, c] = GetParam();
    zelk::CpuThreadPool pool(threads);
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.tasks));
    std::atomic<int> inside{0}, started{0};
    std::vector<char> throws(static_cast<std::size_t>(c.tasks), 0);
    for (int t : c.throwing) throws[t] = 1;
    int caught = -1, inside_at_catch = -1, started_at_catch = -1;
    try {
        pool.run_threads(c.tasks, [&](int t) {
            started.fetch_add(1);
            inside.fetch_add(1);
            runs[t].fetch_add(1);
            if (throws[t]) {
                // A throwing task leaves the count first, so inside only counts tasks still
                // running.
                inside.fetch_sub(1);
                throw TaskFailure(t);
            }
            // Long enough that other threads are still inside when one throws.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            inside.fetch_sub(1);
        });
    } catch (TaskFailure const& e) {
        caught = e.task;
        inside_at_catch = inside.load();
        started_at_catch = started.load();
    }
    ASSERT_GE(caught, 0) << "no exception reached the caller";
    EXPECT_TRUE(throws[caught]) << "task " << caught << " did not throw";
    EXPECT_EQ(inside_at_catch, 0);
    // The wait lets any task the pool would still start show up in started before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(started.load(), started_at_catch) << "a task started after the call ended";
    // Tasks after a throw may be skipped, so each may run once or not at all, but never twice.
    for (int t = 0; t < c.tasks; ++t) ASSERT_LE(runs[t].load(), 1) << "task " << t;

    // A full call after the throw shows the pool still serves requests.
    std::vector<int> hits(1000, 0);
    pool.run_threads(1000, [&](int t) { hits[t] += 1; });
    for (int t = 0; t < 1000; ++t) ASSERT_EQ(hits[t], 1) << "task " << t;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Throwing,
    testing::Combine(testing::Values(1, 3, 8),
                     testing::Values(ThrowCase{"first_task", 64, {0}}, ThrowCase{"last_task", 64, {63}},
                                     ThrowCase{"one_of_many", 400, {137}},
                                     ThrowCase{"several", 400, {5, 90, 91, 300}},
                                     ThrowCase{"every_task", 40, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                                  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                                                  20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                                                  30, 31, 32, 33, 34, 35, 36, 37, 38, 39}},
                                     ThrowCase{"single_task", 1, {0}})),
    [](auto const& info) {
        return "threads" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

TEST(ThreadPool, ProcessPoolIsOneObject) {
    auto* a = zelk::cpu_thread_pool();
    auto* b = zelk::cpu_thread_pool();
    EXPECT_EQ(a, b);
    EXPECT_GE(a->thread_count, 1);
    if (char const* env = std::getenv("VORN_CPU_THREADS")) {
        EXPECT_EQ(a->thread_count, std::atoi(env));
    }
}

// The thread count comes from VORN_CPU_THREADS only when the whole value is
// a positive integer; anything else leaves the machine's count. Each case runs
// in a fresh process, since the process pool is made once.
TEST(ThreadPoolDeathTest, ThreadCountFromTheEnvironment) {
    // The threadsafe style re-runs the test binary for each child, so no process pool exists yet
    // when the child sets the variable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes only carry 0 to 255, so both the expected count and the child's exit value are
    // clamped to that range.
    int const machine = std::max(1, std::min(static_cast<int>(std::thread::hardware_concurrency()), 255));
    struct EnvCase {
        char const* value;
        int threads;
    };
    for (EnvCase c : {EnvCase{"3", 3}, EnvCase{"1", 1}, EnvCase{"3x", machine}, EnvCase{"0", machine},
                      EnvCase{"-2", machine}, EnvCase{"", machine}, EnvCase{"x3", machine}})
        EXPECT_EXIT(
            {
                setenv("VORN_CPU_THREADS", c.value, 1);
                std::_Exit(std::min(zelk::cpu_thread_pool()->thread_count, 255));
            },
            testing::ExitedWithCode(c.threads), "")
            << "VORN_CPU_THREADS=\"" << c.value << "\"";
}

} // namespace
