// Build check: the geometric templates that the card units share compile
// under nvcc and instantiate in a kernel with the fused policy in float, the
// lane cut with 16 lanes of plain registers.
#include "engine/arrays_phase.hpp"
#include "engine/cut.hpp"
#include "engine/engine_core.hpp"
#include "engine/lane_cut.hpp"
#include "engine/push_out.hpp"
#include "engine/walk.hpp"

namespace zelk::check {

struct PruneNothing {
    __host__ __device__ bool operator()(long long) const { return true; }
};

__global__ void engine_templates(Local2<float>* cell, engine::SeedCtx<float> const* ctx, engine::BspWalk* walk) {
    engine::CutPlane<float> plane{1.0f, 0.0f, 0.5f, 3};
    engine::push_out_unbounded<engine::FusedArith>(*cell, plane);
    engine::clip_half_plane_eq<engine::FusedArith>(*cell, plane);
    engine::clip_half_plane<engine::FusedArith>(*cell, plane);
    long long j;
    engine::walk_next<engine::FusedArith>(*ctx, *walk, PruneNothing{}, j);
    engine::unbounded_phase<engine::FusedArith>(*cell, *ctx, *walk);
    engine::clip_kernel_arrays<engine::FusedArith>(*cell, *ctx, *walk);
}

// The least lane policy: lanes in arrays that a card compiler keeps in
// registers once every index is a constant.
struct CheckLanes {
    static constexpr int width = 16;
    struct Vec {
        float v[16];
    };
    struct Ids {
        std::int32_t v[16];
    };
    template <int N, class V>
    __host__ __device__ static void rotate_one(int a, V& b) {
        V r = b;
        for (int k = 0; k < N; ++k) r.v[k] = b.v[(a + k) % N];
        b = r;
    }
    template <int N, class... V>
    __host__ __device__ static void rotate(int a, V&... b) {
        (rotate_one<N>(a, b), ...);
    }
    template <int K, class V>
    __host__ __device__ static auto get(V const& v) {
        return v.v[K];
    }
    template <int K, class V, class S>
    __host__ __device__ static V set(V v, S s) {
        v.v[K] = s;
        return v;
    }
};

__global__ void lane_cut_template(engine::LaneCell<float, CheckLanes>* cell, CheckLanes::Vec* sd, unsigned mask) {
    if (!engine::several_runs(engine::run_starts(mask, 16)))
        engine::lane_cut<16, engine::FusedArith>(*cell, *sd, engine::single_run(mask, 16), 7);
    else
        engine::lane_cut<15, engine::FusedArith>(*cell, *sd, engine::run_through(mask, 15, 3), 7);
}

}  // namespace zelk::check
