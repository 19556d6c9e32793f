// The by-value argument records of the two flat cell kernels: the byte
// offsets of every word their entries write and their kernels read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/index_space.hpp"
#include "gpu/flat/cut.hpp"
#include "gpu/flat/hessian_rows.hpp"
#include "tests/common/offsets.hpp"

namespace {

using namespace zelk;

using namespace layout_testing;

TEST(FlatLayout, ArgumentBlockPieces) {
    // Both kernel types are empty, so their size is 1. An index space over one long long extent
    // and one batch takes 16 bytes, and the empty one takes 1.
    EXPECT_EQ(sizeof(power_diagram_hessian_rows_kernel), 1u);
    EXPECT_EQ(sizeof(cut_kernel), 1u);
    EXPECT_EQ(sizeof(CartesianIndices<Tuple<long long>, Tuple<_batch_0>>), 16u);
    EXPECT_EQ(sizeof(CartesianIndices<Tuple<>, Tuple<>>), 1u);
}

TEST(FlatLayout, HessianRowsRecords) {
    power_diagram_hessian_rows_inputs in{};
    power_diagram_hessian_rows_outputs out{};
    power_diagram_hessian_rows_scratch sc{};
    // The total sizes must match the records the kernel reads, before any field offset is
    // compared.
    EXPECT_EQ(sizeof in, 816u);
    EXPECT_EQ(sizeof out, 232u);
    EXPECT_EQ(sizeof sc, 240u);
    auto const& b = in.diagram.bsp;
    auto const& n = out.neighbors;
    auto const& c = sc.scratch;
    // Each entry pairs a field name, its byte offset within its record found through at, and the
    // offset it must have.
    expect_offsets({
        {"seed order", at(in, b.seed_order.data), 224},
        {"node count", at(in, b.first.extents.head), 320},
        {"first", at(in, b.first.data), 344},
        {"end", at(in, b.end.data), 384},
        {"box", at(in, b.box.data), 424},
        {"positions", at(in, in.diagram.positions.data), 544},
        {"start vertices", at(in, in.start.vertices.data), 624},
        {"start cuts", at(in, in.start.cuts.data), 664},
        {"start vertex count", at(in, in.start.vertex_count.storage.data), 688},
        {"row seeds", at(in, in.seeds.data), 808},
        {"ids strides", at(out, n.ids.strides.head), 0},
        {"ids", at(out, n.ids.data), 56},
        {"coefficient strides", at(out, n.coefficients.strides.head), 64},
        {"coefficients", at(out, n.coefficients.data), 120},
        {"counts", at(out, n.counts.storage.data), 160},
        {"counts limit", at(out, n.counts.limit), 168},
        {"error buffer", at(out, n.counts.policy.view.data), 208},
        {"capacity", at(out, n.counts.policy.capacity), 216},
        {"counts id", at(out, n.counts.id), 224},
        {"row stride", at(sc, c.words.strides.head), 0},
        {"words per row", at(sc, c.words.extents.tail.head), 24},
        {"words", at(sc, c.words.data), 48},
        {"words needed", at(sc, c.words_needed.storage.data), 160},
        {"words needed limit", at(sc, c.words_needed.limit), 168},
        {"words needed errors", at(sc, c.words_needed.policy.view.data), 208},
        {"words needed id", at(sc, c.words_needed.id), 224},
    });
}

TEST(FlatLayout, CutRecords) {
    cut_inputs in{};
    cut_outputs out{};
    EXPECT_EQ(sizeof in, 240u);
    EXPECT_EQ(sizeof out, 264u);
    EXPECT_EQ(sizeof(cut_scratch), 240u);
    auto const& o = out.cell;
    // The two input counters have no error view and sit 48 bytes apart (152/160/176, then
    // 200/208/224). The two output counters each carry an error view and sit 88 bytes apart (96 to
    // 184, 160 to 248).
    expect_offsets({
        {"cut id", at(in, in.id), 0},
        {"direction", at(in, in.direction.data), 24},
        {"offset", at(in, in.offset.data), 48},
        {"vertices extent", at(in, in.cell.vertices.extents.head), 64},
        {"vertices", at(in, in.cell.vertices.data), 88},
        {"cuts extent", at(in, in.cell.cuts.extents.head), 104},
        {"cuts", at(in, in.cell.cuts.data), 128},
        {"vertex count", at(in, in.cell.vertex_count.storage.data), 152},
        {"vertex count limit", at(in, in.cell.vertex_count.limit), 160},
        {"vertex count id", at(in, in.cell.vertex_count.id), 176},
        {"cut count", at(in, in.cell.cut_count.storage.data), 200},
        {"cut count limit", at(in, in.cell.cut_count.limit), 208},
        {"cut count id", at(in, in.cell.cut_count.id), 224},
        {"out vertices extent", at(out, o.vertices.extents.head), 8},
        {"out vertices", at(out, o.vertices.data), 32},
        {"out cuts extent", at(out, o.cuts.extents.head), 48},
        {"out cuts", at(out, o.cuts.data), 72},
        {"out vertex count", at(out, o.vertex_count.storage.data), 96},
        {"out vertex limit", at(out, o.vertex_count.limit), 104},
        {"errors extent (0)", at(out, o.vertex_count.policy.view.extents.head), 120},
        {"errors (0)", at(out, o.vertex_count.policy.view.data), 144},
        {"capacity (0)", at(out, o.vertex_count.policy.capacity), 152},
        {"id 0", at(out, o.vertex_count.id), 160},
        {"out cut count", at(out, o.cut_count.storage.data), 184},
        {"out cut limit", at(out, o.cut_count.limit), 192},
        {"errors extent (1)", at(out, o.cut_count.policy.view.extents.head), 208},
        {"errors (1)", at(out, o.cut_count.policy.view.data), 232},
        {"capacity (1)", at(out, o.cut_count.policy.capacity), 240},
        {"id 1", at(out, o.cut_count.id), 248},
    });
}

} // namespace
