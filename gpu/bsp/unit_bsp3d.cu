// unit_gpu_bsp3d: the card BSP build over seeds of three coordinates.
#include "gpu/bsp/bsp_entry.hpp"
#include "gpu/support/device_objects.hpp"

namespace zelk {

VORN_DEVICE_OBJECT _num_bsp_seed num_bsp_seed;
VORN_DEVICE_OBJECT _dim dim;
VORN_DEVICE_OBJECT _num_bsp_node num_bsp_node;
VORN_DEVICE_OBJECT _num_lohi num_lohi;

} // namespace zelk

extern "C" VORN_UNIT_ENTRY const char* vorn_body_d3b799db7ddb4ad074c0(
    zelk::TensorArg const* tensors, long long const*, zelk::CallContext const* context) {
    return zelk::gpu2d::bsp_entry<3>(tensors, context);
}
