#include "engine/engine_run.hpp"

#include "engine/clip_kernel.hpp"
#include "engine/engine_core.hpp"

namespace zelk::engine {

namespace {

struct BoundedPhase {
    template <class T, class Ctx>
    int operator()(Local2<T>& cell, Ctx const& ctx, BspWalk& walk) const {
        return clip_kernel<PlainArith, Sse2Lanes<T>>(cell, ctx, walk);
    }
};

}  // namespace

// The strides of dense arrays, which the CPU caller always passes, take a
// walk compiled for them; any other strides the walk over the views.
template <class Cell, class Seeds>
int engine_run(Cell& cell, Seeds const& seeds, long long i) {
    DenseBspSeeds dense;
    if (dense_view_of(seeds, dense)) return run_cell<PlainArith>(cell, dense, i, BoundedPhase{});
    return run_cell<PlainArith>(cell, seeds, i, BoundedPhase{});
}

template int engine_run<Local2<double>, EngineSeeds>(Local2<double>&, EngineSeeds const&, long long);
template int engine_run<Local2<float>, EngineSeeds>(Local2<float>&, EngineSeeds const&, long long);

}  // namespace zelk::engine
