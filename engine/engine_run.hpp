// The entry of unit_engine: clips a caller's convex start polygon, in place,
// to the power cell of the seed at tree position i, finding the cutting seeds
// by a depth-first walk of the seed BSP tree (nearer child first). While the
// polygon has an edge at infinity every node is visited and the infinite
// edges are pushed outward before each cut; afterwards nodes whose weight
// bound shows they cannot cut are pruned, and polygons of up to 8 vertices
// are clipped in SIMD lanes. Allocates nothing and keeps no state.
//
// The caller prepares: cell.n <= cell.capacity vertices (counter-clockwise,
// convex) in x, y with edge ids in cuts; cell.unbounded = some id is
// cut_at_infinity; cell.eq_valid = false; all nine arrays of capacity >= 8
// entries, value-initialised; a node count of 2^L - 1 (L >= 1) and
// 0 <= i < number of seeds.
//
// Returns 0 when done (cell.n may be 0, and cell.unbounded may still be set
// when the seeds do not close the cell) or 3 when the capacity was too small
// for a cut; the record then holds an intermediate polygon and the caller
// enlarges it and starts again from the start polygon.
#pragma once

#include "engine/bsp_seeds.hpp"
#include "engine/local2.hpp"

#define VORN_ENGINE_API __attribute__((visibility("default")))

namespace zelk::engine {

template <class Cell, class Seeds>
VORN_ENGINE_API int engine_run(Cell& cell, Seeds const& seeds, long long i);

extern template int engine_run<Local2<double>, EngineSeeds>(Local2<double>&, EngineSeeds const&, long long);
extern template int engine_run<Local2<float>, EngineSeeds>(Local2<float>&, EngineSeeds const&, long long);

}  // namespace zelk::engine
