// The one export of libunit_solve.so: a complete transport solve on the CPU.
#pragma once

#include "common/tensor_arg.hpp"

#define VORN_SOLVE_API __attribute__((visibility("default")))

// 71 tensors and 10 int64 scalars in the unit's slot order; the context is
// not read. Returns null, or a text (valid until this thread's next call):
// "unit_solve: slot ..." names the slot and the obligation a packing breaks,
// or the value no solve can use, and the outputs are all zero; "unit_solve:
// status ..." gives the reason, where the inputs explain it, why a solve that
// ran ended without converging (status 5 always), and the outputs are the
// solve's.
extern "C" VORN_SOLVE_API char const* vorn_body_7d87f1376a71a5d9b1ea(zelk::TensorArg const* tensors,
                                                                     long long const* scalars,
                                                                     zelk::CallContext const* context);
