#include "strategy/staged_retry.hpp"

#include "solve/driver_statistics.hpp"

#include <cstdio>

namespace zelk::strategy {

bool retry_with_stages(zelkplan::SolverOptions const& o, std::vector<double> const& statistics) {
    namespace stat = zelkplan::stat;
    return o.stage_mode == 1 && statistics[stat::status] != 1 && statistics[stat::stages] == 1;
}

int solve_with_fallback(UnitEntry entry, host::SolveProblem problem, host::SolvePack& pack,
                        zelkplan::SolverOptions const& staged, host::SolveResult& result, double& seconds) {
    if (host::call_solve(entry, pack) != nullptr) return 0;
    result = host::unpack_solve(pack);
    seconds = result.statistics[zelkplan::stat::wall_seconds];
    if (!retry_with_stages(problem.options, result.statistics)) return 1;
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
