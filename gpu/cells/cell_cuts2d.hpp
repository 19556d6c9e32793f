// What the register and the warp forms of a 2-D card cell share: the
// arithmetic of the cell kernels, the planes that cut a cell with its
// coordinates relative to the seed (the bisectors, the start cuts), the
// context of its walk and how the computation of a cell ends.
#pragma once

#include "engine/arith.hpp"
#include "engine/bisector.hpp"
#include "engine/records.hpp"
#include "gpu/cells/card_walk.hpp"
#include "gpu/cells/cells2d.hpp"

namespace zelk::gpu2d {

// The kernels write every fused multiply-add they use as fma (the units are
// built without contraction).
using Arith = engine::FusedArith;
using engine::CutPlane;

// The bisector of the cell's seed (xi, yi, wi) and seed j at (xj, yj, wj),
// relative to the cell's seed: d . v <= |d|^2 / 2 + (w_i - w_j) / 2 with
// d = p_j - p_i (the card's order of engine/bisector.hpp).
ZELK_HD inline CutPlane<double> bisector(double xi, double yi, double wi, double xj, double yj, double wj,
                                         long long j) {
    double const d[2] = {xj - xi, yj - yi};
    return {d[0], d[1], engine::card_bisector_c(d, wi, wj), engine::bisector_id(j)};
}

ZELK_HD inline CutPlane<double> seed_plane(Problem2 const& pb, double xi, double yi, double wi, long long j) {
    KernelSeeds::Pos const pj = pb.pos[j];
    return bisector(xi, yi, wi, pj.x, pj.y, pb.wt[j], j);
}

// Start cut k relative to the cell's seed: a vx + b vy <= c - a x_i - b y_i.
ZELK_HD inline CutPlane<double> start_plane(Problem2 const& pb, int k, double xi, double yi) {
    double const a = pb.start_directions.at(k, 0);
    double const b = pb.start_directions.at(k, 1);
    double const c = pb.start_offsets.at(k);
    return {a, b, (c - a * xi) - b * yi, -5 - k};
}

ZELK_HD inline CardWalkCtx<2, Node2> cell_walk_ctx(Problem2 const& pb, NodeArray<Node2> const& tree, int i) {
    KernelSeeds::Pos const pi = pb.pos[i];
    double const x[2] = {pi.x, pi.y};
    return make_walk_ctx<2>(tree, i, pb.depth, x, pb.wt[i]);
}

enum class CellEnd { done, overflow };

} // namespace zelk::gpu2d
