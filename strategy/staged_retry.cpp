/*
 * Chooses a first solve's options, decides whether to solve again with blurred stages, and runs
 * that chain of unit calls on one pack. first_options may cut the iterations and loosen the
 * tolerance, and retry_with_stages reads the first solve's statistics. solve_with_fallback chains
 * the first, staged, exact and restart solves, packing the problem again on the same tree whenever
 * its options change.
 */
#include "strategy/staged_retry.hpp"

#include "solve/driver_statistics.hpp"
#include "strategy/coarse/gate.hpp"
#include "strategy/recommended.hpp"

#include <algorithm>
#include <cstdio>

namespace zelk::strategy {

zelkplan::SolverOptions first_options(host::SolveProblem const& problem, long long loose_from) {
    zelkplan::SolverOptions o = problem.options;
    if (o.stage_mode != 1 || !problem.duplicates.empty() || problem.targets.empty() ||
        large_scale_misfit(problem) < seeds_misfit)
        return o;
    o.max_iterations = std::min(o.max_iterations, misfit_stage_iterations);
    if (static_cast<long long>(problem.targets.size()) < loose_from) return o;
    double total = 0;
    for (double t : problem.targets) total += t;
    // Example: 100 000 targets summing to 1 have a mean of 1e-5, so an abs_tol of 1e-9 becomes
    // 1e-6.
    o.abs_tol = std::max(o.abs_tol, loose_tolerance * total / static_cast<double>(problem.targets.size()));
    return o;
}

bool retry_with_stages(zelkplan::SolverOptions const& asked, zelkplan::SolverOptions const& first,
                       std::vector<double> const& statistics) {
    namespace stat = zelkplan::stat;
    if (first.stage_mode != 1 || statistics[stat::status] == 1) return false;
    // cut holds when first_options lowered the limit, for instance from 30 to 20, and status 2
    // came back. A single stage that did not converge is retried whatever its status.
    bool const cut = first.max_iterations < asked.max_iterations && statistics[stat::status] == 2;
    return statistics[stat::stages] == 1 || cut;
}

namespace {

bool say(zelkplan::SolverOptions const& o, char const* what, double status) {
    if (o.verbose) {
        std::printf("%s (status %g)\n", what, status);
        std::fflush(stdout);
    }
    return true;
}

} // namespace

int solve_with_fallback(UnitEntry entry, host::SolveProblem problem, host::SolvePack& pack,
                        zelkplan::SolverOptions const& staged, host::SolveResult& result, double& seconds,
                        long long loose_from) {
    namespace stat = zelkplan::stat;
    zelkplan::SolverOptions const asked = problem.options, first = first_options(problem, loose_from);
    bool const loose = first.abs_tol != asked.abs_tol;
    std::vector<double> const start = problem.start_weights;
    int calls = 0;
    seconds = 0;
    auto call = [&](zelkplan::SolverOptions const& o, bool repack) {
        problem.options = o;
        if (repack) pack = host::pack_solve(problem, pack.tree);
        if (host::call_solve(entry, pack) != nullptr) return false;
        result = host::unpack_solve(pack);
        seconds += result.statistics[stat::wall_seconds];
        ++calls;
        return true;
    };
    // first_options changes only abs_tol and max_iterations, so these two comparisons tell whether
    // the pack must be made again.
    if (!call(first, loose || first.max_iterations != asked.max_iterations)) return 0;
    if (retry_with_stages(asked, first, result.statistics)) {
        say(asked, "one stage did not converge: solving again with blurred stages", result.statistics[stat::status]);
        zelkplan::SolverOptions o = staged;
        // The staged retry keeps the first solve's tolerance, so a loose first solve stays loose
        // and the exact solve below finishes it.
        o.abs_tol = first.abs_tol;
        if (!call(o, true)) return 0;
    }
    if (!loose) return calls;
    if (result.statistics[stat::status] == 1) {
        problem.start_weights = result.weights;
        zelkplan::SolverOptions o = fit_options(asked);
        o.max_iterations = std::min(asked.max_iterations, exact_iterations);
        if (!call(o, true)) return 0;
        if (result.statistics[stat::status] == 1) return calls;
    }
    // The loose solve or the exact one from it failed: the problem's own
    // start with blurred stages to the asked tolerance, as without the misfit.
    say(asked, "the loose solve did not lead to the tolerance: solving again with blurred stages",
        result.statistics[stat::status]);
    // problem is a copy, so restoring the saved start drops the loose solve's weights for this
    // last call. Any refused call returns 0, even after earlier solves.
    problem.start_weights = start;
    if (!call(staged, true)) return 0;
    return calls;
}

} // namespace zelk::strategy
