// Build check: every framework header compiles under nvcc, and the records'
// device-side operations instantiate in a kernel.
#include "common/bind.hpp"
#include "common/cell.hpp"
#include "common/config.hpp"
#include "common/cpu_queue.hpp"
#include "common/fill.hpp"
#include "common/history.hpp"
#include "common/image.hpp"
#include "common/index_space.hpp"
#include "common/power_diagram.hpp"
#include "common/queue_event.hpp"
#include "common/shape_var.hpp"
#include "common/tags.hpp"
#include "common/tensor_arg.hpp"
#include "common/tensor_view.hpp"
#include "common/tuple.hpp"

namespace zelk::check {

using Space = CudaKernelMemorySpace;
using Counts = ShapeVarView<View1<int, Space, _batch_0>, ErrorBuffer<ErrorBufferView<Space>>>;

__global__ void records_kernel(Diagram2<Space>::type diagram, Polygon2<Space>::type cell,
                               Image2<Space>::type image, History2<Space>::type history, Counts counts,
                               View0<int, Space> scalar, CartesianIndices<Tuple<long long>, Tuple<_batch_0>> rows) {
    long long const i = threadIdx.x;
    if (i >= tuple_value<0>(rows.extents)) return;
    double const x = diagram.positions(i, 1) + diagram.bsp.box(0, 1, 0) + image.pixels(i, 0) + image.axes(1, 1);
    counts.store(static_cast<long long>(x) + cell.vertex_count.value(), i);
    detail::TensorViewFill::Contiguous{}(i, 0, history.table, 0.0);
    detail::TensorViewFill::Strided{}(i, history.table, 0.0);
    detail::TensorViewFill::Scalar{}(0, scalar, 0);
    history.step_count.store(i);
}

} // namespace zelk::check
