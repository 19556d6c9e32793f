// A whole card entry (the probe unit over the support code) on the block
// emulator with the fake CUDA layer, in the test and as two separately
// loaded units.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <barrier>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <cuda_runtime_api.h>

#include "common/tensor_arg.hpp"
#include "gpu/support/emulator.hpp"
#include "gpu/support/fake_cuda_api.hpp"
#include "gpu/support/kernel_timing.hpp"
#include "platform/host/take_arena.hpp"
#include "tests/gpu/card_testing.hpp"

// Returns null on success and otherwise a text describing the failure.
extern "C" const char* vorn_body_5e1f7e5700000000c0de(zelk::TensorArg const*, long long const*,
                                                      zelk::CallContext const*);

namespace fake = zelk::detail::fake_cuda;
using fake::Call;
using zelk::TensorArg;
using zelk::host::TakeArena;

namespace {

using Entry = const char* (*)(TensorArg const*, long long const*, zelk::CallContext const*);

// The probe's tensors over host memory, outputs poisoned.
struct ProbeCall {
    // args holds pointers to members n, two, error_words and count as well as to vector data, so a
    // ProbeCall must not be copied or moved once built. Every output starts at 77.
    explicit ProbeCall(std::vector<long long> v)
        : values(std::move(v)), n{static_cast<long long>(values.size())}, sums(2, 77),
          doubled(values.size(), 77), count(77), errors(25, 77) {
        args = {TensorArg{values.data(), &n, 0}, TensorArg{sums.data(), &two, 0},
                TensorArg{doubled.data(), &n, 0}, TensorArg{&count, nullptr, 0},
                TensorArg{errors.data(), &error_words, 0}};
    }
    // No scalar values are passed; the context comes from the arena, so its takes are recorded
    // there.
    const char* run(Entry entry, TakeArena& arena) {
        zelk::CallContext context = arena.context(reinterpret_cast<CUstream_st*>(0x9));
        return entry(args.data(), nullptr, &context);
    }
    std::vector<long long> values;
    long long n;
    long long two = 2;
    long long error_words = 25;
    std::vector<long long> sums;
    std::vector<long long> doubled;
    int count;
    std::vector<int> errors;
    std::vector<TensorArg> args;
};

std::vector<long long> values(int n) {
    std::vector<long long> v(static_cast<std::size_t>(n));
    // Values fall between -1000 and 1000, so both signs occur and the negatives count is
    // non-trivial.
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = (i * 7919LL) % 2001 - 1000;
    return v;
}

} // namespace

TEST(ProbeEntry, RunsWholeOnTheEmulator) {
    // Sizes on both sides of multiples of 256 under two emulator seeds; the results must not
    // depend on the seed.
    for (int n : {1, 255, 1000, 4097}) {
        for (std::uint64_t seed : {1u, 2u}) {
            fake::reset();
            zelk::detail::emu::set_seed(seed);
            ProbeCall call(values(n));
            TakeArena arena;
            EXPECT_EQ(call.run(vorn_body_5e1f7e5700000000c0de, arena), nullptr);
            long long const sum = std::accumulate(call.values.begin(), call.values.end(), 0LL);
            long long negatives = 0;
            for (long long x : call.values) negatives += x < 0;
            // sums holds the total and then the number of negative values.
            EXPECT_EQ(call.sums, (std::vector<long long>{sum, negatives})) << n;
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(call.doubled[static_cast<std::size_t>(i)],
                          2 * call.values[static_cast<std::size_t>(i)]);
            EXPECT_EQ(call.count, n);
            EXPECT_EQ(call.errors, std::vector<int>(25, 0));
            ASSERT_EQ(arena.takes().size(), 1u);
            // One take per call; for n = 1000, (1000 + 255) / 256 = 4, 4 * 8 + 19 = 51, and
            // masking the low two bits gives 48.
            EXPECT_EQ(arena.takes()[0].bytes, ((n + 255) / 256 * 8 + 19) & ~3);
        }
    }
}

TEST(ProbeEntry, FollowsTheEntrySkeletonInOrder) {
    // Runs in a fresh process with VORN_KERNEL_TIMING unset, so earlier tests and that variable
    // cannot change the logged calls.
    zelk::testing::in_fresh_process([] {
        unsetenv("VORN_KERNEL_TIMING");
        fake::reset();
        ProbeCall call(values(300));
        TakeArena arena;
        call.run(vorn_body_5e1f7e5700000000c0de, arena);
        std::vector<Call> calls;
        for (auto const& e : fake::log())
            if (e.call != Call::get_last_error) calls.push_back(e.call);
        std::vector<Call> const want = {
            Call::fill_contiguous,      Call::stream_synchronize, // error buffer
            Call::fill_contiguous,      Call::stream_synchronize, // sums
            Call::fill_contiguous,      Call::stream_synchronize, // doubled
            Call::launch_kernel,        Call::stream_synchronize, // count := 0
            Call::get_device,           Call::device_get_attribute, Call::device_get_attribute,
            Call::device_get_attribute, Call::device_get_attribute, Call::launch_kernel,
            Call::launch_kernel,                                  // the unit's own kernels
            Call::launch_kernel,        Call::stream_synchronize, // doubled values
            Call::launch_kernel,        Call::stream_synchronize, // count := n
        };
        std::string failures;
        if (calls != want) failures += "calls not in the skeleton's order\n";
        auto log = fake::log();
        // log.front() is taken from the raw log, so the very first call, before any
        // get_last_error, must be the 25-word fill of the error buffer.
        zelk::testing::expect_equal(failures, log.front().target,
                                    static_cast<const void*>(call.errors.data()), "first fill");
        zelk::testing::expect_equal(failures, log.front().n0, 25, "error buffer words");
        return failures;
    });
}

TEST(ProbeEntry, RefusedTakeReturnsTheTextAndLaunchesNothing) {
    fake::reset();
    ProbeCall call(values(1000));
    // With a refused take and n = 1000, the text reports the same 48 bytes that
    // RunsWholeOnTheEmulator expects the take to ask for.
    TakeArena arena(TakeArena::Options{.refuse_take = 1});
    const char* text = call.run(vorn_body_5e1f7e5700000000c0de, arena);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).substr(0, 60),
              "vorn: the scratch pool refused 0 MB ( 48 bytes ), after 0 MB");
    int own = 0;
    for (auto const& e : fake::log())
        if (e.call == Call::launch_kernel) ++own;
    // Only one launch occurs, while sums has already been filled from 77 to zeros, so the fills
    // come before the take and no later kernel runs.
    EXPECT_EQ(own, 1);
    EXPECT_EQ(call.sums, (std::vector<long long>{0, 0}));
}

TEST(ProbeEntry, FirstFailedCallLeavesTheEntryAsItsCudaText) {
    fake::reset();
    // The second stream sync fails, which is the one after the second fill; the entry throws with
    // the CUDA error text and makes no third fill.
    fake::fail(Call::stream_synchronize, cudaErrorIllegalAddress, 2);
    ProbeCall call(values(10));
    TakeArena arena;
    try {
        call.run(vorn_body_5e1f7e5700000000c0de, arena);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("CUDA: sync (fill): ") + cudaGetErrorString(cudaErrorIllegalAddress));
    }
    EXPECT_EQ(fake::count(Call::fill_contiguous), 2);
}

TEST(ProbeEntry, WithoutContextNothingIsDone) {
    fake::reset();
    ProbeCall call(values(10));
    // A null context must be refused before any CUDA call is logged.
    const char* text = vorn_body_5e1f7e5700000000c0de(call.args.data(), nullptr, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("CallContext"), std::string::npos);
    EXPECT_TRUE(fake::log().empty());
}

TEST(ProbeEntry, EachThreadKeepsItsOwnResultText) {
    fake::reset();
    std::barrier both(2);
    std::vector<std::string> seen(2);
    auto body = [&](int t) {
        ProbeCall call(values(t == 0 ? 100 : 5000));
        TakeArena arena(TakeArena::Options{.refuse_take = 1});
        const char* text = call.run(vorn_body_5e1f7e5700000000c0de, arena);
        std::string const mine = text;
        // Two barrier rounds keep both threads' texts alive until both calls are done, so a text
        // shared between threads would show up as changed.
        both.arrive_and_wait();
        both.arrive_and_wait();
        // text == mine compares contents, since mine is a std::string.
        seen[static_cast<std::size_t>(t)] = text == mine ? mine : "changed";
    };
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
    EXPECT_NE(seen[0], "changed");
    EXPECT_NE(seen[1], "changed");
    // The two threads ask for different sizes, so their texts must differ.
    EXPECT_NE(seen[0], seen[1]);
}

namespace {

struct Unit {
    // RTLD_LOCAL keeps each library's symbols to itself, so two loads of the probe unit do not
    // share state.
    explicit Unit(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle) {
            entry = reinterpret_cast<Entry>(dlsym(handle, "vorn_body_5e1f7e5700000000c0de"));
            read = reinterpret_cast<decltype(&vorn_kernel_timing_read)>(
                dlsym(handle, "vorn_kernel_timing_read"));
        }
    }
    ~Unit() {
        if (handle) dlclose(handle);
    }
    long long launches(int index) const {
        double ms = 0;
        zelk::detail::KernelTimingStats s{};
        // read's return value is compared against index; when it is not greater, the result is -1
        // rather than a launch count.
        return read(index, &ms, &s) > index ? s.launches : -1;
    }
    void* handle;
    Entry entry = nullptr;
    decltype(&vorn_kernel_timing_read) read = nullptr;
};

} // namespace

TEST(ProbeUnits, TwoLoadedUnitsKeepTheirOwnTimingRegistry) {
    Unit a(VORN_PROBE_EMULATED), b(VORN_PROBE_EMULATED_TWIN);
    ASSERT_NE(a.handle, nullptr) << dlerror();
    ASSERT_NE(b.handle, nullptr) << dlerror();
    ASSERT_NE(a.entry, nullptr);
    ASSERT_NE(b.read, nullptr);
    // Three calls on unit a and one on b: at two launches per call, a must report 6 and b 2, which
    // holds only if each loaded unit keeps its own timing registry.
    for (int k = 0; k < 3; ++k) {
        ProbeCall call(values(500));
        TakeArena arena;
        EXPECT_EQ(call.run(a.entry, arena), nullptr);
    }
    ProbeCall call(values(500));
    TakeArena arena;
    EXPECT_EQ(call.run(b.entry, arena), nullptr);
    EXPECT_EQ(a.launches(0), 6);
    EXPECT_EQ(b.launches(0), 2);
}
