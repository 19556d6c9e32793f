// A parallel task of the solve that throws, on the runtime's own pool (run
// at 1, 3 and 8 threads): the pool hands the exception back to the entry's
// thread once every task has returned, and the entry answers with its text
// and the outputs zeroed. The driver here writes into its outputs and then
// runs one fork-join in which one task fails to allocate.
#include "solve/driver/driver.hpp"
#include "solve/slots.hpp"
#include "solve/unit_solve.hpp"
#include "tests/solve/small_problem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace zelk::zelkplan {

namespace {
std::atomic<int> tasks_inside{0};
int inside_when_the_entry_returned = -1;
} // namespace

void solve(CpuQueue const& queue, Diagram&, Diagram const&, Domain const&, DensityImage const&, SeedValues const&,
           SeedValues const&, DuplicateList const&, StartBox const&, SolverOptions const&, SeedValues& weights,
           History&, Statistics& statistics, SeedValues& masses, Barycentres&, Cost& cost, GroupIds&) {
    std::memset(weights.data, 0xab, sizeof(double) * static_cast<std::size_t>(weights.size()));
    std::memset(statistics.data, 0xab, sizeof(double) * static_cast<std::size_t>(statistics.size()));
    std::memset(masses.data, 0xab, sizeof(double) * static_cast<std::size_t>(masses.size()));
    cost() = 1.0;
    int const T = 4 * std::max(queue.pool->thread_count, 1);
    queue.pool->run_threads(T, [&](int t) {
        tasks_inside.fetch_add(1);
        if (t == T / 2) {
            tasks_inside.fetch_sub(1);
            throw std::bad_alloc();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (t < masses.size()) masses(t) = 2.0;
        tasks_inside.fetch_sub(1);
    });
}

namespace {

TEST(EntryTaskThrows, TheTextComesBackAfterEveryTaskHasReturned) {
    host::SolvePack pack = host::pack_solve(test_support::small_problem());
    char const* text = host::call_solve_text(&vorn_body_7d87f1376a71a5d9b1ea, pack);
    inside_when_the_entry_returned = tasks_inside.load();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "unit_solve: std::bad_alloc");
    EXPECT_EQ(inside_when_the_entry_returned, 0);
    for (int s = slot::first_output; s <= slot::last_output; ++s) {
        auto const& b = pack.tensors[s].bytes;
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](unsigned char x) { return x == 0; })) << "slot " << s;
    }
    // The pool and the entry serve the next call.
    EXPECT_STREQ(host::call_solve_text(&vorn_body_7d87f1376a71a5d9b1ea, pack), "unit_solve: std::bad_alloc");
}

} // namespace
} // namespace zelk::zelkplan
