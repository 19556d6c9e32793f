// The BSP units as built for the card, against this machine's CUDA runtime:
// they load with their dependencies and end at their first fill without a
// card.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include <cuda_runtime_api.h>

#include "platform/host/take_arena.hpp"
#include "tests/gpu/bsp_call.hpp"

TEST(RealBspUnits, ThrowTheirCudaTextAtTheFirstFillWithoutACard) {
    int devices = 0;
    if (cudaGetDeviceCount(&devices) == cudaSuccess && devices > 0)
        GTEST_SKIP() << "a card is present: the host buffers here are no device memory";
    cudaError_t const code = cudaStreamSynchronize(nullptr);
    ASSERT_NE(code, cudaSuccess);

    struct Unit {
        const char* path;
        const char* entry;
        int dims;
    };
    for (Unit u : {Unit{VORN_BSP2D_REAL, "vorn_body_e4849248b219d70da2bc", 2},
                   Unit{VORN_BSP3D_REAL, "vorn_body_d3b799db7ddb4ad074c0", 3}}) {
        void* unit = dlopen(u.path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(unit, nullptr) << dlerror();
        auto entry = reinterpret_cast<zelk::UnitEntry>(dlsym(unit, u.entry));
        ASSERT_NE(entry, nullptr) << u.entry;
        zelk::testing::BspCall call(u.dims, std::vector<double>(30 * u.dims, 0.5), u.dims, 7);
        zelk::host::TakeArena arena;
        try {
            call.run(entry, arena, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("CUDA: fill: ") + cudaGetErrorString(code));
        }
        EXPECT_EQ(call.errors, std::vector<int>(25, zelk::testing::poison_word));
        EXPECT_TRUE(arena.takes().empty());
        dlclose(unit);
    }
}
