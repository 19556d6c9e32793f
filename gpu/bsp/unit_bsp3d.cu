// unit_gpu_bsp3d: the card BSP build over seeds of three coordinates.
#include "gpu/bsp/bsp_entry.hpp"

extern "C" VORN_UNIT_ENTRY const char* vorn_body_d3b799db7ddb4ad074c0(
    zelk::TensorArg const* tensors, long long const*, zelk::CallContext const* context) {
    return zelk::gpu2d::bsp_entry<3>(tensors, context);
}
