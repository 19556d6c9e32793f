/*
 * Exercises the host side of the shared runtime records through a CPU queue over the process-wide
 * thread pool. Kernels submitted there split n items over T tasks by floored shares. An error
 * buffer is a count word followed by three-word records, and a shape variable clamps each store to
 * its limit and appends a record to that buffer when the need exceeds it. Views are built by hand
 * over host vectors, filled or bound from a TensorArg, and checked word by word, including guard
 * words behind each buffer. Queue events are checked for the order and count of their waiter and
 * continuation calls on wait and on destruction.
 */
#include "common/bind.hpp"
#include "common/cpu_queue.hpp"
#include "common/history.hpp"
#include "common/shape_var.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

using namespace zelk;
using Host = CpuHostMemorySpace;

// Each call wraps the process-wide CPU thread pool in a fresh queue.
CpuQueue queue() { return CpuQueue{cpu_thread_pool()}; }

// -- task split ---------------------------------------------------------------

struct Split {
    // n is the item count and may be zero or negative; T is the task count and may be zero.
    int n, T;
};

class TaskSplit : public testing::TestWithParam<Split> {};

// Task t must run exactly the items in [n*t/T, n*(t+1)/T) under floored division. For n = 10 and T
// = 3 that gives [0, 3), [3, 6) and [6, 10), so the last task takes the remainder.
TEST_P(TaskSplit, TaskTTakesItsFlooredShareExactlyOnce) {
    auto [n, T] = GetParam();
    // The clamp makes a negative n give an empty vector rather than a huge size; each item counts
    // its own runs atomically.
    std::vector<std::atomic<int>> hits(static_cast<size_t>(std::max(n, 0)));
    // per task: first item, item count (each task is run by one thread)
    std::vector<long long> first(static_cast<size_t>(std::max(T, 0)), -1), count(first.size(), 0);
    // Handed to the kernel as its argument. It holds pointers so that writes made inside the
    // kernel reach the test's vectors.
    struct Probe {
        std::vector<std::atomic<int>>* hits;
        std::vector<long long>* first;
        std::vector<long long>* count;
        int T, n;
    } probe{&hits, &first, &count, T, n};
    // The kernel does not see its task index, so find it from the item.
    auto kernel = [](long long i, Probe const& p) {
        (*p.hits)[i].fetch_add(1, std::memory_order_relaxed);
        // Starts from the estimate i*T/n and corrects it until item i lies in task t's range. For
        // n = 10, T = 3 and i = 3, the estimate 0 is raised to 1 because 10*1/3 = 3 is not above
        // 3, and it stops there because 10*2/3 = 6 is. An item exists only when n > 0, so the
        // division is defined.
        int t = static_cast<int>(i * p.T / p.n);
        while (static_cast<long long>(p.n) * t / p.T > i) --t;
        while (static_cast<long long>(p.n) * (t + 1) / p.T <= i) ++t;
        long long& f = (*p.first)[t];
        // Keeps the smallest item seen, so the first-item check does not depend on the order in
        // which a task visits its items.
        if (f < 0 || i < f) f = i;
        ++(*p.count)[t];
    };
    // Submitted with no dependencies; n goes in as the item count and T as the task count.
    QueueEvent e = submit_kernel(queue(), Dependencies<0>{}, kernel, Range<long long, unsigned long>{0ul}, n, T,
                                 std::tuple<>{}, probe);
    // The results are checked at once without waiting, so on this queue the work has already run
    // when submit_kernel returns, yet the returned event has neither done set nor a waiter.
    EXPECT_FALSE(e.done);
    EXPECT_FALSE(e.waiter);
    int const expected = T > 0 ? 1 : 0; // no task, no item
    for (int i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), expected) << "item " << i;
    // Skipped when n is 0 or negative. A task with an empty range, such as task 0 for n = 3 and T
    // = 10, must have count 0 and keeps no first item.
    for (int t = 0; t < T && n > 0; ++t) {
        long long const b = static_cast<long long>(n) * t / T, en = static_cast<long long>(n) * (t + 1) / T;
        ASSERT_EQ(count[t], en - b) << "task " << t;
        if (en > b) {
            ASSERT_EQ(first[t], b) << "task " << t;
        }
    }
}

// The cases cover no items, a negative n, zero tasks, one of each, more tasks than items, more
// items than tasks, and a large uneven split.
INSTANTIATE_TEST_SUITE_P(Table, TaskSplit,
                         testing::Values(Split{0, 4}, Split{-3, 4}, Split{5, 0}, Split{1, 1}, Split{7, 7},
                                         Split{3, 10}, Split{10, 3}, Split{1000000, 5000}));

// -- error buffer and shape variables ----------------------------------------

using Buffer = ErrorBuffer<ErrorBufferView<Host>>;

// A buffer of `words` int32 with guard words behind it.
struct Words {
    std::vector<int> w;
    // The buffer words proper come first, then four guard words preset to a fixed pattern that
    // must survive every append.
    explicit Words(int words) : w(static_cast<size_t>(words) + 4, 0) {
        std::fill(w.begin() + words, w.end(), 0x5a5a5a5a);
    }
    // Views only the first `words` ints, so any write past them would land on a guard word; the
    // capacity keeps its default.
    Buffer buffer(int words) {
        Buffer b{};
        b.view.data = w.data();
        b.view.set_extent(0, words);
        return b;
    }
};

TEST(ErrorBuffer, KeepsEightRecordsAndCountsTheNinth) {
    Words words(25);
    Buffer b = words.buffer(25);
    // 25 words hold one count word and 8 records of three words each (1 + 8*3 = 25); record r
    // starts at word 1 + 3r.
    EXPECT_EQ(b.capacity, 8);
    // After nine appends the count reaches 9, but only the first eight records are written.
    for (int r = 0; r < 9; ++r) b.append(1, r, 100 + r);
    EXPECT_EQ(words.w[0], 9);
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(words.w[1 + 3 * r], 1);
        EXPECT_EQ(words.w[2 + 3 * r], r);
        EXPECT_EQ(words.w[3 + 3 * r], 100 + r);
    }
    for (int g = 25; g < 29; ++g) EXPECT_EQ(words.w[g], 0x5a5a5a5a) << "guard " << g;
}

// A thousand threads append at once into room for eight records. The count must see every append,
// and the eight slots must hold eight different thread numbers, so no two appenders claimed the
// same slot.
TEST(ErrorBuffer, ConcurrentAppendersEachOwnTheirRecord) {
    Words words(25);
    // Declared const and captured by reference, so append is called on a const buffer from every
    // thread.
    Buffer const b = words.buffer(25);
    constexpr int appenders = 1000;
    cpu_thread_pool()->run_threads(appenders, [&](int t) { b.append(2, 1, t); });
    EXPECT_EQ(words.w[0], appenders);
    std::set<int> values;
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(words.w[1 + 3 * r], 2);
        EXPECT_EQ(words.w[2 + 3 * r], 1);
        values.insert(words.w[3 + 3 * r]);
    }
    EXPECT_EQ(values.size(), 8u);
    EXPECT_GE(*values.begin(), 0);
    EXPECT_LT(*values.rbegin(), appenders);
}

// One store case: the variable's limit, the value needed, the value expected in storage, and
// whether an error record is expected.
struct Store {
    long long limit, need, stored;
    bool reported;
};

class ShapeStore : public testing::TestWithParam<Store> {};

// The stored value is the need clamped to the limit, and a record is appended only when the need
// exceeds the limit; a limit of -1 stores any need. The record is 1, then the variable's id (3),
// then the need.
TEST_P(ShapeStore, ClampsToTheLimitAndReportsTheNeed) {
    auto [limit, need, stored, reported] = GetParam();
    Words words(25);
    int value = -1;
    ShapeVarView<View0<int, Host>, Buffer> var{};
    var.storage.data = &value;
    var.limit = limit;
    var.policy = words.buffer(25);
    var.id = 3;
    EXPECT_EQ(var.store(need), stored);
    EXPECT_EQ(value, stored);
    EXPECT_EQ(var.value(), stored);
    EXPECT_EQ(words.w[0], reported ? 1 : 0);
    if (reported) {
        EXPECT_EQ(words.w[1], 1);
        EXPECT_EQ(words.w[2], 3);
        EXPECT_EQ(words.w[3], static_cast<int>(need));
    }
    // The same variable without an error buffer clamps and stays silent.
    ShapeVarView<View0<int, Host>, NoErrorBuffer> quiet{};
    quiet.storage.data = &value;
    quiet.limit = limit;
    // Clamps exactly as the buffered variable does, but has nowhere to report.
    EXPECT_EQ(quiet.store(need), stored);
}

// In the last case, 2^32 + 9 clamps to 5, and its record holds the need cut to 32 bits, which is
// 9.
INSTANTIATE_TEST_SUITE_P(Table, ShapeStore,
                         testing::Values(Store{-1, 7, 7, false}, Store{5, 7, 5, true}, Store{5, 5, 5, false},
                                         Store{0, 1, 0, true}, Store{-1, 0, 0, false},
                                         // the needed value is reported truncated to 32 bits
                                         Store{5, (1ll << 32) + 9, 5, true}));

// store(value, index) writes one entry of a per-index array. Index 0 takes 2, index 2 takes 9
// clamped to the limit 4 and reports 9, and index 1 keeps 0.
TEST(ShapeVar, OneDimensionalStorageHoldsOneValuePerIndex) {
    Words words(25);
    std::vector<int> counts(3, 0);
    ShapeVarView<View1<int, Host, _batch_0>, Buffer> var{};
    var.storage.data = counts.data();
    var.storage.set_extent(0, 3);
    var.limit = 4;
    var.policy = words.buffer(25);
    var.id = 0;
    var.store(2, 0);
    var.store(9, 2);
    EXPECT_EQ(counts, (std::vector<int>{2, 0, 4}));
    EXPECT_EQ(var.value(2), 4);
    EXPECT_EQ(words.w[0], 1);
    EXPECT_EQ(words.w[3], 9);
}

// -- fills -------------------------------------------------------------------

TEST(Fill, PitchViewFillsRowsAndLeavesTheGaps) {
    // Strides are in bytes: a row of pitch doubles spans 8*pitch bytes, and only pitch 3, which
    // equals the 3 columns, is dense.
    for (long long pitch : {3, 5}) { // doubles per row: packed, then with a gap of 2
        std::vector<double> table(static_cast<size_t>(4 * pitch), 7.0);
        PitchView<double, Host, _num_step, _num_hist> v{};
        v.data = table.data();
        v.set_extent(0, 4);
        v.set_extent(1, 3);
        v.set_stride(0, 8 * pitch);
        EXPECT_EQ(v.is_dense(), pitch == 3);
        // Only the first three doubles of each row become 0; with pitch 5, the two gap doubles of
        // each row keep 7.
        fill_view(queue(), v, 0.0);
        for (long long r = 0; r < 4; ++r)
            for (long long c = 0; c < pitch; ++c)
                EXPECT_EQ(table[r * pitch + c], c < 3 ? 0.0 : 7.0) << pitch << " " << r << " " << c;
    }
}

// An extent of 0 writes nothing, and a view without axes fills its single element.
TEST(Fill, EmptyAndScalarViews) {
    std::vector<long long> ids{5, 5};
    View1<long long, Host, _num_point> empty{};
    empty.data = ids.data();
    empty.set_extent(0, 0);
    fill_view(queue(), empty, 0ll);
    EXPECT_EQ(ids, (std::vector<long long>{5, 5}));
    int count = 9;
    View0<int, Host> scalar{};
    scalar.data = &count;
    fill_view(queue(), scalar, 0);
    EXPECT_EQ(count, 0);
    // An element count beyond 64 bits fills nothing, also where the wrapped
    // product would be small: (2^62 + 1) * 4 wraps to 4.
    std::vector<double> rows(4, 7.0);
    TensorView<double, Tuple<long long, long long>, Host, Tuple<_num_step, _num_hist>,
               Tuple<Ct<int, 8>, Ct<int, 8>>>
        huge{};
    huge.data = rows.data();
    huge.set_extent(0, (1ll << 62) + 1);
    huge.set_extent(1, 4);
    fill_view(queue(), huge, 0.0);
    EXPECT_EQ(rows, std::vector<double>(4, 7.0));
}

// -- binding -----------------------------------------------------------------

TEST(Bind, ReadsOnlyRunTimeExtentsAndDerivesDenseStrides) {
    // The second axis of RowsView is fixed at 2, so only the first extent is read from the shape;
    // rows(5, 1) is element 5*2 + 1 = 11.
    std::vector<double> values(12);
    // An exact one-word shape: [n][2] has one run-time extent, and reading a
    // second word would leave this allocation (AddressSanitizer).
    auto shape = std::make_unique<long long[]>(1);
    shape[0] = 6;
    TensorArg arg{values.data(), shape.get(), 0};
    auto rows = bind_view<RowsView<double, 2, Host, _num_point, _dim>>(arg);
    EXPECT_EQ(rows.extent<0>(), 6);
    EXPECT_EQ(rows.size(), 12);
    EXPECT_EQ(&rows(5, 1), &values[11]);

    // Both extents are read at run time here, and dense byte strides are derived from them: 8 for
    // a column and 4*8 = 32 for a row. So table(2, 3) lies 2*32 + 3*8 = 88 bytes in, at element
    // 11.
    long long const table_shape[2] = {3, 4};
    TensorArg targ{values.data(), table_shape, 0};
    auto table = bind_view<PitchView<double, Host, _num_step, _num_hist>>(targ);
    EXPECT_EQ(table.stride<0>(), 32);
    EXPECT_EQ(table.stride<1>(), 8);
    EXPECT_TRUE(table.is_dense());
    EXPECT_EQ(&table(2, 3), &values[11]);
    EXPECT_EQ(table.size(), 12);
    // A view with no axes has one element.
    EXPECT_EQ((View0<double, Host>{}.size()), 1);
}

// -- events ------------------------------------------------------------------

TEST(QueueEvent, DestructionWaitsOnceWaiterThenContinuations) {
    // The move hands the waiter and continuations to moved, so leaving the scope runs them exactly
    // once: the waiter first, then the continuations in the order they were added.
    std::vector<int> calls;
    {
        QueueEvent e([&] { calls.push_back(0); }, false);
        e.continuations.push_back([&] { calls.push_back(1); });
        e.continuations.push_back([&] { calls.push_back(2); });
        QueueEvent moved(std::move(e));
    }
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 2}));
}

// wait rethrows the waiter's exception and still marks the event done, so destruction does not run
// the waiter again. An event that is never waited and whose waiter throws is destroyed without the
// exception escaping.
TEST(QueueEvent, AThrowingWaitStillEndsDoneAndDestructionIsQuiet) {
    int runs = 0;
    auto e = std::make_unique<QueueEvent>(
        [&] {
            ++runs;
            throw std::runtime_error("sync");
        },
        false);
    EXPECT_THROW(e->wait(), std::runtime_error);
    EXPECT_TRUE(e->done);
    EXPECT_NO_THROW(e.reset());
    EXPECT_EQ(runs, 1);
    auto quiet = std::make_unique<QueueEvent>([] { throw std::runtime_error("sync"); }, false);
    EXPECT_NO_THROW(quiet.reset());
}

} // namespace
