// The argument records of the CPU transport solve as its entry binds them:
// host views over the caller's dense tensors. The driver, the sweep and their
// tests are written against these types.
#pragma once

#include "common/cell.hpp"
#include "common/history.hpp"
#include "common/image.hpp"
#include "common/power_diagram.hpp"

namespace zelk::zelkplan {

using Space = CpuHostMemorySpace;

// Input and output diagram: the output shares every member with the input
// except weights (tree order), weight_slope and weight_offset.
using Diagram = Diagram2<Space>::type;
using Domain = Polygon2<Space>::type; // the start polygon of every cell
using DensityImage = Image2<Space>::type;
using History = History2<Space>::type;
using ErrorWords = ErrorBuffer<ErrorBufferView<Space>>;

using SeedValues = View1<double, Space, _num_point>;       // per seed, input order
using GroupIds = View1<long long, Space, _num_point>;      // per seed, input order
using Barycentres = RowsView<double, 2, Space, _num_point, _dim>;
using DuplicateList = View1<long long, Space, _num_dup>;   // pairs (duplicate, representative)
using StartBox = View1<double, Space, _num_start_box>;     // {enable, lo x, lo y, hi x, hi y}
using Statistics = View1<double, Space, _num_stat>;
using Cost = View0<double, Space>;
using HistoryTable = PitchView<double, Space, _num_step, _num_hist>;
using NodeSlopes = Diagram2<Space>::Slope; // [num_bsp_node][2]
using NodeValues = Diagram2<Space>::Offset; // [num_bsp_node]

inline constexpr int statistic_count = 31;
inline constexpr int start_box_values = 5;

} // namespace zelk::zelkplan
