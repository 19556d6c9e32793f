/*
 * Runs a problem through the strategy, trying a coarse start first when the gate takes one.
 * Otherwise it runs solve_with_fallback with staged options built from the problem's own, adding
 * up the seconds that both paths spent.
 */
#include "strategy/solve.hpp"

#include "strategy/coarse/start.hpp"
#include "strategy/recommended.hpp"
#include "strategy/staged_retry.hpp"

#include <chrono>

namespace zelk::strategy {
namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The options of the staged second solve.
zelkplan::SolverOptions retry_options(zelkplan::SolverOptions const& first, Overrides const& overrides) {
    zelkplan::SolverOptions o = staged_options(first);
    if (overrides.retry_max_iterations > 0) o.max_iterations = overrides.retry_max_iterations;
    return o;
}

} // namespace

Outcome solve(UnitEntry entry, host::SolveProblem const& problem, host::SolvePack& pack, Overrides const& overrides) {
    Outcome out;
    long long const n = static_cast<long long>(problem.positions.size() / 2);
    bool const weighed = n >= overrides.coarse_from;
    // Everything the coarse start adds counts, from the test whether it pays.
    double const t0 = now();
    if (takes_coarse_start(problem, overrides.coarse_from) &&
        solve_from_coarse_start(entry, problem, pack, out.result)) {
        out.solves = 1;
        out.seconds = now() - t0;
        return out;
    }
    // From coarse_from seeds on, the time of the gate and of any failed coarse start counts; below
    // that, only the unit's wall seconds of the later solves do.
    if (weighed) out.seconds = now() - t0;
    double rest = 0;
    // pack is still the caller's own here, because a failed coarse start leaves it as it was.
    out.solves = solve_with_fallback(entry, problem, pack, retry_options(problem.options, overrides), out.result, rest,
                                     overrides.loose_from);
    out.seconds += rest;
    return out;
}

} // namespace zelk::strategy
