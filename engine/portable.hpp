// Qualifiers and math shared by host code and card code: the geometric
// templates of the engine are compiled by g++ for the CPU units and by nvcc
// for the card units, so every function they hold carries VORN_HD.
#pragma once

#include <cmath>

#if defined(__CUDACC__)
#define VORN_HD __host__ __device__
#else
#define VORN_HD
#endif

// The arrays of a record never overlap one another.
#define VORN_RESTRICT __restrict__

// Record types that appear in an exported signature; a hidden type would make
// the exported template instance hidden too.
#define VORN_VISIBLE_TYPE __attribute__((visibility("default")))

namespace zelk::engine {

VORN_HD inline double fused_mul_add(double a, double b, double c) {
#if defined(__CUDA_ARCH__)
    return ::fma(a, b, c);
#else
    return std::fma(a, b, c);
#endif
}

VORN_HD inline float fused_mul_add(float a, float b, float c) {
#if defined(__CUDA_ARCH__)
    return ::fmaf(a, b, c);
#else
    return std::fma(a, b, c);
#endif
}

VORN_HD inline double square_root(double v) {
#if defined(__CUDA_ARCH__)
    return ::sqrt(v);
#else
    return std::sqrt(v);
#endif
}

VORN_HD inline float square_root(float v) {
#if defined(__CUDA_ARCH__)
    return ::sqrtf(v);
#else
    return std::sqrt(v);
#endif
}

// Index of the lowest set bit of a non-zero mask.
VORN_HD inline int lowest_bit64(unsigned long long m) {
#if defined(__CUDA_ARCH__)
    return __ffsll(static_cast<long long>(m)) - 1;
#else
    return __builtin_ctzll(m);
#endif
}

VORN_HD inline double absolute(double v) { return v < 0 ? -v : v; }
VORN_HD inline float absolute(float v) { return v < 0 ? -v : v; }

}  // namespace zelk::engine
