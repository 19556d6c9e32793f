// The second solve with blurred stages after a single stage that did not
// converge (a single stage can stall where seeds must travel far over a
// sharply bounded region of low density; see recommended.hpp).
#pragma once

#include "common/tensor_arg.hpp"
#include "platform/host/solve_pack.hpp"
#include "solve/options.hpp"

#include <vector>

namespace zelk::strategy {

// True when a solve with stage mode 1 ran a single stage and did not
// converge: solve again from the same start with staged_options.
bool retry_with_stages(zelkplan::SolverOptions const& o, std::vector<double> const& statistics);

// Calls the unit on `pack` (the problem packed with its options); when
// retry_with_stages holds, packs the problem again with `staged` on the same
// tree and calls once more, saying so on standard output when the options are
// verbose. `result` holds the last solve and `seconds` the wall seconds of
// both; returns the number of calls, or 0 when the unit refused a pack.
int solve_with_fallback(UnitEntry entry, host::SolveProblem problem, host::SolvePack& pack,
                        zelkplan::SolverOptions const& staged, host::SolveResult& result, double& seconds);

} // namespace zelk::strategy
