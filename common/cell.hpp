// A two-dimensional polygon: edge k runs from vertex k to vertex k + 1
// (cyclically) and carries cut id k (a seed's tree position, a negative
// boundary id, or INT_MIN for an edge at infinity).
#pragma once

#include "common/shape_var.hpp"
#include "common/tensor_view.hpp"

namespace zelk {

template <class Vertices, class Cuts, class VertexCount, class CutCount, class Dim>
struct Cell_2 {
    Vertices vertices; // [num_vertex][2]
    Cuts cuts;         // [num_cut]
    VertexCount vertex_count;
    CutCount cut_count;
    Dim dim;
};

// Counts are int32 0-D tensors; Policy is NoErrorBuffer for an input
// polygon and an ErrorBuffer for an output one.
template <class Space, class Policy = NoErrorBuffer>
struct Polygon2 {
    using Count = ShapeVarView<View0<int, Space>, Policy>;
    using type = Cell_2<RowsView<double, 2, Space, _num_vertex, _dim_axis>, View1<int, Space, _num_cut>,
                        Count, Count, Ct<long long, 2>>;
};

} // namespace zelk
