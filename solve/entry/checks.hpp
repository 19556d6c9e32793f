// What the CPU entry checks of the values a caller passes, beyond the shape
// words: values that would make every cell the whole domain or a pass that
// never ends, and a seed tree that does not describe the seeds. Each check
// costs one pass over its tensors (a sort for the coincident seeds), so it
// runs on every call.
#pragma once

#include "common/cpu_thread_pool.hpp"
#include "common/tensor_arg.hpp"

#include <string>

namespace zelk::zelkplan {

// The first failure of a call, as "unit_solve: slot S (name): ...".
class Refusal {
public:
    bool failed() const { return !text_.empty(); }
    char const* text() const { return text_.c_str(); }

    // Keeps the first failure only.
    [[gnu::format(printf, 3, 4)]] void fail(int slot, char const* format, ...);

private:
    std::string text_;
};

// The sizes the checks below rely on, which the shape checks establish:
// n seeds (slots 10, 2, 16, 17), m = 2^L - 1 nodes in slots 5 to 7, a
// permutation in slot 2, node ranges within [0, n], `vertices` readable
// domain rows, and the duplicate list holding 2 * num_duplicates values.
struct CheckedSizes {
    long long n;
    long long m;
    long long vertices;
};

// Every seed coordinate, target, start weight, domain coordinate (the box and
// the rows of the polygon that are read) and image value (pixels, origin,
// axes) is finite, and the image axes span an area.
void check_finite_inputs(TensorArg const* t, CheckedSizes const& z, Refusal& r);

// The rows of the domain polygon that are read make a convex,
// counter-clockwise polygon (vertices on a straight edge, repeated ones and
// fewer than three are allowed: they only leave the cells empty).
void check_domain_polygon(TensorArg const* t, CheckedSizes const& z, Refusal& r);

// Every floating-point option is finite.
void check_options(TensorArg const* t, Refusal& r);

// The values describe a transport problem: no target is negative (a cell's
// mass under a density is no debt, and the relative error of a negative
// target never counts against convergence), and the tolerances can be met
// (abs_tol >= 0, or rel_tol > 0: no error is below 0). A density without
// mass, zero targets and abs_tol 0 have a solve, which ends with a status
// and its reason. After check_finite_inputs.
void check_transport_values(TensorArg const* t, CheckedSizes const& z, Refusal& r);

// Only when a box start may be tried (unless nonzero start weights are
// kept): five finite values in the start box.
void check_start_box(TensorArg const* t, CheckedSizes const& z, Refusal& r);

// The tree describes the seeds: the root holds all tree positions, every
// inner node's range is split by its children's, so that the leaves cover
// every tree position once, and every node box is finite and holds the
// node's seeds. O(m + n).
void check_tree_structure(TensorArg const* t, CheckedSizes const& z, Refusal& r);

// No two seeds lie at one point unless the duplicate list puts them in one
// group (pairs linked directly or through other pairs), and then only with
// a nonzero duplicate_step (slot 50): with 0 the duplicate's power distance
// is its representative's and both cells hold the same region. O(n log n); from
// coincident_parallel_seeds seeds on, the sorts run on the pool (the same
// answer).
inline constexpr long long coincident_parallel_seeds = 16384;
void check_coincident_seeds(TensorArg const* t, CheckedSizes const& z, Refusal& r, CpuThreadPool* pool = nullptr);

// The cell scratch at the first vertex capacity can be allocated for
// `tasks` tasks, with the call's other large buffers (solve_call_memory).
void check_cell_capacity(TensorArg const* t, int tasks, Refusal& r);

} // namespace zelk::zelkplan
