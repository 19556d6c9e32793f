// Affine upper bound of the weights of one BSP node, the bound the engine's
// node test prunes with: w_m <= offset + slope . p_m for every seed m of the node.
// A least-squares plane is kept as the slope only when it is tame and explains
// the weights well; otherwise the bound is flat.
#pragma once

#include <vector>

namespace zelk::zelkplan {

struct NodeBound {
    double slope_x;
    double slope_y;
    double offset;
};

// positions: x, y interleaved per tree position (the diagram's dense positions);
// values: one per tree position. Covers the tree positions [first, end), first < end.
NodeBound node_majorant(double const* positions, double const* values, long long first,
                        long long end);

// Any view with a `data` pointer to dense interleaved positions, and any
// contiguous value container.
template <class Positions, class Values>
    requires requires(Positions const& p, Values const& v) {
        p.data;
        v.data();
    }
NodeBound node_majorant(Positions const& positions, Values const& values, long long first,
                        long long end) {
    return node_majorant(positions.data, values.data(), first, end);
}

// Consecutive node ranges for a pass of node bounds over the whole tree, of
// about equal work (the seeds of their nodes), for `tasks` tasks to claim in
// turn: in pre-order the nodes near the root, each covering a large share of
// the seeds, come first and stand alone, so no task is left with the top of
// the tree while the others wait. Batch b is the nodes [bounds[b], bounds[b + 1]).
struct NodeBatches {
    std::vector<long long> bounds;

    NodeBatches() = default;
    NodeBatches(long long const* first, long long const* end, long long nodes, int tasks);
    long long count() const { return bounds.empty() ? 0 : static_cast<long long>(bounds.size()) - 1; }
};

} // namespace zelk::zelkplan
