// What the 2-D and 3-D card cell tests share: a small fake card, the
// statistics block of a call, and the passes run after the entry's
// preparation with an edit in between.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/bind.hpp"
#include "common/tensor_arg.hpp"
#include "gpu/cells/card_cells.hpp"
#include "gpu/support/emulator.hpp"
#include "gpu/support/entry.hpp"
#include "gpu/support/fake_cuda_api.hpp"
#include "platform/host/take_arena.hpp"
#include "tests/gpu/card_testing.hpp"

namespace zelk::testing {

inline constexpr int test_sm_count = 2;

// The 17 tensors of one call of a cell entry over D-dimensional seeds, in
// the entries' slot order; the call records of the 2-D and 3-D tests fill
// them and start the outputs poisoned, so that the zero fills show.
template <int D>
struct CellsCallTensors {
    std::vector<double> box_lo, box_hi;
    std::vector<long long> seed_order, first, end;
    std::vector<double> node_box, slope, offset, positions, weights;
    bool has_density = false;
    double density = 1.0;
    std::vector<double> v, out;
    std::vector<int> errors;
    long long n = 0, m = 0; // as the entry sees them; tests may change them
    std::vector<long long> shape;
    std::vector<TensorArg> args;

    void set_density(double rho) {
        has_density = true;
        density = rho;
    }

    void bind() {
        shape = {D, n, m, m, m, m, m, 2, D, m, D, m, n, D, n, static_cast<long long>(v.size()),
                 static_cast<long long>(out.size()), static_cast<long long>(errors.size())};
        long long const* s = shape.data();
        auto arg = [](void const* p, long long const* sh) { return TensorArg{const_cast<void*>(p), sh, 0}; };
        args = {arg(box_lo.data(), s),          arg(box_hi.data(), s),        arg(seed_order.data(), s + 1),
                arg(first.data(), s + 2),       arg(end.data(), s + 3),       arg(first.data(), s + 4),
                arg(end.data(), s + 5),         arg(node_box.data(), s + 6),  arg(slope.data(), s + 9),
                arg(offset.data(), s + 11),     arg(positions.data(), s + 12), arg(weights.data(), s + 14),
                arg(has_density ? &density : nullptr, nullptr), arg(nullptr, nullptr),
                arg(v.data(), s + 15),          arg(out.data(), s + 16),      arg(errors.data(), s + 17)};
    }
};

// A fresh fake card with one resident block on each of two multiprocessors,
// which keeps the emulated persistent grids short (the units keep the grids
// per process from their first call).
inline void reset_card() {
    detail::fake_cuda::reset();
    detail::fake_cuda::set_occupancy(1);
    detail::fake_cuda::set_device_attribute(cudaDevAttrMultiProcessorCount, test_sm_count);
}

// The statistics block of a call: its last scratch take.
inline gpu2d::CardCellStats stats_of(host::TakeArena const& arena) {
    auto const address = reinterpret_cast<std::uintptr_t>(arena.takes().back().address);
    return *reinterpret_cast<gpu2d::CardCellStats const*>((address + 15) & ~std::uintptr_t{15});
}

inline const char* call_entry(UnitEntry entry, std::vector<TensorArg> const& args, host::TakeArena& arena) {
    CallContext const context = arena.context(reinterpret_cast<CUstream_st*>(0x5));
    return entry(args.data(), nullptr, &context);
}

// The entry's preparation, then edit(passes), then the passes.
template <class Passes, class Edit>
const char* run_prepared(std::vector<TensorArg> const& args, host::TakeArena& arena,
                         bool (*prepare)(detail::CardCall&, TensorArg const*, Passes&), Edit const& edit) {
    CallContext const context = arena.context(nullptr);
    detail::CardCall card(context);
    Passes passes;
    auto const record = bind_view<ErrorBufferView<CudaKernelMemorySpace>>(args[16]);
    if (prepare(card, args.data(), passes)) {
        edit(passes);
        passes.run(card.queue(), gpu2d::CardErrorBuffer{record, error_buffer_capacity});
    }
    return card.finish();
}

// Each cell is computed by one thread or one warp alone, so no schedule of
// the lanes may change a bit of the outputs of make()'s call.
template <class Make>
void expect_the_same_bits_under_every_schedule(Make const& make) {
    std::vector<double> first;
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        reset_card();
        detail::emu::set_seed(seed);
        auto call = make();
        host::TakeArena arena;
        ASSERT_EQ(call.run(arena), nullptr);
        if (first.empty())
            first = call.out;
        else
            EXPECT_EQ(call.out, first) << "seed " << seed;
    }
}

template <class Call>
void expect_untouched_but_zero_filled(Call const& call) {
    EXPECT_EQ(call.out, std::vector<double>(call.out.size(), 0.0));
    EXPECT_EQ(call.errors, std::vector<int>(25, 0));
    EXPECT_EQ(detail::fake_cuda::count(detail::fake_cuda::Call::launch_kernel), 0);
}

// Refusing take k of `takes` ends the call with the pool's text after k
// asks of the host; the outputs keep their zero fill, nothing is launched.
template <class Make>
void expect_refused_takes_launch_nothing(Make const& make, int takes) {
    for (int refused = 1; refused <= takes; ++refused) {
        reset_card();
        auto call = make();
        host::TakeArena arena(host::TakeArena::Options{.refuse_take = refused});
        const char* text = call.run(arena);
        ASSERT_NE(text, nullptr) << refused;
        EXPECT_EQ(std::string(text).rfind("vorn: the scratch pool refused ", 0), 0u);
        EXPECT_EQ(arena.takes().size(), static_cast<std::size_t>(refused));
        expect_untouched_but_zero_filled(call);
    }
}

// The first take of a call over n seeds is the slot buffer of 64 slots of
// `slot` bytes, asked of the host with the scratch pool's padding (16 bytes
// more, rounded up to 4); refusing it ends the call there.
template <class Make>
void expect_slot_buffer_take(Make const& make, long long n, long long slot) {
    reset_card();
    auto call = make();
    call.n = n;
    host::TakeArena arena(host::TakeArena::Options{.refuse_take = 1});
    ASSERT_NE(call.run(arena), nullptr) << n;
    ASSERT_EQ(arena.takes().size(), 1u) << n;
    EXPECT_EQ(arena.takes()[0].bytes, (64 * slot + 19) & ~3LL) << n;
}

// A refused slot buffer, the first take, ends the takes: with the take trace
// on, the refused take is the only line printed (the pool latches a refusal,
// and it would trace every later take as refused).
template <class Make>
void expect_nothing_taken_after_a_refused_slot_buffer(Make const& make) {
    in_fresh_process([&] {
        setenv("ZELK_CARD_TAKES", "1", 1);
        reset_card();
        auto call = make();
        host::TakeArena arena(host::TakeArena::Options{.refuse_take = 1});
        ::testing::internal::CaptureStdout();
        const char* text = call.run(arena);
        std::string const printed = ::testing::internal::GetCapturedStdout();
        std::string failures;
        expect_equal(failures, text != nullptr, true, "refused");
        expect_equal(failures, printed.rfind("TAKE ", 0) == 0 && printed.find("REFUSED") != std::string::npos,
                     true, "the refused take traced");
        expect_equal(failures, std::count(printed.begin(), printed.end(), '\n'), 1, "trace lines");
        return failures;
    });
}

// Calls whose seed and node counts (n, m) the 32-level variant does not
// hold throw the unit's message after the zero fills and before any take;
// the others go on to their takes (a host refusing more than 64 MiB keeps
// those short).
struct VariantCase {
    long long n, m;
    bool refused;
};

template <class Make>
void expect_variant_refusals(Make const& make, std::string const& message,
                             std::initializer_list<VariantCase> cases) {
    for (VariantCase const c : cases) {
        reset_card();
        auto call = make();
        call.n = c.n;
        call.m = c.m;
        host::TakeArena arena(host::TakeArena::Options{.refuse_above = 1LL << 26});
        std::string const what = what_of([&] { call.run(arena); });
        EXPECT_EQ(what, c.refused ? message : "") << c.n << " " << c.m;
        EXPECT_EQ(arena.takes().empty(), c.refused);
        expect_untouched_but_zero_filled(call);
    }
}

// Trees that the walk would leave, each an edit of a call's tensors: the
// unit refuses them with its variant text after its takes, before any
// launch. With readable set false the host cannot read the node
// ranges (as on a card) and only the node count is checked.
template <class Call>
struct TreeCase {
    const char* name;
    std::function<void(Call&)> edit;
    bool readable = true;
};

template <class Call, class Make>
void expect_refused_trees(Make const& make, std::string const& message, std::vector<TreeCase<Call>> const& cases) {
    for (TreeCase<Call> const& c : cases) {
        reset_card();
        detail::fake_cuda::set_host_can_read(c.readable);
        Call call = make();
        c.edit(call);
        host::TakeArena arena;
        EXPECT_EQ(what_of([&] { call.run(arena); }), message) << c.name;
        expect_untouched_but_zero_filled(call);
    }
}

// The edits: node arrays with the last node cut off (2^L - 2 nodes) or one
// node more (2^L), a range of node p reaching past the seeds or starting
// before them.
template <class Call, int D>
void drop_last_node(Call& call) {
    call.first.pop_back();
    call.end.pop_back();
    call.node_box.resize(call.node_box.size() - 2 * D);
    call.slope.resize(call.slope.size() - D);
    call.offset.pop_back();
    call.m -= 1;
}

template <class Call, int D>
void add_zero_node(Call& call) {
    call.first.push_back(0);
    call.end.push_back(0);
    call.node_box.resize(call.node_box.size() + 2 * D, 0.0);
    call.slope.resize(call.slope.size() + D, 0.0);
    call.offset.push_back(0.0);
    call.m += 1;
}

// The last node with a non-empty range (a leaf), its end past the seeds.
template <class Call>
void leaf_past_the_seeds(Call& call) {
    for (long long p = call.m - 1; p >= 0; --p)
        if (call.first[p] < call.end[p]) {
            call.end[p] = call.n + 1;
            return;
        }
}

template <class Call>
void node_before_the_seeds(Call& call) {
    call.first[1] = -1;
}

template <class Call, int D>
std::vector<TreeCase<Call>> trees_the_walk_would_leave() {
    return {{"one node short", drop_last_node<Call, D>},
            {"one node more", add_zero_node<Call, D>},
            {"a leaf past the seeds", leaf_past_the_seeds<Call>},
            {"a node before the seeds", node_before_the_seeds<Call>},
            {"one node short, ranges unreadable", drop_last_node<Call, D>, false}};
}

// The node records of make_nodes against their doubles (box [node][lo/hi][D],
// slope [node][D], offset [node]): each corner widened outward to the nearest
// float on its side, the slope to nearest, the offset up to the nearest float
// at or above it.
template <int D, class Node>
void expect_node_roundings(std::vector<Node> const& nodes, std::vector<double> const& box,
                           std::vector<double> const& slope, std::vector<double> const& offset) {
    auto down = [](float r, double x) { return double(r) <= x && double(std::nextafter(r, INFINITY)) > x; };
    auto up = [](float r, double x) { return double(r) >= x && double(std::nextafter(r, -INFINITY)) < x; };
    for (std::size_t p = 0; p < nodes.size(); ++p) {
        Node const& node = nodes[p];
        for (int a = 0; a < D; ++a) {
            EXPECT_TRUE(down(node.lo(a), box[2 * D * p + a])) << p << " lo " << a;
            EXPECT_TRUE(up(node.hi(a), box[2 * D * p + D + a])) << p << " hi " << a;
            EXPECT_EQ(node.slope(a), static_cast<float>(slope[D * p + a])) << p << " slope " << a;
        }
        EXPECT_TRUE(up(node.offset, offset[p])) << p << " offset";
    }
}

} // namespace zelk::testing
