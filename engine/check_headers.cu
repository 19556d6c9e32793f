// Build check: the geometric templates that the card units share compile
// under nvcc and instantiate in a kernel with the fused policy in float.
#include "engine/arrays_phase.hpp"
#include "engine/cut.hpp"
#include "engine/engine_core.hpp"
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

}  // namespace zelk::check
