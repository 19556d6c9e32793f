// A node count other than 2^L - 1 would make the walk read past the node
// arrays; debug builds stop at the entry instead.
#undef NDEBUG
#include <gtest/gtest.h>

#include "engine/engine_core.hpp"
#include "engine/local2_buffer.hpp"
#include "tests/engine/diagram.hpp"

namespace {

using namespace zelk;

// Handed to run_cell as its phase; it forwards the cell, context and walk to the arrays clip
// kernel with PlainArith and returns its result.
struct ArraysPhase {
    template <class T, class Ctx>
    int operator()(Local2<T>& cell, Ctx const& ctx, engine::BspWalk& walk) const {
        return engine::clip_kernel_arrays<engine::PlainArith>(cell, ctx, walk);
    }
};

TEST(EngineTreeCheckDeathTest, RejectsIncompleteTrees) {
    test::Diagram const d = test::make_diagram(test::random_points(40, 1), std::vector<double>(40, 0.0),
                                               test::Bound::tight, 3);
    test::StartPolygon const unit = test::box_polygon(0, 0, 1, 1, -1);
    engine::Local2Buffer<double> buf(16);
    engine::EngineSeeds seeds = d.seeds();
    buf.assign(unit.xy.data(), unit.ids.data(), 4);
    // The untouched seeds must run to 0 first, so each death below comes from the changed extent
    // alone.
    EXPECT_EQ(engine::run_cell<engine::PlainArith>(buf.cell(), seeds, 0, ArraysPhase{}), 0);
    // Two and six each fall one short of a complete count (3, 7); zero nodes must be stopped as
    // well.
    for (long long nodes : {0LL, 2LL, 6LL}) {
        seeds.first.extent[0] = nodes;
        // The previous run may have clipped the cell, so the unit square is loaded again before
        // each run.
        buf.assign(unit.xy.data(), unit.ids.data(), 4);
        // The death message must hold "is_complete_tree"; the #undef NDEBUG above keeps that check
        // live.
        EXPECT_DEATH(engine::run_cell<engine::PlainArith>(buf.cell(), seeds, 0, ArraysPhase{}), "is_complete_tree")
            << nodes;
    }
}

}  // namespace
