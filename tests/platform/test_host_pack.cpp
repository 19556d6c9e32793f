/*
 * Tests for turning a solve problem into a SolvePack of slot tensors and scalars, and for reading
 * results back. pack_solve builds the pack from test_support::small_problem, which the expected
 * shapes show has five seeds and a seven-node tree, or from a tree the caller builds. The tests
 * check shapes, byte sizes and scalars, the tree-order copies of positions and weights, and the
 * default domain. unpack_solve and error_records are fed hand-written history and error words, and
 * call_solve, call_solve_text and refused are fed texts returned through a function pointer that
 * reads the file-level answer.
 */
#include "platform/host/solve_pack.hpp"
#include "solve/slots.hpp"
#include "tests/solve/small_problem.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using namespace zelk;
namespace slot = zelkplan::slot;

// The text a stand-in unit gives back, whatever the pack.
char const* answer = nullptr;
// Matches the unit's call signature but ignores every argument, so the text it returns is whatever
// the loop below stored in answer just before the call.
char const* answering(TensorArg const*, long long const*, CallContext const*) { return answer; }

// call_solve gives what its callers test: a refusal's text, and null for a
// solve whatever its status (a status text holds the solve's outputs);
// call_solve_text gives the unit's own text.
TEST(HostPack, CallSolveTellsRefusalsFromStatusTexts) {
    host::SolvePack const pack = host::pack_solve(test_support::small_problem());
    struct Case {
        char const* text;
        bool refused;
    };
    // Null and the two status texts are not refusals, while a slot error, an exception text, the
    // bare "statuses" and the empty string are, so a null result and an empty text are told apart.
    for (Case const c : {Case{nullptr, false},
                         Case{"unit_solve: status 3: the density holds 0 over the domain (statistic 12)", false},
                         Case{"unit_solve: status 5: the masses of the cells at the start of a stage", false},
                         Case{"unit_solve: slot 16 (targets): element (3) is -0.01", true},
                         Case{"unit_solve: std::bad_alloc", true}, Case{"unit_solve: statuses", true},
                         Case{"", true}}) {
        SCOPED_TRACE(c.text ? c.text : "null");
        answer = c.text;
        EXPECT_EQ(host::refused(c.text), c.refused);
        EXPECT_EQ(host::call_solve_text(&answering, pack), c.text);
        // EXPECT_EQ on char pointers compares addresses, so these checks also require that both
        // calls hand back the unit's own pointer rather than a copy of its text.
        EXPECT_EQ(host::call_solve(&answering, pack), c.refused ? c.text : nullptr);
    }
}

TEST(HostPack, ShapesFollowTheProblem) {
    host::SolvePack const pack = host::pack_solve(test_support::small_problem());
    struct Shape {
        int slot;
        std::vector<long long> shape;
    };
    // The counts follow the problem: 5 seeds, 7 tree nodes and a 6 by 9 history table. An empty
    // shape means a tensor with no dimensions.
    std::vector<Shape> const want{
        {slot::box_lo, {2}},         {slot::seed_order, {5}},  {slot::bsp_first, {7}},
        {slot::bsp_box, {7, 2, 2}},  {slot::weight_slope_in, {7, 2}}, {slot::positions, {5, 2}},
        {slot::domain_vertices, {4, 2}}, {slot::domain_cuts, {4}}, {slot::domain_vertex_count, {}},
        {slot::duplicates, {2}},     {slot::start_box, {5}},   {35, {}},
        {slot::image_count, {1}},    {slot::pixels, {4, 3}},   {slot::image_axes, {2, 2}},
        {slot::history, {6, 9}},     {slot::statistics, {32}}, {slot::barycentres, {5, 2}},
        {slot::cost, {}},            {slot::weight_slope, {7, 2}}, {slot::error_buffer, {26}},
    };
    for (auto const& w : want) EXPECT_EQ(pack.tensors[w.slot].shape, w.shape) << zelkplan::slot_table[w.slot].name;
    // Every slot's byte buffer must be exactly its element count times the width of its element
    // type.
    for (int s = 0; s < zelkplan::slot_count; ++s) {
        long long const bytes = pack.elements(s) * zelkplan::element_bytes(zelkplan::slot_table[s].element);
        EXPECT_EQ(static_cast<long long>(pack.tensors[s].bytes.size()), bytes) << zelkplan::slot_table[s].name;
    }
    // Seed and node counts, no limit on the input polygon and the image's
    // count, the table's rows as the step-count limit.
    EXPECT_EQ(pack.scalars, (std::array<long long, zelkplan::scalar_count>{5, 5, 7, 0, -1, -1, -1, 6, 0, 0}));
    std::int64_t pairs;
    // memcpy reads the eight bytes without the alignment or aliasing limits that a cast to an
    // int64 pointer would carry.
    std::memcpy(&pairs, pack.data<unsigned char>(51), 8);
    EXPECT_EQ(pairs, 1);
}

TEST(HostPack, UsesTheGivenTreeAndTheBoxAsDefaultDomain) {
    host::SolveProblem p = test_support::small_problem();
    // A hand-built one-node tree holding the seeds in reverse input order.
    host::CpuBsp tree;
    tree.levels = 1;
    tree.seed_order = {4, 3, 2, 1, 0};
    tree.inverse = {4, 3, 2, 1, 0};
    tree.first = {0};
    tree.end = {5};
    tree.left = {-1};
    tree.right = {-1};
    tree.box = {0.1, 0.2, 0.8, 0.9};
    host::SolvePack const pack = host::pack_solve(p, tree);
    double const* pos = pack.data<double>(slot::positions);
    double const* tree_weights = pack.data<double>(slot::weights_in);
    double const* start = pack.data<double>(slot::start_weights);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(pos[2 * k], p.positions[2 * (4 - k)]);
        EXPECT_EQ(pos[2 * k + 1], p.positions[2 * (4 - k) + 1]);
        // Tree-order copies are permuted, e.g. tree position 0 holds seed 4, while start_weights
        // stays in seed order.
        EXPECT_EQ(tree_weights[k], p.start_weights[4 - k]) << "tree position " << k;
        EXPECT_EQ(start[k], p.start_weights[k]) << "seed " << k;
    }
    EXPECT_EQ(pack.tensors[slot::bsp_box].shape, (std::vector<long long>{1, 2, 2}));
    std::vector<double> const square(pack.data<double>(slot::domain_vertices), pack.data<double>(slot::domain_vertices) + 8);
    // The domain is the unit square, counter-clockwise from the origin, not the tree's box {0.1,
    // 0.2, 0.8, 0.9}.
    EXPECT_EQ(square, (std::vector<double>{0, 0, 1, 0, 1, 1, 0, 1}));
    std::vector<int> const ids(pack.data<int>(slot::domain_cuts), pack.data<int>(slot::domain_cuts) + 4);
    // Each of the four square edges gets its own negative cut id.
    EXPECT_EQ(ids, (std::vector<int>{-1, -2, -3, -4}));
}

TEST(HostPack, FlagsArePackedAsEightByteIntegers) {
    host::SolveProblem p = test_support::small_problem();
    p.options.verbose = true;
    p.options.abs_tol = 0.125;
    host::SolvePack const pack = host::pack_solve(p);
    std::int64_t flag;
    // After verbose and abs_tol are set, slot 46 must hold the integer 1 in eight bytes and slot
    // 20 the double 0.125.
    std::memcpy(&flag, pack.data<unsigned char>(46), 8);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(*pack.data<double>(20), 0.125);
}

TEST(HostPack, UnpackReadsRowsWrittenAndStoredRecords) {
    host::SolvePack pack = host::pack_solve(test_support::small_problem());
    double* table = pack.data<double>(slot::history);
    // Row-major fill, so entry [r][c] holds 9r + c.
    for (int i = 0; i < 6 * 9; ++i) table[i] = i;
    *pack.data<int>(slot::history_step_count) = 40; // more than the table's 6 rows
    int* words = pack.data<int>(slot::error_buffer);
    // The count of 9 exceeds the eight records the buffer holds, so the result keeps the count but
    // only eight records.
    words[0] = 9;
    for (int r = 0; r < 8; ++r) {
        words[1 + 3 * r] = 1;
        words[2 + 3 * r] = r;
        words[3 + 3 * r] = 10 * r;
    }
    host::SolveResult const r = host::unpack_solve(pack);
    ASSERT_EQ(r.history.size(), 6u);
    EXPECT_EQ(r.history[1][0], 9.0);  // rows are 9 doubles apart
    // Row 5, column 7 gives 5 * 9 + 7 = 52, and the row count stays at 6 even though the step
    // count claims 40.
    EXPECT_EQ(r.history[5][7], 52.0);
    EXPECT_EQ(r.error_count, 9);
    ASSERT_EQ(r.errors.size(), 8u);
    EXPECT_EQ(r.errors[7].id, 7);
    EXPECT_EQ(r.errors[7].value, 70);
}

// The step-count limit scalar: below -1 the table's row count, else as given
// (-1: no limit).
TEST(HostPack, StepCountLimitScalar) {
    // Both -2 and -7 become the table's 6 rows, while -1 and every value from 0 up pass through
    // unchanged.
    for (auto [given, packed] : {std::pair<long long, long long>{-2, 6}, {-7, 6}, {-1, -1}, {0, 0}, {3, 3}}) {
        host::SolveProblem p = test_support::small_problem();
        p.history_limit = given;
        EXPECT_EQ(host::pack_solve(p).scalars[zelkplan::scalar::step_count_limit], packed) << given;
    }
}

// Stored records: no more than the count in word 0, the buffer's capacity of
// eight, or the whole records that the words hold behind word 0.
TEST(HostPack, ErrorRecordsStoredAreBoundedByCountCapacityAndWords) {
    struct Case {
        long long words;
        int count;
        long long stored;
    };
    // Records take three words after word 0, so stored = min(count, 8, (words - 1) / 3) with
    // negatives giving 0. For example, 7 words and count 5 give min(5, 8, 2) = 2, and 40 words
    // with count 12 give min(12, 8, 13) = 8.
    for (Case c : {Case{0, 5, 0}, Case{1, 3, 0}, Case{3, 2, 0}, Case{4, 2, 1}, Case{6, 9, 1}, Case{7, 5, 2},
                   Case{25, 0, 0}, Case{25, -1, 0}, Case{25, 9, 8}, Case{40, 3, 3}, Case{40, 12, 8}}) {
        std::vector<int> buffer(64, 0);
        buffer[0] = c.count;
        // Word w holds 100 + w, so record k reads kind, id and value from words 1 + 3k to 3 + 3k.
        for (int w = 1; w < 64; ++w) buffer[w] = 100 + w;
        std::vector<ErrorRecord> const r = host::error_records(buffer.data(), c.words);
        ASSERT_EQ(static_cast<long long>(r.size()), c.stored) << c.words << " words, count " << c.count;
        for (long long k = 0; k < c.stored; ++k) {
            EXPECT_EQ(r[k].kind, 101 + 3 * k);
            EXPECT_EQ(r[k].id, 102 + 3 * k);
            EXPECT_EQ(r[k].value, 103 + 3 * k);
        }
    }
    // A null buffer yields no records whatever word count is claimed.
    EXPECT_TRUE(host::error_records(nullptr, 25).empty());

    // A one-word buffer still reports its count.
    host::SolvePack pack = host::pack_solve(test_support::small_problem());
    pack.reshape(slot::error_buffer, {1});
    *pack.data<int>(slot::error_buffer) = 3;
    host::SolveResult const one = host::unpack_solve(pack);
    EXPECT_EQ(one.error_count, 3);
    EXPECT_TRUE(one.errors.empty());
}

} // namespace
