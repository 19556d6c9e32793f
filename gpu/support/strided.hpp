// The strided device view that card kernels take by value: a pointer and one
// int64 byte stride per axis, outer axis first.
#pragma once

#include <type_traits>

#include "common/config.hpp"
#include "gpu/support/namespaces.hpp"

namespace zelk::gpu2d {

// {pointer, K byte strides}: element (a, b, c) at data + a s0 + b s1 + c s2.
template <class T, int K>
struct Strided {
    T* data;
    long long stride[K];

    ZELK_HD T& at(long long a) const { return *offset(a * stride[0]); }
    ZELK_HD T& at(long long a, long long b) const { return *offset(a * stride[0] + b * stride[1]); }
    ZELK_HD T& at(long long a, long long b, long long c) const {
        return *offset(a * stride[0] + b * stride[1] + c * stride[2]);
    }

private:
    ZELK_HD T* offset(long long bytes) const {
        using Byte = std::conditional_t<std::is_const_v<T>, unsigned char const, unsigned char>;
        return reinterpret_cast<T*>(reinterpret_cast<Byte*>(data) + bytes);
    }
};

} // namespace zelk::gpu2d
