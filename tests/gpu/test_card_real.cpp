// The probe unit as built for the card, against this machine's CUDA runtime.
// It links nothing of the test build, so the unit binds to the real CUDA
// support unit.
#include <gtest/gtest.h>


#include <string>
#include <vector>

#include <cuda_runtime_api.h>

#include "common/tensor_arg.hpp"
#include "platform/host/take_arena.hpp"
#include "tests/gpu/real_unit.hpp"

using zelk::TensorArg;

TEST(RealProbeUnit, ThrowsItsCudaTextAtTheFirstFillWithoutACard) {
    if (zelk::testing::card_present()) GTEST_SKIP() << zelk::testing::card_present_reason;
    cudaError_t const code = cudaStreamSynchronize(nullptr);
    ASSERT_NE(code, cudaSuccess);

    zelk::testing::LoadedUnit const unit(VORN_PROBE_REAL, "vorn_body_5e1f7e5700000000c0de");
    ASSERT_NE(unit.entry, nullptr);

    std::vector<long long> values(10, 1), sums(2, 77), doubled(10, 77);
    std::vector<int> errors(25, 77);
    int count = 77;
    long long n = 10, two = 2, words = 25;
    TensorArg const args[] = {{values.data(), &n, 0},
                              {sums.data(), &two, 0},
                              {doubled.data(), &n, 0},
                              {&count, nullptr, 0},
                              {errors.data(), &words, 0}};
    zelk::host::TakeArena arena;
    zelk::CallContext const context = arena.context();
    zelk::testing::expect_fill_failure([&] { unit.entry(args, nullptr, &context); }, code);
    EXPECT_EQ(errors, std::vector<int>(25, 77));
    EXPECT_TRUE(arena.takes().empty());
}
