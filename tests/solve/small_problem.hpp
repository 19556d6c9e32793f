// A small valid transport problem for the entry tests: 5 seeds, a 7-node
// tree (leaf capacity 2), a 4 x 3 image on the unit square.
#pragma once

#include "platform/host/solve_pack.hpp"

namespace zelk::test_support {

inline host::SolveProblem small_problem() {
    host::SolveProblem p;
    p.positions = {0.1, 0.2, 0.8, 0.3, 0.4, 0.9, 0.6, 0.5, 0.25, 0.7};
    p.targets = {0.2, 0.2, 0.2, 0.2, 0.2};
    p.start_weights = {0.0, 0.01, -0.02, 0.03, 0.0};
    p.duplicates = {4, 1};
    p.image.rows = 4;
    p.image.cols = 3;
    p.image.pixels.assign(12, 1.0);
    p.image.axes = {0.25, 0.0, 0.0, 1.0 / 3.0};
    p.leaf_capacity = 2;
    p.history_rows = 6;
    p.history_columns = 9;
    p.statistic_count = 32;
    p.error_words = 26;
    return p;
}

} // namespace zelk::test_support
