// What kernel bodies see of the card beyond their thread context: atomics,
// bit operations and directed float roundings. Each has a device form for
// nvcc and a host form for the block emulator of the test build, so one body
// (ZELK_HD code) serves both.
#pragma once

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "common/config.hpp"

namespace zelk::detail {

inline constexpr unsigned full_warp = 0xffffffffu;

// Keeps the next loop rolled on the card.
#if defined(__CUDA_ARCH__)
#define ZELK_ROLLED _Pragma("unroll 1")
#else
#define ZELK_ROLLED
#endif

// Atomics on device (global or shared) memory; each returns the old value.
#if defined(__CUDA_ARCH__)
template <class T>
__device__ T atomic_add(T* p, T v) {
    if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
        return static_cast<T>(atomicAdd(reinterpret_cast<unsigned long long*>(p),
                                        static_cast<unsigned long long>(v)));
    } else {
        return atomicAdd(p, v);
    }
}
template <class T>
__device__ T atomic_or(T* p, T v) {
    return atomicOr(p, v);
}
template <class T>
__device__ T atomic_and(T* p, T v) {
    return atomicAnd(p, v);
}
template <class T>
__device__ T atomic_min(T* p, T v) {
    return atomicMin(p, v);
}
template <class T>
__device__ T atomic_max(T* p, T v) {
    return atomicMax(p, v);
}
template <class T>
__device__ T atomic_exch(T* p, T v) {
    return atomicExch(p, v);
}
template <class T>
__device__ T atomic_cas(T* p, T expected, T desired) {
    return atomicCAS(p, expected, desired);
}
#else
template <class T>
T atomic_add(T* p, T v) {
    return std::atomic_ref<T>(*p).fetch_add(v);
}
template <class T>
T atomic_or(T* p, T v) {
    return std::atomic_ref<T>(*p).fetch_or(v);
}
template <class T>
T atomic_and(T* p, T v) {
    return std::atomic_ref<T>(*p).fetch_and(v);
}
template <class T>
T atomic_min(T* p, T v) {
    std::atomic_ref<T> a(*p);
    T old = a.load();
    while (v < old && !a.compare_exchange_weak(old, v)) {
    }
    return old;
}
template <class T>
T atomic_max(T* p, T v) {
    std::atomic_ref<T> a(*p);
    T old = a.load();
    while (v > old && !a.compare_exchange_weak(old, v)) {
    }
    return old;
}
template <class T>
T atomic_exch(T* p, T v) {
    return std::atomic_ref<T>(*p).exchange(v);
}
template <class T>
T atomic_cas(T* p, T expected, T desired) {
    std::atomic_ref<T>(*p).compare_exchange_strong(expected, desired);
    return expected;
}
#endif

// Bit operations on 32-bit words.
ZELK_HD inline int popc(unsigned x) {
#if defined(__CUDA_ARCH__)
    return __popc(x);
#else
    return std::popcount(x);
#endif
}
// Leading zeros; 32 for 0.
ZELK_HD inline int clz(unsigned x) {
#if defined(__CUDA_ARCH__)
    return __clz(static_cast<int>(x));
#else
    return std::countl_zero(x);
#endif
}
// Position of the lowest set bit counted from 1; 0 for 0.
ZELK_HD inline int ffs(unsigned x) {
#if defined(__CUDA_ARCH__)
    return __ffs(static_cast<int>(x));
#else
    return x == 0 ? 0 : std::countr_zero(x) + 1;
#endif
}
ZELK_HD inline unsigned brev(unsigned x) {
#if defined(__CUDA_ARCH__)
    return __brev(x);
#else
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
    return (x >> 16) | (x << 16);
#endif
}

// Double to float rounded toward minus and plus infinity: float boxes that
// are sure to contain the double boxes they stand for.
ZELK_HD inline float float_round_down(double d) {
#if defined(__CUDA_ARCH__)
    return __double2float_rd(d);
#else
    float f = static_cast<float>(d);
    if (static_cast<double>(f) > d) f = std::nextafter(f, -INFINITY);
    return f;
#endif
}
ZELK_HD inline float float_round_up(double d) {
#if defined(__CUDA_ARCH__)
    return __double2float_ru(d);
#else
    float f = static_cast<float>(d);
    if (static_cast<double>(f) < d) f = std::nextafter(f, INFINITY);
    return f;
#endif
}

} // namespace zelk::detail
