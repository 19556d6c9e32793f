/*
 * Builds the cell of seed i by clipping it against cut planes from other seeds. build_trial_cell
 * makes a TrialCtx holding seed i's position and weight and a fresh TrialWalk cursor. If the cell
 * is unbounded, an unbounded phase runs first, then the clip kernel. The walk helpers draw seeds
 * first from the sorted start list and skip those seeds, and seed i, when tree leaves are visited.
 * collect_neighbours returns the sorted ids of the cuts the finished cell keeps.
 */
#include "solve/trial_cell.hpp"

#include <algorithm>
#include <cassert>

#include "engine/arith.hpp"
#include "engine/clip_kernel.hpp"
#include "engine/engine_core.hpp"
#include "engine/walk.hpp"

namespace zelk::zelkplan {

using Fused = engine::FusedArith;
using Lanes = engine::Sse2Lanes<double>;

// The context only points at seeds, so seeds must outlive it; seed and seed_t both start as seed
// i's x, y and weight.
TrialCtx make_trial_ctx(TrialSeeds const& seeds, long long i) {
    TrialCtx ctx{};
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

// Hands out start-list entries in order through start_cursor; returns false once all start_count
// entries have been used.
bool walk_prelude(TrialCtx const& ctx, TrialWalk& walk, long long& j) {
    if (walk.start_cursor >= ctx.start_count) return false;
    j = ctx.seeds->start[walk.start_cursor++];
    return true;
}

// Returns true for seed i itself and for any j already in the start list. skip only moves forward,
// so start must be ascending and j must not decrease between calls to walk_enter_leaf.
bool walk_skips(TrialCtx const& ctx, TrialWalk& walk, long long j) {
    if (j == ctx.i) return true;
    std::int32_t const* start = ctx.seeds->start;
    while (walk.skip < ctx.start_count && start[walk.skip] < j) ++walk.skip;
    if (walk.skip < ctx.start_count && start[walk.skip] == j) {
        ++walk.skip;
        return true;
    }
    return false;
}

void walk_enter_leaf(TrialCtx const& ctx, TrialWalk& walk, long long first) {
    std::int32_t const* start = ctx.seeds->start;
    // lower_bound puts skip at the first start entry not below first, so walk_skips' forward scan
    // is correct for this leaf's seeds.
    walk.skip = ctx.start_count > 0
                    ? static_cast<std::int32_t>(std::lower_bound(start, start + ctx.start_count, first) - start)
                    : 0;
}

void make_cut_plane(TrialCtx const& ctx, long long j, engine::CutPlane<double>& out) {
    TrialSeeds const& s = *ctx.seeds;
    double const xi = ctx.seed[0], yi = ctx.seed[1], wi = ctx.seed[2];
    double const xj = s.position(j, 0), yj = s.position(j, 1), wj = s.weight(j);
    double const a = xj - xi;
    double const b = yj - yi;
    out.a = a;
    out.b = b;
    // The half-plane a·x + b·y ≤ c holds the points whose squared distance minus weight is no
    // larger to seed i than to seed j. For example, i at (0,0), j at (2,0) with equal weights
    // gives a=2, b=0, c=2, that is x ≤ 1.
    out.c = (0.5 * (wi - wj) + 0.5 * (a * (xj + xi))) + 0.5 * (b * (yj + yi));
    out.id = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(j)));
}

void gather_node_bound(TrialCtx const& ctx, long long p, engine::NodeBound<double>& nb) {
    TrialSeeds const& s = *ctx.seeds;
    nb.lo_x = s.node_box(p, 0, 0);
    nb.lo_y = s.node_box(p, 0, 1);
    nb.hi_x = s.node_box(p, 1, 0);
    nb.hi_y = s.node_box(p, 1, 1);
    // Slopes are stored two per node, x then y.
    nb.slope_x = s.slopes[2 * p];
    nb.slope_y = s.slopes[2 * p + 1];
    nb.offset = s.offsets[p];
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

// Explicit instantiations for N from 3 to 8 let other files link to these definitions.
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
    // A result of 3 means over capacity and 0 means the unbounded phase finished the cell;
    // otherwise the clip kernel's result is returned.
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
    std::sort(list.begin(), list.end());
}

} // namespace zelk::zelkplan
