// The card BSP units run whole on the block emulator: the tree equals the
// host builder's node for node, the entry's fills, takes and launches come in
// their order, and refusals, bad shapes and CUDA failures stop the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <cuda_runtime_api.h>

#include "gpu/support/kernel_timing.hpp"
#include "tests/gpu/bsp_trees.hpp"
#include "tests/gpu/card_testing.hpp"

using namespace zelk::testing::bsp;
using zelk::testing::BspCall;

namespace {

std::vector<TreeCase> edge_cases() {
    // Each case gives a name, the dimension and the seed coordinates; its fourth field, and a
    // fifth where present, are read by TreeCase. The "wide_rows" cases in the bulk set pass d + 2
    // in that fifth field.
    return {{"2d_special_values", 2, special(80, 2, 9), 4},
            {"3d_special_values_in_wide_rows", 3, special(80, 3, 11), 4, 5},
            {"3d_deeper_than_needed", 3, uniform(30, 3, 8), 6},
            {"2d_single_seed", 2, uniform(1, 2, 5), 3},
            {"2d_root_only", 2, uniform(40, 2, 6), 1}};
}

class CardTree : public ::testing::TestWithParam<TreeCase> {};

// Each case builds the tree on the emulated card and compares it with the host builder's tree,
// node for node.
TEST_P(CardTree, EqualsTheHostBuilderNodeForNode) { check_card_tree(GetParam()); }

// Test names come from the case names, so each name must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Edges, CardTree, ::testing::ValuesIn(edge_cases()),
                         [](auto const& info) { return info.param.name; });

// The scratch table: byte counts before padding, in the order of the takes.
std::vector<long long> scratch_table(int dims, long long n, long long nodes) {
    // h is the leaf count of a full tree of 2^L - 1 nodes, and l counts the blocks of 1024 seeds,
    // rounded up. For example, nodes = 127 gives h = 64, and n = 2000 gives l = 2.
    long long const h = (nodes + 1) / 2, l = (n + 1023) / 1024;
    // With dims = 2 and n = 900, scanned = max(1800, 256 * 2 * 1) = 1800. With dims = 3 and n =
    // 2000, scanned = max(6000, 1536) = 6000.
    long long const scanned = std::max(dims * n, 256 * dims * l);
    std::vector<long long> b;
    // The same four sizes are pushed twice, giving the first eight takes. The seven pushed below
    // bring the table to fifteen entries, one for each take that the refusal test walks through.
    for (int k = 0; k < 2; ++k)
        for (long long x : {8 * dims * n, 4 * dims * n, 4 * h, 4 * h}) b.push_back(x);
    // For scanned = 1800, the fourth size is max(4 * 2, 4) = 8. For n = 900, the last size is 4 *
    // 29 = 116.
    for (long long x : {4 * n, 4 * h, 1024 * dims * l, std::max(4 * ((scanned + 1023) / 1024), 4LL),
                        h, h, 4 * ((n + 31) / 32)})
        b.push_back(x);
    return b;
}

TEST(CardBsp, FillsEveryOutputBeforeTheWork) {
    // The lambda returns its failures as text rather than using gtest assertions. The device and
    // timing-registry queries it checks happen only on the first use within a process.
    zelk::testing::in_fresh_process([] {
        std::string failures;
        fake::reset();
        BspCall call(2, uniform(40, 2, 13), 2, 63);
        TakeArena arena;
        call.run(entry_of(2), arena);
        std::vector<fake::LogEntry> seen;
        // Only fills, waits, device queries, launches and memsets are kept. Any other logged call
        // would shift the indices checked below.
        for (auto const& e : fake::log())
            if (e.call == Call::fill_contiguous || e.call == Call::stream_synchronize ||
                e.call == Call::get_device || e.call == Call::device_get_attribute ||
                e.call == Call::launch_kernel || e.call == Call::memset_async)
                seen.push_back(e);
        struct Fill {
            const void* target;
            long long count, bytes;
        };
        // n = 40 seeds and 63 nodes. The error record holds 25 four-byte words. The node boxes
        // hold 63 * 4 doubles, a lower and an upper corner in two dimensions.
        Fill const fills[] = {{call.errors.data(), 25, 4},  {call.order.data(), 40, 8},
                              {call.inverse.data(), 40, 8}, {call.first.data(), 63, 8},
                              {call.end.data(), 63, 8},     {call.left.data(), 63, 8},
                              {call.right.data(), 63, 8},   {call.box.data(), 63 * 4, 8}};
        // Eight fill/wait pairs, the device query and four attribute queries make 21 entries.
        // Returning here stops the indexing below from running past the end.
        if (seen.size() < 21) return std::string("too few calls\n");
        for (std::size_t k = 0; k < std::size(fills); ++k) {
            // Fill k is at entry 2k, and the wait that must follow it is at entry 2k + 1.
            auto const& f = seen[2 * k];
            zelk::testing::expect_equal(failures, static_cast<int>(f.call),
                                        static_cast<int>(Call::fill_contiguous), "fill kind");
            zelk::testing::expect_equal(failures, f.target, fills[k].target, "fill target");
            zelk::testing::expect_equal(failures, f.n0, fills[k].count, "fill count");
            zelk::testing::expect_equal(failures, f.n1, fills[k].bytes, "fill element bytes");
            zelk::testing::expect_equal(failures, static_cast<int>(seen[2 * k + 1].call),
                                        static_cast<int>(Call::stream_synchronize), "fill waited");
        }
        // Entries 0 to 15 are the eight pairs, so the device query must come at 16.
        zelk::testing::expect_equal(failures, static_cast<int>(seen[16].call),
                                    static_cast<int>(Call::get_device), "device query");
        for (std::size_t k = 17; k < 21; ++k)
            zelk::testing::expect_equal(failures, static_cast<int>(seen[k].call),
                                        static_cast<int>(Call::device_get_attribute),
                                        "device attribute");
        // (The timing registry queries the device again at each new kernel.)
        for (std::size_t k = 21; k < seen.size(); ++k)
            if (seen[k].call == Call::fill_contiguous || seen[k].call == Call::stream_synchronize)
                failures += "a fill or a wait after the work began\n";
        return failures;
    });
}

// M = 0 or n = 0: only the fills run. A refusal at any of the fifteen
// takes: the earlier takes asked for the table's sizes, the later ones never
// reach the host, the text names the refused and the granted bytes, and
// nothing is launched.
TEST(CardBsp, EmptyInputsAndRefusalsLaunchNothing) {
    // work_of picks the launches and memsets out of the log. Neither may appear.
    auto nothing_launched = [] { return work_of(fake::log()).empty(); };
    // One case has no seeds and one has no nodes. Each must succeed with no take, no launch and
    // outputs left as the fills wrote them.
    for (auto [n, nodes] : {std::pair{0LL, 7LL}, std::pair{25LL, 0LL}}) {
        fake::reset();
        BspCall call(2, uniform(n, 2, 14), 2, nodes);
        TakeArena arena;
        EXPECT_EQ(call.run(entry_of(2), arena), nullptr);
        EXPECT_TRUE(arena.takes().empty());
        EXPECT_TRUE(nothing_launched());
        EXPECT_TRUE(call.all_zero());
    }
    for (auto [dims, n, nodes] : {std::tuple{2, 900LL, 127LL}, std::tuple{3, 2000LL, 255LL}}) {
        std::vector<long long> padded;
        // Each take asks for its size plus 16, rounded up to a multiple of 4. For example, 4h =
        // 256 becomes (256 + 19) & ~3 = 272, and 116 becomes 132.
        for (long long b : scratch_table(dims, n, nodes)) padded.push_back((b + 19) & ~3LL);
        // k picks which of the fifteen takes the arena refuses. takes() includes the refused one,
        // so it holds exactly k entries.
        for (int k = 1; k <= 15; ++k) {
            fake::reset();
            BspCall call(dims, uniform(n, dims, 15), dims, nodes);
            TakeArena arena(TakeArena::Options{.refuse_take = k});
            const char* text = call.run(entry_of(dims), arena);
            ASSERT_NE(text, nullptr) << k;
            ASSERT_EQ(arena.takes().size(), static_cast<std::size_t>(k));
            long long granted = 0;
            for (int j = 0; j < k; ++j) {
                EXPECT_EQ(arena.takes()[j].bytes, padded[j]) << dims << "-D take " << j + 1;
                EXPECT_EQ(arena.takes()[j].alignment, 4);
                // Only the takes before the refused one count as granted.
                if (j + 1 < k) granted += padded[j];
            }
            long long const refused = padded[k - 1];
            // Adding 524288 before the shift rounds to the nearest MB. For example, 600000 bytes
            // gives (600000 + 524288) >> 20 = 1.
            std::string const want =
                "vorn: the scratch pool refused " + std::to_string((refused + 524288) >> 20) +
                " MB ( " + std::to_string(refused) + " bytes ), after " +
                std::to_string((granted + 524288) >> 20) + " MB taken by this call";
            // Only the prefix is compared, so the message may carry more text after it.
            EXPECT_EQ(std::string(text).substr(0, want.size()), want) << k;
            EXPECT_TRUE(nothing_launched()) << k;
            EXPECT_TRUE(call.all_zero()) << k;
        }
    }
}

// spoil changes one shape of a valid call, and words must appear somewhere in the refusal text.
struct ShapeCase {
    std::string name;
    int dims;
    void (*spoil)(BspCall&);
    std::string words;
};

TEST(CardBsp, TensorsThatCannotHoldTheTreeAreLeftZero) {
    ShapeCase const cases[] = {
        {"node count", 2, [](BspCall& c) { c.shape_first = 4; }, "the node count 4 is not 2^L - 1"},
        {"short order", 3, [](BspCall& c) { c.shape_order = 24; },
         "the seed order holds 24 entries, fewer than 25"},
        {"short inverse", 2, [](BspCall& c) { c.shape_inverse = 3; }, "the inverse order holds 3"},
        {"short right", 3, [](BspCall& c) { c.shape_right = 6; }, "the right children holds 6"},
        {"short end", 2, [](BspCall& c) { c.shape_end = 6; }, "node end holds 6 entries, fewer than 7"},
        {"narrow rows", 3,
         [](BspCall& c) {
             // The row width is cut to 2 in three dimensions, and the row count is set back to 25.
             c.shape_seeds[1] = 2;
             c.shape_seeds[0] = 25;
         },
         "the seed rows hold 2 coordinates, fewer than 3"},
        {"box axes", 3, [](BspCall& c) { c.shape_box[2] = 2; },
         "the node boxes have the extents (7, 2, 2), not (7, 2, 3)"},
        {"box corners", 2, [](BspCall& c) { c.shape_box[1] = 1; },
         "the node boxes have the extents (7, 1, 2), not (7, 2, 2)"},
        {"box nodes", 3, [](BspCall& c) { c.shape_box[0] = 6; },
         "the node boxes have the extents (6, 2, 3), not (7, 2, 3)"},
        // Seed counts whose D n positions pass 2^31 - 1 (the seeds are
        // never read; the short order is the next check).
        {"positions", 3, [](BspCall& c) { c.shape_seeds[0] = 715827883; },
         "715827883 seeds of 3 coordinates pass the 32-bit positions"},
        {"positions within", 3,
         [](BspCall& c) {
             // 715827882 * 3 = 2147483646 fits under 2^31 - 1, while 715827883 * 3 = 2147483649
             // does not. Here the position check passes, so the short order is the refusal
             // reported.
             c.shape_seeds[0] = 715827882;
             c.shape_order = 5;
         },
         "the seed order holds 5 entries, fewer than 715827882"},
    };
    for (ShapeCase const& s : cases) {
        fake::reset();
        // The messages above quote 25 seeds and 7 nodes, so they depend on these counts.
        BspCall call(s.dims, uniform(25, s.dims, 16), s.dims, 7);
        s.spoil(call);
        TakeArena arena;
        const char* text = call.run(entry_of(s.dims), arena);
        ASSERT_NE(text, nullptr) << s.name;
        std::string const prefix =
            "vorn: the card BSP build (" + std::to_string(s.dims) + "-D) was not run: ";
        EXPECT_EQ(std::string(text).substr(0, prefix.size()), prefix) << s.name;
        EXPECT_NE(std::string(text).find(s.words), std::string::npos) << s.name << ": " << text;
        // Shape refusals must come before any take or launch, leaving the outputs zero.
        EXPECT_TRUE(arena.takes().empty()) << s.name;
        EXPECT_TRUE(work_of(fake::log()).empty()) << s.name;
        EXPECT_TRUE(call.all_zero()) << s.name;
    }
}

TEST(CardBsp, CudaFailuresLeaveTheEntryWithTheirStep) {
    struct Failure {
        Call call;
        int ordinal;
        const char* step;
        int launches; // launches that reached the layer, the failed one included
    };
    for (Failure f : {Failure{Call::get_last_error, 1, "launch (custom kernel)", 1},
                      Failure{Call::get_last_error, 30, "launch (custom kernel)", 30},
                      Failure{Call::memset_async, 2, "memset (zero fill)", 43}}) {
        fake::reset();
        // The given ordinal of that kind of call fails with cudaErrorLaunchFailure. The launch
        // count below then shows that the entry stopped at that step.
        fake::fail(f.call, cudaErrorLaunchFailure, f.ordinal);
        BspCall call(2, uniform(50, 2, 17), 2, 15);
        TakeArena arena;
        // The step's name and the CUDA text must reach the caller as the exception text.
        EXPECT_EQ(
            zelk::testing::what_of([&] { call.run(entry_of(2), arena); }),
            std::string("CUDA: ") + f.step + ": " + cudaGetErrorString(cudaErrorLaunchFailure));
        EXPECT_EQ(fake::count(Call::launch_kernel), f.launches) << f.step;
    }
}

TEST(CardBsp, WithoutContextNothingIsDone) {
    BspCall call(3, uniform(10, 3, 18), 3, 3);
    TakeArena refusing(TakeArena::Options{.refuse_take = 1});
    // The log is cleared only after this run, so the emptiness check below covers the direct call
    // alone.
    call.run(entry_of(3), refusing);
    fake::reset();
    // The entry is called with null second and third arguments. It must return a message naming
    // CallContext and make no CUDA call.
    const char* text = entry_of(3)(call.args.data(), nullptr, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("CallContext"), std::string::npos);
    EXPECT_TRUE(fake::log().empty());
}

TEST(CardBsp, EveryKernelHasOneTimingRecord) {
    zelk::testing::in_fresh_process([] {
        std::string failures;
        fake::reset();
        double ms = 0;
        zelk::detail::KernelTimingStats stats{};
        BspCall two(2, uniform(30, 2, 19), 2, 7);
        TakeArena arena;
        two.run(entry_of(2), arena);
        // Reading with -1 returns the record count. The counts are cumulative within this process,
        // so the 3-D build must add three records to the 2-D build's twelve.
        zelk::testing::expect_equal(failures, vorn_kernel_timing_read(-1, &ms, &stats), 12,
                                    "records after the 2-D build");
        BspCall three(3, uniform(30, 3, 20), 3, 7);
        three.run(entry_of(3), arena);
        zelk::testing::expect_equal(failures, vorn_kernel_timing_read(-1, &ms, &stats), 15,
                                    "records after the 3-D build too");
        return failures;
    });
}

} // namespace
