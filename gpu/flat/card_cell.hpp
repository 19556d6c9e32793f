// What the two flat cell kernels (the Hessian rows and the cut) share: the
// card's arithmetic policy for the engine's geometric templates, the
// per-thread scratch rows in which a polygon is held as a Local2<float>, the
// copy of a start polygon into a row and the report of a row too small.
#pragma once

#include <climits>
#include <cstdint>

#include "common/shape_var.hpp"
#include "common/tensor_view.hpp"
#include "engine/arith.hpp"
#include "engine/local2.hpp"
#include "engine/node_test.hpp"
#include "gpu/support/device_objects.hpp"

namespace zelk {

using KernelErrors = ErrorBuffer<ErrorBufferView<CudaKernelMemorySpace>>;

// A product followed by a sum is one fused multiply-add (signed distances,
// edge offsets, the new vertices of a cut, the push-out), written as fma:
// the units are compiled without contraction, so nothing else is fused and
// the card and the test build round alike. The node test sums the two axes'
// shares (q - v)^2 - (v - p_i)^2, each rounded on its own.
struct CardArith : engine::FusedArith {
    using node_axis = engine::FlatCardAxisShare;
};

// The caller's per-thread scratch rows: row q (of num_word int32) belongs to
// the thread with task index q and holds one polygon at a time.
struct CellScratch {
    PitchView<int, CudaKernelMemorySpace, _num_thread, _num_word> words;
    ShapeVarView<View0<int, CudaKernelMemorySpace>, KernelErrors> reserved_count; // zeroed only
    ShapeVarView<View0<int, CudaKernelMemorySpace>, KernelErrors> words_needed;
    Ct<long long, 32> alignment; // byte alignment of each array of a row
};

// A row of num_word words holds nine arrays of c entries, array k from word
// k c: x, y, cut ids, nx, ny, off, sd, ux, uy. c is the largest multiple of
// 8 (each array then starts on a 32-byte boundary of the row) with 9 c <=
// num_word, that is 8 floor(num_word / 72).
ZELK_HD inline int scratch_capacity(long long num_word) {
    if (num_word < 72) return 0;
    long long const c = 8 * (num_word / 72);
    return c > (INT_MAX & ~7) ? (INT_MAX & ~7) : static_cast<int>(c);
}

// The polygon record over row q; nothing is read or written. A row that
// the tensor does not have holds nothing (capacity 0).
ZELK_HD inline Local2<float> scratch_cell(CellScratch const& scratch, int q) {
    long long const c = q < scratch.words.extent<0>() ? scratch_capacity(scratch.words.extent<1>()) : 0;
    auto* const row = reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(scratch.words.data) +
                                                      static_cast<long long>(q) * scratch.words.stride<0>());
    auto array = [&](int k) { return reinterpret_cast<float*>(row + k * c); };
    Local2<float> cell{};
    cell.capacity = static_cast<std::int32_t>(c);
    cell.x = array(0);
    cell.y = array(1);
    cell.cuts = row + 2 * c;
    cell.nx = array(3);
    cell.ny = array(4);
    cell.off = array(5);
    cell.sd = array(6);
    cell.ux = array(7);
    cell.uy = array(8);
    return cell;
}

// Copies n vertices (double, rounded to nearest float) and their edge ids
// into the record; n must not exceed its capacity.
template <class Polygon>
ZELK_HD inline void load_polygon(Local2<float>& cell, Polygon const& polygon, int n) {
    bool unbounded = false;
    for (int k = 0; k < n; ++k) {
        cell.x[k] = static_cast<float>(polygon.vertices(k, 0));
        cell.y[k] = static_cast<float>(polygon.vertices(k, 1));
        cell.cuts[k] = polygon.cuts(k);
        unbounded = unbounded || cell.cuts[k] == engine::cut_at_infinity;
    }
    cell.n = n;
    cell.unbounded = unbounded;
    cell.eq_valid = false;
}

// The vertex count of an input polygon; a negative count is an empty one.
template <class Polygon>
ZELK_HD inline int polygon_count(Polygon const& polygon) {
    long long const n = polygon.vertex_count.value();
    return n > 0 ? static_cast<int>(n) : 0;
}

// Stores the needed value m into an output shape variable (element i);
// false when m is over its limit, which was then stored and reported.
template <class Var>
ZELK_HD inline bool store_count(Var const& var, long long m, long long i = 0) {
    var.store(m, i);
    return !(var.limit >= 0 && m > var.limit);
}

// A polygon that does not fit its row: the words per row the caller should
// give next time, 2 num_word + 64 (or the variable's limit, reported).
ZELK_HD inline void report_shortfall(CellScratch const& scratch) {
    scratch.words_needed.store(2 * scratch.words.extent<1>() + 64);
}

} // namespace zelk
