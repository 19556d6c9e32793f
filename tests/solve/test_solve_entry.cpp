// The entry against a capturing driver and a pool that records its calls.
#include "solve/entry/checks.hpp"
#include "solve/slots.hpp"
#include "solve/sweep/scratch.hpp"
#include "solve/unit_solve.hpp"
#include "tests/solve/capture_driver.hpp"
#include "tests/solve/recording_pool.hpp"
#include "tests/solve/small_problem.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace zelk;
using zelkplan::SolverOptions;
using zelkplan::capture::captured;
namespace slot = zelkplan::slot;

char const* call(host::SolvePack const& pack) {
    captured.reset();
    return host::call_solve_text(&vorn_body_7d87f1376a71a5d9b1ea, pack);
}

template <class T>
void set_value(host::SolvePack& pack, int s, T v) {
    ASSERT_EQ(pack.tensors[s].bytes.size(), sizeof v);
    std::memcpy(pack.tensors[s].bytes.data(), &v, sizeof v);
}

template <class V>
void expect_view(V const& v, host::SolvePack const& pack, int s) {
    EXPECT_EQ(static_cast<void const*>(v.data), static_cast<void const*>(pack.tensors[s].bytes.data())) << "slot " << s;
    if constexpr (V::rank > 0) {
        EXPECT_EQ(v.template extent<0>(), pack.tensors[s].shape[0]) << "slot " << s;
    }
}

class Entry : public ::testing::Test {
protected:
    host::SolvePack pack = host::pack_solve(test_support::small_problem());
};

TEST_F(Entry, BindsEveryRecordToItsSlotsAndScalars) {
    for (int k = 0; k < zelkplan::scalar_count; ++k) pack.scalars[k] = 100 + k;
    ASSERT_EQ(call(pack), nullptr);
    ASSERT_TRUE(captured);
    auto const& c = *captured;

    auto const& in = c.in;
    int const in_slots[] = {slot::box_lo, slot::box_hi, slot::seed_order, slot::bsp_left, slot::bsp_right,
                            slot::bsp_first, slot::bsp_end, slot::bsp_box, slot::weight_slope_in,
                            slot::weight_offset_in, slot::positions, slot::weights_in};
    expect_view(in.box_lo, pack, in_slots[0]);
    expect_view(in.box_hi, pack, in_slots[1]);
    expect_view(in.bsp.seed_order, pack, in_slots[2]);
    expect_view(in.bsp.left, pack, in_slots[3]);
    expect_view(in.bsp.right, pack, in_slots[4]);
    expect_view(in.bsp.first, pack, in_slots[5]);
    expect_view(in.bsp.end, pack, in_slots[6]);
    expect_view(in.bsp.box, pack, in_slots[7]);
    expect_view(in.bsp.weight_slope, pack, in_slots[8]);
    expect_view(in.bsp.weight_offset, pack, in_slots[9]);
    expect_view(in.positions, pack, in_slots[10]);
    expect_view(in.weights, pack, in_slots[11]);
    EXPECT_EQ(in.value_shape.value(), 100);
    EXPECT_EQ(in.bsp.seed_shape.value(), 101);
    EXPECT_EQ(in.bsp.node_shape.value(), 102);
    EXPECT_EQ(in.last_shape.value(), 103);
    EXPECT_EQ(in.bsp.box.extent<0>(), 7);

    // The output diagram replaces three members and shares the rest.
    auto const& out = c.out;
    expect_view(out.weights, pack, slot::tree_weights);
    expect_view(out.bsp.weight_slope, pack, slot::weight_slope);
    expect_view(out.bsp.weight_offset, pack, slot::weight_offset);
    expect_view(out.positions, pack, slot::positions);
    expect_view(out.bsp.seed_order, pack, slot::seed_order);
    expect_view(out.bsp.first, pack, slot::bsp_first);
    expect_view(out.bsp.box, pack, slot::bsp_box);
    expect_view(out.box_hi, pack, slot::box_hi);
    EXPECT_EQ(out.bsp.node_shape.value(), 102);
    EXPECT_EQ(out.last_shape.value(), 103);

    expect_view(c.domain.vertices, pack, slot::domain_vertices);
    expect_view(c.domain.cuts, pack, slot::domain_cuts);
    expect_view(c.domain.vertex_count.storage, pack, slot::domain_vertex_count);
    expect_view(c.domain.cut_count.storage, pack, slot::domain_cut_count);
    EXPECT_EQ(c.domain.vertex_count.value(), 4);
    EXPECT_EQ(c.domain.vertex_count.limit, 104);
    EXPECT_EQ(c.domain.cut_count.limit, 105);
    EXPECT_EQ(c.domain.vertex_count.id, -1);

    expect_view(c.image.value_1, pack, slot::image_value_1);
    expect_view(c.image.count_shape.storage, pack, slot::image_count);
    EXPECT_EQ(c.image.count_shape.limit, 106);
    expect_view(c.image.pixels, pack, slot::pixels);
    EXPECT_EQ(c.image.pixels.extent<1>(), 3);
    EXPECT_EQ(c.image.pixels.stride<0>(), 24);
    expect_view(c.image.origin, pack, slot::image_origin);
    expect_view(c.image.axes, pack, slot::image_axes);
    EXPECT_EQ(c.image.axes(0, 0), 0.25);
    EXPECT_EQ(c.image.axes(1, 1), 1.0 / 3.0);
    expect_view(c.image.value_8, pack, slot::image_value_8);

    auto const& h = c.history;
    expect_view(h.table, pack, slot::history);
    EXPECT_EQ(h.table.extent<1>(), 9);
    EXPECT_EQ(h.table.stride<0>(), 72);
    expect_view(h.step_count.storage, pack, slot::history_step_count);
    EXPECT_EQ(h.step_count.limit, 107);
    expect_view(h.step_count.policy.view, pack, slot::error_buffer);
    EXPECT_EQ(h.step_count.policy.capacity, 8);
    EXPECT_EQ(h.step_count.id, 0);
    EXPECT_EQ(h.shape_3.value(), 108);
    EXPECT_EQ(h.shape_4.value(), 109);

    expect_view(c.targets, pack, slot::targets);
    expect_view(c.start_weights, pack, slot::start_weights);
    expect_view(c.duplicates, pack, slot::duplicates);
    expect_view(c.start_box, pack, slot::start_box);
    expect_view(c.weights, pack, slot::weights);
    expect_view(c.statistics, pack, slot::statistics);
    expect_view(c.masses, pack, slot::masses);
    expect_view(c.barycentres, pack, slot::barycentres);
    expect_view(c.cost, pack, slot::cost);
    expect_view(c.group_ids, pack, slot::group_ids);
    EXPECT_EQ(c.start_weights(2), -0.02);
    EXPECT_EQ(c.duplicates(0), 4);
}

// Every tensor slot by its number: the record member it is bound to (the
// data pointer the driver sees) and the bytes the packer gives it for the
// small problem (element size times extents: 5 seeds, 7 nodes, 4 domain
// vertices, 4 x 3 pixels, 6 x 9 history, 32 statistics, 26 error words).
// Option slots 20 to 52 are checked by value below.
TEST_F(Entry, EveryTensorSlotByItsNumber) {
    ASSERT_EQ(call(pack), nullptr);
    ASSERT_TRUE(captured);
    auto const& c = *captured;
    struct Bound {
        int slot;
        void const* data; // null: the slot is checked for its size only
        std::size_t bytes;
    };
    std::vector<Bound> const table{
        {0, c.in.box_lo.data, 16},           {1, c.in.box_hi.data, 16},
        {2, c.in.bsp.seed_order.data, 40},   {3, c.in.bsp.left.data, 56},
        {4, c.in.bsp.right.data, 56},        {5, c.in.bsp.first.data, 56},
        {6, c.in.bsp.end.data, 56},          {7, c.in.bsp.box.data, 224},
        {8, c.in.bsp.weight_slope.data, 112}, {9, c.in.bsp.weight_offset.data, 56},
        {10, c.in.positions.data, 80},       {11, c.in.weights.data, 40},
        {12, c.domain.vertices.data, 64},    {13, c.domain.cuts.data, 16},
        {14, c.domain.vertex_count.storage.data, 4}, {15, c.domain.cut_count.storage.data, 4},
        {16, c.targets.data, 40},            {17, c.start_weights.data, 40},
        {18, c.duplicates.data, 16},         {19, c.start_box.data, 40},
        {53, c.image.value_1.data, 8},       {54, c.image.count_shape.storage.data, 4},
        {55, c.image.pixels.data, 96},       {56, c.image.origin.data, 16},
        {57, c.image.axes.data, 32},         {58, c.image.value_8.data, 8},
        {59, c.weights.data, 40},            {60, c.history.table.data, 432},
        {61, c.history.step_count.storage.data, 4}, {62, c.statistics.data, 256},
        {63, c.masses.data, 40},             {64, c.barycentres.data, 80},
        {65, c.cost.data, 8},                {66, c.group_ids.data, 40},
        {67, c.out.weights.data, 40},        {68, c.out.bsp.weight_slope.data, 112},
        {69, c.out.bsp.weight_offset.data, 56}, {70, c.history.step_count.policy.view.data, 104},
    };
    for (Bound const& b : table) {
        EXPECT_EQ(b.data, static_cast<void const*>(pack.tensors[b.slot].bytes.data())) << "slot " << b.slot;
        EXPECT_EQ(pack.tensors[b.slot].bytes.size(), b.bytes) << "slot " << b.slot;
    }
    // The output diagram shares every member it does not replace.
    std::vector<std::pair<void const*, int>> const shared{
        {c.out.box_lo.data, 0},         {c.out.box_hi.data, 1},          {c.out.bsp.seed_order.data, 2},
        {c.out.bsp.left.data, 3},       {c.out.bsp.right.data, 4},       {c.out.bsp.first.data, 5},
        {c.out.bsp.end.data, 6},        {c.out.bsp.box.data, 7},         {c.out.positions.data, 10},
    };
    for (auto const& [data, s] : shared)
        EXPECT_EQ(data, static_cast<void const*>(pack.tensors[s].bytes.data())) << "output diagram, slot " << s;
    // Options: doubles and flags 8 bytes, int32 options 4, int64 options 8.
    for (int s = 20; s <= 52; ++s) {
        bool const int32 = (s >= 35 && s <= 45) || s == 47;
        EXPECT_EQ(pack.tensors[s].bytes.size(), int32 ? 4u : 8u) << "slot " << s;
    }
}

// The 10 scalars of both diagram records by number.
TEST_F(Entry, DiagramScalarsByTheirNumber) {
    for (int k = 0; k < 10; ++k) pack.scalars[k] = 200 + k;
    ASSERT_EQ(call(pack), nullptr);
    ASSERT_TRUE(captured);
    for (auto const* d : {&captured->in, &captured->out}) {
        EXPECT_EQ(d->value_shape.value(), 200);
        EXPECT_EQ(d->bsp.seed_shape.value(), 201);
        EXPECT_EQ(d->bsp.node_shape.value(), 202);
        EXPECT_EQ(d->last_shape.value(), 203);
    }
}

// The option table as the unit's interface states it, written out here
// independently of the unit's own table.
enum class Kind { f64, i32, i64, flag };
struct Expected {
    int slot;
    Kind kind;
    std::function<double(SolverOptions const&)> get;
};

std::vector<Expected> const& expected_options() {
    using O = SolverOptions const&;
    static std::vector<Expected> const table{
        {20, Kind::f64, [](O o) { return o.abs_tol; }},
        {21, Kind::f64, [](O o) { return o.rel_tol; }},
        {35, Kind::i32, [](O o) { return o.max_iterations; }},
        {36, Kind::i32, [](O o) { return o.max_trials; }},
        {22, Kind::f64, [](O o) { return o.min_step; }},
        {23, Kind::f64, [](O o) { return o.step_growth; }},
        {46, Kind::flag, [](O o) { return o.verbose; }},
        {44, Kind::i32, [](O o) { return o.step_bound; }},
        {24, Kind::f64, [](O o) { return o.bound_factor; }},
        {25, Kind::f64, [](O o) { return o.alpha_start; }},
        {26, Kind::f64, [](O o) { return o.alpha_growth; }},
        {27, Kind::f64, [](O o) { return o.alpha_floor; }},
        {45, Kind::i32, [](O o) { return o.residual_mode; }},
        {32, Kind::f64, [](O o) { return o.box_cox_power; }},
        {34, Kind::f64, [](O o) { return o.switch_rel_tol; }},
        {37, Kind::i32, [](O o) { return static_cast<double>(o.lin); }},
        {33, Kind::f64, [](O o) { return o.linear.tolerance; }},
        {38, Kind::i32, [](O o) { return o.linear.reserved; }},
        {39, Kind::i32, [](O o) { return o.linear.aggregate_size; }},
        {40, Kind::i32, [](O o) { return o.linear.recycled_count; }},
        {43, Kind::i32, [](O o) { return o.linear.smoothing_degree; }},
        {42, Kind::i32, [](O o) { return o.linear.coarse_size; }},
        {41, Kind::i32, [](O o) { return o.linear.reuse_count; }},
        {48, Kind::i64, [](O o) { return static_cast<double>(o.vertices_per_cell); }},
        {47, Kind::i32, [](O o) { return o.stage_mode; }},
        {31, Kind::f64, [](O o) { return o.stage_trigger; }},
        {28, Kind::f64, [](O o) { return o.blur_start; }},
        {29, Kind::f64, [](O o) { return o.blur_ratio; }},
        {30, Kind::f64, [](O o) { return o.blur_min; }},
        {49, Kind::f64, [](O o) { return o.merge_factor; }},
        {50, Kind::f64, [](O o) { return o.duplicate_step; }},
        {51, Kind::i64, [](O o) { return static_cast<double>(o.num_duplicates); }},
        {52, Kind::flag, [](O o) { return o.keep_start_weights; }},
    };
    return table;
}

TEST_F(Entry, ConvertsEveryOptionFromItsOwnSlot) {
    ASSERT_EQ(expected_options().size(), 33u);
    for (auto const& e : expected_options()) {
        // A value that names the slot: k + 0.5 for doubles, 3k for integers.
        switch (e.kind) {
        case Kind::f64: set_value(pack, e.slot, e.slot + 0.5); break;
        case Kind::i32: set_value<std::int32_t>(pack, e.slot, 3 * e.slot); break;
        case Kind::i64: set_value<std::int64_t>(pack, e.slot, 3 * e.slot); break;
        case Kind::flag: set_value<std::int64_t>(pack, e.slot, 1); break;
        }
    }
    // num_duplicates must stay within the duplicate list for the call to run.
    set_value<std::int64_t>(pack, 51, 1);
    ASSERT_EQ(call(pack), nullptr);
    ASSERT_TRUE(captured);
    for (auto const& e : expected_options()) {
        double const want = e.slot == 51             ? 1.0
                            : e.kind == Kind::f64    ? e.slot + 0.5
                            : e.kind == Kind::flag   ? 1.0
                                                     : 3.0 * e.slot;
        EXPECT_EQ(e.get(captured->options), want) << "slot " << e.slot;
    }
    EXPECT_TRUE(captured->hook_empty);
}

struct Flag {
    char const* name;
    std::uint64_t bits;
    bool value;
};

class Flags : public Entry, public ::testing::WithParamInterface<Flag> {};

TEST_P(Flags, AnyNonzeroOfTheEightBytesIsTrue) {
    for (int s : {46, 52}) set_value<std::uint64_t>(pack, s, GetParam().bits);
    ASSERT_EQ(call(pack), nullptr);
    EXPECT_EQ(captured->options.verbose, GetParam().value);
    EXPECT_EQ(captured->options.keep_start_weights, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Table, Flags,
                         ::testing::Values(Flag{"zero", 0, false}, Flag{"int64_one", 1, true},
                                           Flag{"double_one", std::bit_cast<std::uint64_t>(1.0), true},
                                           Flag{"negative_zero", std::bit_cast<std::uint64_t>(-0.0), true},
                                           Flag{"top_byte", 0x0100000000000000ull, true}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(Entry, FillsEachOutputInSlotOrderOneTaskPerElement) {
    pack.poison_outputs(0xab);
    std::vector<int> order;
    std::vector<int> tasks;
    auto zeroed = [&](int s) {
        auto const& b = pack.tensors[s].bytes;
        return std::all_of(b.begin(), b.end(), [](unsigned char x) { return x == 0; });
    };
    testing_pool::after_run = [&](int T) {
        for (int s = slot::first_output; s <= slot::last_output; ++s)
            if (zeroed(s) && std::find(order.begin(), order.end(), s) == order.end()) {
                order.push_back(s);
                tasks.push_back(T);
                return;
            }
        order.push_back(-1);
        tasks.push_back(T);
    };
    char const* text = call(pack);
    testing_pool::after_run = nullptr;
    ASSERT_EQ(text, nullptr);
    std::vector<int> const want_order{70, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69};
    // element counts: 26 error words, n = 5, 6 x 9 history, 32 statistics, M = 7
    std::vector<int> const want_tasks{26, 5, 54, 1, 32, 5, 10, 1, 5, 5, 14, 7};
    EXPECT_EQ(order, want_order);
    EXPECT_EQ(tasks, want_tasks);
}

TEST_F(Entry, EmptyOutputIsNotFilled) {
    pack.reshape(slot::history, {0, 8});
    std::vector<int> tasks;
    testing_pool::after_run = [&](int T) { tasks.push_back(T); };
    char const* text = call(pack);
    testing_pool::after_run = nullptr;
    ASSERT_EQ(text, nullptr);
    EXPECT_EQ(tasks.size(), 11u);
    EXPECT_EQ(captured->history.table.extent<0>(), 0);
}

TEST_F(Entry, SecondCallReusesTheQueue) {
    ASSERT_EQ(call(pack), nullptr);
    CpuQueue const* first = captured->queue;
    ASSERT_EQ(call(pack), nullptr);
    EXPECT_EQ(captured->queue, first);
    EXPECT_EQ(first->pool, cpu_thread_pool());
}

// -- packs that break an obligation the shape words show ----------------------

struct BadPack {
    char const* name;
    std::function<void(host::SolvePack&)> spoil;
    char const* text;
    friend void PrintTo(BadPack const& b, std::ostream* os) { *os << b.name; }
};

template <class T>
std::function<void(host::SolvePack&)> value_of(int s, T v) {
    return [s, v](host::SolvePack& p) { std::memcpy(p.tensors[s].bytes.data(), &v, sizeof v); };
}

std::function<void(host::SolvePack&)> shape_of(int s, std::vector<long long> shape) {
    return [s, shape](host::SolvePack& p) { p.reshape(s, shape); };
}

// Shape words only, over the small storage the slot already has.
std::function<void(host::SolvePack&)> claimed_shape(int s, std::vector<long long> shape) {
    return [s, shape](host::SolvePack& p) { p.tensors[s].shape = shape; };
}

std::int64_t get_i64(host::SolvePack const& p, int s, int i) {
    std::int64_t v;
    std::memcpy(&v, p.tensors[s].bytes.data() + 8 * i, 8);
    return v;
}

void set_i64(host::SolvePack& p, int s, int i, std::int64_t v) {
    std::memcpy(p.tensors[s].bytes.data() + 8 * i, &v, 8);
}

std::vector<BadPack> bad_packs() {
    long long const huge = 1ll << 32;
    return {
        {"no_seeds",
         [](host::SolvePack& p) {
             for (int s : {10, 2, 16, 17, 59, 63, 64, 66, 67}) {
                 auto shape = p.tensors[s].shape;
                 shape[0] = 0;
                 p.reshape(s, shape);
             }
         },
         "unit_solve: slot 10 (positions): 0 seeds, at least 1 needed"},
        {"targets_short", shape_of(16, {4}),
         "unit_solve: slot 16 (targets): extent 0 is 4, the seed count of slot 10 is 5"},
        {"start_weights_long", shape_of(17, {6}),
         "unit_solve: slot 17 (start_weights): extent 0 is 6, the seed count of slot 10 is 5"},
        {"weights_short", shape_of(59, {4}),
         "unit_solve: slot 59 (weights): extent 0 is 4, the seed count of slot 10 is 5"},
        {"masses_short", shape_of(63, {3}),
         "unit_solve: slot 63 (masses): extent 0 is 3, the seed count of slot 10 is 5"},
        {"barycentres_short", shape_of(64, {4, 2}),
         "unit_solve: slot 64 (barycentres): extent 0 is 4, the seed count of slot 10 is 5"},
        {"group_ids_short", shape_of(66, {1}),
         "unit_solve: slot 66 (group_ids): extent 0 is 1, the seed count of slot 10 is 5"},
        {"tree_weights_short", shape_of(67, {4}),
         "unit_solve: slot 67 (tree_weights): extent 0 is 4, the seed count of slot 10 is 5"},
        {"seed_order_short", shape_of(2, {4}),
         "unit_solve: slot 2 (seed_order): extent 0 is 4, the seed count of slot 10 is 5"},
        {"node_count_not_a_tree", shape_of(5, {6}),
         "unit_solve: slot 5 (bsp_first): 6 nodes, a tree of L levels has 2^L - 1"},
        {"node_end_short", shape_of(6, {3}),
         "unit_solve: slot 6 (bsp_end): extent 0 is 3, the node count of slot 5 is 7"},
        {"node_boxes_short", shape_of(7, {3, 2, 2}),
         "unit_solve: slot 7 (bsp_box): extent 0 is 3, the node count of slot 5 is 7"},
        {"slopes_short", shape_of(68, {6, 2}),
         "unit_solve: slot 68 (weight_slope): extent 0 is 6, the node count of slot 5 is 7"},
        {"offsets_long", shape_of(69, {15}),
         "unit_solve: slot 69 (weight_offset): extent 0 is 15, the node count of slot 5 is 7"},
        {"nodes_beyond_2_31",
         [huge](host::SolvePack& p) {
             for (int s : {3, 4, 5, 6, 7, 8, 9, 68, 69}) p.tensors[s].shape[0] = huge - 1;
         },
         "unit_solve: slot 5 (bsp_first): 4294967295 nodes, fewer than 2^31 needed"},
        {"statistics_short", shape_of(62, {30}),
         "unit_solve: slot 62 (statistics): 30 values, at least 31 needed"},
        {"history_narrow", shape_of(60, {6, 7}), "unit_solve: slot 60 (history): 7 columns, at least 8 needed"},
        {"history_beyond_2_31", claimed_shape(60, {(1ll << 28) + 1, 8}),
         "unit_solve: slot 60 (history): 2147483656 elements, fewer than 2^31 needed"},
        {"error_buffer_short", shape_of(70, {24}),
         "unit_solve: slot 70 (error_buffer): 24 int32, at least 25 needed"},
        {"duplicates_short", value_of<std::int64_t>(51, 2),
         "unit_solve: slot 18 (duplicates): 2 values, num_duplicates (slot 51) = 2 pairs need twice as many"},
        {"start_box_short", shape_of(19, {4}), "unit_solve: slot 19 (start_box): 4 values, 5 needed"},
        {"domain_vertex_count_over", value_of<int>(14, 5),
         "unit_solve: slot 14 (domain_vertex_count): 5 vertices, slot 12 holds 4 vertices and slot 13 4 cut ids"},
        {"domain_vertex_count_negative", value_of<int>(14, -1),
         "unit_solve: slot 14 (domain_vertex_count): -1 vertices, slot 12 holds 4 vertices and slot 13 4 cut ids"},
        {"domain_cuts_short", shape_of(13, {3}),
         "unit_solve: slot 14 (domain_vertex_count): 4 vertices, slot 12 holds 4 vertices and slot 13 3 cut ids"},
        {"domain_cut_count_over", value_of<int>(15, 9),
         "unit_solve: slot 15 (domain_cut_count): 9 cut ids, slot 13 holds 4"},
        {"seed_order_out_of_range", [](host::SolvePack& p) { set_i64(p, 2, 3, 5); },
         "unit_solve: slot 2 (seed_order): entry 3 is 5, the seed order must be a permutation of 0 to 4"},
        {"seed_order_repeats", [](host::SolvePack& p) { set_i64(p, 2, 4, get_i64(p, 2, 0)); },
         "unit_solve: slot 2 (seed_order): entry 4 is 0, the seed order must be a permutation of 0 to 4"},
        {"node_end_beyond_the_seeds", [](host::SolvePack& p) { set_i64(p, 6, 2, 9); },
         "unit_solve: slot 6 (bsp_end): node 2 has the range [0, 9), outside the 5 tree positions"},
        {"node_first_negative", [](host::SolvePack& p) { set_i64(p, 5, 1, -1); },
         "unit_solve: slot 5 (bsp_first): node 1 has the range [-1, 2), outside the 5 tree positions"},
        {"domain_id_beyond_the_seeds", value_of<std::int32_t>(13, 5),
         "unit_solve: slot 13 (domain_cuts): edge 0 has the id 5, beyond the 5 tree positions"},
        {"domain_id_of_an_edge_at_infinity", value_of<std::int32_t>(13, INT_MIN),
         "unit_solve: slot 13 (domain_cuts): edge 0 has the id -2147483648, which marks an edge at infinity; the "
         "domain is a bounded polygon"},
        {"domain_id_of_a_pixel_line", value_of<std::int32_t>(13, INT_MIN + 1),
         "unit_solve: slot 13 (domain_cuts): edge 0 has the id -2147483647, which marks a pixel line; the domain is "
         "a bounded polygon"},
        {"option_without_data",
         [](host::SolvePack& p) { std::vector<unsigned char>().swap(p.tensors[35].bytes); },
         "unit_solve: slot 35 (max_iterations): no data for 1 elements"},
        {"negative_extent", claimed_shape(55, {-4, 3}),
         "unit_solve: slot 55 (pixels): no shape words, a negative extent, or an element count beyond 64 bits"},
        {"no_shape_words",
         [](host::SolvePack& p) { std::vector<long long>().swap(p.tensors[63].shape); },
         "unit_solve: slot 63 (masses): no shape words, a negative extent, or an element count beyond 64 bits"},
    };
}

class BadPacks : public ::testing::TestWithParam<BadPack> {};

TEST_P(BadPacks, AnsweredByTheirTextWithTheOutputsZeroed) {
    host::SolvePack pack = host::pack_solve(test_support::small_problem());
    pack.poison_outputs(0xab);
    GetParam().spoil(pack);
    char const* text = call(pack);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, GetParam().text);
    EXPECT_FALSE(captured) << "the driver ran";
    // The error buffer, when it is whole, and the seed outputs it could fill
    // are zero (the storage is exact, so AddressSanitizer sees any write past it).
    for (int s : {70, 61, 65}) {
        auto const& b = pack.tensors[s].bytes;
        if (static_cast<int>(pack.tensors[s].shape.size()) == zelkplan::slot_table[s].rank) {
            EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](unsigned char x) { return x == 0; })) << "slot " << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadPacks, ::testing::ValuesIn(bad_packs()),
                         [](auto const& info) { return std::string(info.param.name); });

// An output claimed at 2^31 elements or more is refused and left untouched,
// also where its count cut to 32 bits would be small and positive
// (2^32 + 4 values, 2^32 + 8 history values).
TEST(EntryFills, AnOutputOfTwoToThe31ElementsOrMoreIsNotWritten) {
    struct Claim {
        int slot;
        std::vector<long long> shape;
    };
    for (Claim const& c : {Claim{slot::statistics, {(1ll << 32) + 4}}, Claim{slot::history, {(1ll << 29) + 1, 8}}}) {
        host::SolvePack pack = host::pack_solve(test_support::small_problem());
        pack.poison_outputs(0xab);
        pack.tensors[c.slot].shape = c.shape;
        EXPECT_NE(call(pack), nullptr) << "slot " << c.slot;
        auto const& b = pack.tensors[c.slot].bytes;
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](unsigned char x) { return x == 0xab; })) << "slot " << c.slot;
        auto const& words = pack.tensors[slot::error_buffer].bytes;
        EXPECT_TRUE(std::all_of(words.begin(), words.end(), [](unsigned char x) { return x == 0; }));
    }
}

// An image with rows of 2^31 pixels or more and a NaN pixel: the pixel is
// named by its row and column, every count of the checks being 64-bit (the
// column count cut to 32 bits was 0 for 2^32 columns, and the division by it
// stopped the process). The pixels are a mapping of zero pages, of which the
// check reads those up to the NaN only.
TEST(EntryCounts, AnImageOfMoreThan2To31ColumnsNamesItsNonFinitePixel) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a mapping of 32 GiB under ThreadSanitizer";
#endif
    for (long long const cols : {1ll << 31, 1ll << 32, (1ll << 32) + 3}) {
        std::size_t const bytes = 8 * static_cast<std::size_t>(cols);
        void* const pixels = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(pixels, MAP_FAILED);
        static_cast<double*>(pixels)[5] = std::numeric_limits<double>::quiet_NaN();
        host::SolvePack pack = host::pack_solve(test_support::small_problem());
        pack.tensors[slot::pixels].shape = {1, cols};
        std::vector<TensorArg> args = pack.args();
        args[slot::pixels].data = pixels;
        captured.reset();
        char const* text = vorn_body_7d87f1376a71a5d9b1ea(args.data(), pack.scalars.data(), nullptr);
        EXPECT_STREQ(text, "unit_solve: slot 55 (pixels): element (0, 5) is nan, every value must be finite")
            << cols << " columns";
        munmap(pixels, bytes);
    }
}

// -- values that no solve can use -------------------------------------------------

double const nan = std::numeric_limits<double>::quiet_NaN();
double const inf = std::numeric_limits<double>::infinity();

template <class T>
std::function<void(host::SolvePack&)> element(int s, long long i, T v) {
    return [s, i, v](host::SolvePack& p) { std::memcpy(p.tensors[s].bytes.data() + sizeof(T) * i, &v, sizeof v); };
}

std::function<void(host::SolvePack&)> both(std::function<void(host::SolvePack&)> a,
                                           std::function<void(host::SolvePack&)> b) {
    return [a, b](host::SolvePack& p) { a(p), b(p); };
}

// Node arrays for one level more than the tree has: the tree's 7 nodes first,
// the 8 further nodes all zero.
void one_level_deeper(host::SolvePack& p) {
    for (int s : {3, 4, 5, 6, 7, 8, 9, 68, 69}) {
        auto const old = p.tensors[s].bytes;
        auto shape = p.tensors[s].shape;
        shape[0] = 15;
        p.reshape(s, shape);
        std::copy(old.begin(), old.end(), p.tensors[s].bytes.begin());
    }
}

// The domain polygon replaced by these rows, each edge with its own id.
std::function<void(host::SolvePack&)> domain(std::vector<double> xy) {
    return [xy](host::SolvePack& p) {
        long long const k = static_cast<long long>(xy.size() / 2);
        p.reshape(12, {k, 2});
        p.reshape(13, {k});
        std::memcpy(p.tensors[12].bytes.data(), xy.data(), xy.size() * sizeof(double));
        for (long long i = 0; i < k; ++i) {
            int const id = -1 - static_cast<int>(i);
            std::memcpy(p.tensors[13].bytes.data() + 4 * i, &id, 4);
        }
        int const count = static_cast<int>(k);
        std::memcpy(p.tensors[14].bytes.data(), &count, 4);
        std::memcpy(p.tensors[15].bytes.data(), &count, 4);
    };
}

// The small problem's tree: node 0 [0, 5) with the children 1 [0, 2) and
// 4 [2, 5); node 1 with the leaves 2 [0, 2) and 3 (empty), node 4 with the
// leaves 5 [2, 3) and 6 [3, 5); node 6 holds (0.6, 0.5) and (0.4, 0.9).
std::vector<BadPack> bad_values() {
    return {
        {"position_nan", element(10, 2 * 2, nan),
         "unit_solve: slot 10 (positions): element (2, 0) is nan, every value must be finite"},
        {"position_inf", element(10, 2 * 4 + 1, -inf),
         "unit_solve: slot 10 (positions): element (4, 1) is -inf, every value must be finite"},
        {"target_inf", element(16, 3, inf),
         "unit_solve: slot 16 (targets): element (3) is inf, every value must be finite"},
        {"start_weight_nan", element(17, 1, nan),
         "unit_solve: slot 17 (start_weights): element (1) is nan, every value must be finite"},
        {"pixel_nan", element(55, 1 * 3 + 2, nan),
         "unit_solve: slot 55 (pixels): element (1, 2) is nan, every value must be finite"},
        {"pixel_inf", element(55, 0, inf),
         "unit_solve: slot 55 (pixels): element (0, 0) is inf, every value must be finite"},
        {"image_origin_inf", element(56, 1, inf),
         "unit_solve: slot 56 (image_origin): element (1) is inf, every value must be finite"},
        {"image_axis_nan", element(57, 1, nan),
         "unit_solve: slot 57 (image_axes): element (0, 1) is nan, every value must be finite"},
        {"domain_vertex_nan", element(12, 2 * 2 + 1, nan),
         "unit_solve: slot 12 (domain_vertices): element (2, 1) is nan, every value must be finite"},
        {"image_axes_parallel", both(element(57, 2, 0.5), element(57, 3, 0.0)),
         "unit_solve: slot 57 (image_axes): the axes (0.25, 0) and (0.5, 0) span no area"},
        {"image_axis_zero", both(element(57, 2, 0.0), element(57, 3, 0.0)),
         "unit_solve: slot 57 (image_axes): the axes (0.25, 0) and (0, 0) span no area"},
        {"domain_clockwise", domain({0, 0, 0, 1, 1, 1, 1, 0}),
         "unit_solve: slot 12 (domain_vertices): the polygon turns clockwise at vertex 1, it must be convex and "
         "counter-clockwise"},
        {"domain_with_a_reflex_vertex", domain({0, 0, 1, 0, 0.5, 0.5, 1, 1, 0, 1}),
         "unit_solve: slot 12 (domain_vertices): the polygon turns clockwise at vertex 2, it must be convex and "
         "counter-clockwise"},
        {"domain_clockwise_triangle", domain({0, 0, 0, 1, 1, 0}),
         "unit_solve: slot 12 (domain_vertices): the polygon turns clockwise at vertex 1, it must be convex and "
         "counter-clockwise"},
        // The edges (1, 1) and (1, 1 - 1e-9) turn clockwise by 1e-9 of their
        // cross products, far above the rounding margin.
        {"domain_turning_clockwise_by_1e_9", domain({0, 0, 1, 1, 2, 2 - 1e-9, 0, 3}),
         "unit_solve: slot 12 (domain_vertices): the polygon turns clockwise at vertex 1, it must be convex and "
         "counter-clockwise"},
        {"domain_bow_tie", domain({0, 0, 1, 1, 1, 0, 0, 1}),
         "unit_solve: slot 12 (domain_vertices): the polygon turns clockwise at vertex 1, it must be convex and "
         "counter-clockwise"},
        // A pentagram: every turn is to the left, but it goes round twice.
        {"domain_wound_twice",
         domain({0, 1, -0.5878, -0.809, 0.9511, 0.309, -0.9511, 0.309, 0.5878, -0.809}),
         "unit_solve: slot 12 (domain_vertices): the polygon winds around more than once, it must be convex and "
         "counter-clockwise"},
        {"box_hi_inf", element(1, 0, inf),
         "unit_solve: slot 1 (box_hi): element (0) is inf, every value must be finite"},
        {"start_box_nan", element(19, 3, nan),
         "unit_solve: slot 19 (start_box): element (3) is nan, every value must be finite"},
        {"root_range_empty", [](host::SolvePack& p) { set_i64(p, 6, 0, 0); },
         "unit_solve: slot 5 (bsp_first): node 0 (the root) has the range [0, 0), it must hold the 5 tree "
         "positions"},
        {"root_range_starts_late", [](host::SolvePack& p) { set_i64(p, 5, 0, 1); },
         "unit_solve: slot 5 (bsp_first): node 0 (the root) has the range [1, 5), it must hold the 5 tree "
         "positions"},
        {"root_range_short", [](host::SolvePack& p) { set_i64(p, 6, 0, 4); },
         "unit_solve: slot 5 (bsp_first): node 0 (the root) has the range [0, 4), it must hold the 5 tree "
         "positions"},
        {"node_arrays_one_level_deeper", one_level_deeper,
         "unit_solve: slot 5 (bsp_first): node 0 has the range [0, 5), which its children 1 and 8, holding [0, 2) "
         "and [0, 0), do not split"},
        {"children_overlap", [](host::SolvePack& p) { set_i64(p, 6, 5, 4); },
         "unit_solve: slot 5 (bsp_first): node 4 has the range [2, 5), which its children 5 and 6, holding [2, 4) "
         "and [3, 5), do not split"},
        {"leaves_hold_one_range_twice", [](host::SolvePack& p) { set_i64(p, 5, 3, 0), set_i64(p, 6, 3, 2); },
         "unit_solve: slot 5 (bsp_first): node 1 has the range [0, 2), which its children 2 and 3, holding [0, 2) "
         "and [0, 2), do not split"},
        {"children_leave_a_gap", [](host::SolvePack& p) { set_i64(p, 5, 6, 4); },
         "unit_solve: slot 5 (bsp_first): node 4 has the range [2, 5), which its children 5 and 6, holding [2, 3) "
         "and [4, 5), do not split"},
        {"empty_node_with_a_seed",
         both([](host::SolvePack& p) { set_i64(p, 5, 1, 2), set_i64(p, 6, 1, 2); },
              [](host::SolvePack& p) { set_i64(p, 5, 4, 0); }),
         "unit_solve: slot 5 (bsp_first): node 1 has the range [2, 2), which its children 2 and 3, holding [0, 2) "
         "and [2, 2), do not split"},
        {"node_box_nan", element(7, 4 * 5, nan),
         "unit_solve: slot 7 (bsp_box): node 5 has the box [nan, 0.8] x [0.3, 0.3], every value must be finite"},
        {"empty_node_box_inf", element(7, 4 * 3 + 2, inf),
         "unit_solve: slot 7 (bsp_box): node 3 has the box [0, inf] x [0, 0], every value must be finite"},
        {"leaf_box_misses_a_seed", element(7, 4 * 6 + 3, 0.8),
         "unit_solve: slot 7 (bsp_box): node 6 has the box [0.4, 0.6] x [0.5, 0.8], which does not hold its seeds "
         "in [0.4, 0.6] x [0.5, 0.9]"},
        {"leaf_and_parent_boxes_miss_a_seed", both(element(7, 4 * 6 + 3, 0.8), element(7, 4 * 4 + 3, 0.8)),
         "unit_solve: slot 7 (bsp_box): node 4 has the box [0.4, 0.8] x [0.3, 0.8], which does not hold its seeds "
         "in [0.4, 0.8] x [0.3, 0.9]"},
        {"root_box_misses_a_seed", element(7, 0, 0.15),
         "unit_solve: slot 7 (bsp_box): node 0 has the box [0.15, 0.8] x [0.2, 0.9], which does not hold its "
         "seeds in [0.1, 0.8] x [0.2, 0.9]"},
        {"seeds_coincide", both(element(10, 2 * 3, 0.4), element(10, 2 * 3 + 1, 0.9)),
         "unit_solve: slot 10 (positions): the seeds 2 and 3 (input order) both lie at (0.4, 0.9), and the "
         "duplicate list (slot 18) does not pair them"},
        {"node_count_word_at_2_63", claimed_shape(5, {std::numeric_limits<long long>::max()}),
         "unit_solve: slot 5 (bsp_first): 9223372036854775807 nodes, fewer than 2^31 needed"},
        {"capacity_past_half_the_memory", value_of<std::int64_t>(48, 1ll << 26),
         "unit_solve: slot 48 (vertices_per_cell): 67108864 vertices per cell need 25.5 GiB of cell scratch for "
         "3 tasks, more than half of the memory of the machine"},
        // One set of records within half the machine, but every stage
        // builds the step bound's records at the same capacity.
        {"capacity_past_half_the_memory_with_the_step_bounds_records", value_of<std::int64_t>(48, 1ll << 24),
         "unit_solve: slot 48 (vertices_per_cell): 16777216 vertices per cell: the call needs 12.75 GiB (6.38 GiB "
         "of cell scratch for 3 tasks, twice over with the step bound's, and 0.00 GiB for its seeds, nodes and "
         "pixels), more than half of the 16.00 GiB this process may use (the least of the physical memory, the "
         "cgroup's limit and RLIMIT_AS)"},
        {"capacity_past_int32", value_of<std::int64_t>(48, 1ll << 31),
         "unit_solve: slot 48 (vertices_per_cell): 2147483648 vertices per cell, a cell record holds at most "
         "2147483647"},
        {"capacity_at_2_60", value_of<std::int64_t>(48, 1ll << 60),
         "unit_solve: slot 48 (vertices_per_cell): 1152921504606846976 vertices per cell, a cell record holds at "
         "most 2147483647"},
        {"capacity_at_2_63", value_of<std::int64_t>(48, std::numeric_limits<long long>::max()),
         "unit_solve: slot 48 (vertices_per_cell): 9223372036854775807 vertices per cell, a cell record holds at "
         "most 2147483647"},
    };
}

// The guard of the cell scratch judges against a machine of 16 GiB, the
// process without a limit of its own.
class BadValues : public BadPacks {
protected:
    void SetUp() override {
        zelkplan::sweep_physical_memory = [] { return 16.0 * (1 << 30); };
        zelkplan::sweep_process_limit = [] { return 0.0; };
    }
    void TearDown() override {
        zelkplan::sweep_physical_memory = zelkplan::system_physical_memory;
        zelkplan::sweep_process_limit = zelkplan::process_memory_limit;
    }
};

TEST_P(BadValues, AnsweredByTheirTextWithTheOutputsZeroed) {
    host::SolvePack pack = host::pack_solve(test_support::small_problem());
    pack.poison_outputs(0xab);
    GetParam().spoil(pack);
    char const* text = call(pack);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, GetParam().text);
    EXPECT_FALSE(captured) << "the driver ran";
    for (int s = slot::first_output; s <= slot::last_output; ++s) {
        auto const& b = pack.tensors[s].bytes;
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](unsigned char x) { return x == 0; })) << "slot " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadValues, ::testing::ValuesIn(bad_values()),
                         [](auto const& info) { return std::string(info.param.name); });

// Every floating-point option, NaN or infinite, is refused by its own name.
TEST(EntryOptions, NonFiniteFloatingPointOptionsAreRefusedByName) {
    int checked = 0;
    for (zelkplan::OptionSlot const& o : zelkplan::option_slots) {
        if (o.element != zelkplan::Element::f64) continue;
        for (double v : {nan, inf, -inf}) {
            host::SolvePack pack = host::pack_solve(test_support::small_problem());
            std::memcpy(pack.tensors[o.slot].bytes.data(), &v, sizeof v);
            char const* text = call(pack);
            ASSERT_NE(text, nullptr) << o.name << " = " << v;
            char want[160];
            std::snprintf(want, sizeof want, "unit_solve: slot %d (%s): %g, the option must be a finite number", o.slot,
                          o.name, v);
            EXPECT_STREQ(text, want);
            EXPECT_FALSE(captured);
        }
        ++checked;
    }
    EXPECT_EQ(checked, 17);
}

struct Accepted {
    char const* name;
    std::function<void(host::SolvePack&)> change;
    friend void PrintTo(Accepted const& a, std::ostream* os) { *os << a.name; }
};

std::function<void(host::SolvePack&)> keep_nonzero_start_weights() {
    return value_of<std::int64_t>(52, 1);
}

// Values at the edge of what the checks refuse.
std::vector<Accepted> accepted_values() {
    return {
        {"weight_1e300", element(17, 3, 1e300)},
        {"position_1e154",
         [](host::SolvePack& p) {
             // Tree position 2 lies in the leaf 5, under the nodes 4 and 0.
             element(10, 2 * 2, 1e154)(p);
             for (int k : {0, 4, 5}) element(7, 4 * k + 2, 1e154)(p);
         }},
        {"domain_row_not_read_nan",
         [](host::SolvePack& p) {
             p.reshape(12, {5, 2});
             double const square[10] = {0, 0, 1, 0, 1, 1, 0, 1, nan, nan};
             std::memcpy(p.tensors[12].bytes.data(), square, sizeof square);
         }},
        {"start_box_short_when_nonzero_weights_are_kept", both(keep_nonzero_start_weights(), shape_of(19, {4}))},
        {"start_box_empty_when_nonzero_weights_are_kept", both(keep_nonzero_start_weights(), shape_of(19, {0}))},
        {"start_box_nan_when_nonzero_weights_are_kept", both(keep_nonzero_start_weights(), element(19, 2, nan))},
        {"loose_node_boxes", [](host::SolvePack& p) {
             for (int k = 0; k < 7; ++k) {
                 element(7, 4 * k, -5.0)(p);
                 element(7, 4 * k + 3, 5.0)(p);
             }
         }},
        {"children_in_the_other_order",
         [](host::SolvePack& p) {
             // The leaves 5 and 6 of node 4 swapped: [3, 5) first, then [2, 3).
             set_i64(p, 5, 5, 3), set_i64(p, 6, 5, 5), set_i64(p, 5, 6, 2), set_i64(p, 6, 6, 3);
             double const leaf5[4] = {0.4, 0.5, 0.6, 0.9}, leaf6[4] = {0.8, 0.3, 0.8, 0.3};
             std::memcpy(p.tensors[7].bytes.data() + 32 * 5, leaf5, sizeof leaf5);
             std::memcpy(p.tensors[7].bytes.data() + 32 * 6, leaf6, sizeof leaf6);
         }},
        {"capacity_within_half_the_memory", value_of<std::int64_t>(48, 1ll << 20)},
        {"domain_vertex_on_an_edge", domain({0, 0, 1.0 / 3, 0, 1, 0, 1, 1, 0, 1})},
        {"domain_vertex_repeated", domain({0, 0, 1, 0, 1, 0, 1, 1, 0, 1})},
        // 2^-50 inside the hypotenuse: a clockwise turn of rounding size,
        // which the relative margin lets through.
        {"domain_vertex_a_rounding_inside_an_edge",
         domain({0, 0, 1, 0, 0.5 - 0x1p-50, 0.5 - 0x1p-50, 0, 1})},
        {"domain_of_two_vertices", domain({0, 0, 1, 1})},
        {"domain_without_area", domain({0, 0, 0.5, 0.5, 1, 1})},
        {"image_axes_sheared", element(57, 1, 0.1)},
    };
}

class AcceptedValues : public ::testing::TestWithParam<Accepted> {
protected:
    void SetUp() override {
        zelkplan::sweep_physical_memory = [] { return 16.0 * (1 << 30); };
        zelkplan::sweep_process_limit = [] { return 0.0; };
    }
    void TearDown() override {
        zelkplan::sweep_physical_memory = zelkplan::system_physical_memory;
        zelkplan::sweep_process_limit = zelkplan::process_memory_limit;
    }
};

TEST_P(AcceptedValues, ReachTheDriver) {
    host::SolvePack pack = host::pack_solve(test_support::small_problem());
    GetParam().change(pack);
    char const* text = call(pack);
    EXPECT_EQ(text, nullptr) << text;
    EXPECT_TRUE(captured);
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptedValues, ::testing::ValuesIn(accepted_values()),
                         [](auto const& info) { return std::string(info.param.name); });

// The guard at the entry counts both sets of records and the call's other
// buffers against half of the least of the machine's memory and the
// process's limit (injected here).
struct MemoryCase {
    char const* name;
    int side;      // seeds on a side x side grid; 0: the small problem's 5
    long long v;   // vertices_per_cell
    double process; // bytes; the machine has 16 GiB
    char const* text; // the refusal holds this; null: accepted
    friend void PrintTo(MemoryCase const& c, std::ostream* os) { *os << c.name; }
};

class EntryMemory : public ::testing::TestWithParam<MemoryCase> {
protected:
    void TearDown() override {
        zelkplan::sweep_physical_memory = zelkplan::system_physical_memory;
        zelkplan::sweep_process_limit = zelkplan::process_memory_limit;
    }
};

TEST_P(EntryMemory, TheGuardCountsTheWholeCallAgainstWhatTheProcessMayUse) {
    MemoryCase const& c = GetParam();
    static double process;
    process = c.process;
    zelkplan::sweep_physical_memory = [] { return 16.0 * (1 << 30); };
    zelkplan::sweep_process_limit = [] { return process; };
    host::SolveProblem problem = test_support::small_problem();
    if (c.side > 0) {
        long long const n = static_cast<long long>(c.side) * c.side;
        problem.positions.resize(2 * static_cast<std::size_t>(n));
        for (long long k = 0; k < n; ++k) {
            problem.positions[2 * k] = (static_cast<double>(k % c.side) + 0.5) / c.side;
            problem.positions[2 * k + 1] = (static_cast<double>(k / c.side) + 0.5) / c.side;
        }
        problem.targets.assign(n, 1.0 / static_cast<double>(n));
        problem.start_weights.assign(n, 0.0);
    }
    problem.options.vertices_per_cell = c.v;
    host::SolvePack pack = host::pack_solve(problem);
    char const* text = call(pack);
    if (!c.text) {
        EXPECT_EQ(text, nullptr) << text;
        EXPECT_TRUE(captured);
        return;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).rfind("unit_solve: slot 48 (vertices_per_cell): ", 0), 0u) << text;
    EXPECT_NE(std::string(text).find(c.text), std::string::npos) << text;
    EXPECT_FALSE(captured);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EntryMemory,
    ::testing::Values(
        MemoryCase{"the_process_limit_binds", 0, 1 << 20, 1.0 * (1 << 30),
                   "1048576 vertices per cell: the call needs 0.80 GiB (0.40 GiB of cell scratch for 3 tasks, twice "
                   "over with the step bound's, and 0.00 GiB for its seeds, nodes and pixels), more than half of the "
                   "1.00 GiB this process may use (the least of the physical memory, the cgroup's limit and "
                   "RLIMIT_AS)"},
        MemoryCase{"the_process_limit_leaves_room", 0, 1 << 20, 2.0 * (1 << 30), nullptr},
        // 22 500 seeds: the kept cells, Facets, Laplacian and Newton
        // vectors, about 2 KB a seed, pass half of 64 MiB; not of 128 MiB.
        MemoryCase{"the_other_buffers_count", 150, 8, 64.0 * (1 << 20),
                   "and 0.04 GiB for its seeds, nodes and pixels), more than half of the 0.06 GiB this process may "
                   "use"},
        MemoryCase{"the_other_buffers_fit", 150, 8, 128.0 * (1 << 20), nullptr}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(EntryStartBox, FiveValuesAreNeededWheneverABoxStartMayBeTried) {
    struct Case {
        bool keep;
        bool zero_weights;
        bool refused;
    };
    for (Case c : {Case{true, false, false}, Case{true, true, true}, Case{false, false, true}, Case{false, true, true}}) {
        host::SolveProblem problem = test_support::small_problem();
        if (c.zero_weights) problem.start_weights.assign(5, 0.0);
        problem.options.keep_start_weights = c.keep;
        host::SolvePack pack = host::pack_solve(problem);
        pack.reshape(19, {4});
        char const* text = call(pack);
        if (c.refused) {
            EXPECT_STREQ(text, "unit_solve: slot 19 (start_box): 4 values, 5 needed")
                << "keep " << c.keep << ", zero weights " << c.zero_weights;
        } else {
            EXPECT_EQ(text, nullptr) << text;
        }
    }
}

// -- seeds at one point ---------------------------------------------------------

struct Coincident {
    char const* name;
    std::vector<double> xy;
    std::vector<long long> duplicates;
    char const* text;     // null: accepted
    double step = 1e-3;   // duplicate_step: a declared duplicate at its seed's point needs one
    friend void PrintTo(Coincident const& c, std::ostream* os) { *os << c.name; }
};

std::vector<double> repeated(int k, double x, double y) {
    std::vector<double> xy;
    for (int i = 0; i < k; ++i) xy.insert(xy.end(), {x, y});
    return xy;
}

std::vector<Coincident> coincident_cases() {
    std::vector<double> const five = {0.1, 0.2, 0.8, 0.3, 0.4, 0.9, 0.6, 0.5, 0.25, 0.7};
    auto with = [&](std::vector<std::pair<int, int>> same) {
        std::vector<double> xy = five;
        for (auto [a, b] : same) xy[2 * a] = xy[2 * b], xy[2 * a + 1] = xy[2 * b + 1];
        return xy;
    };
    double const next = std::nextafter(0.4, 1.0);
    return {
        {"two_undeclared", with({{3, 1}}), {}, "unit_solve: slot 10 (positions): the seeds 1 and 3 (input order) both "
                                               "lie at (0.8, 0.3), and the duplicate list (slot 18) does not pair them"},
        {"twenty_at_one_point", repeated(20, 0.5, 0.5), {},
         "unit_solve: slot 10 (positions): the seeds 0 and 1 (input order) both lie at (0.5, 0.5), and the "
         "duplicate list (slot 18) does not pair them"},
        {"two_declared", with({{3, 1}}), {3, 1}, nullptr},
        {"two_declared_the_other_way", with({{3, 1}}), {1, 3}, nullptr},
        {"three_in_a_chain", with({{3, 1}, {4, 1}}), {4, 3, 3, 1}, nullptr},
        {"two_declared_without_a_step", with({{3, 1}}), {3, 1},
         "unit_solve: slot 50 (duplicate_step): 0, and the seeds 1 and 3 (input order), paired by the duplicate list "
         "(slot 18), both lie at (0.8, 0.3): a duplicate needs a nonzero step, or its cell is its representative's",
         0.0},
        {"declared_apart_without_a_step", five, {3, 1}, nullptr, 0.0},
        {"three_one_left_out", with({{3, 1}, {4, 1}}), {3, 1},
         "unit_solve: slot 10 (positions): the seeds 1 and 4 (input order) both lie at (0.8, 0.3), and the "
         "duplicate list (slot 18) does not pair them"},
        {"two_points_the_first_pair_named", with({{4, 0}, {3, 2}}), {},
         "unit_solve: slot 10 (positions): the seeds 2 and 3 (input order) both lie at (0.4, 0.9), and the "
         "duplicate list (slot 18) does not pair them"},
        {"pair_outside_the_seeds_links_nothing", with({{3, 1}}), {3, 7, 7, 1},
         "unit_solve: slot 10 (positions): the seeds 1 and 3 (input order) both lie at (0.8, 0.3), and the "
         "duplicate list (slot 18) does not pair them"},
        {"signed_zeros_are_one_point", {0.0, 0.5, -0.0, 0.5, 0.7, 0.2}, {},
         "unit_solve: slot 10 (positions): the seeds 0 and 1 (input order) both lie at (0, 0.5), and the "
         "duplicate list (slot 18) does not pair them"},
        {"signed_zeros_negative_first", {-0.0, 0.5, 0.0, 0.5, 0.7, 0.2}, {},
         "unit_solve: slot 10 (positions): the seeds 0 and 1 (input order) both lie at (0, 0.5), and the "
         "duplicate list (slot 18) does not pair them"},
        {"one_unit_in_the_last_place_apart", {0.4, 0.5, next, 0.5, 0.7, 0.2}, {}, nullptr},
    };
}

class CoincidentSeeds : public ::testing::TestWithParam<Coincident> {};

TEST_P(CoincidentSeeds, UndeclaredPairsAreRefusedNamingTheFirst) {
    Coincident const& c = GetParam();
    host::SolveProblem problem = test_support::small_problem();
    long long const n = static_cast<long long>(c.xy.size() / 2);
    problem.positions = c.xy;
    problem.targets.assign(n, 1.0 / static_cast<double>(n));
    problem.start_weights.assign(n, 0.0);
    problem.duplicates = c.duplicates;
    problem.options.duplicate_step = c.step;
    host::SolvePack pack = host::pack_solve(problem);
    char const* text = call(pack);
    if (c.text) {
        EXPECT_STREQ(text, c.text);
        EXPECT_FALSE(captured);
    } else {
        EXPECT_EQ(text, nullptr) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CoincidentSeeds, ::testing::ValuesIn(coincident_cases()),
                         [](auto const& info) { return std::string(info.param.name); });

// Enough seeds for the check to sort on the pool, bucket by bucket: equal
// points, signed zeros among them, meet in one bucket, and the pair named is
// still the one whose second seed comes first over all buckets.
struct ManyCoincident {
    char const* name;
    std::vector<std::pair<int, int>> moved; // seed a is put on seed b
    std::vector<std::pair<int, double>> x;  // then seed a gets x (y kept)
    std::vector<long long> duplicates;
    int named_i, named_j; // -1: accepted
    friend void PrintTo(ManyCoincident const& c, std::ostream* os) { *os << c.name; }
};

class ManyCoincidentSeeds : public ::testing::TestWithParam<ManyCoincident> {};

TEST_P(ManyCoincidentSeeds, TheFirstPairIsNamedOverEveryBucket) {
    ManyCoincident const& c = GetParam();
    int const side = 150, n = side * side;
    ASSERT_GE(n, zelkplan::coincident_parallel_seeds);
    host::SolveProblem problem = test_support::small_problem();
    problem.positions.resize(2 * static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        problem.positions[2 * k] = (k % side + 0.5) / side;
        problem.positions[2 * k + 1] = (k / side + 0.5) / side;
    }
    for (auto [a, b] : c.moved) {
        problem.positions[2 * a] = problem.positions[2 * b];
        problem.positions[2 * a + 1] = problem.positions[2 * b + 1];
    }
    for (auto [a, v] : c.x) problem.positions[2 * a] = v;
    problem.targets.assign(n, 1.0 / n);
    problem.start_weights.assign(n, 0.0);
    problem.duplicates = c.duplicates;
    problem.options.duplicate_step = 1e-3; // the step that holds a declared duplicate at its seed's point apart
    problem.leaf_capacity = 8;
    problem.options.max_iterations = 0; // an accepted call measures the start only
    host::SolvePack pack = host::pack_solve(problem);
    char const* text = call(pack);
    if (c.named_i < 0) {
        EXPECT_EQ(text, nullptr) << text;
        return;
    }
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "unit_solve: slot 10 (positions): the seeds %d and %d (input order) both lie at (%g, %g), and the "
                  "duplicate list (slot 18) does not pair them",
                  c.named_i, c.named_j, problem.positions[2 * c.named_i] + 0.0, problem.positions[2 * c.named_i + 1]);
    EXPECT_STREQ(text, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ManyCoincidentSeeds,
                         ::testing::Values(
                             ManyCoincident{"two_points_the_earlier_second_seed_named",
                                            {{21000, 7}, {20000, 15000}}, {}, {}, 15000, 20000},
                             ManyCoincident{"a_declared_pair_and_an_undeclared_one",
                                            {{21000, 7}, {22000, 15000}}, {}, {21000, 7}, 15000, 22000},
                             ManyCoincident{"three_at_one_point_one_left_out",
                                            {{21000, 7}, {22499, 7}}, {}, {21000, 7}, 7, 22499},
                             ManyCoincident{"signed_zeros_are_one_point",
                                            {{9000, 300}, {21000, 7}}, {{300, 0.0}, {9000, -0.0}}, {}, 300, 9000},
                             ManyCoincident{"every_pair_declared", {{21000, 7}, {22000, 15000}}, {},
                                            {21000, 7, 22000, 15000}, -1, -1}),
                         [](auto const& info) { return std::string(info.param.name); });

// -- exceptions from the solve --------------------------------------------------

struct Thrown {
    char const* name;
    std::function<void()> raise;
    char const* text;
    friend void PrintTo(Thrown const& t, std::ostream* os) { *os << t.name; }
};

class DriverThrows : public ::testing::TestWithParam<Thrown> {
protected:
    void TearDown() override { zelkplan::capture::before_return = nullptr; }
};

// The driver has written into every output when it throws; the entry answers
// with the text and the outputs zeroed again.
TEST_P(DriverThrows, TheTextIsTheAnswerAndTheOutputsAreZero) {
    host::SolvePack pack = host::pack_solve(test_support::small_problem());
    zelkplan::capture::before_return = GetParam().raise;
    char const* text = call(pack);
    ASSERT_TRUE(captured) << "the driver did not run";
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, GetParam().text);
    for (int s = slot::first_output; s <= slot::last_output; ++s) {
        auto const& b = pack.tensors[s].bytes;
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](unsigned char x) { return x == 0; })) << "slot " << s;
    }
    zelkplan::capture::before_return = nullptr;
    EXPECT_EQ(call(pack), nullptr) << "the next call";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DriverThrows,
    ::testing::Values(Thrown{"bad_alloc", [] { throw std::bad_alloc(); }, "unit_solve: std::bad_alloc"},
                      Thrown{"length_error", [] { throw std::length_error("vector::_M_default_append"); },
                             "unit_solve: vector::_M_default_append"},
                      Thrown{"not_a_std_exception", [] { throw 42; },
                             "unit_solve: an exception that is not a std::exception"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(EntryText, StaysValidUntilTheThreadsNextCall) {
    host::SolvePack pack = host::pack_solve(test_support::small_problem());
    pack.reshape(16, {4});
    std::string const first = call(pack);
    char const* again = call(pack);
    EXPECT_EQ(first, again);
}

} // namespace
