// What both variants of the fill functions accept: 4- or 8-byte elements and
// at most max_axes axes whose element count fits an int64.
#pragma once

#if defined(__CUDACC__)
#define VORN_FILL_HD __host__ __device__
#else
#define VORN_FILL_HD
#endif

namespace zelk::cuda_support {

inline constexpr int max_axes = 8;

// The element count of a strided range, 0 when an extent is 0 or negative;
// false for an invalid call.
inline bool strided_count(int axes, const long long* extents, int element_bytes, long long* count) {
    if ((element_bytes != 4 && element_bytes != 8) || axes < 0 || axes > max_axes) return false;
    long long n = 1;
    for (int k = 0; k < axes; ++k) {
        if (extents[k] <= 0) {
            *count = 0;
            return true;
        }
        if (__builtin_mul_overflow(n, extents[k], &n)) return false;
    }
    *count = n;
    return true;
}

// Byte offset of the i-th element in row-major order of the extents.
VORN_FILL_HD inline long long strided_offset(long long i, int axes, const long long* extents,
                                             const long long* byte_strides) {
    long long offset = 0;
    for (int k = axes - 1; k >= 0; --k) {
        offset += (i % extents[k]) * byte_strides[k];
        i /= extents[k];
    }
    return offset;
}

} // namespace zelk::cuda_support
