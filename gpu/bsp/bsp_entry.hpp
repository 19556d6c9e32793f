// The entry of the card BSP units, D = 2 and D = 3. Slots:
//   0 double (n, r)       seed positions, row-major; coordinates a < D are read
//   1 int64 [n]           seed order: the input index at each tree position
//   2 int64 [n]           inverse order: the tree position of each input seed
//   3, 4 int64 [M]        node first, node end
//   5, 6 int64 [M]        left and right child, -1 on the last level
//   7 double [M][2][D]    node box: lower corner, upper corner
//   8 int32 [>= 25]       error buffer, zero-filled and never written
// The scalars are not read. Returns null, the scratch refusal text, or why
// tensors that cannot hold the tree were left with their zero fill.
#pragma once

#include <cstdio>

#include "common/bind.hpp"
#include "common/shape_var.hpp"
#include "common/tensor_arg.hpp"
#include "gpu/bsp/build.hpp"
#include "gpu/support/entry.hpp"

namespace zelk::gpu2d {

template <int D>
const char* bsp_entry(TensorArg const* tensors, CallContext const* context) {
    if (context == nullptr) return zelk::detail::CardCall::without_context();
    zelk::detail::CardCall call(*context);

    auto const seeds = bind_view<SeedRows>(tensors[0]);
    auto const order = bind_view<SeedIndexView>(tensors[1]);
    auto const inverse = bind_view<SeedIndexView>(tensors[2]);
    auto const first = bind_view<NodeIndexView>(tensors[3]);
    auto const end = bind_view<NodeIndexView>(tensors[4]);
    auto const left = bind_view<NodeIndexView>(tensors[5]);
    auto const right = bind_view<NodeIndexView>(tensors[6]);
    auto const box = bind_view<NodeBoxView>(tensors[7]);
    auto const errors = bind_view<ErrorBufferView<Global>>(tensors[8]);

    call.fill(errors);
    for (auto const* view : {&order, &inverse}) call.fill(*view);
    for (auto const* view : {&first, &end, &left, &right}) call.fill(*view);
    call.fill(box);
    call.query_device();

    char problem[256];
    if (seeds.extent<0>() > 0 && first.extent<0>() > 0 &&
        !bsp_shapes_fit(D, seeds, order, inverse, first, end, left, right, box, problem)) {
        char text[320];
        std::snprintf(text, sizeof text, "vorn: the card BSP build (%d-D) was not run: %s", D,
                      problem);
        return zelk::detail::unit_result(text);
    }
    build_bsp<D>(call.queue(), seeds, bsp_leaf_capacity, order, inverse, first, end, left, right,
                 box, call.pool());
    return call.finish();
}

} // namespace zelk::gpu2d
