// The records are passed by value into card kernels, whose argument blocks
// have fixed byte offsets: the argument records of the Hessian-rows kernel
// and the error-buffer argument of the 2-D cell passes are checked here; so
// are the cell record and the seed bundle that unit_solve hands to the
// engine unit across their shared-library boundary.
#include "common/cell.hpp"
#include "common/power_diagram.hpp"
#include "common/shape_var.hpp"
#include "common/tensor_arg.hpp"
#include "engine/bsp_seeds.hpp"
#include "engine/local2.hpp"
#include "tests/common/offsets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zelk;
using Space = CudaKernelMemorySpace;

// Mirrors the by-value inputs of the Hessian-rows kernel in their order: the power diagram, the
// starting polygon, then the seeds of the rows. Only member order and types matter here, since the
// test reads byte offsets off a zero-initialized instance.
struct RowsInputs {
    Diagram2<Space, false>::type diagram;
    Polygon2<Space>::type start;
    TensorView<long, Tuple<long long>, Space, Tuple<_batch_0>, Tuple<Ct<int, 8>>> seeds;
};

using Errors = ErrorBuffer<ErrorBufferView<Space>>;

// Outputs of the Hessian-rows kernel: neighbour ids and matching coefficients, both laid out as
// batch by neighbour with two run-time strides, and a per-row count variable that reports a need
// beyond its limit to the error buffer it carries.
struct Neighbors {
    TensorView<int, Tuple<long long, long long>, Space, Tuple<_batch_0, _num_nbr>, Tuple<long long, long long>> ids;
    TensorView<double, Tuple<long long, long long>, Space, Tuple<_batch_0, _num_nbr>, Tuple<long long, long long>>
        coefficients;
    ShapeVarView<View1<int, Space, _batch_0>, Errors> counts;
};

// Scratch for the cell passes: one row of words per thread with a compile-time stride on the word
// axis, plus two scalar shape variables, each carrying its own copy of the error buffer.
struct CellScratch {
    TensorView<int, Tuple<long long, long long>, Space, Tuple<_num_thread, _num_word>, Tuple<long long, Ct<int, 4>>>
        words;
    ShapeVarView<View0<int, Space>, Errors> reserved_count;
    ShapeVarView<View0<int, Space>, Errors> words_needed;
    Ct<long long, 32> alignment;
};

using namespace layout_testing;

// Pins the layout that every TensorView shares: run-time strides first, then extents, then the
// data pointer. With two long long strides and extents, these land at 0 and 8, then 24 and 32, and
// the pointer at 56. One such view therefore spans 64 bytes, the step that the Neighbors offsets
// below repeat.
TEST(Layout, ViewHoldsStridesThenExtentsThenData) {
    TensorView<double, Tuple<long long, long long>, CpuHostMemorySpace, Tuple<_num_step, _num_hist>,
               Tuple<long long, long long>>
        v{};
    // The values are distinct so that a swapped stride or extent slot shows up in the accessor
    // checks below.
    v.set_stride(0, 11);
    v.set_stride(1, 12);
    v.set_extent(0, 13);
    v.set_extent(1, 14);
    expect_offsets({{"stride 0", at(v, v.strides.head), 0},
                    {"stride 1", at(v, v.strides.tail.head), 8},
                    {"extent 0", at(v, v.extents.head), 24},
                    {"extent 1", at(v, v.extents.tail.head), 32},
                    {"data", at(v, v.data), 56}});
    // The templated accessors must read back the same slots that set_stride and set_extent wrote.
    EXPECT_EQ(v.stride<1>(), 12);
    EXPECT_EQ(v.extent<0>(), 13);
    // TensorArg is what bind_view takes. The binding test builds it from a data pointer, a shape
    // pointer and one more value, and it must stay 24 bytes.
    EXPECT_EQ(sizeof(TensorArg), 24u);
}

// The offsets are the same for double and float, so from x onward each member takes 8 bytes
// whatever T is: x at 16, then a member every 8 bytes up to uy at 80, which ends the 88-byte
// record.
template <class T>
void expect_local2_layout() {
    Local2<T> c{};
    EXPECT_EQ(sizeof(Local2<T>), 88u);
    // n and capacity are 4 bytes apart, the two flags sit in consecutive bytes 8 and 9, and bytes
    // 10 to 15 stay unused before x.
    expect_offsets({{"n", at(c, c.n), 0},
                    {"capacity", at(c, c.capacity), 4},
                    {"unbounded", at(c, c.unbounded), 8},
                    {"eq_valid", at(c, c.eq_valid), 9},
                    {"x", at(c, c.x), 16},
                    {"y", at(c, c.y), 24},
                    {"cuts", at(c, c.cuts), 32},
                    {"nx", at(c, c.nx), 40},
                    {"ny", at(c, c.ny), 48},
                    {"off", at(c, c.off), 56},
                    {"sd", at(c, c.sd), 64},
                    {"ux", at(c, c.ux), 72},
                    {"uy", at(c, c.uy), 80}});
}

// Both scalar types must yield the same 88-byte record.
TEST(Layout, CellRecordOfTheEngine) {
    expect_local2_layout<double>();
    expect_local2_layout<float>();
}

// Seven views, each a data pointer, one byte stride and one extent per axis,
// then 64 reserved bytes.
TEST(Layout, SeedBundleOfTheEngine) {
    // From the table: positions has two axes (strides 8 to 24, extents 24 to 40), weights one (40,
    // 48, 56), box three (strides 120 to 144, extents 144 to 168) and weight slope two. The
    // reserved block starts at 232, and its 64 bytes end the bundle at 296.
    engine::EngineSeeds s{};
    EXPECT_EQ(sizeof(engine::EngineSeeds), 296u);
    expect_offsets({{"positions", at(s, s.positions.data), 0},
                    {"positions strides", at(s, s.positions.stride), 8},
                    {"positions extents", at(s, s.positions.extent), 24},
                    {"weights", at(s, s.weights.data), 40},
                    {"weights stride", at(s, s.weights.stride), 48},
                    {"weights extent", at(s, s.weights.extent), 56},
                    {"first", at(s, s.first.data), 64},
                    {"first stride", at(s, s.first.stride), 72},
                    {"first extent", at(s, s.first.extent), 80},
                    {"end", at(s, s.end.data), 88},
                    {"end stride", at(s, s.end.stride), 96},
                    {"end extent", at(s, s.end.extent), 104},
                    {"box", at(s, s.box.data), 112},
                    {"box strides", at(s, s.box.stride), 120},
                    {"box extents", at(s, s.box.extent), 144},
                    {"weight slope", at(s, s.weight_slope.data), 168},
                    {"weight slope strides", at(s, s.weight_slope.stride), 176},
                    {"weight slope extents", at(s, s.weight_slope.extent), 192},
                    {"weight offset", at(s, s.weight_offset.data), 208},
                    {"weight offset stride", at(s, s.weight_offset.stride), 216},
                    {"weight offset extent", at(s, s.weight_offset.extent), 224},
                    {"reserved", at(s, s.reserved), 232}});
    EXPECT_EQ(sizeof(s.reserved), 64u);
}

// Each shape variable puts its limit 16 bytes before its id, and a by-value scalar sits 8 bytes
// before its limit: value_shape holds the value at 120, the limit at 128 and the id at 144. The
// vertex and cut counts hold a data pointer instead, at 688 and 736.
TEST(Layout, HessianRowsInputs) {
    RowsInputs r{};
    // These are references into r, so every offset is still measured from the start of the whole
    // argument block.
    auto const& d = r.diagram;
    auto const& b = d.bsp;
    auto const& s = r.start;
    // The last pinned member, the row seeds' data pointer at 808, ends the 816-byte record.
    EXPECT_EQ(sizeof(RowsInputs), 816u);
    // Each view puts its extent 24 bytes before its data pointer: seed order at 200 and 224, left
    // at 240 and 264. The first 16 bytes of the diagram are not pinned by this table.
    expect_offsets({
        {"box lo", at(r, d.box_lo.data), 16},
        {"box hi", at(r, d.box_hi.data), 40},
        {"boundary shape limit", at(r, d.boundary_shape.limit), 64},
        {"boundary shape id", at(r, d.boundary_shape.id), 80},
        {"start shape limit", at(r, d.start_shape.limit), 96},
        {"start shape id", at(r, d.start_shape.id), 112},
        {"scalar 0", at(r, d.value_shape.storage.value), 120},
        {"scalar 0 limit", at(r, d.value_shape.limit), 128},
        {"scalar 0 id", at(r, d.value_shape.id), 144},
        {"topology shape limit", at(r, d.topology_shape.limit), 160},
        {"topology shape id", at(r, d.topology_shape.id), 176},
        {"seed order extent", at(r, b.seed_order.extents.head), 200},
        {"seed order", at(r, b.seed_order.data), 224},
        {"left extent", at(r, b.left.extents.head), 240},
        {"left", at(r, b.left.data), 264},
        {"right extent", at(r, b.right.extents.head), 280},
        {"right", at(r, b.right.data), 304},
        {"first extent", at(r, b.first.extents.head), 320},
        {"first", at(r, b.first.data), 344},
        {"end extent", at(r, b.end.extents.head), 360},
        {"end", at(r, b.end.data), 384},
        {"box extent", at(r, b.box.extents.head), 400},
        {"box", at(r, b.box.data), 424},
        {"scalar 1", at(r, b.seed_shape.storage.value), 440},
        {"scalar 1 limit", at(r, b.seed_shape.limit), 448},
        {"scalar 1 id", at(r, b.seed_shape.id), 464},
        {"scalar 2", at(r, b.node_shape.storage.value), 472},
        {"scalar 2 limit", at(r, b.node_shape.limit), 480},
        {"scalar 2 id", at(r, b.node_shape.id), 496},
        {"positions extent", at(r, d.positions.extents.head), 520},
        {"positions", at(r, d.positions.data), 544},
        {"scalar 3", at(r, d.last_shape.storage.value), 560},
        {"scalar 3 limit", at(r, d.last_shape.limit), 568},
        {"scalar 3 id", at(r, d.last_shape.id), 584},
        {"start vertices extent", at(r, s.vertices.extents.head), 600},
        {"start vertices", at(r, s.vertices.data), 624},
        {"start cuts extent", at(r, s.cuts.extents.head), 640},
        {"start cuts", at(r, s.cuts.data), 664},
        {"start vertex count", at(r, s.vertex_count.storage.data), 688},
        {"scalar 4", at(r, s.vertex_count.limit), 696},
        {"vertex count id", at(r, s.vertex_count.id), 712},
        {"start cut count", at(r, s.cut_count.storage.data), 736},
        {"scalar 5", at(r, s.cut_count.limit), 744},
        {"cut count id", at(r, s.cut_count.id), 760},
        {"row seeds extent", at(r, r.seeds.extents.head), 784},
        {"row seeds", at(r, r.seeds.data), 808},
    });
}

// The error buffer embedded in a shape variable keeps its standalone layout. In counts it starts
// at 176, right after the limit, so its extent, data and capacity lie 8, 32 and 40 bytes further
// in, at 184, 208 and 216, as ErrorBufferArgumentOfTheCellPasses pins.
TEST(Layout, HessianRowsOutputsAndScratch) {
    Neighbors o{};
    EXPECT_EQ(sizeof(Neighbors), 232u);
    // ids fills bytes 0 to 64 with the two-axis slot pattern from the first test, and coefficients
    // repeats it from 64: 72, 88, 96 and 120.
    expect_offsets({
        {"ids row stride", at(o, o.ids.strides.head), 0},
        {"ids column stride", at(o, o.ids.strides.tail.head), 8},
        {"ids rows", at(o, o.ids.extents.head), 24},
        {"ids columns", at(o, o.ids.extents.tail.head), 32},
        {"ids", at(o, o.ids.data), 56},
        {"coefficients row stride", at(o, o.coefficients.strides.head), 64},
        {"coefficients column stride", at(o, o.coefficients.strides.tail.head), 72},
        {"coefficients rows", at(o, o.coefficients.extents.head), 88},
        {"coefficients columns", at(o, o.coefficients.extents.tail.head), 96},
        {"coefficients", at(o, o.coefficients.data), 120},
        {"counts extent", at(o, o.counts.storage.extents.head), 136},
        {"counts", at(o, o.counts.storage.data), 160},
        {"counts limit", at(o, o.counts.limit), 168},
        {"error buffer extent", at(o, o.counts.policy.view.extents.head), 184},
        {"error buffer", at(o, o.counts.policy.view.data), 208},
        {"capacity", at(o, o.counts.policy.capacity), 216},
        {"counts id", at(o, o.counts.id), 224},
    });
    // words has one run-time stride and one compile-time stride, so its single stride sits at 0,
    // its extents at 16 and 24, and its data at 48.
    CellScratch c{};
    EXPECT_EQ(sizeof(CellScratch), 240u);
    // Each scalar variable holds a data pointer, then its limit 8 bytes later, then an error
    // buffer. reserved_count's buffer starts at 88, giving data 120 and capacity 128, and its id
    // follows at 136, one whole 48-byte Errors after the buffer's start.
    expect_offsets({
        {"row stride", at(c, c.words.strides.head), 0},
        {"threads", at(c, c.words.extents.head), 16},
        {"words per row", at(c, c.words.extents.tail.head), 24},
        {"words", at(c, c.words.data), 48},
        {"reserved count", at(c, c.reserved_count.storage.data), 72},
        {"scalar 15", at(c, c.reserved_count.limit), 80},
        {"error buffer extent (1)", at(c, c.reserved_count.policy.view.extents.head), 96},
        {"error buffer (1)", at(c, c.reserved_count.policy.view.data), 120},
        {"capacity (1)", at(c, c.reserved_count.policy.capacity), 128},
        {"id 1", at(c, c.reserved_count.id), 136},
        {"words needed", at(c, c.words_needed.storage.data), 160},
        {"scalar 16", at(c, c.words_needed.limit), 168},
        {"error buffer extent (2)", at(c, c.words_needed.policy.view.extents.head), 184},
        {"error buffer (2)", at(c, c.words_needed.policy.view.data), 208},
        {"capacity (2)", at(c, c.words_needed.policy.capacity), 216},
        {"id 2", at(c, c.words_needed.id), 224},
    });
}

// The buffer as passed on its own: 48 bytes, with its extent at 8, the data pointer at 32 and the
// capacity at 40. The shape variables above embed this same layout.
TEST(Layout, ErrorBufferArgumentOfTheCellPasses) {
    Errors e{};
    EXPECT_EQ(sizeof(Errors), 48u);
    expect_offsets({{"extent", at(e, e.view.extents.head), 8},
                    {"data", at(e, e.view.data), 32},
                    {"capacity", at(e, e.capacity), 40}});
}

} // namespace
