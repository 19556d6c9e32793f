// The slot table of the CPU entry: what each of its 71 tensors holds, and
// which option tensor fills which SolverOptions member. The entry binds and
// checks through it and the host packer writes through it.
#pragma once

#include "solve/options.hpp"

#include <array>
#include <cstdint>
#include <type_traits>

namespace zelk::zelkplan {

// The element type each tensor slot is stored as; element_bytes gives the width the entry expects
// per element.
enum class Element : std::int32_t {
    f64,
    i32,
    i64,
    flag, // 8 bytes, true when any of them is nonzero (an int64 1 or a double 1.0)
};

// Only i32 is 4 bytes. f64, i64 and flag are all 8, so a flag option tensor has the width of a
// double or an int64.
constexpr int element_bytes(Element e) { return e == Element::i32 ? 4 : 8; }

// 71 = 20 input slots (0 to 19) + 33 option slots (20 to 52) + 6 image slots (53 to 58) + 12
// output slots (59 to 70).
inline constexpr int slot_count = 71;
// Counts the scalar indices 0 to 9 declared below.
inline constexpr int scalar_count = 10;

namespace slot {
// Each constant indexes slot_table. The gap 20 to 52 is filled from option_slots, whose entries
// carry their own slot numbers.
inline constexpr int box_lo = 0, box_hi = 1, seed_order = 2, bsp_left = 3, bsp_right = 4, bsp_first = 5,
                     bsp_end = 6, bsp_box = 7, weight_slope_in = 8, weight_offset_in = 9, positions = 10,
                     weights_in = 11, domain_vertices = 12, domain_cuts = 13, domain_vertex_count = 14,
                     domain_cut_count = 15, targets = 16, start_weights = 17, duplicates = 18, start_box = 19,
                     image_value_1 = 53, image_count = 54, pixels = 55, image_origin = 56, image_axes = 57,
                     image_value_8 = 58, weights = 59, history = 60, history_step_count = 61, statistics = 62,
                     masses = 63, barycentres = 64, cost = 65, group_ids = 66, tree_weights = 67,
                     weight_slope = 68, weight_offset = 69, error_buffer = 70;
// Both bounds are inclusive: 52 - 20 + 1 = 33, the size of option_slots.
inline constexpr int first_option = 20, last_option = 52;
// Inclusive as well: 70 - 59 + 1 = 12 output slots, from weights through error_buffer.
inline constexpr int first_output = 59, last_output = 70;
} // namespace slot

namespace scalar {
inline constexpr int diagram_value = 0, bsp_seed_value = 1, bsp_node_value = 2, diagram_last_value = 3,
                     vertex_count_limit = 4, cut_count_limit = 5, image_count_limit = 6,
                     step_count_limit = 7, history_value_3 = 8, history_value_4 = 9;
} // namespace scalar

// member returns the address of the matching SolverOptions field as void*. A writer must use
// element to know how many bytes to write there and how to read them.
struct OptionSlot {
    int slot;
    char const* name;
    Element element;
    void* (*member)(SolverOptions&);
};

namespace detail {

// Picks the Element for an option field's C++ type at compile time. Any type other than double,
// bool, int64, int32 or an enum over int32 stops the build at a static_assert.
template <class T>
constexpr Element option_element() {
    if constexpr (std::is_same_v<T, double>)
        return Element::f64;
    else if constexpr (std::is_same_v<T, bool>)
        return Element::flag;
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return Element::i64;
    else if constexpr (std::is_enum_v<T>) {
        // An enum is written through the 4-byte i32 element, so its underlying type must be
        // exactly int32.
        static_assert(std::is_same_v<std::underlying_type_t<T>, std::int32_t>);
        return Element::i32;
    } else {
        static_assert(std::is_same_v<T, std::int32_t>);
        return Element::i32;
    }
}

// The member pointer is a template argument, so the lambda captures nothing. It therefore converts
// to the plain function pointer OptionSlot holds, and the whole array stays constexpr.
template <auto Member>
constexpr OptionSlot option(int slot, char const* name) {
    using T = std::remove_reference_t<decltype(std::declval<SolverOptions&>().*Member)>;
    return {slot, name, option_element<T>(), [](SolverOptions& o) -> void* { return &(o.*Member); }};
}

// The same as option, for fields of the nested LinearOptions reached through o.linear.
template <auto Member>
constexpr OptionSlot linear_option(int slot, char const* name) {
    using T = std::remove_reference_t<decltype(std::declval<LinearOptions&>().*Member)>;
    return {slot, name, option_element<T>(), [](SolverOptions& o) -> void* { return &(o.linear.*Member); }};
}

} // namespace detail

// In slot order, slots 20 to 52.
inline constexpr std::array<OptionSlot, 33> option_slots{{
    detail::option<&SolverOptions::abs_tol>(20, "abs_tol"),
    detail::option<&SolverOptions::rel_tol>(21, "rel_tol"),
    detail::option<&SolverOptions::min_step>(22, "min_step"),
    detail::option<&SolverOptions::step_growth>(23, "step_growth"),
    detail::option<&SolverOptions::bound_factor>(24, "bound_factor"),
    detail::option<&SolverOptions::alpha_start>(25, "alpha_start"),
    detail::option<&SolverOptions::alpha_growth>(26, "alpha_growth"),
    detail::option<&SolverOptions::alpha_floor>(27, "alpha_floor"),
    detail::option<&SolverOptions::blur_start>(28, "blur_start"),
    detail::option<&SolverOptions::blur_ratio>(29, "blur_ratio"),
    detail::option<&SolverOptions::blur_min>(30, "blur_min"),
    detail::option<&SolverOptions::stage_trigger>(31, "stage_trigger"),
    detail::option<&SolverOptions::box_cox_power>(32, "box_cox_power"),
    detail::linear_option<&LinearOptions::tolerance>(33, "linear.tolerance"),
    detail::option<&SolverOptions::switch_rel_tol>(34, "switch_rel_tol"),
    detail::option<&SolverOptions::max_iterations>(35, "max_iterations"),
    detail::option<&SolverOptions::max_trials>(36, "max_trials"),
    detail::option<&SolverOptions::lin>(37, "lin"),
    detail::linear_option<&LinearOptions::reserved>(38, "linear.reserved"),
    detail::linear_option<&LinearOptions::aggregate_size>(39, "linear.aggregate_size"),
    detail::linear_option<&LinearOptions::recycled_count>(40, "linear.recycled_count"),
    detail::linear_option<&LinearOptions::reuse_count>(41, "linear.reuse_count"),
    detail::linear_option<&LinearOptions::coarse_size>(42, "linear.coarse_size"),
    detail::linear_option<&LinearOptions::smoothing_degree>(43, "linear.smoothing_degree"),
    detail::option<&SolverOptions::step_bound>(44, "step_bound"),
    detail::option<&SolverOptions::residual_mode>(45, "residual_mode"),
    detail::option<&SolverOptions::verbose>(46, "verbose"),
    detail::option<&SolverOptions::stage_mode>(47, "stage_mode"),
    detail::option<&SolverOptions::vertices_per_cell>(48, "vertices_per_cell"),
    detail::option<&SolverOptions::merge_factor>(49, "merge_factor"),
    detail::option<&SolverOptions::duplicate_step>(50, "duplicate_step"),
    detail::option<&SolverOptions::num_duplicates>(51, "num_duplicates"),
    detail::option<&SolverOptions::keep_start_weights>(52, "keep_start_weights"),
}};

// Axes of the tensor slots: a fixed extent, or a run-time axis shared by
// the slots that carry its tag.
enum class Axis : std::int32_t {
    // A fixed axis takes its extent from TensorSlot::fixed at the same position. Every other tag
    // names a run-time extent that all slots carrying it must agree on; for example, positions,
    // targets and masses all share num_point.
    fixed,
    num_point,
    num_bsp_seed,
    num_bsp_node,
    num_vertex,
    num_cut,
    num_dup,
    num_start_box,
    // Carried by both image_count and error_buffer, so the two share one length.
    len,
    img_pos_0,
    img_pos_1,
    num_step,
    num_hist,
    num_stat,
};

// One tensor slot: element, rank, and per axis its tag and, for a fixed
// axis, its extent. Every tensor is dense and row-major.
struct TensorSlot {
    // The name as the table stores it, e.g. "linear.tolerance" for an option of LinearOptions.
    char const* name;
    Element element;
    // Rank 0 is a scalar: axes and fixed are then left at their defaults and unused.
    int rank;
    // Only the first rank entries are meaningful. Unset entries are value-initialised to
    // Axis::fixed.
    std::array<Axis, 3> axes;
    // The extent of each fixed axis, with 0 at run-time positions; bsp_box is {0, 2, 2}, i.e.
    // [num_bsp_node][2][2].
    std::array<long long, 3> fixed;
};

namespace detail {

// Built at compile time. Each of the 71 indices is set exactly once: 0 to 19 and 53 to 70 by name,
// 20 to 52 by the option loop.
constexpr std::array<TensorSlot, slot_count> make_slot_table() {
    using E = Element;
    using A = Axis;
    // Value-initialised, so any slot left unset would have a null name and rank 0.
    std::array<TensorSlot, slot_count> t{};
    constexpr A F = A::fixed;
    // The defaults make a scalar easy to declare: set(s, name, e, 0) leaves every axis fixed with
    // extent 0.
    auto set = [&](int s, char const* name, E e, int rank, std::array<A, 3> axes = {},
                   std::array<long long, 3> fixed = {}) { t[s] = {name, e, rank, axes, fixed}; };
    set(slot::box_lo, "box_lo", E::f64, 1, {F}, {2});
    set(slot::box_hi, "box_hi", E::f64, 1, {F}, {2});
    set(slot::seed_order, "seed_order", E::i64, 1, {A::num_bsp_seed});
    set(slot::bsp_left, "bsp_left", E::i64, 1, {A::num_bsp_node});
    set(slot::bsp_right, "bsp_right", E::i64, 1, {A::num_bsp_node});
    set(slot::bsp_first, "bsp_first", E::i64, 1, {A::num_bsp_node});
    set(slot::bsp_end, "bsp_end", E::i64, 1, {A::num_bsp_node});
    set(slot::bsp_box, "bsp_box", E::f64, 3, {A::num_bsp_node, F, F}, {0, 2, 2});
    set(slot::weight_slope_in, "weight_slope_in", E::f64, 2, {A::num_bsp_node, F}, {0, 2});
    set(slot::weight_offset_in, "weight_offset_in", E::f64, 1, {A::num_bsp_node});
    set(slot::positions, "positions", E::f64, 2, {A::num_point, F}, {0, 2});
    set(slot::weights_in, "weights_in", E::f64, 1, {A::num_point});
    set(slot::domain_vertices, "domain_vertices", E::f64, 2, {A::num_vertex, F}, {0, 2});
    set(slot::domain_cuts, "domain_cuts", E::i32, 1, {A::num_cut});
    set(slot::domain_vertex_count, "domain_vertex_count", E::i32, 0);
    set(slot::domain_cut_count, "domain_cut_count", E::i32, 0);
    set(slot::targets, "targets", E::f64, 1, {A::num_point});
    set(slot::start_weights, "start_weights", E::f64, 1, {A::num_point});
    set(slot::duplicates, "duplicates", E::i64, 1, {A::num_dup});
    set(slot::start_box, "start_box", E::f64, 1, {A::num_start_box});
    // Every option is a rank-0 tensor, with its element derived from the member's type by
    // option_element.
    for (OptionSlot const& o : option_slots) set(o.slot, o.name, o.element, 0);
    set(slot::image_value_1, "image_value_1", E::f64, 0);
    set(slot::image_count, "image_count", E::i32, 1, {A::len});
    set(slot::pixels, "pixels", E::f64, 2, {A::img_pos_0, A::img_pos_1});
    set(slot::image_origin, "image_origin", E::f64, 1, {F}, {2});
    set(slot::image_axes, "image_axes", E::f64, 2, {F, F}, {2, 2});
    set(slot::image_value_8, "image_value_8", E::f64, 0);
    set(slot::weights, "weights", E::f64, 1, {A::num_point});
    set(slot::history, "history", E::f64, 2, {A::num_step, A::num_hist});
    set(slot::history_step_count, "history_step_count", E::i32, 0);
    set(slot::statistics, "statistics", E::f64, 1, {A::num_stat});
    set(slot::masses, "masses", E::f64, 1, {A::num_point});
    set(slot::barycentres, "barycentres", E::f64, 2, {A::num_point, F}, {0, 2});
    set(slot::cost, "cost", E::f64, 0);
    set(slot::group_ids, "group_ids", E::i64, 1, {A::num_point});
    set(slot::tree_weights, "tree_weights", E::f64, 1, {A::num_point});
    set(slot::weight_slope, "weight_slope", E::f64, 2, {A::num_bsp_node, F}, {0, 2});
    set(slot::weight_offset, "weight_offset", E::f64, 1, {A::num_bsp_node});
    set(slot::error_buffer, "error_buffer", E::i32, 1, {A::len});
    // For example, pixels is rank 2 over img_pos_0 and img_pos_1, read row-major as
    // [img_pos_0][img_pos_1].
    return t;
}

} // namespace detail

// A constexpr constant, so the table is complete at compile time. A type rejected by
// option_element fails the build rather than a run.
inline constexpr std::array<TensorSlot, slot_count> slot_table = detail::make_slot_table();

} // namespace zelk::zelkplan
