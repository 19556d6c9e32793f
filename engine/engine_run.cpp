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

template <class Cell, class Seeds>
int engine_run(Cell& cell, Seeds const& seeds, long long i) {
    return run_cell<PlainArith>(cell, seeds, i, BoundedPhase{});
}

template int engine_run<Local2<double>, EngineSeeds>(Local2<double>&, EngineSeeds const&, long long);
template int engine_run<Local2<float>, EngineSeeds>(Local2<float>&, EngineSeeds const&, long long);

}  // namespace zelk::engine
