// The host's strategy for calling the solve unit, in one entry. A caller
// packs its problem with recommended_options (changed where it likes) and
// calls solve(); the entry decides the rest, each rule in a place of its own:
//   recommended.hpp     the options of the first solve and of the staged one
//   coarse/gate.hpp     whether the solve starts from a coarse problem, and
//                       whether the coarse solve is fit to start from
//   coarse/problem.hpp  the coarse problem: merged seeds, image, options
//   coarse/start.hpp    start weights fitted to the coarse potentials
//   staged_retry.hpp    whether and how a failed single stage is solved again
#pragma once

#include "common/tensor_arg.hpp"
#include "platform/host/solve_pack.hpp"
#include "strategy/coarse/gate.hpp"
#include "strategy/staged_retry.hpp"

#include <limits>

namespace zelk::strategy {

// A coarse_from that no problem reaches: never a coarse start.
inline constexpr long long never = std::numeric_limits<long long>::max();

// What a caller changes of the strategy's own rules; the defaults are the
// rules.
struct Overrides {
    // Seeds from which a coarse start is weighed (the coarse problems use
    // coarse_level_from).
    long long coarse_from = coarse_start_from;
    // > 0: Newton iterations per stage of the staged second solve instead of
    // staged_options' (the first solve's are in the problem's options).
    int retry_max_iterations = 0;
    // Seeds from which a first solve over seeds that do not follow the
    // density is loose (staged_retry.hpp).
    long long loose_from = loose_start_from;
};

struct Outcome {
    host::SolveResult result;  // of the last solve
    int solves = 0;            // solves of the problem itself; 0: the unit refused a pack
    // The wall seconds of the coarse start (the test whether it pays,
    // clusters, coarse packs and solves, fits, the fine pack) and its fine
    // solve, plus the unit's wall seconds of any later solve.
    double seconds = 0;
};

// Solves `problem`, packed in `pack` with its options, as the host does:
// from a coarse start when the problem takes one (coarse/gate.hpp); when
// that solve does not converge, or without one, from the problem's own
// start, and again with staged_options when a single stage fails
// (staged_retry.hpp). `pack` holds the last solve's pack.
Outcome solve(UnitEntry entry, host::SolveProblem const& problem, host::SolvePack& pack,
              Overrides const& overrides = {});

} // namespace zelk::strategy
