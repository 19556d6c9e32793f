#include "strategy/staged_retry.hpp"

#include "solve/driver_statistics.hpp"
#include "strategy/coarse/gate.hpp"

#include <algorithm>
#include <cstdio>

namespace zelk::strategy {

zelkplan::SolverOptions first_options(host::SolveProblem const& problem) {
    zelkplan::SolverOptions o = problem.options;
    if (o.stage_mode == 1 && o.max_iterations > misfit_stage_iterations &&
        large_scale_misfit(problem) >= seeds_misfit)
        o.max_iterations = misfit_stage_iterations;
    return o;
}

bool retry_with_stages(zelkplan::SolverOptions const& asked, zelkplan::SolverOptions const& first,
                       std::vector<double> const& statistics) {
    namespace stat = zelkplan::stat;
    if (first.stage_mode != 1 || statistics[stat::status] == 1) return false;
    bool const cut = first.max_iterations < asked.max_iterations && statistics[stat::status] == 2;
    return statistics[stat::stages] == 1 || cut;
}

int solve_with_fallback(UnitEntry entry, host::SolveProblem problem, host::SolvePack& pack,
                        zelkplan::SolverOptions const& staged, host::SolveResult& result, double& seconds) {
    zelkplan::SolverOptions const asked = problem.options, first = first_options(problem);
    if (first.max_iterations != asked.max_iterations) {
        problem.options = first;
        pack = host::pack_solve(problem, pack.tree);
    }
    if (host::call_solve(entry, pack) != nullptr) return 0;
    result = host::unpack_solve(pack);
    seconds = result.statistics[zelkplan::stat::wall_seconds];
    if (!retry_with_stages(asked, first, result.statistics)) return 1;
    if (problem.options.verbose) {
        std::printf("one stage did not converge (status %g): solving again with blurred stages\n",
                    result.statistics[zelkplan::stat::status]);
        std::fflush(stdout);
    }
    problem.options = staged;
    pack = host::pack_solve(problem, pack.tree);
    if (host::call_solve(entry, pack) != nullptr) return 0;
    result = host::unpack_solve(pack);
    seconds += result.statistics[zelkplan::stat::wall_seconds];
    return 2;
}

} // namespace zelk::strategy
