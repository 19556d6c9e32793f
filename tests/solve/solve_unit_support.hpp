// Complete solves through the shipped unit, loaded and packed as the host
// does it, with the problems the driver tests share: smooth non-uniform
// densities (optionally with an empty region) on a box domain.
#pragma once

#include "platform/host/solve_pack.hpp"
#include "platform/host/unit_loader.hpp"
#include "solve/driver_statistics.hpp"
#include "strategy/recommended.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace zelk::test_support {

inline host::Unit const& solve_unit() {
    static host::Unit const u(UNIT_SOLVE_PATH, host::solve_entry_name);
    return u;
}

struct Solved {
    host::SolvePack pack;
    host::SolveResult r;
    char const* text = nullptr;

    double stat(int k) const { return r.statistics[k]; }
};

inline Solved solve(host::SolveProblem const& p) {
    Solved s{host::pack_solve(p), {}, nullptr};
    s.text = host::call_solve_text(solve_unit().entry(), s.pack);
    s.r = host::unpack_solve(s.pack);
    return s;
}

// The largest |m - nu| of a result's masses against the given targets.
inline double max_error(host::SolveResult const& r, std::vector<double> const& targets) {
    double worst = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) worst = std::max(worst, std::abs(r.masses[i] - targets[i]));
    return worst;
}

// A solve as the host makes it: the last result, the number of solves and
// the seconds the host reports.
struct HostSolve {
    host::SolveResult r;
    int solves = 0;
    double seconds = 0;
};

inline double image_mass(host::PixelImage const& im) {
    double sum = 0;
    for (double v : im.pixels) sum += v;
    return sum * std::abs(im.axes[0] * im.axes[3] - im.axes[1] * im.axes[2]);
}

// rows x cols pixels over [0, width] x [0, height]: a Gaussian blob on a
// slope, with the disc of radius `hole` around (0.7 width, 0.3 height) empty.
inline host::PixelImage smooth_image(long long rows, long long cols, double width, double height, double hole = 0) {
    host::PixelImage im;
    im.rows = rows;
    im.cols = cols;
    im.axes = {width / static_cast<double>(rows), 0, 0, height / static_cast<double>(cols)};
    for (long long i = 0; i < rows; ++i)
        for (long long j = 0; j < cols; ++j) {
            double const x = (static_cast<double>(i) + 0.5) / static_cast<double>(rows);
            double const y = (static_cast<double>(j) + 0.5) / static_cast<double>(cols);
            double const blob = std::exp(-((x - 0.4) * (x - 0.4) + (y - 0.6) * (y - 0.6)) / 0.08);
            double const r = std::hypot((x - 0.7) * width, (y - 0.3) * height);
            im.pixels.push_back(r < hole ? 0.0 : 0.2 + 0.5 * x + 2.0 * blob);
        }
    return im;
}

inline std::vector<double> uniform_points(long long n, double width, double height, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> U(0.0, 1.0);
    std::vector<double> xy;
    for (long long i = 0; i < n; ++i) {
        xy.push_back(width * (0.01 + 0.98 * U(rng)));
        xy.push_back(height * (0.01 + 0.98 * U(rng)));
    }
    return xy;
}

// Targets between 0.5 and 1.5 times the mean share, summing to the image mass.
inline std::vector<double> varied_targets(long long n, double mass, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> U(0.5, 1.5);
    std::vector<double> t(static_cast<std::size_t>(n));
    double sum = 0;
    for (double& v : t) sum += v = U(rng);
    for (double& v : t) v *= mass / sum;
    return t;
}

// n uniform seeds with varied targets over a smooth image on the box
// [0, width] x [0, height]; abs_tol is `tol` times the mean share.
inline host::SolveProblem smooth_problem(long long n, long long rows, long long cols, double width, double height,
                                         double hole, double tol, unsigned seed) {
    std::mt19937_64 rng(seed);
    host::SolveProblem p;
    p.image = smooth_image(rows, cols, width, height, hole);
    double const mass = image_mass(p.image);
    p.positions = uniform_points(n, width, height, rng);
    p.targets = varied_targets(n, mass, rng);
    p.box_hi = {width, height};
    p.options = strategy::staged_options(tol * mass / static_cast<double>(n));
    p.options.lin = zelkplan::Lin::cholesky;
    return p;
}

} // namespace zelk::test_support
