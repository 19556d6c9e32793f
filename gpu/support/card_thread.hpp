// The thread context of a kernel body on the card (nvcc only): block and
// thread index, block barrier, warp barrier, votes, shuffles and match, and
// shared memory. The block emulator's emu::Thread has the same members.
#pragma once

#include <cstring>
#include <type_traits>

#include "gpu/support/device.hpp"

namespace zelk::detail {

template <class T, class Key>
__device__ T& static_shared() {
    __shared__ T storage;
    return storage;
}

struct CardThread {
    __device__ int thread_index() const { return static_cast<int>(threadIdx.x); }
    __device__ int block_index() const { return static_cast<int>(blockIdx.x); }
    __device__ int block_size() const { return static_cast<int>(blockDim.x); }
    __device__ int grid_size() const { return static_cast<int>(gridDim.x); }
    __device__ int lane() const { return static_cast<int>(threadIdx.x & 31u); }
    __device__ int warp() const { return static_cast<int>(threadIdx.x >> 5); }

    __device__ void sync_block() const { __syncthreads(); }
    __device__ void sync_warp(unsigned mask = full_warp) const { __syncwarp(mask); }
    __device__ void fence() const { __threadfence(); }

    __device__ unsigned ballot(unsigned mask, bool p) const { return __ballot_sync(mask, p); }
    __device__ bool any(unsigned mask, bool p) const { return __any_sync(mask, p) != 0; }
    __device__ bool all(unsigned mask, bool p) const { return __all_sync(mask, p) != 0; }

    template <class T>
    __device__ T shfl(unsigned mask, T v, int src, int width = 32) const {
        return from_bits<T>(__shfl_sync(mask, to_bits(v), src, width));
    }
    template <class T>
    __device__ T shfl_up(unsigned mask, T v, unsigned delta, int width = 32) const {
        return from_bits<T>(__shfl_up_sync(mask, to_bits(v), delta, width));
    }
    template <class T>
    __device__ T shfl_down(unsigned mask, T v, unsigned delta, int width = 32) const {
        return from_bits<T>(__shfl_down_sync(mask, to_bits(v), delta, width));
    }
    template <class T>
    __device__ T shfl_xor(unsigned mask, T v, int lane_mask, int width = 32) const {
        return from_bits<T>(__shfl_xor_sync(mask, to_bits(v), lane_mask, width));
    }
    template <class T>
    __device__ unsigned match_any(unsigned mask, T v) const {
        return __match_any_sync(mask, to_bits(v));
    }

    // One object of type T per block and Key, shared by the block's threads;
    // never initialised.
    template <class T, class Key>
    __device__ T& shared() const {
        return static_shared<T, Key>();
    }
    // The launch's dynamic shared memory, 16-byte aligned.
    __device__ unsigned char* dynamic_shared() const {
        extern __shared__ __align__(16) unsigned char vorn_dynamic_shared[];
        return vorn_dynamic_shared;
    }

private:
    template <class T>
    using Bits = std::conditional_t<sizeof(T) == 4, unsigned, unsigned long long>;

    template <class T>
    __device__ static Bits<T> to_bits(T v) {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8, "warp exchange of 4 or 8 bytes");
        Bits<T> b;
        std::memcpy(&b, &v, sizeof(T));
        return b;
    }
    template <class T>
    __device__ static T from_bits(Bits<T> b) {
        T v;
        std::memcpy(&v, &b, sizeof(T));
        return v;
    }
};

} // namespace zelk::detail
