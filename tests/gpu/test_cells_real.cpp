// The card cell units as built for the card, against this machine's CUDA
// runtime: without a card each call ends at its first fill with the CUDA
// text, before any take.
#include <gtest/gtest.h>


#include <string>
#include <vector>

#include <cuda_runtime_api.h>

#include "common/tensor_arg.hpp"
#include "platform/host/take_arena.hpp"
#include "tests/gpu/real_unit.hpp"

using zelk::TensorArg;

namespace {

// The path of a built unit, the name of its entry point, and the dimension its argument shapes
// use.
struct RealUnit {
    const char* path;
    const char* entry;
    long long dim;
};

class CellsRealUnit : public ::testing::TestWithParam<RealUnit> {};

TEST_P(CellsRealUnit, ThrowsItsCudaTextAtTheFirstFillWithoutACard) {
    // On a machine without a card, a sync on the default stream must fail. Its code is the one the
    // unit has to report.
    if (zelk::testing::card_present()) GTEST_SKIP() << zelk::testing::card_present_reason;
    cudaError_t const code = cudaStreamSynchronize(nullptr);
    ASSERT_NE(code, cudaSuccess);

    RealUnit const& u = GetParam();
    zelk::testing::LoadedUnit const unit(u.path, u.entry);
    ASSERT_NE(unit.entry, nullptr);

    // Each argument's extents start at an offset into shape: for example, shape + 5 begins at n
    // for the per-point arrays, and shape + 6 at words for errors.
    long long const d = u.dim, n = 2, m = 1, words = 25;
    std::vector<double> box_lo(d, 0.0), box_hi(d, 1.0), node_box(2 * d, 0.0), slope(d, 0.0), offset(1, 0.0);
    std::vector<double> positions(n * d, 0.5), weights(n, 0.0), v(n, 1.0), out(n, 77.0);
    std::vector<long long> order{0, 1}, first{0}, end{2};
    // errors and out are filled with 77 so that any write made before the failing fill shows up.
    std::vector<int> errors(25, 77);
    long long const shape[] = {d, n, m, 2, d, n, words};
    TensorArg const args[] = {{box_lo.data(), shape, 0},    {box_hi.data(), shape, 0},
                              {order.data(), shape + 1, 0}, {first.data(), shape + 2, 0},
                              {end.data(), shape + 2, 0},   {first.data(), shape + 2, 0},
                              {end.data(), shape + 2, 0},   {node_box.data(), shape + 2, 0},
                              {slope.data(), shape + 2, 0}, {offset.data(), shape + 2, 0},
                              {positions.data(), shape + 5, 0}, {weights.data(), shape + 5, 0},
                              {nullptr, nullptr, 0},        {nullptr, nullptr, 0},
                              {v.data(), shape + 5, 0},     {out.data(), shape + 5, 0},
                              {errors.data(), shape + 6, 0}};
    zelk::host::TakeArena arena;
    zelk::CallContext const context = arena.context();
    // The entry must fail at its first fill, reporting the code of the sync above and naming the
    // unit's path.
    zelk::testing::expect_fill_failure([&] { unit.entry(args, nullptr, &context); }, code, u.path);
    EXPECT_EQ(errors, std::vector<int>(25, 77));
    EXPECT_EQ(out, std::vector<double>(n, 77.0));
    // No take may reach the arena before the fill fails.
    EXPECT_TRUE(arena.takes().empty());
}

// Test names come from the dimension: 2 gives cells2d, 3 gives cells3d.
INSTANTIATE_TEST_SUITE_P(Units, CellsRealUnit,
                         ::testing::Values(RealUnit{VORN_CELLS2D_REAL, "vorn_body_39a4c32fc53bed28cf4b", 2},
                                           RealUnit{VORN_CELLS3D_REAL, "vorn_body_e67d2413337d1ebe0ffb", 3}),
                         [](auto const& info) { return std::string(info.param.dim == 2 ? "cells2d" : "cells3d"); });

} // namespace
