// The card BSP units against the host builder over many point sets,
// node for node, and the launch sequence of one build. (Too slow for the
// sanitizer trees; test_card_bsp runs the edge cases there.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/gpu/bsp_trees.hpp"

using namespace zelk::testing::bsp;
using zelk::testing::BspCall;

namespace {

std::vector<TreeCase> bulk_cases() {
    std::vector<TreeCase> v;
    // Eleven cases per dimension, with each point generator given its own seed.
    for (int d : {2, 3}) {
        std::string const D = std::to_string(d) + "d_";
        v.push_back({D + "uniform_1500", d, uniform(1500, d, 1)});
        v.push_back({D + "uniform_3000", d, uniform(3000, d, 2)});
        v.push_back({D + "duplicates", d, duplicates(300, d, 7, 3)});
        v.push_back(
            {D + "one_point", d, std::vector<double>(static_cast<std::size_t>(100 * d), 0.375), 4});
        // Every axis but the last is fixed at 0.5, so all seeds lie on a line along the last axis.
        v.push_back({D + "collinear_on_last_axis", d, rows_of(200, d, [d](long long i, int a) {
                         return a == d - 1 ? std::sin(0.37 * static_cast<double>(i)) : 0.5;
                     })});
        // All coordinates of a seed are equal, so the extents of the set are equal on every axis.
        v.push_back({D + "diagonal_equal_extents", d, rows_of(150, d, [](long long i, int) {
                         return std::cos(0.1 * static_cast<double>(i));
                     })});
        v.push_back({D + "fewer_than_leaf", d, uniform(7, d, 4), 3});
        v.push_back({D + "unsplit_root", d, uniform(10, d, 7), 2});
        // Coordinate a is digit a of i in base side, times 0.25. In 3-D this fills the 6^3 = 216
        // grid exactly. In 2-D the 216 points cover 14 full rows of 15 and 6 of the next.
        v.push_back({D + "grid_ties", d, rows_of(216, d, [d](long long i, int a) {
                         long long const side = d == 2 ? 15 : 6;
                         long long k = i;
                         for (int b = 0; b < a; ++b) k /= side;
                         return 0.25 * static_cast<double>(k % side);
                     })});
        v.push_back({D + "signed_zeros", d,
                     rows_of(64, d,
                             [](long long i, int a) {
                                 // Coordinates cycle through -0.0, 0.0 and a few multiples of 0.5.
                                 return (i + a) % 3 == 0   ? -0.0
                                        : (i + a) % 3 == 1 ? 0.0
                                                           : 0.5 * static_cast<double>(i % 5);
                             }),
                     4});
        v.push_back({D + "wide_rows", d, uniform(500, d, 10), 0, d + 2});
    }
    // These cases run here in one dimension, while the edge-case list runs them in the other.
    v.push_back({"3d_special_values", 3, special(120, 3, 9), 5});
    v.push_back({"2d_deeper_than_needed", 2, uniform(30, 2, 8), 6});
    v.push_back({"3d_single_seed", 3, uniform(1, 3, 5), 3});
    v.push_back({"3d_root_only", 3, uniform(40, 3, 6), 1});
    return v;
}

class CardTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(CardTree, EqualsTheHostBuilderNodeForNode) { check_card_tree(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Sets, CardTree, ::testing::ValuesIn(bulk_cases()),
                         [](auto const& info) { return info.param.name; });

TEST(CardBsp, LaunchesOneLevelPerStepWithTheStatedGrids) {
    // n = 1500, M = 7 in three dimensions: two tiles per axis list, two
    // partitioned levels.
    fake::reset();
    BspCall call(3, uniform(1500, 3, 12), 3, 7);
    TakeArena arena;
    ASSERT_EQ(call.run(entry_of(3), arena), nullptr);
    struct Step {
        Call call;
        long long a, b; // launch: grid, block; memset: byte value, bytes
    };
    // The want list is built in launch order: one launch of 36 blocks, then eight repeats of the
    // same five launches.
    std::vector<Step> want{{Call::launch_kernel, 36, 128}};
    for (int p = 0; p < 8; ++p)
        for (Step s : {Step{Call::launch_kernel, 6, 256}, Step{Call::launch_kernel, 2, 128},
                       Step{Call::launch_kernel, 1, 128}, Step{Call::launch_kernel, 12, 128},
                       Step{Call::launch_kernel, 6, 256}})
            want.push_back(s);
    // A zero fill of 4 * 1500 bytes, one 4-byte word per seed.
    want.push_back({Call::memset_async, 0, 4 * 1500});
    want.push_back({Call::launch_kernel, 1, 1});
    // Each of the two partitioned levels repeats the same six steps, including a zero fill of 4 *
    // 47 bytes.
    for (int level = 0; level < 2; ++level)
        for (Step s : {Step{Call::launch_kernel, 1, 128}, Step{Call::memset_async, 0, 4 * 47},
                       Step{Call::launch_kernel, 12, 128}, Step{Call::launch_kernel, 3, 128},
                       Step{Call::launch_kernel, 1, 128}, Step{Call::launch_kernel, 24, 128}})
            want.push_back(s);
    want.push_back({Call::launch_kernel, 1, 128});
    want.push_back({Call::launch_kernel, 12, 128});
    auto const got = work_of(fake::log());
    // The sizes must match before the entries are indexed pairwise. The full list is 1 + 40 + 2 +
    // 12 + 2 = 57 steps.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].first, want[k].call) << k;
        // For launches, n0 and n1 hold the grid and block size. For memsets, they hold the byte
        // value and the byte count.
        EXPECT_EQ(got[k].second.n0, want[k].a) << k;
        EXPECT_EQ(got[k].second.n1, want[k].b) << k;
    }
}

} // namespace
