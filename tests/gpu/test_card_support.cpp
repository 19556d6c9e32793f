// Card support against the fake CUDA layer: the CUDA check texts, the
// switches, the fills, flat submissions, the device query and the scratch
// pool.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/index_space.hpp"
#include "common/tensor_view.hpp"
#include "gpu/support/check.hpp"
#include "gpu/support/device_query.hpp"
#include "gpu/support/entry.hpp"
#include "gpu/support/env.hpp"
#include "gpu/support/fake_cuda_api.hpp"
#include "gpu/support/fill.hpp"
#include "gpu/support/flat_kernel.hpp"
#include "gpu/support/launch.hpp"
#include "gpu/support/memory.hpp"
#include "gpu/support/scratch_pool.hpp"
#include "platform/host/take_arena.hpp"
#include "tests/gpu/card_testing.hpp"

namespace fake = zelk::detail::fake_cuda;
using fake::Call;
using zelk::CudaGlobalMemorySpace;
using zelk::CudaQueue;
using zelk::testing::expect_equal;
using zelk::testing::in_fresh_process;
using zelk::testing::what_of;

namespace {

cudaStream_t const stream = reinterpret_cast<cudaStream_t>(0x5);
CudaQueue const queue{stream};

// The exact text a failed check must throw: "CUDA: ", then the step, then the runtime's own error
// string.
std::string cuda_text(const char* step, cudaError_t code) {
    return std::string("CUDA: ") + step + ": " + cudaGetErrorString(code);
}

// Keeps the fake layer's log entries of one call kind, in logged order.
std::vector<fake::LogEntry> calls_of(Call c) {
    std::vector<fake::LogEntry> out;
    for (auto const& e : fake::log())
        if (e.call == c) out.push_back(e);
    return out;
}

// Each test in this fixture starts from a reset fake layer, so call counts and armed failures
// never carry over between tests.
class Card : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

} // namespace

// Success passes through without throwing. Each failure code gives the same message shape with its
// own runtime text.
TEST(CudaCheck, ThrowsTheStepAndTheRuntimeTextForEveryFailure) {
    EXPECT_NO_THROW(zelk::cuda_check(cudaSuccess, "fill"));
    for (cudaError_t code :
         {cudaErrorInvalidValue, cudaErrorMemoryAllocation, cudaErrorInsufficientDriver,
          cudaErrorNoDevice, cudaErrorLaunchFailure, cudaErrorIllegalAddress}) {
        std::string const got = what_of([&] { zelk::cuda_check(code, "sync (fill)"); });
        EXPECT_EQ(got, cuda_text("sync (fill)", code));
    }
}

TEST(Switches, RulesForTheTimingAndTheCardSwitches) {
    struct Case {
        const char* value;
        bool timing;
        bool card;
    };
    // The timing switch is off only for unset and the exact strings "", "0", "false", "no" and
    // "off"; "OFF", " 0" and "offx" turn it on, so the match is case-sensitive and exact. In this
    // table the card switch is off only when unset or when the value begins with '0'; an empty
    // value turns it on.
    for (Case c : {Case{nullptr, false, false}, Case{"", false, true}, Case{"0", false, false},
                   Case{"false", false, true}, Case{"no", false, true}, Case{"off", false, true},
                   Case{"1", true, true}, Case{"yes", true, true}, Case{"true", true, true},
                   Case{"OFF", true, true}, Case{" 0", true, true}, Case{"0 ", true, false},
                   Case{"0x", true, false}, Case{"offx", true, true}}) {
        std::string const v = c.value ? c.value : "(unset)";
        EXPECT_EQ(zelk::detail::kernel_timing_rule(c.value), c.timing) << v;
        EXPECT_EQ(zelk::detail::card_switch_rule(c.value), c.card) << v;
    }
}

// Switch values are cached per process, so the check runs in a fresh process where no earlier read
// has cached them. The lambda gathers its failure texts and returns them.
TEST(Switches, EachIsReadOnceAtItsFirstUse) {
    using zelk::detail::CardSwitch;
    in_fresh_process([] {
        std::string failures;
        setenv("ZELK_CARD_STATS", "1", 1);
        setenv("ZELK_CARD_TAKES", "0", 1);
        bool const stats = zelk::detail::card_switch(CardSwitch::stats);
        setenv("ZELK_CARD_STATS", "0", 1);
        // Takes has not been read yet, so its earlier "0" is never seen; its first read sees "",
        // which the card rule turns on.
        setenv("ZELK_CARD_TAKES", "", 1);
        setenv("VORN_KERNEL_TIMING", "on", 1);
        expect_equal(failures, stats, true, "stats at its first use");
        expect_equal(failures, zelk::detail::card_switch(CardSwitch::stats), true, "stats kept");
        expect_equal(failures, zelk::detail::card_switch(CardSwitch::takes), true,
                     "takes read at its own first use");
        expect_equal(failures, zelk::detail::kernel_timing_switch(), true, "timing");
        // Timing was already read as "on", so removing the variable afterwards must not change it.
        unsetenv("VORN_KERNEL_TIMING");
        setenv("ZELK_CARD_TAKES", "0", 1);
        expect_equal(failures, zelk::detail::kernel_timing_switch(), true, "timing kept");
        expect_equal(failures, zelk::detail::card_switch(CardSwitch::takes), true, "takes kept");
        return failures;
    });
}

// The value is parsed as a base-10 integer. Leading spaces are skipped, parsing stops at the first
// non-digit ("12k" gives 12), and leading zeros do not mean octal. "0x40" stops at the 'x' with 0,
// which like any non-positive value falls back to the default. Overflow clamps to LLONG_MAX.
TEST(Switches, DeferCapIsAPositiveBase10IntegerOrItsDefault) {
    struct Case {
        const char* value;
        long long cap;
    };
    long long const d = zelk::detail::default_defer_cap;
    EXPECT_EQ(d, 1048576);
    for (Case c : {Case{nullptr, d}, Case{"", d}, Case{"0", d}, Case{"-4", d}, Case{"abc", d},
                   Case{"0x40", d}, Case{"64", 64}, Case{" 7", 7}, Case{"12k", 12}, Case{"010", 10},
                   Case{"99999999999999999999", LLONG_MAX}})
        EXPECT_EQ(zelk::detail::card_defer_cap_rule(c.value), c.cap) << (c.value ? c.value : "(unset)");
}

TEST(Switches, DeferCapIsReadByTheFirstCardCall) {
    in_fresh_process([] {
        std::string failures;
        setenv("ZELK_CARD_DEFER_CAP", "4096", 1);
        zelk::CallContext const context{};
        { zelk::detail::CardCall call(context); }
        setenv("ZELK_CARD_DEFER_CAP", "8", 1);
        expect_equal(failures, zelk::detail::card_defer_cap(), 4096LL, "read at the first call and kept");
        return failures;
    });
}

namespace {

// A one-axis view over card memory and a two-axis view whose row stride is set in bytes.
template <class T>
using Dense1 = zelk::View1<T, CudaGlobalMemorySpace, zelk::UnnamedAxis>;
using Pitch2 = zelk::PitchView<double, CudaGlobalMemorySpace, zelk::_batch_0, zelk::_num_nbr>;

template <class T>
Dense1<T> dense(std::vector<T>& v, long long n) {
    Dense1<T> view{};
    view.data = v.data();
    view.set_extent(0, n);
    return view;
}

// The row stride is given in bytes while the column step keeps its default. Three doubles with a
// 24-byte row are contiguous; with a 32-byte row each row has 8 bytes of padding.
Pitch2 pitched(std::vector<double>& v, long long rows, long long cols, long long row_bytes) {
    Pitch2 view{};
    view.data = v.data();
    view.set_extent(0, rows);
    view.set_extent(1, cols);
    view.set_stride(0, row_bytes);
    return view;
}

} // namespace

// Dense views and the pitched view with 24-byte rows each take one contiguous fill: n0 is the
// element count and n1 the element size, 4 for int and 8 for long long. Each wait synchronises the
// stream once, which makes three in all.
TEST_F(Card, DenseViewsAreFilledAsOneRun) {
    std::vector<int> ints(7, 9);
    std::vector<long long> longs(3, 9);
    std::vector<double> rows(6, 9.0);
    zelk::cuda_fill_view(queue, dense(ints, 7), 0).wait();
    zelk::cuda_fill_view(queue, dense(longs, 3), -1LL).wait();
    zelk::cuda_fill_view(queue, pitched(rows, 2, 3, 24), 0.5).wait();
    auto fills = calls_of(Call::fill_contiguous);
    ASSERT_EQ(fills.size(), 3u);
    EXPECT_EQ(fills[0].n0, 7);
    EXPECT_EQ(fills[0].n1, 4);
    EXPECT_EQ(fills[1].n1, 8);
    EXPECT_EQ(fills[2].n0, 6);
    EXPECT_EQ(fills[2].stream, stream);
    EXPECT_EQ(count(Call::fill_strided), 0);
    EXPECT_EQ(count(Call::stream_synchronize), 3);
    EXPECT_EQ(ints, std::vector<int>(7, 0));
    EXPECT_EQ(longs, std::vector<long long>(3, -1));
    EXPECT_EQ(rows, std::vector<double>(6, 0.5));
}

// A 32-byte row is longer than its 3 * 8 bytes of data, so the strided fill gets the extents and
// byte strides. Elements 3 and 7 are the padding and keep their 9.
TEST_F(Card, RowStridedViewGoesToTheStridedFillAndKeepsThePadding) {
    std::vector<double> rows(8, 9.0);
    zelk::cuda_fill_view(queue, pitched(rows, 2, 3, 32), 0.0).wait();
    auto fills = calls_of(Call::fill_strided);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].n0, 2);
    EXPECT_EQ(fills[0].extents, (std::vector<long long>{2, 3}));
    EXPECT_EQ(fills[0].strides, (std::vector<long long>{32, 8}));
    EXPECT_EQ(rows, (std::vector<double>{0, 0, 0, 9, 0, 0, 0, 9}));
}

// Zero or negative rows give no fill call, and nothing synchronises until wait; wait still
// synchronises once.
TEST_F(Card, EmptyViewIsNotFilledButItsWaitSynchronises) {
    std::vector<double> rows(4, 9.0);
    for (long long rows_n : {0LL, -3LL}) {
        fake::reset();
        zelk::QueueEvent e = zelk::cuda_fill_view(queue, pitched(rows, rows_n, 2, 16), 0.0);
        EXPECT_EQ(count(Call::stream_synchronize), 0);
        e.wait();
        EXPECT_EQ(count(Call::fill_contiguous) + count(Call::fill_strided), 0);
        EXPECT_EQ(count(Call::stream_synchronize), 1);
    }
    EXPECT_EQ(rows, std::vector<double>(4, 9.0));
}

TEST_F(Card, FailedFillAndFailedWaitThrowTheirSteps) {
    std::vector<int> ints(4, 9);
    // An armed fill failure throws at submission under the step "fill", before any synchronise.
    fake::fail(Call::fill_contiguous, cudaErrorInvalidValue);
    EXPECT_EQ(what_of([&] { zelk::cuda_fill_view(queue, dense(ints, 4), 0); }),
              cuda_text("fill", cudaErrorInvalidValue));
    EXPECT_EQ(count(Call::stream_synchronize), 0);

    std::vector<double> rows(1);
    // 2^40 rows of 2^40 columns is 2^80 elements, far past the long long range; it throws the same
    // fill text, and only one fill call is logged across both failures.
    EXPECT_EQ(
        what_of([&] { zelk::cuda_fill_view(queue, pitched(rows, 1LL << 40, 1LL << 40, 8), 0.0); }),
        cuda_text("fill", cudaErrorInvalidValue));
    EXPECT_EQ(count(Call::fill_contiguous) + count(Call::fill_strided), 1);

    // A failed synchronise surfaces at wait as "sync (fill)". The event is then marked done, so a
    // second wait neither throws nor synchronises again.
    fake::fail(Call::stream_synchronize, cudaErrorLaunchFailure);
    zelk::QueueEvent e = zelk::cuda_fill_view(queue, dense(ints, 4), 0);
    EXPECT_EQ(what_of([&] { e.wait(); }), cuda_text("sync (fill)", cudaErrorLaunchFailure));
    EXPECT_TRUE(e.done);
    EXPECT_NO_THROW(e.wait());
    EXPECT_EQ(count(Call::stream_synchronize), 1);
}

// An event that was never waited on synchronises in its destructor, and the armed failure must not
// escape it.
TEST_F(Card, EventWhoseWaitWouldThrowIsDestroyedQuietly) {
    std::vector<int> ints(4, 9);
    fake::fail(Call::stream_synchronize, cudaErrorLaunchFailure);
    EXPECT_NO_THROW({ zelk::QueueEvent e = zelk::cuda_fill_view(queue, dense(ints, 4), 0); });
    EXPECT_EQ(count(Call::stream_synchronize), 1);
}

namespace {

// Records which task handled each item and counts visits atomically, so an item visited twice
// shows times > 1.
struct RecordTask {
    template <class I>
    ZELK_HD void operator()(I item, int task, int* owner, int* times) const {
        owner[item] = task;
        zelk::detail::atomic_add(&times[item], 1);
    }
};

} // namespace

// 300 tasks on 128-thread blocks need (300 + 127) / 128 = 3 blocks with no dynamic shared memory.
// Task t handles items t, t + 300 and so on, so owner[i] is i % 300; item 905 is 905 - 900 = 5.
TEST_F(Card, FlatSubmissionMapsItemsToThreadsByGridStride) {
    std::vector<int> owner(1000, -1), times(1000, 0);
    zelk::submit_kernel(queue, zelk::Dependencies<0>{}, RecordTask{},
                        zelk::Range<int, unsigned long>{1000}, 1000, 300, std::tuple<>{},
                        owner.data(), times.data())
        .wait();
    auto launches = calls_of(Call::launch_kernel);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].n0, 3);
    EXPECT_EQ(launches[0].n1, 128);
    EXPECT_EQ(launches[0].n2, 0);
    EXPECT_EQ(launches[0].stream, stream);
    EXPECT_EQ(count(Call::stream_synchronize), 1);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(times[i], 1) << i;
        EXPECT_EQ(owner[i], i % 300) << i;
    }
    for (int i : {5, 305, 605, 905}) EXPECT_EQ(owner[i], 5);
}

TEST_F(Card, CartesianSpacesGiveTheRowOrTheSingleItem) {
    std::vector<int> owner(10, -1), times(10, 0);
    // Ten items over four tasks, with one long long extent and an unsized batch axis, must each be
    // visited exactly once.
    zelk::submit_kernel(
        queue, zelk::Dependencies<0>{}, RecordTask{},
        zelk::CartesianIndices<zelk::Tuple<long long>, zelk::Tuple<zelk::_batch_0>>{{10, {}}}, 10,
        4, std::tuple<>{}, owner.data(), times.data())
        .wait();
    EXPECT_EQ(times, std::vector<int>(10, 1));
    std::vector<int> one_owner(1, -1), one_time(1, 0);
    // A space with no axes has one item, index 0, handled by task 0.
    zelk::submit_kernel(queue, zelk::Dependencies<0>{}, RecordTask{},
                        zelk::CartesianIndices<zelk::Tuple<>, zelk::Tuple<>>{}, 1, 1,
                        std::tuple<>{}, one_owner.data(), one_time.data())
        .wait();
    EXPECT_EQ(one_owner[0], 0);
    EXPECT_EQ(one_time[0], 1);
}

TEST_F(Card, EmptySubmissionLaunchesNothingAndIsDone) {
    std::vector<int> owner(4), times(4);
    // A zero or negative item count or task count launches nothing and returns an event that is
    // already done, so its wait needs no synchronise.
    for (auto [n, T] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{-3, 5}}) {
        zelk::QueueEvent e = zelk::submit_kernel(queue, zelk::Dependencies<0>{}, RecordTask{},
                                                 zelk::Range<int, unsigned long>{4}, n, T,
                                                 std::tuple<>{}, owner.data(), times.data());
        EXPECT_TRUE(e.done);
        e.wait();
    }
    EXPECT_EQ(count(Call::launch_kernel), 0);
    EXPECT_EQ(count(Call::stream_synchronize), 0);
}

TEST_F(Card, FailedFlatLaunchAndWaitThrowTheirSteps) {
    std::vector<int> owner(4), times(4);
    auto submit = [&] {
        return zelk::submit_kernel(queue, zelk::Dependencies<0>{}, RecordTask{},
                                   zelk::Range<int, unsigned long>{4}, 4, 4, std::tuple<>{},
                                   owner.data(), times.data());
    };
    // A failed launch throws at submission as "launch"; a failed synchronise throws at wait as
    // "sync".
    fake::fail(Call::launch_kernel, cudaErrorLaunchOutOfResources);
    EXPECT_EQ(what_of([&] { submit(); }), cuda_text("launch", cudaErrorLaunchOutOfResources));
    fake::fail(Call::stream_synchronize, cudaErrorIllegalAddress);
    EXPECT_EQ(what_of([&] { submit().wait(); }), cuda_text("sync", cudaErrorIllegalAddress));
}

namespace {

// Writes its block's dynamic shared memory and copies it out.
struct StageBlock : zelk::detail::KernelBounds<256> {
    // Each thread writes its slice of dynamic shared memory with a block-size stride. After the
    // barrier it copies the words out in reverse, so out[block * words + k] is words - 1 - k.
    template <class Th>
    void operator()(Th& th, int words, int* out) const {
        int* s = reinterpret_cast<int*>(th.dynamic_shared());
        for (int k = th.thread_index(); k < words; k += th.block_size()) s[k] = k;
        th.sync_block();
        for (int k = th.thread_index(); k < words; k += th.block_size())
            out[th.block_index() * words + k] = s[words - 1 - k];
    }
};

} // namespace

TEST_F(Card, CustomLaunchesRunOrFailTheirLastErrorCheck) {
    using zelk::detail::kernel_handle;
    using zelk::detail::launch_custom;
    int const words = 8192;
    std::vector<int> out(2 * words, -1);
    // Two blocks of 256 threads with 8192 * 4 = 32768 bytes of shared memory; the first output
    // word is 8191 and the last is 0.
    launch_custom<StageBlock>(queue, 2, 256, words * 4, words, out.data());
    EXPECT_EQ(out[0], words - 1);
    EXPECT_EQ(out[2 * words - 1], 0);

    int const big = 14000;
    auto over = [&](int block, int shared) {
        return what_of(
            [&] { launch_custom<StageBlock>(queue, 1, block, shared, big, out.data()); });
    };
    // Blocks of 512 threads, beyond the kernel's bound of 256, and blocks of 0 threads are both
    // invalid configurations. 14000 * 4 = 56000 bytes is above the default 48 KiB dynamic shared
    // limit and fails until the kernel's attribute raises that limit.
    EXPECT_EQ(over(512, 0), cuda_text("launch (custom kernel)", cudaErrorInvalidConfiguration));
    EXPECT_EQ(over(0, 0), cuda_text("launch (custom kernel)", cudaErrorInvalidConfiguration));
    EXPECT_EQ(over(128, big * 4), cuda_text("launch (custom kernel)", cudaErrorInvalidValue));
    const void* kernel = kernel_handle<StageBlock, int, int*>();
    zelk::cuda_check(zelk::detail::cuda_api::func_set_attribute(
                         kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, big * 4),
                     "shared memory of the warp pass");
    EXPECT_EQ(over(128, big * 4), "");
    // The failure is armed for the next last-error query, so the launch now fails in its own
    // last-error check, and an empty string means nothing was thrown.
    fake::fail(Call::get_last_error, cudaErrorLaunchFailure, count(Call::get_last_error) + 1);
    EXPECT_EQ(over(128, big * 4), cuda_text("launch (custom kernel)", cudaErrorLaunchFailure));
}

TEST_F(Card, PersistentGridIsOccupancyTimesMultiprocessors) {
    const void* kernel = zelk::detail::kernel_handle<StageBlock, int, int*>();
    fake::set_occupancy(3);
    // 3 blocks per multiprocessor on 40 multiprocessors gives 120. The query passes the block
    // size, the dynamic shared bytes and flags 0.
    EXPECT_EQ(zelk::detail::persistent_grid(kernel, 128, 49152), 120);
    auto q = calls_of(Call::occupancy_with_flags);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].n0, 128);
    EXPECT_EQ(q[0].n1, 49152);
    EXPECT_EQ(q[0].n2, 0);
    fake::set_occupancy(0);
    // With occupancy 0 the grid still gets one block per multiprocessor, 40.
    EXPECT_EQ(zelk::detail::persistent_grid(kernel, 128, 0), 40);
    fake::fail(Call::occupancy_with_flags, cudaErrorInvalidDeviceFunction, 3);
    EXPECT_EQ(what_of([&] { zelk::detail::persistent_grid(kernel, 128, 0); }),
              cuda_text("occupancy", cudaErrorInvalidDeviceFunction));
}

TEST_F(Card, ZeroAndReadBackOnTheStream) {
    std::vector<unsigned char> device(64, 7), host(64, 0);
    // Clears bytes 8 through 55 only, 48 bytes, leaving the bytes on either side at 7.
    zelk::detail::zero_async(queue, device.data() + 8, 48);
    EXPECT_EQ(device[7], 7);
    EXPECT_EQ(device[8], 0);
    EXPECT_EQ(device[55], 0);
    EXPECT_EQ(device[56], 7);
    // The read-back is one device-to-host copy on the queue's stream. It also synchronises, since
    // a failed synchronise surfaces as "sync (read back)".
    zelk::detail::read_back(queue, host.data(), device.data(), 64);
    EXPECT_EQ(host, device);
    auto copies = calls_of(Call::memcpy_async);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].n0, cudaMemcpyDeviceToHost);
    EXPECT_EQ(copies[0].stream, stream);
    fake::fail(Call::memset_async, cudaErrorInvalidValue, 2);
    EXPECT_EQ(what_of([&] { zelk::detail::zero_async(queue, device.data(), 4); }),
              cuda_text("memset (zero fill)", cudaErrorInvalidValue));
    fake::fail(Call::stream_synchronize, cudaErrorIllegalAddress, 2);
    EXPECT_EQ(what_of([&] { zelk::detail::read_back(queue, host.data(), device.data(), 4); }),
              cuda_text("sync (read back)", cudaErrorIllegalAddress));
}

// Runs in a fresh process so no cached device result exists yet. The first attempt fails at get
// device and the second at the multiprocessor count; only the third succeeds and is cached. Nine
// queries are made across the three attempts, and none after.
TEST(DeviceQuery, RetriesAfterAFailureAndNeverAfterASuccess) {
    in_fresh_process([] {
        std::string failures;
        fake::reset();
        fake::fail(Call::get_device, cudaErrorNoDevice, 1);
        fake::fail(Call::device_get_attribute, cudaErrorInsufficientDriver, 2);
        expect_equal(failures, what_of([] { zelk::detail::card_device(); }),
                     cuda_text("get device", cudaErrorNoDevice), "first call");
        expect_equal(failures, what_of([] { zelk::detail::card_device(); }),
                     cuda_text("SM count", cudaErrorInsufficientDriver), "second call");
        zelk::detail::CardDevice const d = zelk::detail::card_device();
        expect_equal(failures, d.warp_size, 32, "warp size");
        expect_equal(failures, d.sm_count, 40, "multiprocessors");
        int const queries = count(Call::get_device) + count(Call::device_get_attribute);
        zelk::detail::card_device();
        expect_equal(failures, count(Call::get_device) + count(Call::device_get_attribute), queries,
                     "calls after the success");
        expect_equal(failures, queries, 3 + 6, "queries in all");
        return failures;
    });
}

namespace {

using zelk::detail::ScratchPool;
using zelk::host::TakeArena;

// The arena is declared before the context, which reads it, and the pool points at this object's
// own context. That pointer is valid only while this Pool stays where it was built.
struct Pool {
    explicit Pool(TakeArena::Options options = {}) : arena(options), context(arena.context()) {
        pool.context = &context;
    }
    TakeArena arena;
    zelk::CallContext context;
    ScratchPool pool;
};

} // namespace

// The test host's take: a size limit refuses only takes above it, a negative
// size is refused, and every take is logged in order, refused ones with a
// null address.
TEST(TestHostTake, RefusesAboveItsLimitAndLogsEveryTake) {
    struct Case {
        long long limit, bytes;
        bool granted;
    };
    // A limit of -1 sets no limit; a limit of 0 still grants a zero-byte take. Negative sizes are
    // refused, and refused takes are logged with a null address.
    for (Case c : {Case{64, 63, true}, Case{64, 64, true}, Case{64, 65, false}, Case{0, 0, true},
                   Case{0, 1, false}, Case{-1, 1 << 20, true}, Case{-1, -1, false}, Case{64, -8, false}}) {
        TakeArena arena(TakeArena::Options{.refuse_above = c.limit});
        zelk::CallContext const ctx = arena.context();
        void* first = ctx.take(ctx.user, c.bytes, 16);
        void* second = ctx.take(ctx.user, 0, 4);
        EXPECT_EQ(first != nullptr, c.granted) << c.limit << " " << c.bytes;
        EXPECT_NE(second, nullptr);
        ASSERT_EQ(arena.takes().size(), 2u);
        EXPECT_EQ(arena.takes()[0].bytes, c.bytes);
        EXPECT_EQ(arena.takes()[0].alignment, 16);
        EXPECT_EQ(arena.takes()[0].address, first);
        EXPECT_EQ(arena.takes()[1].bytes, 0);
        EXPECT_EQ(arena.takes()[1].address, second);
        // Writing the last requested byte checks that the grant really covers the requested size.
        if (first != nullptr && c.bytes > 0) static_cast<unsigned char*>(first)[c.bytes - 1] = 1;
    }
}

TEST_F(Card, TakePadsAlignsAndCountsItsBytes) {
    struct Case {
        long long bytes;
        long long asked;
    };
    // The pool asks for bytes + 16, rounded up to a multiple of 4, with alignment 4: 100 gives
    // 116, -1 gives 15 and then 16, -15 gives 1 and then 4, and 1 gives 17 and then 20. The 16
    // extra bytes leave room to move up to a 16-byte boundary.
    for (Case c : {Case{0, 16}, Case{100, 116}, Case{-1, 16}, Case{-15, 4}, Case{1, 20}}) {
        Pool p;
        void* q = p.pool.take(c.bytes);
        ASSERT_NE(q, nullptr) << c.bytes;
        ASSERT_EQ(p.arena.takes().size(), 1u);
        EXPECT_EQ(p.arena.takes()[0].bytes, c.asked) << c.bytes;
        EXPECT_EQ(p.arena.takes()[0].alignment, 4);
        EXPECT_EQ(p.pool.bytes_taken, c.asked);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 16, 0u);
    }
}

TEST_F(Card, TakeReturnsTheNextSixteenByteBoundaryInsideTheGrant) {
    // The arena grants at an address 4 past a 16-byte boundary, so the pool steps forward 12
    // bytes. Those 12 plus the 100 asked fit inside the 116 granted.
    Pool p(TakeArena::Options{.offset = 4});
    auto* q = static_cast<unsigned char*>(p.pool.take(100));
    auto* granted = static_cast<unsigned char*>(p.arena.takes()[0].address);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(granted) % 16, 4u);
    EXPECT_EQ(q, granted + 12);
    q[99] = 1;
}

TEST_F(Card, TakeBelowMinusFifteenIsRefusedWithoutAskingOrLatching) {
    Pool p;
    // -16 + 16 is 0, so this size is refused before the arena is asked and is not latched. -15 is
    // the smallest size still asked for.
    EXPECT_EQ(p.pool.take(-16), nullptr);
    EXPECT_TRUE(p.arena.takes().empty());
    EXPECT_FALSE(p.pool.refused);
    EXPECT_NE(p.pool.take(8), nullptr);
    EXPECT_EQ(p.arena.takes().size(), 1u);
}

TEST_F(Card, FirstRefusalIsLatchedAndRecorded) {
    // The arena refuses its second take. The first asks (3145728 - 16) + 16 = 3145728 bytes; the
    // second asks 100000000 + 16. After that the refusal is latched, and the third take never
    // reaches the arena.
    Pool p(TakeArena::Options{.refuse_take = 2});
    EXPECT_NE(p.pool.take(3145728 - 16), nullptr);
    EXPECT_EQ(p.pool.take(100000000), nullptr);
    EXPECT_EQ(p.pool.take(8), nullptr);
    EXPECT_EQ(p.arena.takes().size(), 2u);
    EXPECT_TRUE(p.pool.refused);
    EXPECT_EQ(p.pool.bytes_refused, 100000016);
    EXPECT_EQ(p.pool.bytes_taken, 3145728);
    // Megabytes are rounded from bytes: 100000016 bytes is about 95.4 MB, shown as 95, and 3145728
    // bytes is exactly 3 MB.
    EXPECT_EQ(zelk::detail::scratch_refusal_message(p.pool),
              "vorn: the scratch pool refused 95 MB ( 100000016 bytes ), after 3 MB taken by this "
              "call. On a GPU the pool is XLA's ( at most `XLA_PYTHON_CLIENT_MEM_FRACTION` of the "
              "card, 0.75 by default ); on the CPU backend, XLA's pool answers \"No device memory "
              "allocator available on this platform\"");
}

TEST_F(Card, RefusalMessageNumbers) {
    struct Case {
        long long refused, taken;
        const char* head;
    };
    // Byte counts are rounded to the nearest megabyte with halves going up: 524288 bytes shows as
    // 1 and 1572864 as 2, while 524287 bytes shows as 0 and 1048575 as 1. LLONG_MAX comes out as
    // 8796093022208 without overflowing.
    for (Case c :
         {Case{24, 0, "vorn: the scratch pool refused 0 MB ( 24 bytes ), after 0 MB taken"},
          Case{524288, 1572864, "refused 1 MB ( 524288 bytes ), after 2 MB taken"},
          Case{524287, 1048575, "refused 0 MB ( 524287 bytes ), after 1 MB taken"},
          Case{LLONG_MAX, 0, "refused 8796093022208 MB ( 9223372036854775807 bytes )"}}) {
        ScratchPool pool;
        pool.refused = true;
        pool.bytes_refused = c.refused;
        pool.bytes_taken = c.taken;
        EXPECT_NE(zelk::detail::scratch_refusal_message(pool).find(c.head), std::string::npos)
            << c.head;
    }
    Pool p(TakeArena::Options{.refuse_take = 1});
    EXPECT_EQ(p.pool.take(5), nullptr);
    // 5 bytes pads to 21 and rounds up to 24, and the refused count records that padded size.
    EXPECT_EQ(p.pool.bytes_refused, 24);
}

TEST_F(Card, MissingContextOrTakeFunctionRefuses) {
    // A pool with no context, or a context with no take function, refuses and latches. It still
    // records the padded size, 8 + 16 = 24.
    ScratchPool none;
    EXPECT_EQ(none.take(8), nullptr);
    EXPECT_TRUE(none.refused);
    zelk::CallContext no_take{nullptr, nullptr, nullptr};
    ScratchPool pool;
    pool.context = &no_take;
    EXPECT_EQ(pool.take(8), nullptr);
    EXPECT_EQ(pool.bytes_refused, 24);
}

TEST_F(Card, SizesPastTheInt64RangeAreLatchedRefusals) {
    using zelk::detail::scratch_product;
    using zelk::detail::scratch_sum;
    // Both helpers saturate at LLONG_MAX instead of overflowing.
    EXPECT_EQ(scratch_product(1LL << 40, 1LL << 30), LLONG_MAX);
    EXPECT_EQ(scratch_sum(LLONG_MAX - 3, 4), LLONG_MAX);
    EXPECT_EQ(scratch_product(3, 8), 24);
    // LLONG_MAX - 18 pads to 2^63 - 3, and rounding that up to a multiple of 4 overflows. So each
    // of these sizes saturates and is refused without asking the arena.
    for (long long bytes : {LLONG_MAX, LLONG_MAX - 18, scratch_product(1LL << 62, 4)}) {
        Pool p;
        EXPECT_EQ(p.pool.take(bytes), nullptr);
        EXPECT_TRUE(p.arena.takes().empty());
        EXPECT_TRUE(p.pool.refused);
        EXPECT_EQ(p.pool.bytes_refused, LLONG_MAX);
    }
    Pool p(TakeArena::Options{.refuse_above = 1LL << 30});
    // LLONG_MAX - 19 pads to exactly 2^63 - 4, which fits, so the arena is asked and refuses that
    // size itself.
    EXPECT_EQ(p.pool.take(LLONG_MAX - 19), nullptr);
    ASSERT_EQ(p.arena.takes().size(), 1u);
    EXPECT_EQ(p.arena.takes()[0].bytes, LLONG_MAX - 3);
    EXPECT_EQ(p.pool.bytes_refused, LLONG_MAX - 3);
}

namespace {

// Whether line is "TAKE <bytes> <result> <seconds with three decimals>".
bool trace_line(std::string const& line, long long bytes, std::string const& result) {
    std::string const head = "TAKE " + std::to_string(bytes) + " " + result + " ";
    if (line.compare(0, head.size(), head) != 0) return false;
    std::string const seconds = line.substr(head.size());
    std::size_t const dot = seconds.find('.');
    // The seconds field needs at least one digit before the dot, exactly three after it, and
    // nothing but digits and the dot.
    return dot != std::string::npos && dot > 0 && seconds.size() == dot + 4 &&
           seconds.find_first_not_of("0123456789.") == std::string::npos;
}

} // namespace

TEST(ScratchTrace, OneLinePerTakeWithItsBytesAndResult) {
    in_fresh_process([] {
        // An empty value turns the card switch on, which enables the take trace in this fresh
        // process.
        setenv("ZELK_CARD_TAKES", "", 1);
        fake::reset();
        Pool p(TakeArena::Options{.refuse_take = 2});
        ::testing::internal::CaptureStdout();
        p.pool.take(100);
        p.pool.take(-16);
        p.pool.take(5000);
        p.pool.take(8);
        std::istringstream out(::testing::internal::GetCapturedStdout());
        std::vector<std::string> lines;
        for (std::string line; std::getline(out, line);) lines.push_back(line);
        // Every take prints a line, including -16, which is refused without asking. 5000 is the
        // arena's second take and is refused; 8 comes after the latch and is also refused.
        bool const ok = lines.size() == 4 && trace_line(lines[0], 100, "ok") &&
                        trace_line(lines[1], -16, "REFUSED") &&
                        trace_line(lines[2], 5000, "REFUSED") && trace_line(lines[3], 8, "REFUSED");
        std::string failures;
        if (!ok)
            for (auto const& l : lines) failures += "trace: " + l + "\n";
        return ok ? std::string() : failures + "not the trace\n";
    });
}

TEST(ScratchPoison, GrantedTakesAreFilledAndTheDeviceSynchronised) {
    in_fresh_process([] {
        setenv("ZELK_CARD_POISON", "1", 1);
        fake::reset();
        std::string failures;
        Pool p(TakeArena::Options{.offset = 4});
        p.pool.take(100);
        auto const* granted = static_cast<unsigned char const*>(p.arena.takes()[0].address);
        // All 116 granted bytes are poisoned, starting from the granted address and not from the
        // aligned pointer handed back.
        for (int k = 0; k < 116; ++k)
            if (granted[k] != 0xff) failures += "byte " + std::to_string(k) + " not poisoned\n";
        auto log = fake::log();
        // Poisoning issues one memset of the 116 padded bytes followed by a device synchronise,
        // and makes no other call.
        expect_equal(failures, log.size(), 2u, "calls");
        if (log.size() == 2) {
            expect_equal(failures, log[0].call == Call::memset, true, "memset first");
            expect_equal(failures, log[0].n1, 116, "memset bytes");
            expect_equal(failures, log[1].call == Call::device_synchronize, true, "then sync");
        }
        // A failed synchronise after poisoning throws as "poison ( sync )", while a failed memset
        // throws as "poison".
        fake::fail(Call::device_synchronize, cudaErrorLaunchFailure, 2);
        expect_equal(failures, what_of([&] { p.pool.take(8); }),
                     cuda_text("poison ( sync )", cudaErrorLaunchFailure), "failed sync");
        fake::fail(Call::memset, cudaErrorInvalidValue, 3);
        expect_equal(failures, what_of([&] { p.pool.take(8); }),
                     cuda_text("poison", cudaErrorInvalidValue), "failed poison");
        return failures;
    });
}
