// unit_gpu_bsp2d: the card BSP build over seeds of two coordinates.
#include "gpu/bsp/bsp_entry.hpp"
#include "gpu/support/device_objects.hpp"

namespace zelk {

VORN_DEVICE_OBJECT _num_bsp_seed num_bsp_seed;
VORN_DEVICE_OBJECT _dim dim;
VORN_DEVICE_OBJECT _num_bsp_node num_bsp_node;
VORN_DEVICE_OBJECT _num_lohi num_lohi;

} // namespace zelk

extern "C" VORN_UNIT_ENTRY const char* vorn_body_e4849248b219d70da2bc(
    zelk::TensorArg const* tensors, long long const*, zelk::CallContext const* context) {
    return zelk::gpu2d::bsp_entry<2>(tensors, context);
}
