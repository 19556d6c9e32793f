// One off-diagonal entry of the Newton matrix between two neighbouring seeds.
#pragma once

namespace zelk::zelkplan {

// i, j: input indices of the cell's seed and of its neighbour; value: density
// integral along the common edge over 2 |p_i - p_j|. Each neighbouring pair is
// listed twice, once from each side.
struct Facet {
    long long i;
    long long j;
    double value;
};

} // namespace zelk::zelkplan
