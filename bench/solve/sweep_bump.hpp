// The smooth bump of bench_solve_bump (256 x 256 pixels, sigma 40; 1024 x
// 1024 and sigma 160 for a million seeds) at the weights of its converged
// solve, bound into a sweep problem on a pool of the given thread count.
// Shared by the sweep benchmark and the sweep profiling driver.
#pragma once

#include "bench/solve/bench_pools.hpp"
#include "bench/solve/solve_problems.hpp"
#include "platform/host/unit_loader.hpp"
#include "strategy/recommended.hpp"
#include "tests/solve/sweep_fixture.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zelk::bench {

struct Bump {
    host::SolveProblem problem;
    std::vector<double> weights;  // of the converged solve; empty when it was refused
};

inline host::SolveProblem bump_problem(long long n) {
    long long const k = std::llround(std::sqrt(static_cast<double>(n)));
    bool const large = n >= 1000000;
    host::SolveProblem p;
    p.box_lo = {-1, -1};
    p.box_hi = {1, 1};
    p.image = gaussian_bump(large ? 1024 : 256, large ? 160 : 40);
    std::mt19937_64 rng(static_cast<unsigned long long>(n));
    p.positions = jittered_grid(k, p.box_lo, p.box_hi, rng);
    double const mass = mass_inside(p.image, p.box_lo, p.box_hi);
    p.targets.assign(static_cast<std::size_t>(k * k), mass / static_cast<double>(k * k));
    p.options = strategy::staged_options(1e-7 / std::sqrt(static_cast<double>(k * k)));
    p.options.stage_mode = 0;
    p.options.lin = zelkplan::Lin::mg;
    return p;
}

// Solved once per seed count, in one unblurred stage with multigrid, which
// reaches the same weights fastest. With a cache path the weights are read
// from it when it holds them and written to it after a solve.
inline Bump const& bump(long long n, std::string const& cache_path = {}) {
    static std::map<long long, std::unique_ptr<Bump>> cache;
    auto& b = cache[n];
    if (b) return *b;
    b = std::make_unique<Bump>();
    b->problem = bump_problem(n);
    std::size_t const seeds = b->problem.targets.size();
    if (!cache_path.empty()) {
        if (std::FILE* f = std::fopen(cache_path.c_str(), "rb")) {
            std::vector<double> w(seeds);
            bool const whole = std::fread(w.data(), sizeof(double), seeds, f) == seeds;
            std::fclose(f);
            if (whole) {
                b->weights = std::move(w);
                return *b;
            }
        }
    }
    static host::Unit const unit(UNIT_SOLVE_PATH, host::solve_entry_name);
    host::SolvePack const pack = host::pack_solve(b->problem);
    if (host::call_solve(unit.entry(), pack) == nullptr) b->weights = host::unpack_solve(pack).weights;
    if (!cache_path.empty() && !b->weights.empty())
        if (std::FILE* f = std::fopen(cache_path.c_str(), "wb")) {
            std::fwrite(b->weights.data(), sizeof(double), seeds, f);
            std::fclose(f);
        }
    return *b;
}

inline zelkplan::testing::PixelSetup bump_pixels(host::PixelImage const& im) {
    zelkplan::testing::PixelSetup px;
    px.rows = im.rows;
    px.cols = im.cols;
    px.values = im.pixels;
    px.origin[0] = im.origin[0];
    px.origin[1] = im.origin[1];
    px.axes[0][0] = im.axes[0];
    px.axes[1][1] = im.axes[3];
    return px;
}

// The sweep problem of the bump on the domain [-1, 1]^2.
inline std::unique_ptr<zelkplan::testing::SweepProblem> bump_sweep_problem(Bump const& b, CpuThreadPool* pool) {
    using namespace zelkplan::testing;
    return std::make_unique<SweepProblem>(b.problem.positions, std::vector<double>{-1, -1, 1, -1, 1, 1, -1, 1},
                                          square_ids(), bump_pixels(b.problem.image), pool);
}

} // namespace zelk::bench
