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

// The steps of the register kernel are inlined into its walk loop whatever
// the compiler's size heuristics say: a call would send every lane through
// the stack.
#if defined(__CUDACC__)
#define VORN_INLINE __forceinline__
#else
#define VORN_INLINE inline __attribute__((always_inline))
#endif
// The same for a lambda (after its parameter list), in host-only code.
#define VORN_INLINE_LAMBDA __attribute__((always_inline))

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

// Index of the highest set bit of a non-zero mask.
VORN_HD inline int highest_bit64(unsigned long long m) {
#if defined(__CUDA_ARCH__)
    return 63 - __clzll(static_cast<long long>(m));
#else
    return 63 - __builtin_clzll(m);
#endif
}

// Number of set bits. Baseline x86-64 has no population count instruction
// (the builtin would be a library call there), so the host counts by halves.
VORN_HD inline int bit_count64(unsigned long long m) {
#if defined(__CUDA_ARCH__)
    return __popcll(m);
#elif defined(__POPCNT__)
    return __builtin_popcountll(m);
#else
    m = m - ((m >> 1) & 0x5555555555555555ull);
    m = (m & 0x3333333333333333ull) + ((m >> 2) & 0x3333333333333333ull);
    m = (m + (m >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<int>((m * 0x0101010101010101ull) >> 56);
#endif
}

VORN_HD inline double absolute(double v) { return v < 0 ? -v : v; }
VORN_HD inline float absolute(float v) { return v < 0 ? -v : v; }

}  // namespace zelk::engine
