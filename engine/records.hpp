// Records shared by the cut, the walk, the lane kernel and the entry: the
// bisector, the cut result, the per-call seed context, the resumable walk
// state, the polygon view of the walk and the data of one node test.
#pragma once

#include <cstdint>

#include "engine/bsp_layout.hpp"
#include "engine/bsp_seeds.hpp"
#include "engine/local2.hpp"

namespace zelk::engine {

// The power bisector of the cell's seed i and seed j = id as the half-plane
// a X + b Y - c <= 0 that keeps the side of seed i.
template <class T>
struct CutPlane {
    T a;
    T b;
    T c;
    std::int32_t id;
};

enum class CutResult : int { unchanged = 0, cut = 1, emptied = 2, over_capacity = 3 };

// The hook points of the walk for the engine's own context and walk state
// (engine/walk.hpp).
struct SeedHooks;
struct TreeWalkHooks;

// Built once per call. seed holds (x_i, y_i, w_i) in double for the child
// order and the bisectors; seed_t the same values in T for the node test.
template <class T, class Seeds = EngineSeeds>
struct SeedCtx {
    using seed_hooks = SeedHooks;

    Seeds const* seeds;
    long long i;
    long long root;
    double seed[3];
    T seed_t[3];
};

// Resumable depth-first walk; all zero is the state "not started". At most
// L entries are ever pending, one sibling per level.
struct BspWalk {
    using walk_hooks = TreeWalkHooks;

    long long stack[walk_stack_size];
    std::int32_t size;
    long long cursor;
    long long leaf_end;
    bool root_pushed;
};

template <class T>
struct CellArrays {
    std::int32_t n;
    T const* x;
    T const* y;
    bool prune;
};

// Node data gathered for one node test, converted to T.
template <class T>
struct NodeBound {
    T lo_x, lo_y, hi_x, hi_y;
    T slope_x, slope_y;
    T offset;
};

}  // namespace zelk::engine
