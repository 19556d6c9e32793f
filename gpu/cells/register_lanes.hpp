// Lanes of the card's register passes: the lane policy of the engine's lane
// cut (engine/lane_cut.hpp) for W plain scalars per thread. Every lane is
// reached by a constant index (the loops over lanes are unrolled by
// each_lane, and a rotation is built from constant moves and selections),
// so that nvcc keeps the lanes in registers; nothing here touches memory.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/config.hpp"
#include "engine/portable.hpp"

namespace zelk::gpu2d {

// f(integral_constant<int, K>) for K = First .. N - 1, in this order.
template <int N, int First = 0, class F>
ZELK_HD VORN_INLINE void each_lane(F&& f) {
    if constexpr (First < N) {
        f(std::integral_constant<int, First>{});
        each_lane<N, First + 1>(f);
    }
}

// f(integral_constant<int, K>) for the one K in [First, Last] equal to k;
// nothing when there is none.
template <int First, int Last, class F>
ZELK_HD VORN_INLINE void with_constant(int k, F&& f) {
    each_lane<Last - First + 1>([&](auto q) {
        if (k == First + decltype(q)::value) f(std::integral_constant<int, First + decltype(q)::value>{});
    });
}

template <int W>
struct RegisterLanes {
    static constexpr int width = W;
    struct Vec {
        double v[W];
    };
    struct Ids {
        std::int32_t v[W];
    };

    // Lane k of every block takes lane (a + k) mod N, for k < N: rotations
    // by 1, 2, 4 and 8 lanes, each taken or not by a selection of register
    // values per lane (the same instructions for every a, so the threads of
    // a warp do not part).
    template <int N, class... B>
    ZELK_HD VORN_INLINE static void rotate(int a, B&... blocks) {
        each_lane<5>([&](auto b) {
            constexpr int S = 1 << decltype(b)::value;
            if constexpr (S < N) {
                bool const take = (a >> decltype(b)::value & 1) != 0;
                (rotate_by<N, S>(blocks, take), ...);
            }
        });
    }
    template <int K, class V>
    ZELK_HD VORN_INLINE static auto get(V const& v) {
        return v.v[K];
    }
    template <int K, class V, class S>
    ZELK_HD VORN_INLINE static V set(V v, S s) {
        v.v[K] = s;
        return v;
    }

private:
    template <int N, int S, class V>
    ZELK_HD VORN_INLINE static void rotate_by(V& block, bool take) {
        V const old = block;
        each_lane<N>([&](auto k) {
            constexpr int K = decltype(k)::value;
            block.v[K] = take ? old.v[(K + S) % N] : old.v[K];
        });
    }
};

} // namespace zelk::gpu2d
