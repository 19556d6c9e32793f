// The per-step history table of a solve and its step count, which reports to
// the unit's error buffer when the caller's limit is below the rows written.
#pragma once

#include "common/shape_var.hpp"
#include "common/tensor_view.hpp"

namespace zelk {

template <class Table, class PerSeed, class StepCount, class Shape3, class Shape4>
struct _History {
    Table table;       // [num_step][num_hist], run-time row stride, 8 columns used
    PerSeed per_seed;  // absent
    StepCount step_count;
    Shape3 shape_3;    // read by no routine
    Shape4 shape_4;
};

inline constexpr int history_columns = 8;

template <class Space>
struct History2 {
    using type = _History<PitchView<double, Space, _num_step, _num_hist>,
                          NoneTensor<double, Tuple<long long, long long>, Tuple<_num_step, _num_point>>,
                          ShapeVarView<View0<int, Space>, ErrorBuffer<ErrorBufferView<Space>>>, ValueShape,
                          ValueShape>;
};

} // namespace zelk
