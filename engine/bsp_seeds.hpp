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
