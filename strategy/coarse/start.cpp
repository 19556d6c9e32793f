/*
 * Builds start weights for a fine solve from a coarser one. coarse_start_weights solves the
 * coarse_problem through the strategy's own solve, so that problem may in turn start from a
 * coarser one, and gates the result with coarse_solve_fits. fitted_weights turns the coarse
 * weights into potentials, fits those at the fine seeds and turns them back into weights.
 * solve_from_coarse_start runs one fine solve from those weights and hands its pack to the caller
 * only when that solve converged.
 */
#include "strategy/coarse/start.hpp"

#include "solve/driver_statistics.hpp"
#include "strategy/coarse/gate.hpp"
#include "strategy/coarse/problem.hpp"
#include "strategy/coarse/quadratic_fit.hpp"
#include "strategy/recommended.hpp"
#include "strategy/solve.hpp"

#include <cstdio>
#include <utility>

namespace zelk::strategy {
namespace {

// Nearest coarse seeds of each quadratic fit.
constexpr int fit_neighbours = 24;

// Takes its argument by value and returns the shifted copy; entries are (x, y) pairs, and an odd
// trailing entry is left as it is.
std::vector<double> centred(std::vector<double> xy, std::array<double, 2> centre) {
    for (std::size_t k = 0; k + 1 < xy.size(); k += 2) {
        xy[k] -= centre[0];
        xy[k + 1] -= centre[1];
    }
    return xy;
}

} // namespace

std::vector<double> fitted_weights(std::vector<double> const& coarse_positions,
                                   std::vector<double> const& coarse_weights, std::vector<double> const& positions,
                                   std::array<double, 2> centre) {
    std::vector<double> const yc = centred(coarse_positions, centre), y = centred(positions, centre);
    long long const m = static_cast<long long>(coarse_weights.size()), n = static_cast<long long>(y.size() / 2);
    std::vector<double> phi(static_cast<std::size_t>(m));
    // phi_c = (|y_c|^2 - w_c) / 2, and the loop below inverts it as w = |y|^2 - 2 phi. Example: a
    // coarse seed at centred (3, 4) with weight 5 has phi 10, and a fine seed at the same place
    // fitted to phi 10 gets 25 - 20 = 5 back; a NaN fit gives a NaN weight.
    for (long long c = 0; c < m; ++c) phi[c] = 0.5 * (yc[2 * c] * yc[2 * c] + yc[2 * c + 1] * yc[2 * c + 1] - coarse_weights[c]);
    std::vector<double> w = fit_quadratics(yc, phi, y, fit_neighbours);
    for (long long i = 0; i < n; ++i) w[i] = y[2 * i] * y[2 * i] + y[2 * i + 1] * y[2 * i + 1] - 2 * w[i];
    return w;
}

std::vector<double> coarse_start_weights(UnitEntry entry, host::SolveProblem const& problem) {
    long long const n = static_cast<long long>(problem.positions.size() / 2);
    if (n < 1 || !problem.start_weights.empty() || !problem.duplicates.empty()) return {};
    host::SolveProblem const coarse = coarse_problem(problem);
    long long const m = static_cast<long long>(coarse.targets.size());
    host::SolvePack pack = host::pack_solve(coarse);
    // With coarse_from = coarse_level_from, the coarse problem weighs a coarse start of its own
    // from that many seeds on.
    Outcome const solved = solve(entry, coarse, pack, Overrides{.coarse_from = coarse_level_from});
    if (!coarse_solve_fits(solved.solves, solved.result.statistics, coarse.targets)) return {};
    std::array<double, 2> const centre{0.5 * (problem.box_lo[0] + problem.box_hi[0]),
                                       0.5 * (problem.box_lo[1] + problem.box_hi[1])};
    std::vector<double> w = fitted_weights(coarse.positions, solved.result.weights, problem.positions, centre);
    if (problem.options.verbose) {
        std::printf("coarse start: %lld seeds from the solve of %lld\n", n, m);
        std::fflush(stdout);
    }
    return w;
}

bool solve_from_coarse_start(UnitEntry entry, host::SolveProblem const& problem, host::SolvePack& pack,
                             host::SolveResult& result) {
    host::SolveProblem fine = problem;
    fine.start_weights = coarse_start_weights(entry, problem);
    if (fine.start_weights.empty()) return false;
    fine.options = fit_options(fine.options);
    host::SolvePack fine_pack = host::pack_solve(fine, pack.tree);
    // A refused pack or a solve that did not converge leaves the caller's pack untouched; only a
    // converged solve moves fine_pack into it.
    if (host::call_solve(entry, fine_pack) != nullptr) return false;
    result = host::unpack_solve(fine_pack);
    if (result.statistics[zelkplan::stat::status] == 1) {
        pack = std::move(fine_pack);
        return true;
    }
    if (problem.options.verbose) {
        std::printf("the solve from the coarse start did not converge (status %g): solving again from "
                    "the problem's start\n",
                    result.statistics[zelkplan::stat::status]);
        std::fflush(stdout);
    }
    return false;
}

} // namespace zelk::strategy
