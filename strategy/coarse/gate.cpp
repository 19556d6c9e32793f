#include "strategy/coarse/gate.hpp"

#include "solve/driver_statistics.hpp"

#include <algorithm>
#include <cmath>

namespace zelk::strategy {
namespace {

// Largest ratio of the brightest to the darkest pixel for which the
// potential is smooth enough to fit (the bump of the table: 12.6; its fits
// leave no cell below a third of its target, while a floor of 5 instead of
// 20, a ratio of 48.6, leaves cells empty near the boundary).
constexpr double coarse_contrast = 20;

// Seeds that lie regularly (a jittered or an exact grid: seed_dispersion 0
// to 0.16) take a coarse start: it pays over bumps of any width and on a
// brighter floor, and breaks even over a uniform image. Seeds drawn at
// random from a density (0.94 to 0.97) start close to their solution at
// large scales, and a fit of coarse potentials cannot foresee the response
// of their clumps: the fine solve then takes as many iterations as from
// zero weights, and the coarse solves are lost.
constexpr double coarse_seed_dispersion = 0.5;

// A coarse solve whose smallest start cell holds less than this share of the
// smallest target started from a fit that missed (or from zero weights far
// from the solution): its own fit would leave cells empty.
constexpr double coarse_start_floor = 0.1;

} // namespace

double seed_dispersion(host::SolveProblem const& problem) {
    long long const n = static_cast<long long>(problem.positions.size() / 2);
    double const wx = problem.box_hi[0] - problem.box_lo[0], wy = problem.box_hi[1] - problem.box_lo[1];
    if (n == 0 || !(wx > 0) || !(wy > 0) || !std::isfinite(wx * wy)) return 0;
    double const block_side = 4 * std::sqrt(wx * wy * 4 / static_cast<double>(n));
    long long const bx = 4 * std::clamp<long long>(static_cast<long long>(wx / block_side), 1, 1024);
    long long const by = 4 * std::clamp<long long>(static_cast<long long>(wy / block_side), 1, 1024);
    std::vector<double> count(static_cast<std::size_t>(bx * by), 0.0);
    for (long long i = 0; i < n; ++i) {
        double const fx = (problem.positions[2 * i] - problem.box_lo[0]) / wx * static_cast<double>(bx);
        double const fy = (problem.positions[2 * i + 1] - problem.box_lo[1]) / wy * static_cast<double>(by);
        if (!(fx >= 0) || !(fx < static_cast<double>(bx)) || !(fy >= 0) || !(fy < static_cast<double>(by))) continue;
        count[static_cast<std::size_t>(static_cast<long long>(fx) * by + static_cast<long long>(fy))] += 1;
    }
    auto square = [&](long long I, long long J, long long a, long long b) {
        return count[static_cast<std::size_t>((4 * I + a) * by + 4 * J + b)];
    };
    double dev = 0, all = 0;
    for (long long I = 0; I < bx / 4; ++I)
        for (long long J = 0; J < by / 4; ++J) {
            double block = 0;
            for (long long a = 0; a < 4; ++a)
                for (long long b = 0; b < 4; ++b) block += square(I, J, a, b);
            for (long long a = 0; a < 4; ++a)
                for (long long b = 0; b < 4; ++b) {
                    double const d = square(I, J, a, b) - block / 16;
                    dev += d * d;
                }
            all += block;
        }
    return all > 0 ? dev / all : 0;
}

bool coarse_start_pays(host::SolveProblem const& problem) {
    // Inputs the unit would refuse or fail on go to the plain solve, which
    // reports them.
    std::vector<double> const& pixels = problem.image.pixels;
    if (pixels.empty() || problem.targets.empty() || problem.positions.size() != 2 * problem.targets.size())
        return false;
    for (double v : pixels)
        if (!(v > 0) || !std::isfinite(v)) return false;
    for (double v : problem.positions)
        if (!std::isfinite(v)) return false;
    for (double v : problem.targets)
        if (!(v > 0) || !std::isfinite(v)) return false;
    auto const [lo, hi] = std::minmax_element(pixels.begin(), pixels.end());
    if (!(*hi <= coarse_contrast * *lo)) return false;
    return seed_dispersion(problem) < coarse_seed_dispersion;
}

bool takes_coarse_start(host::SolveProblem const& problem, long long coarse_from) {
    long long const n = static_cast<long long>(problem.positions.size() / 2);
    return n >= coarse_from && problem.start_weights.empty() && problem.duplicates.empty() &&
           coarse_start_pays(problem);
}

bool coarse_solve_fits(int solves, std::vector<double> const& statistics, std::vector<double> const& targets) {
    namespace stat = zelkplan::stat;
    double const smallest = *std::min_element(targets.begin(), targets.end());
    return solves == 1 && statistics[stat::status] == 1 && statistics[stat::stages] == 1 &&
           statistics[stat::start_min_mass] >= coarse_start_floor * smallest;
}

} // namespace zelk::strategy
