/*
 * Binds the engine's templates for walking and clipping cells to the trial context, with fused
 * arithmetic and SSE2 lanes. build_trial_cell clips a loaded polygon to one seed's trial cell.
 * collect_neighbours turns a built cell into the start list for later builds.
 */
#include "solve/newton/trial_cell.hpp"

#include <algorithm>
#include <cassert>

#include "engine/arith.hpp"
#include "engine/clip_kernel.hpp"
#include "engine/engine_core.hpp"
#include "engine/walk.hpp"

namespace zelk::zelkplan {

using Fused = engine::FusedArith;
using Lanes = engine::Sse2Lanes<double>;

TrialCtx make_trial_ctx(TrialSeeds const& seeds, long long i) {
    TrialCtx ctx{};
    // The context caches the weight at the step and the start count, so set_step and set_start
    // must be called before it is made.
    ctx.seeds = &seeds;
    ctx.i = i;
    ctx.root = engine::root_code(seeds.node_count);
    ctx.start_count = seeds.start_count;
    ctx.seed[0] = seeds.position(i, 0);
    ctx.seed[1] = seeds.position(i, 1);
    ctx.seed[2] = seeds.weight(i);
    for (int k = 0; k < 3; ++k) ctx.seed_t[k] = ctx.seed[k];
    return ctx;
}

bool next_cutting_seed(TrialCtx const& ctx, engine::CellArrays<double> const& cell, TrialWalk& walk,
                       engine::CutPlane<double>& out) {
    return engine::next_cutting_seed<Fused>(ctx, cell, walk, out);
}

template <int N>
bool next_cutting_seed_small(TrialLanes const& lanes, TrialCtx const& ctx, TrialWalk& walk,
                             engine::CutPlane<double>& out) {
    return engine::next_cutting_seed_small<N, Fused>(lanes, ctx, walk, out);
}

// The template is defined only in this file, so only kernel bodies 3 to 8 link.
template bool next_cutting_seed_small<3>(TrialLanes const&, TrialCtx const&, TrialWalk&, engine::CutPlane<double>&);
template bool next_cutting_seed_small<4>(TrialLanes const&, TrialCtx const&, TrialWalk&, engine::CutPlane<double>&);
template bool next_cutting_seed_small<5>(TrialLanes const&, TrialCtx const&, TrialWalk&, engine::CutPlane<double>&);
template bool next_cutting_seed_small<6>(TrialLanes const&, TrialCtx const&, TrialWalk&, engine::CutPlane<double>&);
template bool next_cutting_seed_small<7>(TrialLanes const&, TrialCtx const&, TrialWalk&, engine::CutPlane<double>&);
template bool next_cutting_seed_small<8>(TrialLanes const&, TrialCtx const&, TrialWalk&, engine::CutPlane<double>&);

int clip_kernel(Local2<double>& cell, TrialCtx const& ctx, TrialWalk& walk) {
    return engine::clip_kernel<Fused, Lanes>(cell, ctx, walk);
}

int build_trial_cell(Local2<double>& cell, TrialSeeds const& seeds, long long i) {
    // A node count other than 2^L - 1 makes the walk read past the node arrays.
    assert(engine::is_complete_tree(seeds.node_count));
    TrialCtx const ctx = make_trial_ctx(seeds, i);
    TrialWalk walk{};
    // The unbounded phase shares its walk state with the kernel, so the kernel resumes the walk
    // where the phase stopped.
    if (cell.unbounded) {
        engine::UnboundedEnd const e = engine::unbounded_phase<Fused>(cell, ctx, walk);
        if (e == engine::UnboundedEnd::over_capacity) return 3;
        if (e == engine::UnboundedEnd::done) return 0;
    }
    return clip_kernel(cell, ctx, walk);
}

void collect_neighbours(Local2<double> const& cell, StartList& list) {
    list.clear();
    for (int k = 0; k < cell.n; ++k)
        if (cell.cuts[k] >= 0) list.push_back(cell.cuts[k]);
    // skips and enter_leaf's lower_bound require ascending order. Duplicates are kept.
    std::sort(list.begin(), list.end());
}

} // namespace zelk::zelkplan
