#include "strategy/coarse/gate.hpp"

#include "solve/driver_statistics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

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

// Seeds per block of the large-scale misfit: blocks of 64 seeds drawn from
// the density score 0.04 to 0.065 from their counting noise alone.
constexpr double misfit_block_seeds = 64;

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

void for_each_pixel_inside(host::SolveProblem const& problem, std::function<void(double, double, double)> const& body) {
    std::array<double, 2> lo = problem.box_lo, hi = problem.box_hi;
    if (problem.domain.size() >= 2) {
        std::array<double, 2> plo{problem.domain[0], problem.domain[1]}, phi = plo;
        for (std::size_t k = 0; k + 1 < problem.domain.size(); k += 2)
            for (int a = 0; a < 2; ++a) {
                plo[a] = std::min(plo[a], problem.domain[k + a]);
                phi[a] = std::max(phi[a], problem.domain[k + a]);
            }
        for (int a = 0; a < 2; ++a) {
            lo[a] = std::max(lo[a], plo[a]);
            hi[a] = std::min(hi[a], phi[a]);
        }
    }
    host::PixelImage const& im = problem.image;
    auto const& A = im.axes;
    for (long long i = 0; i < im.rows; ++i)
        for (long long j = 0; j < im.cols; ++j) {
            // The pixel's parallelogram, and the box around it.
            double const x0 = im.origin[0] + static_cast<double>(i) * A[0] + static_cast<double>(j) * A[2];
            double const y0 = im.origin[1] + static_cast<double>(i) * A[1] + static_cast<double>(j) * A[3];
            double const xa = std::min(0.0, A[0]) + std::min(0.0, A[2]), xb = std::max(0.0, A[0]) + std::max(0.0, A[2]);
            double const ya = std::min(0.0, A[1]) + std::min(0.0, A[3]), yb = std::max(0.0, A[1]) + std::max(0.0, A[3]);
            // Overlaps of a millionth of the pixel are the rounding of pixels
            // that only touch the domain.
            double const ex = 1e-6 * (xb - xa), ey = 1e-6 * (yb - ya);
            if (!(x0 + xb > lo[0] + ex && x0 + xa < hi[0] - ex && y0 + yb > lo[1] + ey && y0 + ya < hi[1] - ey))
                continue;
            body(im.pixels[static_cast<std::size_t>(i * im.cols + j)], x0 + 0.5 * (A[0] + A[2]), y0 + 0.5 * (A[1] + A[3]));
        }
}

double large_scale_misfit(host::SolveProblem const& problem) {
    long long const n = static_cast<long long>(problem.targets.size());
    double const wx = problem.box_hi[0] - problem.box_lo[0], wy = problem.box_hi[1] - problem.box_lo[1];
    if (n == 0 || problem.positions.size() != 2 * problem.targets.size() || !(wx > 0) || !(wy > 0) ||
        !std::isfinite(wx * wy))
        return 0;
    long long const B = std::clamp<long long>(
        std::llround(std::sqrt(static_cast<double>(n) / misfit_block_seeds)), 1, 256);
    std::vector<double> target(static_cast<std::size_t>(B * B), 0.0), image(target.size(), 0.0);
    auto block = [&](double x, double y) -> long long {
        double const fx = (x - problem.box_lo[0]) / wx * static_cast<double>(B);
        double const fy = (y - problem.box_lo[1]) / wy * static_cast<double>(B);
        if (!(fx >= 0) || !(fx < static_cast<double>(B)) || !(fy >= 0) || !(fy < static_cast<double>(B))) return -1;
        return static_cast<long long>(fx) * B + static_cast<long long>(fy);
    };
    double total = 0, mass = 0;
    for (long long i = 0; i < n; ++i) {
        long long const b = block(problem.positions[2 * i], problem.positions[2 * i + 1]);
        if (b >= 0) target[static_cast<std::size_t>(b)] += problem.targets[i];
        total += problem.targets[i];
    }
    for_each_pixel_inside(problem, [&](double v, double x, double y) {
        long long const b = block(x, y);
        if (b < 0) return;
        image[static_cast<std::size_t>(b)] += v;
        mass += v;
    });
    if (!(mass > 0) || !(total > 0) || !std::isfinite(mass) || !std::isfinite(total)) return 0;
    double dev = 0;
    for (std::size_t b = 0; b < target.size(); ++b) dev += std::abs(target[b] / total - image[b] / mass);
    return dev / 2;
}

namespace {

// Seeds, targets and pixels the unit takes (every pixel finite), and pixels
// inside the domain that are not negative and not all zero; darkest and
// brightest of those.
bool usable(host::SolveProblem const& problem, double& lo, double& hi) {
    if (problem.image.pixels.empty() || problem.targets.empty() ||
        problem.positions.size() != 2 * problem.targets.size())
        return false;
    for (double v : problem.image.pixels)
        if (!std::isfinite(v)) return false;
    for (double v : problem.positions)
        if (!std::isfinite(v)) return false;
    for (double v : problem.targets)
        if (!(v > 0) || !std::isfinite(v)) return false;
    bool finite = true;  // and not negative
    lo = INFINITY;
    hi = 0;
    for_each_pixel_inside(problem, [&](double v, double, double) {
        finite = finite && v >= 0;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    });
    return finite && hi > 0;
}

} // namespace

bool coarse_start_pays(host::SolveProblem const& problem) {
    // Inputs the unit would refuse or fail on go to the plain solve, which
    // reports them.
    double lo = 0, hi = 0;
    return usable(problem, lo, hi) && hi <= coarse_contrast * lo &&
           seed_dispersion(problem) < coarse_seed_dispersion;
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
