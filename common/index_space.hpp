// Index spaces of a submission: a flat range, or the card's Cartesian space.
#pragma once

#include "common/tuple.hpp"

namespace zelk {

// [0, count) with an I-typed index.
template <class I, class Count>
struct Range {
    using index_type = I;
    Count count;
};

// One run-time extent per axis; the axis tags only label it.
template <class Extents, class Axes>
struct CartesianIndices {
    Extents extents;
};

} // namespace zelk
