// The driver seen by the entry tests: it keeps copies of everything the
// entry handed it.
#pragma once

#include "solve/driver/driver.hpp"

#include <functional>
#include <optional>

namespace zelk::zelkplan::capture {

struct Captured {
    CpuQueue const* queue;
    Diagram out, in;
    Domain domain;
    DensityImage image;
    SeedValues targets, start_weights;
    DuplicateList duplicates;
    StartBox start_box;
    SolverOptions options;
    bool hook_empty;
    SeedValues weights;
    History history;
    Statistics statistics;
    SeedValues masses;
    Barycentres barycentres;
    Cost cost;
    GroupIds group_ids;
};

inline std::optional<Captured> captured;

// When set, the driver writes 0xab into every output it is given and then
// calls this, which may throw.
inline std::function<void()> before_return;

} // namespace zelk::zelkplan::capture
