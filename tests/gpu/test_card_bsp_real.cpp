// The BSP units as built for the card, against this machine's CUDA runtime:
// they load with their dependencies and end at their first fill without a
// card.
#include <gtest/gtest.h>


#include <string>
#include <vector>

#include <cuda_runtime_api.h>

#include "platform/host/take_arena.hpp"
#include "tests/gpu/bsp_call.hpp"
#include "tests/gpu/real_unit.hpp"

TEST(RealBspUnits, ThrowTheirCudaTextAtTheFirstFillWithoutACard) {
    if (zelk::testing::card_present()) GTEST_SKIP() << zelk::testing::card_present_reason;
    cudaError_t const code = cudaStreamSynchronize(nullptr);
    ASSERT_NE(code, cudaSuccess);

    struct Unit {
        const char* path;
        const char* entry;
        int dims;
    };
    for (Unit u : {Unit{VORN_BSP2D_REAL, "vorn_body_e4849248b219d70da2bc", 2},
                   Unit{VORN_BSP3D_REAL, "vorn_body_d3b799db7ddb4ad074c0", 3}}) {
        zelk::testing::LoadedUnit const unit(u.path, u.entry);
        ASSERT_NE(unit.entry, nullptr);
        zelk::testing::BspCall call(u.dims, std::vector<double>(30 * u.dims, 0.5), u.dims, 7);
        zelk::host::TakeArena arena;
        zelk::testing::expect_fill_failure([&] { call.run(unit.entry, arena, nullptr); }, code, u.path);
        EXPECT_EQ(call.errors, std::vector<int>(25, zelk::testing::poison_word));
        EXPECT_TRUE(arena.takes().empty());
    }
}
