// The density: pixel (i, j) is the density of the pixel in row i and column j;
// the origin and the axes (row k = the step between neighbouring pixels
// along image axis k) place the pixels in the plane.
#pragma once

#include "common/shape_var.hpp"
#include "common/tensor_view.hpp"

namespace zelk {

template <class Value1, class Dim, class CountShape, class Pixels, class Origin, class Axes,
          class Knots, class Value8, class AbsentShape9, class Cumulative>
struct Image {
    Value1 value_1;         // not read by the CPU solve
    Dim dim;
    CountShape count_shape; // not read by the CPU solve
    Pixels pixels;          // [img_pos_0][img_pos_1], run-time row stride
    Origin origin;          // [dim]
    Axes axes;              // [dir][dim]
    Knots knots;            // absent
    Value8 value_8;         // not read by the CPU solve
    AbsentShape9 absent_shape;
    Cumulative cumulative;  // absent
};

template <class Space>
struct Image2 {
    using type = Image<View0<double, Space>, Ct<long long, 2>,
                       ShapeVarView<View1<int, Space, UnnamedAxis>, NoErrorBuffer>,
                       PitchView<double, Space, _img_pos_0, _img_pos_1>, FixedView1<double, 2, Space, _dim>,
                       FixedView2<double, 2, 2, Space, _dir, _dim>,
                       NoneTensor<double, Tuple<Ct<long long, 2>, long long>, Tuple<_dim, _num_knot>>,
                       View0<double, Space>, AbsentShape,
                       NoneTensor<double, Tuple<long long>, Tuple<_num_cell_cum>>>;
};

} // namespace zelk
