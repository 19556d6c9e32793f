// The power cell of one seed at trial weights w + t dw, for the step bound:
// the engine's unbounded phase, pruned walk and register kernel, run on a
// context that evaluates every seed weight and node weight bound at t from
// two vectors (w, dw and the node bounds of each) instead of reading them
// from the diagram, so that no trial weight is ever written and no node bound
// recomputed per t. A start list of seeds (the neighbours the cell is
// expected to have) is cut first, which shrinks the polygon before the tree
// walk and so lets the node test drop more of the tree.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/bsp_layout.hpp"
#include "engine/lanes.hpp"
#include "engine/local2.hpp"
#include "engine/records.hpp"
#include "engine/walk.hpp"

namespace zelk::zelkplan {

// Entry k is fma(t, delta[k], base[k]).
struct TrialValues {
    double const* base;
    double const* delta;
    double t;

    double operator[](long long k) const { return std::fma(t, delta[k], base[k]); }
};

// Tree positions, sorted ascending, cut ahead of the tree walk; duplicates
// are allowed, the cell's own position is not.
using StartList = std::vector<std::int32_t>;

// The seeds as the trial walk reads them: the diagram's positions (tree
// order), seed order and node arrays, dense; the weights w + t dw by input
// index; the node bounds D(t) = D_w + t D_dw, E(t) = E_w + t E_dw, which bound
// the trial weights of a node's seeds for t >= 0 because each pair bounds its
// own vector. The three TrialValues carry the same t.
struct TrialSeeds {
    double const* positions;     // [tree position][x, y]
    long long const* seed_order; // input index of each tree position
    TrialValues weights;         // [input index]
    double const* box;           // [node][lo, hi][x, y]
    long long const* first;      // [node]
    long long const* end;        // [node]
    long long node_count;
    TrialValues slopes;          // [node][x, y]
    TrialValues offsets;         // [node]
    std::int32_t const* start;
    std::int32_t start_count;

    double position(long long j, int axis) const { return positions[2 * j + axis]; }
    double weight(long long j) const { return weights[seed_order[j]]; }
    long long node_first(long long p) const { return first[p]; }
    long long node_end(long long p) const { return end[p]; }
    double node_box(long long p, int corner, int axis) const { return box[4 * p + 2 * corner + axis]; }

    void set_step(double t) { weights.t = slopes.t = offsets.t = t; }
    void set_start(StartList const& list) {
        start = list.data();
        start_count = static_cast<std::int32_t>(list.size());
    }
};

// The dense arrays of a diagram record with w, dw (input order) and the node
// bounds of dw (2 slopes and 1 offset per node); step 0, no start list.
template <class Diagram>
TrialSeeds trial_seeds(Diagram const& d, double const* w, double const* dw, double const* dw_slope,
                       double const* dw_offset) {
    return {d.positions.data,
            d.bsp.seed_order.data,
            {w, dw, 0.0},
            d.bsp.box.data,
            d.bsp.first.data,
            d.bsp.end.data,
            d.bsp.first.template extent<0>(),
            {d.bsp.weight_slope.data, dw_slope, 0.0},
            {d.bsp.weight_offset.data, dw_offset, 0.0},
            nullptr,
            0};
}

struct TrialSeedHooks;
struct TrialWalkHooks;

// seed and seed_t both hold (x_i, y_i, w_i(t)); w_i(t) is evaluated once.
struct TrialCtx {
    using seed_hooks = TrialSeedHooks;

    TrialSeeds const* seeds;
    long long i;
    long long root;
    std::int32_t start_count;
    double seed[3];
    double seed_t[3];
};

// BspWalk followed by the start-list state: start_cursor is the next entry
// to yield, skip the first entry not yet passed in the current leaf. All
// zero at the start of a build.
struct TrialWalk {
    using walk_hooks = TrialWalkHooks;

    long long stack[engine::walk_stack_size];
    std::int32_t size;
    long long cursor;
    long long leaf_end;
    bool root_pushed;
    std::int32_t start_cursor;
    std::int32_t skip;
};

TrialCtx make_trial_ctx(TrialSeeds const& seeds, long long i);

// Candidate order: the start list, without a node test; then the tree walk,
// which passes over the start-list seeds and the cell's own seed. Inline,
// since the walk calls them for every candidate and node.
struct TrialWalkHooks : engine::TreeWalkHooks {
    static bool prelude(TrialCtx const& ctx, TrialWalk& walk, long long& j) {
        if (walk.start_cursor >= ctx.start_count) return false;
        j = ctx.seeds->start[walk.start_cursor++];
        return true;
    }

    static bool skips(TrialCtx const& ctx, TrialWalk& walk, long long j) {
        if (j == ctx.i) return true;
        std::int32_t const* start = ctx.seeds->start;
        while (walk.skip < ctx.start_count && start[walk.skip] < j) ++walk.skip;
        if (walk.skip < ctx.start_count && start[walk.skip] == j) {
            ++walk.skip;
            return true;
        }
        return false;
    }

    static void enter_leaf(TrialCtx const& ctx, TrialWalk& walk, long long first) {
        std::int32_t const* start = ctx.seeds->start;
        walk.skip = ctx.start_count > 0
                        ? static_cast<std::int32_t>(std::lower_bound(start, start + ctx.start_count, first) - start)
                        : 0;
    }
};

// The bisector at the trial weights; the node bounds D(t), E(t).
struct TrialSeedHooks {
    static void cut_plane(TrialCtx const& ctx, long long j, engine::CutPlane<double>& out) {
        TrialSeeds const& s = *ctx.seeds;
        double const xi = ctx.seed[0], yi = ctx.seed[1], wi = ctx.seed[2];
        double const xj = s.position(j, 0), yj = s.position(j, 1), wj = s.weight(j);
        engine::trial_bisector(xi, yi, wi, xj, yj, wj, j, out);
    }

    static void node_bound(TrialCtx const& ctx, long long p, engine::NodeBound<double>& nb) {
        TrialSeeds const& s = *ctx.seeds;
        nb.lo_x = s.node_box(p, 0, 0);
        nb.lo_y = s.node_box(p, 0, 1);
        nb.hi_x = s.node_box(p, 1, 0);
        nb.hi_y = s.node_box(p, 1, 1);
        nb.slope_x = s.slopes[2 * p];
        nb.slope_y = s.slopes[2 * p + 1];
        nb.offset = s.offsets[p];
    }
};

// The walk for a polygon in the record's arrays (node test in chunks of 8
// vertices when cell.prune is set).
bool next_cutting_seed(TrialCtx const& ctx, engine::CellArrays<double> const& cell, TrialWalk& walk,
                       engine::CutPlane<double>& out);

using TrialLanes = engine::LaneCell<double, engine::Sse2Lanes<double>>;

// The walk for the polygon of kernel body N (3..8), node test in lanes.
template <int N>
bool next_cutting_seed_small(TrialLanes const& lanes, TrialCtx const& ctx, TrialWalk& walk,
                             engine::CutPlane<double>& out);

// The register kernel on the trial context: 0 done, 3 capacity too small.
int clip_kernel(Local2<double>& cell, TrialCtx const& ctx, TrialWalk& walk);

// Clips the polygon already in cell (n, x, y, cuts, unbounded, eq_valid
// false) to the power cell of tree position i at the seeds' step: 0 when
// built (possibly empty, or still unbounded when the seeds cannot close it),
// 3 when the record's capacity is too small.
int build_trial_cell(Local2<double>& cell, TrialSeeds const& seeds, long long i);

// Copies a domain polygon into cell as the sweep does: false when it has more
// vertices than the record holds.
template <class Domain>
bool load_domain(Local2<double>& cell, Domain const& domain) {
    long long const count = domain.vertex_count.value() > 0 ? domain.vertex_count.value() : 0;
    if (count > cell.capacity) return false;
    cell.n = static_cast<std::int32_t>(count);
    cell.unbounded = false;
    cell.eq_valid = false;
    for (long long k = 0; k < count; ++k) {
        cell.x[k] = domain.vertices(k, 0);
        cell.y[k] = domain.vertices(k, 1);
        cell.cuts[k] = domain.cuts(k);
        cell.unbounded = cell.unbounded || cell.cuts[k] == engine::cut_at_infinity;
    }
    return true;
}

// The domain clipped to the trial cell of tree position i; 0 or 3 as above.
template <class Domain>
int build_trial_cell(Local2<double>& cell, Domain const& domain, TrialSeeds const& seeds, long long i) {
    if (!load_domain(cell, domain)) return 3;
    return build_trial_cell(cell, seeds, i);
}

// The cut ids >= 0 of the cell's edges (its neighbours' tree positions),
// sorted ascending, into list.
void collect_neighbours(Local2<double> const& cell, StartList& list);

} // namespace zelk::zelkplan
