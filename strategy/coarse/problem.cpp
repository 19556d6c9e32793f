#include "strategy/coarse/problem.hpp"

#include "common/cpu_thread_pool.hpp"
#include "platform/host/cpu_bsp.hpp"
#include "strategy/recommended.hpp"

#include <utility>

namespace zelk::strategy {
namespace {

// Seeds per leaf of the tree whose leaves become the coarse seeds: a quarter
// of the seeds at each level.
constexpr long long coarse_leaf_seeds = 4;

// The potentials of the coarse solve need not be exact: the fit smooths
// them over 24 coarse seeds, and the fine seeds' own response to their
// neighbours leaves larger errors. A tenth of the mean target gives the fine
// solve the same start and the same iterations as a thousandth, and each
// coarse level converges an iteration earlier than at a hundredth. Coarse
// solves take the multigrid whatever their size: it is the faster solver
// already on the smallest coarse level.
constexpr double coarse_tolerance = 1e-1;

// Relative residual at which the multigrid stops in a coarse solve: a
// twentieth saves conjugate-gradient iterations on every level at the same
// Newton iterations; a tenth costs the larger levels a Newton iteration each.
constexpr double coarse_linear_tolerance = 5e-2;

// Pixels per seed that the image of a coarse problem keeps at least: fewer
// pixels per cell are cheaper to integrate, and one per seed solves faster
// than the full image and than two per seed.
constexpr double coarse_pixels_per_seed = 1;

} // namespace

host::PixelImage coarse_image(host::PixelImage const& image, long long seeds) {
    host::PixelImage im = image;
    while (im.rows % 2 == 0 && im.cols % 2 == 0 && im.rows >= 2 && im.cols >= 2 &&
           static_cast<double>(im.rows / 2) * static_cast<double>(im.cols / 2) >=
               coarse_pixels_per_seed * static_cast<double>(seeds)) {
        host::PixelImage half;
        half.rows = im.rows / 2;
        half.cols = im.cols / 2;
        half.origin = im.origin;
        for (int k = 0; k < 4; ++k) half.axes[k] = 2 * im.axes[k];
        half.pixels.resize(static_cast<std::size_t>(half.rows * half.cols));
        auto at = [&](long long r, long long c) { return im.pixels[static_cast<std::size_t>(r * im.cols + c)]; };
        for (long long i = 0; i < half.rows; ++i)
            for (long long j = 0; j < half.cols; ++j) {
                long long const r = 2 * i, c = 2 * j;
                half.pixels[static_cast<std::size_t>(i * half.cols + j)] =
                    0.25 * ((at(r, c) + at(r, c + 1)) + (at(r + 1, c) + at(r + 1, c + 1)));
            }
        im = std::move(half);
    }
    return im;
}

host::SolveProblem coarse_problem(host::SolveProblem const& problem) {
    long long const n = static_cast<long long>(problem.positions.size() / 2);
    // Clusters: the leaves of a tree of at most four seeds per leaf.
    host::CpuBsp const tree = host::build_cpu_bsp(problem.positions.data(), n, coarse_leaf_seeds);
    host::SolveProblem coarse = problem;
    coarse.positions.clear();
    coarse.targets.clear();
    coarse.history_rows = 256;
    for (long long node = 0; node < tree.node_count(); ++node) {
        if (tree.left[node] >= 0 || tree.first[node] >= tree.end[node]) continue;
        double x = 0, y = 0, target = 0;
        for (long long p = tree.first[node]; p < tree.end[node]; ++p) {
            long long const i = tree.seed_order[p];
            x += problem.positions[2 * i];
            y += problem.positions[2 * i + 1];
            target += problem.targets[i];
        }
        double const k = static_cast<double>(tree.end[node] - tree.first[node]);
        coarse.positions.push_back(x / k);
        coarse.positions.push_back(y / k);
        coarse.targets.push_back(target);
    }
    long long const m = static_cast<long long>(coarse.targets.size());
    coarse.image = coarse_image(problem.image, m);
    double total = 0;
    for (double t : coarse.targets) total += t;
    coarse.options = recommended_options(coarse_tolerance * total / static_cast<double>(m), m,
                                         cpu_thread_pool()->thread_count);
    coarse.options.lin = zelkplan::Lin::mg;
    coarse.options.linear.tolerance = coarse_linear_tolerance;
    return coarse;
}

} // namespace zelk::strategy
