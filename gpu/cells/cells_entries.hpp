// What the card cell units export besides the three timing functions: one
// entry each, called by the host with 17 TensorArg records (the scalars are
// not read) and its CallContext; null on success, else the refusal text of
// the scratch pool, valid on the calling thread until its next call.
#pragma once

#include "common/tensor_arg.hpp"

// unit_gpu_cells2d: 2-D seeds.
extern "C" __attribute__((visibility("default"))) const char*
vorn_body_39a4c32fc53bed28cf4b(zelk::TensorArg const* tensors, long long const* scalars,
                               zelk::CallContext const* context);

// unit_gpu_cells3d: 3-D seeds.
extern "C" __attribute__((visibility("default"))) const char*
vorn_body_e67d2413337d1ebe0ffb(zelk::TensorArg const* tensors, long long const* scalars,
                               zelk::CallContext const* context);
