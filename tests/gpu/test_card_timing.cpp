// The kernel timing registry and its three exports against the fake CUDA
// layer. The test runs with VORN_KERNEL_TIMING=1; the registry lives for the
// process, so each test times its own kernels and finds them by index.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gpu/support/cuda_api.hpp"
#include "gpu/support/fake_cuda_api.hpp"
#include "gpu/support/kernel_timing.hpp"
#include "gpu/support/timing.hpp"
#include "tests/gpu/card_testing.hpp"

namespace fake = zelk::detail::fake_cuda;
using fake::Call;
using zelk::detail::KernelTimingStats;
using zelk::detail::timed_launch;
using zelk::testing::what_of;

namespace {

// Every timed launch here goes to this one fake handle, so the event records in the fake log can
// be checked against it.
cudaStream_t const stream = reinterpret_cast<cudaStream_t>(0x7);

// Distinct kernel handles: the addresses of these objects.
char kernels[40];

// Index -1 is outside the records, so the read writes nothing and only returns the current count.
// A test takes this count before its first launch of a new kernel handle, and that kernel's record
// then sits at this index.
int record_count() {
    double ms = 0;
    KernelTimingStats s{};
    return vorn_kernel_timing_read(-1, &ms, &s);
}

struct Read {
    int count;
    double ms;
    KernelTimingStats stats;
};

// ms starts at -1 and launches at -1 so that a read which writes nothing can be told apart from a
// record that holds zeros. The count is returned whatever the index.
Read read(int index) {
    Read r{0, -1.0, {}};
    r.stats.launches = -1;
    r.count = vorn_kernel_timing_read(index, &r.ms, &r.stats);
    return r;
}

// Counts runs of the launch body, so a test can tell whether timed_launch ran the kernel even when
// timing failed or was skipped.
int launches = 0;

// The category is passed through as given. A "grouped" launch shows up in the grouped field of the
// record, as ResetZeroesTotalsAndKeepsTheRecord checks.
void launch(const void* kernel, int grid, int block, int shared = 0,
            const char* category = "custom") {
    timed_launch(kernel, category, grid, block, shared, stream, [] { ++launches; });
}

// Counts the occupancy queries the fake log holds for this handle. Tests use it to show that the
// registry asks again only when the block size changes.
int occupancy_queries(const void* kernel) {
    int n = 0;
    for (auto const& e : fake::log())
        if (e.call == Call::occupancy && e.target == kernel) ++n;
    return n;
}

class Timing : public ::testing::Test {
protected:
    // Clears the fake layer's log, failures and settings, but not the registry, so record indices
    // keep growing across tests.
    void SetUp() override {
        fake::reset();
        launches = 0;
    }
};

} // namespace

TEST_F(Timing, OneKernelLaunchedThreeTimes) {
    ASSERT_TRUE(vorn_kernel_timing_enabled());
    cudaFuncAttributes a{};
    a.numRegs = 40;
    a.localSizeBytes = 24;
    a.sharedSizeBytes = 22528;
    fake::set_func_attributes(a);
    fake::set_occupancy(3);
    fake::set_elapsed_ms(0.5f);
    // kernels[0] has not been launched before in this process, so its record is created at this
    // index.
    int const index = record_count();
    launch(&kernels[0], 10, 256);
    launch(&kernels[0], 11, 256);
    launch(&kernels[0], 12, 256, 1024);
    EXPECT_EQ(launches, 3);
    // Each timed launch leaves a start and a stop event alive until a read drains them: 3 launches
    // give 6.
    EXPECT_EQ(fake::live_events(), 6);
    Read r = read(index);
    EXPECT_EQ(r.count, index + 1);
    // Each of the three drained pairs reports the fake's 0.5 ms: 3 × 0.5 = 1.5.
    EXPECT_DOUBLE_EQ(r.ms, 1.5);
    // Grid 12 and dynamic shared 1024 come from the latest launch, not the first. memcmp checks
    // every field at once, so a field added to the struct must be added here too.
    KernelTimingStats const want{3, 40, 24, 22528, 256, 12, 3, 1024, 40, 0};
    EXPECT_EQ(std::memcmp(&r.stats, &want, sizeof want), 0);
    // Three launches with the same block size of 256 lead to a single occupancy query.
    EXPECT_EQ(occupancy_queries(&kernels[0]), 1);
    // The read above drained and destroyed all six events.
    EXPECT_EQ(fake::live_events(), 0);
    std::vector<const void*> recorded;
    for (auto const& e : fake::log())
        if (e.call == Call::event_record) {
            EXPECT_EQ(e.stream, stream);
            recorded.push_back(e.target);
        }
    // Three launches, each recording its start and its stop on the caller's stream.
    EXPECT_EQ(recorded.size(), 6u);
}

// A block of 128, then 128 with more dynamic shared memory, then 256 gives two queries: the change
// of shared size does not trigger one. Grid and block in the record come from the last launch.
TEST_F(Timing, OccupancyFollowsTheBlockSizeOnly) {
    int const index = record_count();
    launch(&kernels[1], 4, 128);
    launch(&kernels[1], 4, 128, 4096);
    launch(&kernels[1], 2, 256);
    Read r = read(index);
    EXPECT_EQ(r.stats.block, 256);
    EXPECT_EQ(r.stats.grid, 2);
    EXPECT_EQ(occupancy_queries(&kernels[1]), 2);
}

TEST_F(Timing, CapturedStreamIsNotTimed) {
    int const index = record_count();
    // While the stream is capturing, the body still runs, but no events are created and the new
    // kernel gets no record.
    fake::set_capture_status(cudaStreamCaptureStatusActive);
    launch(&kernels[2], 1, 32);
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(record_count(), index);
    EXPECT_EQ(fake::count(Call::event_create), 0);
}

TEST_F(Timing, ResetZeroesTotalsAndKeepsTheRecord) {
    int const index = record_count();
    launch(&kernels[3], 5, 64);
    launch(&kernels[3], 6, 64, 0, "grouped");
    // Reset also drains the pending events before zeroing the totals.
    vorn_kernel_timing_reset();
    EXPECT_EQ(fake::live_events(), 0);
    Read r = read(index);
    EXPECT_EQ(r.ms, 0.0);
    EXPECT_EQ(r.stats.launches, 0);
    // Values taken at launch, such as the register count the fake reported, survive the reset.
    // grouped drops back to 0 even though the last launch was grouped.
    EXPECT_EQ(r.stats.registers, 32);
    EXPECT_EQ(r.stats.block, 64);
    EXPECT_EQ(r.stats.grid, 6);
    EXPECT_EQ(r.stats.grouped, 0);
    launch(&kernels[4], 1, 32, 0, "grouped");
    // kernels[4] is new, so its record follows at index + 1, and its one grouped launch counts.
    EXPECT_EQ(read(index + 1).stats.grouped, 1);
}

TEST_F(Timing, ReadOutsideTheRecordsWritesNothing) {
    launch(&kernels[5], 1, 32);
    int const n = record_count();
    // -1, n, n + 5 and INT_MIN all fall outside [0, n). Each must leave ms and launches at their
    // seeds of -1.
    for (int index : {-1, n, n + 5, INT_MIN}) {
        Read r = read(index);
        EXPECT_EQ(r.count, n);
        EXPECT_EQ(r.ms, -1.0);
        EXPECT_EQ(r.stats.launches, -1);
    }
}

// ordinal picks which call of that kind fails (1 = first). A failure at the first event record
// comes before the body runs, so launched is 0. A failure at the second record comes after the
// body, so launched is 1. In every case the record exists with zero launches and no event stays
// alive.
TEST_F(Timing, FailedEventsThrowAndLeaveNoEventsBehind) {
    struct Case {
        Call call;
        int ordinal;
        const char* step;
        int launched;
    };
    // Each case starts from a fresh handle, beginning at kernels[20], so its record is new and
    // sits at index.
    int k = 20;
    for (Case c : {Case{Call::event_create, 1, "event (timing)", 0},
                   Case{Call::event_create, 2, "event (timing)", 0},
                   Case{Call::event_record, 1, "event record (timing)", 0},
                   Case{Call::event_record, 2, "event record (timing)", 1}}) {
        fake::reset();
        launches = 0;
        int const index = record_count();
        fake::fail(c.call, cudaErrorLaunchOutOfResources, c.ordinal);
        const void* kernel = &kernels[k++];
        EXPECT_EQ(what_of([&] { launch(kernel, 1, 32); }),
                  std::string("CUDA: ") + c.step + ": " +
                      cudaGetErrorString(cudaErrorLaunchOutOfResources));
        EXPECT_EQ(launches, c.launched);
        EXPECT_EQ(fake::live_events(), 0);
        Read r = read(index);
        EXPECT_EQ(r.count, index + 1);
        EXPECT_EQ(r.stats.launches, 0);
    }
}

TEST_F(Timing, DrainSkipsPairsWhoseEventsFail) {
    int const index = record_count();
    // Four launches leave four event pairs pending. The read drains them, the failed synchronize
    // and the failed elapsed-time call each drop one pair, and only 2 launches count.
    for (int k = 0; k < 4; ++k) launch(&kernels[7], 1, 32);
    fake::fail(Call::event_synchronize, cudaErrorLaunchFailure, 2);
    fake::fail(Call::event_elapsed_time, cudaErrorInvalidResourceHandle, 3);
    EXPECT_EQ(read(index).stats.launches, 2);
    EXPECT_EQ(fake::live_events(), 0);
}

// When the attribute, device-attribute and occupancy queries fail, the launch still counts and
// those fields read 0. block still comes from the launch itself.
TEST_F(Timing, FailedAttributeQueriesGiveZeros) {
    int const index = record_count();
    fake::fail(Call::func_get_attributes, cudaErrorInvalidDeviceFunction);
    fake::fail(Call::device_get_attribute, cudaErrorInvalidDevice, 0);
    fake::fail(Call::occupancy, cudaErrorInvalidDeviceFunction);
    launch(&kernels[8], 1, 96);
    Read r = read(index);
    EXPECT_EQ(r.stats.launches, 1);
    EXPECT_EQ(r.stats.registers, 0);
    EXPECT_EQ(r.stats.threads_per_sm, 0);
    EXPECT_EQ(r.stats.sm_count, 0);
    EXPECT_EQ(r.stats.blocks_per_sm, 0);
    EXPECT_EQ(r.stats.block, 96);
}

// A failed query that the registry ignores leaves no last error behind, so
// the launch check of the unit (cudaGetLastError right after its launch)
// passes, and so does the next one after a read.
TEST_F(Timing, IgnoredFailuresLeaveNoLastError) {
    // at_read marks the calls that are made only while draining, so those cases read before
    // checking the last error.
    struct Case {
        Call call;
        bool at_read;
    };
    int k = 0;
    for (Case c : {Case{Call::stream_is_capturing, false}, Case{Call::func_get_attributes, false},
                   Case{Call::get_device, false}, Case{Call::device_get_attribute, false},
                   Case{Call::occupancy, false}, Case{Call::event_synchronize, true},
                   Case{Call::event_elapsed_time, true}, Case{Call::event_destroy, true}}) {
        fake::reset();
        fake::fail(c.call, cudaErrorInvalidValue, 0);
        // kernels 24 to 31 are fresh handles, so each case goes through the attribute queries
        // again. k is already incremented, so the streamed label is the 1-based case number.
        const void* kernel = &kernels[24 + k++];
        launch(kernel, 1, 32);
        if (c.at_read) record_count();
        EXPECT_EQ(zelk::detail::cuda_api::get_last_error(), cudaSuccess) << k;
        // Shows that the failing call was actually reached, so the passing last-error check means
        // something.
        EXPECT_GT(fake::count(c.call), 0) << k;
    }
    EXPECT_EQ(launches, 8);
}

// Six threads launch 200 times each over three kernels (9 + t % 3), with a block of 32 or 64,
// while another thread keeps reading. The three records must sum to exactly 1200 launches, and
// only three new records may appear.
TEST_F(Timing, ConcurrentLaunchesReadsAndResets) {
    int const index = record_count();
    constexpr int threads = 6, per_thread = 200;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            double ms;
            KernelTimingStats s;
            vorn_kernel_timing_read(index, &ms, &s);
        }
    });
    std::vector<std::thread> launchers;
    for (int t = 0; t < threads; ++t)
        launchers.emplace_back([t] {
            for (int k = 0; k < per_thread; ++k)
                timed_launch(&kernels[9 + t % 3], "custom", k + 1, 32 * (1 + k % 2), 0, stream,
                             [] {});
        });
    for (auto& l : launchers) l.join();
    stop = true;
    reader.join();
    long long total = 0;
    for (int k = 0; k < 3; ++k) total += read(index + k).stats.launches;
    EXPECT_EQ(total, threads * per_thread);
    EXPECT_EQ(record_count(), index + 3);
    EXPECT_EQ(fake::live_events(), 0);
    vorn_kernel_timing_reset();
    EXPECT_EQ(read(index).stats.launches, 0);
}

// The body runs in a new process where the variable is unset before the registry is used. failures
// collects the mismatches as text and hands them back.
TEST(TimingOff, NoEventsNoRecords) {
    zelk::testing::in_fresh_process([] {
        unsetenv("VORN_KERNEL_TIMING");
        fake::reset();
        std::string failures;
        int ran = 0;
        timed_launch(&kernels[12], "custom", 1, 32, 0, stream, [&] { ++ran; });
        zelk::testing::expect_equal(failures, ran, 1, "launched");
        zelk::testing::expect_equal(failures, vorn_kernel_timing_enabled(), false, "enabled");
        Read r = read(0);
        zelk::testing::expect_equal(failures, r.count, 0, "records");
        zelk::testing::expect_equal(failures, r.stats.launches, -1LL, "untouched");
        // With timing off, the fake layer sees no call at all, not even the capture check.
        zelk::testing::expect_equal(failures, fake::log().size(), 0u, "calls");
        return failures;
    });
}
