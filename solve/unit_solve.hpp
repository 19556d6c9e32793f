// The one export of libunit_solve.so: a complete transport solve on the CPU.
#pragma once

#include "common/tensor_arg.hpp"

#define VORN_SOLVE_API __attribute__((visibility("default")))

// 71 tensors and 10 int64 scalars in the unit's slot order; the context is
// not read. Returns null, or a text naming the slot and the obligation a
// packing breaks (valid until this thread's next call).
extern "C" VORN_SOLVE_API char const* vorn_body_7d87f1376a71a5d9b1ea(zelk::TensorArg const* tensors,
                                                                     long long const* scalars,
                                                                     zelk::CallContext const* context);
