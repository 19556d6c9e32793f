// The seeds of a power diagram and their axis-aligned BSP tree. Positions,
// weights and node ranges are in tree order (a complete pre-order tree of
// 2^L - 1 nodes); seed_order maps a tree position to the seed's input index.
#pragma once

#include "common/shape_var.hpp"
#include "common/tensor_view.hpp"

#include <type_traits>

namespace zelk {

template <class SeedOrder, class Left, class Right, class First, class End, class Box, class Slope,
          class Offset, class SeedShape, class NodeShape, class Dim, class LohiDim>
struct AaBsp {
    SeedOrder seed_order; // [num_bsp_seed] input index of the seed at each tree position
    Left left;            // [num_bsp_node] pre-order children; read by no unit
    Right right;
    First first;          // [num_bsp_node] half-open range of tree positions
    End end;
    Box box;              // [num_bsp_node][lo, hi][dim], all 0 for an empty node
    Slope weight_slope;   // [num_bsp_node][dim]: weight <= offset + slope . position
    Offset weight_offset; // [num_bsp_node]
    SeedShape seed_shape;
    NodeShape node_shape;
    Dim dim;
    LohiDim lohi_dim;
};

template <class BoxLo, class BoxHi, class Boundary, class BoundaryValues, class StartPoints,
          class StartTopology, class BoundaryShape, class StartShape, class ValueShape9,
          class TopologyShape, class Dim, class Bsp, class Positions, class Weights, class Memo,
          class MemoIndex, class ValueShape17>
struct PowerDiagram_Bsp {
    BoxLo box_lo; // [dim]
    BoxHi box_hi;
    Boundary boundary;             // absent in every unit
    BoundaryValues boundary_values;
    StartPoints start_points;
    StartTopology start_topology;
    BoundaryShape boundary_shape;
    StartShape start_shape;
    ValueShape9 value_shape;       // a value among the scalars
    TopologyShape topology_shape;
    Dim dim;
    Bsp bsp;
    Positions positions; // [num_point][dim], tree order
    Weights weights;     // [num_point], tree order
    Memo memo;           // absent in every unit
    MemoIndex memo_index;
    ValueShape17 last_shape; // a value among the scalars
};

// The two-dimensional instance with every optional member absent and, when
// Weighted, weights and per-node weight bounds present.
template <class Space, bool Weighted = true>
struct Diagram2 {
    using Dim = Ct<long long, 2>;
    using Box = TensorView<double, Tuple<long long, Ct<long long, 2>, Ct<long long, 2>>, Space,
                           Tuple<_num_bsp_node, _num_lohi, _dim>,
                           Tuple<Ct<int, 32>, Ct<int, 16>, Ct<int, 8>>>;
    using NodeIndex = View1<long long, Space, _num_bsp_node>;
    using Slope = std::conditional_t<Weighted, RowsView<double, 2, Space, _num_bsp_node, _dim>,
                                     NoneTensor<double, Tuple<long long, Dim>, Tuple<_num_bsp_node, _dim>>>;
    using Offset = std::conditional_t<Weighted, View1<double, Space, _num_bsp_node>,
                                      NoneTensor<double, Tuple<long long>, Tuple<_num_bsp_node>>>;
    using Bsp = AaBsp<View1<long long, Space, _num_bsp_seed>, NodeIndex, NodeIndex, NodeIndex, NodeIndex,
                      Box, Slope, Offset, ValueShape, ValueShape, Dim, Dim>;
    using Corner = FixedView1<double, 2, Space, _dim>;
    using Positions = RowsView<double, 2, Space, _num_point, _dim>;
    using Weights = std::conditional_t<Weighted, View1<double, Space, _num_point>,
                                       NoneTensor<double, Tuple<long long>, Tuple<_num_point>>>;
    using type = PowerDiagram_Bsp<
        Corner, Corner, NoneTensor<double, Tuple<long long, Dim>, Tuple<_num_boundary, _dim>>,
        NoneTensor<double, Tuple<long long>, Tuple<_num_boundary>>,
        NoneTensor<double, Tuple<long long, Dim>, Tuple<_num_start, _dim>>,
        NoneTensor<int, Tuple<long long, long long>, Tuple<_num_start, _num_topo>>, AbsentShape,
        AbsentShape, ValueShape, AbsentShape, Dim, Bsp, Positions, Weights,
        NoneTensor<int, Tuple<long long, long long>, Tuple<_num_point, _num_memo>>,
        NoneTensor<int, Tuple<long long>, Tuple<_num_point>>, ValueShape>;
};

} // namespace zelk
