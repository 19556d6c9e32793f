// Device views that the tree kernels take by value: a data pointer and one
// byte stride per axis, outer axis first (Strided: the seed positions).
#pragma once

#include <cstddef>

#include "gpu/support/strided.hpp"

namespace zelk::gpu2d {

// What the build writes: the seed order, the inverse order, the node columns
// and boxes.
template <class T, int K>
struct StridedOut : Strided<T, K> {};

// The node outputs of the build: first, end, left and right child, then the
// box [node][corner][axis].
template <class T, class I>
struct TreeOut {
    StridedOut<I, 1> first;
    StridedOut<I, 1> end;
    StridedOut<I, 1> left;
    StridedOut<I, 1> right;
    StridedOut<T, 3> box;
};

using TreeOutDouble = TreeOut<double, long>;
static_assert(sizeof(Strided<double, 2>) == 24);
static_assert(sizeof(StridedOut<long, 1>) == 16);
static_assert(sizeof(TreeOutDouble) == 96);
static_assert(offsetof(TreeOutDouble, box) == 64);

} // namespace zelk::gpu2d
