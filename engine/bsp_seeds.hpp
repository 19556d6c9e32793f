// Read-only bundle of strided views on a diagram's seeds and BSP nodes, built
// by the caller on its stack and handed to the engine.
#pragma once

#include "engine/portable.hpp"

#include <type_traits>

namespace zelk::engine {

// A data pointer, one byte stride per axis, one extent per axis (outer axis
// first). Every stride given is honoured, so padded rows work.
template <class E, int Axes>
struct VORN_VISIBLE_TYPE StridedView {
    E* data;
    long long stride[Axes];
    long long extent[Axes];

    VORN_HD E& at(long long i) const { return *offset(i * stride[0]); }
    VORN_HD E& at(long long i, long long j) const { return *offset(i * stride[0] + j * stride[1]); }
    VORN_HD E& at(long long i, long long j, long long k) const {
        return *offset(i * stride[0] + j * stride[1] + k * stride[2]);
    }

private:
    using Byte = std::conditional_t<std::is_const_v<E>, unsigned char const, unsigned char>;
    VORN_HD E* offset(long long bytes) const {
        return reinterpret_cast<E*>(reinterpret_cast<Byte*>(data) + bytes);
    }
};

// TreeOrder: positions and weights are indexed by tree position; Memo: the
// diagram carries memo members. The system builds only <double, long long, 2,
// true, false>, and the 64 trailing bytes are zero and never read.
template <class Coord, class Index, int Dim, bool TreeOrder, bool Memo>
struct VORN_VISIBLE_TYPE BspSeeds {
    static_assert(Dim == 2 && TreeOrder && !Memo, "only planar tree-ordered seeds without memo");

    StridedView<Coord const, 2> positions;     // [seed][axis]
    StridedView<Coord const, 1> weights;       // [seed]
    StridedView<Index const, 1> first;         // [node]
    StridedView<Index const, 1> end;           // [node]
    StridedView<Coord const, 3> box;           // [node][lo/hi][axis]
    StridedView<Coord const, 2> weight_slope;  // [node][axis]
    StridedView<Coord const, 1> weight_offset; // [node]
    unsigned char reserved[64];

    VORN_HD long long node_count() const { return first.extent[0]; }
    VORN_HD Coord position(long long j, int axis) const { return positions.at(j, axis); }
    VORN_HD Coord weight(long long j) const { return weights.at(j); }
    VORN_HD long long node_first(long long p) const { return first.at(p); }
    VORN_HD long long node_end(long long p) const { return end.at(p); }
    VORN_HD Coord node_box(long long p, int corner, int axis) const { return box.at(p, corner, axis); }
    VORN_HD Coord node_slope(long long p, int axis) const { return weight_slope.at(p, axis); }
    VORN_HD Coord node_offset(long long p) const { return weight_offset.at(p); }
};

using EngineSeeds = BspSeeds<double, long long, 2, true, false>;

// The same accessors over dense arrays, for the strides that the CPU caller
// passes: every address is a base pointer plus a constant multiple of the
// index, so the walk keeps five pointers instead of reloading a pointer and
// a stride (and multiplying) at every read. Rows of the box and the slope
// are contiguous, which the lane node test reads as pairs.
struct DenseBspSeeds {
    double const* positions;  // [seed][x, y]
    double const* weights;
    long long const* first;
    long long const* end;
    double const* box;        // [node][lo, hi][x, y]
    double const* slope;      // [node][x, y]
    double const* offset;
    long long nodes;

    VORN_HD long long node_count() const { return nodes; }
    VORN_HD double position(long long j, int axis) const { return positions[2 * j + axis]; }
    VORN_HD double weight(long long j) const { return weights[j]; }
    VORN_HD long long node_first(long long p) const { return first[p]; }
    VORN_HD long long node_end(long long p) const { return end[p]; }
    VORN_HD double node_box(long long p, int corner, int axis) const { return box[4 * p + 2 * corner + axis]; }
    VORN_HD double node_slope(long long p, int axis) const { return slope[2 * p + axis]; }
    VORN_HD double node_offset(long long p) const { return offset[p]; }
    // {lo x, lo y, hi x, hi y} and {slope x, slope y} of node p.
    VORN_HD double const* node_box_row(long long p) const { return box + 4 * p; }
    VORN_HD double const* node_slope_row(long long p) const { return slope + 2 * p; }
};

// True when every view of s has the strides of dense arrays; d then reads
// exactly the elements that s reads.
VORN_HD inline bool dense_view_of(EngineSeeds const& s, DenseBspSeeds& d) {
    bool const dense = s.positions.stride[0] == 16 && s.positions.stride[1] == 8 && s.weights.stride[0] == 8 &&
                       s.first.stride[0] == 8 && s.end.stride[0] == 8 && s.box.stride[0] == 32 &&
                       s.box.stride[1] == 16 && s.box.stride[2] == 8 && s.weight_slope.stride[0] == 16 &&
                       s.weight_slope.stride[1] == 8 && s.weight_offset.stride[0] == 8;
    d = {s.positions.data, s.weights.data, s.first.data, s.end.data, s.box.data, s.weight_slope.data,
         s.weight_offset.data, s.node_count()};
    return dense;
}

// The bundle over dense arrays: positions [n][2], weights [n], first and end
// [nodes], box [nodes][2][2], slope [nodes][2], offset [nodes].
inline EngineSeeds dense_bsp_seeds(double const* positions, double const* weights, long long n,
                                   long long const* first, long long const* end, double const* box,
                                   double const* slope, double const* offset, long long nodes) {
    EngineSeeds s{};
    s.positions = {positions, {16, 8}, {n, 2}};
    s.weights = {weights, {8}, {n}};
    s.first = {first, {8}, {nodes}};
    s.end = {end, {8}, {nodes}};
    s.box = {box, {32, 16, 8}, {nodes, 2, 2}};
    s.weight_slope = {slope, {16, 8}, {nodes, 2}};
    s.weight_offset = {offset, {8}, {nodes}};
    return s;
}

}  // namespace zelk::engine
