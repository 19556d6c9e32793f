// Device views that the tree kernels take by value: a data pointer and one
// byte stride per axis, outer axis first.
#pragma once

#include <cstddef>

#include "common/config.hpp"

namespace zelk::gpu2d {

template <int N>
ZELK_HD long long strided_offset(long long const (&stride)[N], long long const (&index)[N]) {
    long long offset = 0;
    for (int k = 0; k < N; ++k) offset += index[k] * stride[k];
    return offset;
}

// Read-only: the seed positions, Strided<double, 2> {data; seed stride; axis
// stride}.
template <class T, int N>
struct Strided {
    const T* data;
    long long stride[N];

    template <class... I>
    ZELK_HD T const& operator()(I... i) const {
        static_assert(sizeof...(I) == N, "one index per axis");
        long long const index[N] = {static_cast<long long>(i)...};
        return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(data) +
                                           strided_offset(stride, index));
    }
};

// Written: the seed order, the inverse order, the node columns and boxes.
template <class T, int N>
struct StridedOut {
    T* data;
    long long stride[N];

    template <class... I>
    ZELK_HD T& operator()(I... i) const {
        static_assert(sizeof...(I) == N, "one index per axis");
        long long const index[N] = {static_cast<long long>(i)...};
        return *reinterpret_cast<T*>(reinterpret_cast<char*>(data) + strided_offset(stride, index));
    }
};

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

static_assert(sizeof(Strided<double, 2>) == 24);
static_assert(sizeof(StridedOut<long, 1>) == 16);
static_assert(sizeof(TreeOut<double, long>) == 96);
using TreeOutDouble = TreeOut<double, long>;
static_assert(offsetof(TreeOutDouble, box) == 64);

} // namespace zelk::gpu2d
