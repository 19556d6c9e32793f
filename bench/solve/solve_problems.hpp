// Problems for the complete-solve benchmarks: densities, seed layouts, the
// mass of an image inside a box, the thread count of the process pool, and
// the check that a solve really met its tolerance.
#pragma once

#include "common/cpu_thread_pool.hpp"
#include "demo/densities.hpp"
#include "platform/host/solve_pack.hpp"
#include "solve/driver_statistics.hpp"
#include "solve/slots.hpp"
#include "strategy/recommended.hpp"
#include "strategy/solve.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace zelk::bench {

// The Gaussian bump on [-1, 1]^2: side x side nodes at -1 + 2i/(side - 1),
// value round(20 + 235 exp(-r^2 / (2 sigma^2))) / 255 + 0.001 with r the
// distance in pixels from the image centre, each value held on the square
// of side 2/(side - 1) around its node (so the outer pixels stick out of the
// domain by half a pixel).
inline host::PixelImage gaussian_bump(long long side, double sigma_pixels) {
    host::PixelImage im;
    im.rows = im.cols = side;
    double const h = 2.0 / static_cast<double>(side - 1);
    im.origin = {-1 - h / 2, -1 - h / 2};
    im.axes = {h, 0, 0, h};
    double const c = 0.5 * static_cast<double>(side - 1);
    im.pixels.resize(static_cast<std::size_t>(side * side));
    for (long long i = 0; i < side; ++i)
        for (long long j = 0; j < side; ++j) {
            double const di = static_cast<double>(i) - c, dj = static_cast<double>(j) - c;
            double const g = std::exp(-(di * di + dj * dj) / (2 * sigma_pixels * sigma_pixels));
            im.pixels[static_cast<std::size_t>(i * side + j)] = std::round(20 + 235 * g) / 255 + 0.001;
        }
    return im;
}

// Mass of an axis-aligned pixel image inside the box [lo, hi]: every pixel's
// value times the area of its square that lies in the box.
inline double mass_inside(host::PixelImage const& im, std::array<double, 2> lo, std::array<double, 2> hi) {
    auto overlap = [](double a, double b, double lo, double hi) { return std::max(0.0, std::min(b, hi) - std::max(a, lo)); };
    double const ax = im.axes[0], ay = im.axes[3];
    double mass = 0;
    for (long long i = 0; i < im.rows; ++i) {
        double const x0 = im.origin[0] + static_cast<double>(i) * ax;
        double const lx = overlap(x0, x0 + ax, lo[0], hi[0]);
        if (lx == 0) continue;
        double row = 0;
        for (long long j = 0; j < im.cols; ++j) {
            double const y0 = im.origin[1] + static_cast<double>(j) * ay;
            row += im.pixels[static_cast<std::size_t>(i * im.cols + j)] * overlap(y0, y0 + ay, lo[1], hi[1]);
        }
        mass += lx * row;
    }
    return mass;
}

// k x k seeds at the centres of the k x k grid cells of the box, each moved by
// independent uniform offsets of at most a quarter of a grid cell per axis.
inline std::vector<double> jittered_grid(long long k, std::array<double, 2> lo, std::array<double, 2> hi,
                                         std::mt19937_64& rng) {
    std::uniform_real_distribution<double> U(-0.5, 0.5);
    double const hx = (hi[0] - lo[0]) / static_cast<double>(k), hy = (hi[1] - lo[1]) / static_cast<double>(k);
    std::vector<double> xy;
    xy.reserve(static_cast<std::size_t>(2 * k * k));
    for (long long a = 0; a < k; ++a)
        for (long long b = 0; b < k; ++b) {
            xy.push_back(lo[0] + (static_cast<double>(a) + 0.5) * hx + 0.5 * hx * U(rng));
            xy.push_back(lo[1] + (static_cast<double>(b) + 0.5) * hy + 0.5 * hy * U(rng));
        }
    return xy;
}

// A mixture of five Gaussian bumps of different widths and heights on a
// floor of 0.05 over the unit square; with holes, a disc and a thin bar cut
// out of it and set to hole_value.
inline host::PixelImage gaussian_mixture(long long side, bool holes, double hole_value) {
    host::PixelImage im;
    im.rows = im.cols = side;
    double const h = 1.0 / static_cast<double>(side);
    im.axes = {h, 0, 0, h};
    struct Bump {
        double x, y, width, height;
    };
    Bump const bumps[] = {{0.3, 0.3, 0.1, 1.0}, {0.7, 0.35, 0.05, 2.0}, {0.5, 0.75, 0.15, 0.8},
                          {0.15, 0.8, 0.03, 3.0}, {0.8, 0.8, 0.08, 1.5}};
    for (long long i = 0; i < side; ++i)
        for (long long j = 0; j < side; ++j) {
            double const x = (static_cast<double>(i) + 0.5) * h, y = (static_cast<double>(j) + 0.5) * h;
            double v = 0.05;
            for (Bump const& b : bumps)
                v += b.height * std::exp(-((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (2 * b.width * b.width));
            bool const hole = std::hypot(x - 0.55, y - 0.5) < 0.12 || (x > 0.1 && x < 0.4 && std::abs(y - 0.55) < 0.03);
            if (holes && hole) v = hole_value;
            im.pixels.push_back(v);
        }
    return im;
}

// A deterministic hash of three integers to [0, 1): splitmix64 of their mix,
// so that the photograph-like image does not depend on a library's random
// distributions.
inline double hash_unit(long long a, long long b, long long c) {
    unsigned long long z = static_cast<unsigned long long>(a) * 0x9E3779B97F4A7C15ull ^
                           static_cast<unsigned long long>(b) * 0xC2B2AE3D27D4EB4Full ^
                           static_cast<unsigned long long>(c) * 0x165667B19E3779F9ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// Value noise in [0, 1) on the lattice of spacing 1 / cells over the unit
// square: hashed lattice values blended with a smoothstep.
inline double value_noise(double x, double y, long long cells, long long octave) {
    double const u = x * static_cast<double>(cells), v = y * static_cast<double>(cells);
    long long const i = static_cast<long long>(std::floor(u)), j = static_cast<long long>(std::floor(v));
    auto smooth = [](double t) { return t * t * (3 - 2 * t); };
    double const a = smooth(u - static_cast<double>(i)), b = smooth(v - static_cast<double>(j));
    auto h = [&](long long di, long long dj) { return hash_unit(i + di, j + dj, octave); };
    return (1 - a) * ((1 - b) * h(0, 0) + b * h(0, 1)) + a * ((1 - b) * h(1, 0) + b * h(1, 1));
}

// A photograph-like 8-bit image on the unit square, side x side pixels
// (pixel (i, j) centred at ((i + 1/2) / side, (j + 1/2) / side), i along x):
// a wall lit from one side with a fine and a coarse grain, a bright window
// with dark bars, engraved coins, a striped cloth and a checkered tile, all
// with sharp edges, and shadows over about a fifth of the domain (an
// ellipse, a disc and a band, cutting across the cloth and a coin) at
// dark_value: below zero, grained values of 2 to 4 / 255 (near 1 % of the
// brightest pixel, 255 / 255); zero or more, that value exactly. Every
// other pixel lies between 15 / 255 and 1.
inline host::PixelImage photograph(long long side, double dark_value) {
    host::PixelImage im;
    im.rows = im.cols = side;
    double const h = 1.0 / static_cast<double>(side);
    im.axes = {h, 0, 0, h};
    im.pixels.resize(static_cast<std::size_t>(side * side));
    auto sq = [](double a, double b) { return a * a + b * b; };
    double const pi = 3.14159265358979323846;
    struct Coin {
        double x, y, r;
    };
    Coin const coins[] = {{0.70, 0.66, 0.09}, {0.84, 0.42, 0.065}, {0.56, 0.86, 0.05}, {0.47, 0.30, 0.07}};
    for (long long i = 0; i < side; ++i)
        for (long long j = 0; j < side; ++j) {
            double const x = (static_cast<double>(i) + 0.5) * h, y = (static_cast<double>(j) + 0.5) * h;
            double const grain = value_noise(x, y, 256, 1), blotch = value_noise(x, y, 12, 2);
            double v = 0.30 + 0.30 * y + 0.10 * (blotch - 0.5) + 0.06 * (grain - 0.5);
            if (x > 0.08 && x < 0.40 && y > 0.58 && y < 0.92) {
                v = std::min(1.0, 0.95 + 0.08 * grain);
                if (std::abs(x - 0.24) < 0.008 || std::abs(y - 0.75) < 0.008) v = 0.12 + 0.05 * grain;
            }
            if (x > 0.10 && x < 0.34 && y > 0.33 && y < 0.50) {
                auto const square = [](double t) { return static_cast<long long>(std::floor(t * 48)); };
                bool const white = (square(x) + square(y)) % 2 == 0;
                v = white ? 0.80 + 0.05 * grain : 0.18 + 0.05 * grain;
            }
            if (x > 0.50 && x < 0.96 && y > 0.04 && y < 0.30)
                v = std::sin(2 * pi * (31 * x + 19 * y)) > 0 ? 0.62 + 0.1 * grain : 0.28 + 0.1 * grain;
            for (Coin const& c : coins) {
                double const r = std::sqrt(sq(x - c.x, y - c.y));
                if (r < c.r) {
                    double const ring = std::cos(2 * pi * r / 0.011);
                    v = r > 0.9 * c.r ? 0.35 : 0.60 + 0.25 * ring * ring + 0.05 * grain;
                }
            }
            bool const shadow = sq((x - 0.28) / 0.25, (y - 0.17) / 0.15) < 1 || sq(x - 0.63, y - 0.47) < 0.10 * 0.10 ||
                                x > 0.95;
            v = std::round(255 * std::clamp(v, 15.0 / 255, 1.0)) / 255;
            if (shadow) v = dark_value < 0 ? std::floor(2 + 3 * grain) / 255 : dark_value;
            im.pixels[static_cast<std::size_t>(i * side + j)] = v;
        }
    return im;
}

// Seeds drawn from the density, keeping only those inside the box.
inline std::vector<double> draw_inside(host::PixelImage const& im, long long n, std::array<double, 2> lo,
                                       std::array<double, 2> hi, std::mt19937_64& rng) {
    std::vector<double> xy;
    xy.reserve(static_cast<std::size_t>(2 * n));
    while (static_cast<long long>(xy.size()) < 2 * n) {
        std::vector<double> const more = demo::draw_seeds(im, n - static_cast<long long>(xy.size() / 2), false, rng);
        for (std::size_t k = 0; k < more.size(); k += 2)
            if (more[k] >= lo[0] && more[k] <= hi[0] && more[k + 1] >= lo[1] && more[k + 1] <= hi[1]) {
                xy.push_back(more[k]);
                xy.push_back(more[k + 1]);
            }
    }
    return xy;
}

// n seeds uniform in the box.
inline std::vector<double> uniform_inside(long long n, std::array<double, 2> lo, std::array<double, 2> hi,
                                          std::mt19937_64& rng) {
    std::uniform_real_distribution<double> U(0.0, 1.0);
    std::vector<double> xy;
    xy.reserve(static_cast<std::size_t>(2 * n));
    for (long long k = 0; k < n; ++k) {
        xy.push_back(lo[0] + (hi[0] - lo[0]) * U(rng));
        xy.push_back(lo[1] + (hi[1] - lo[1]) * U(rng));
    }
    return xy;
}

enum class Density { bump, mixture, empty_regions, low_regions, blob, photo, photo_zero };
enum class SeedLayout { grid, density, uniform };

inline char const* layout_name(SeedLayout l) {
    switch (l) {
    case SeedLayout::grid: return "grid";
    case SeedLayout::density: return "density";
    case SeedLayout::uniform: return "uniform";
    }
    return "";
}

inline char const* density_name(Density d) {
    switch (d) {
    case Density::bump: return "bump";
    case Density::mixture: return "mixture";
    case Density::empty_regions: return "empty";
    case Density::low_regions: return "low";
    case Density::blob: return "blob";
    case Density::photo: return "photo";
    case Density::photo_zero: return "photo_zero";
    }
    return "";
}

// One problem of the options table, with the recommended options for the
// pool's thread count at the call.
// bump: the Gaussian bump on [-1, 1]^2 (256 x 256, sigma 40 pixels;
// 1024 x 1024, sigma 160 from a million seeds on), converged at
// max |m - nu| <= 1e-7 / sqrt(N). The others on the unit square, 512 x 512
// pixels (1024 x 1024 from 100 000 seeds on), converged within 1e-7 of a
// seed's share as in the demo: the Gaussian mixture, the mixture with empty
// regions, the same regions at 0.04 (sharply bounded, nearly empty: seeds
// spread evenly over them stall a single stage), the demo's blob with its
// hole and ring, the photograph-like image with its shadows near 1 % of the
// brightest pixel and with them exactly empty. Seeds on a jittered grid
// of round(sqrt(n))^2 points, drawn from the density or uniform in the box
// (n of them); equal targets summing to the mass inside the domain.
inline host::SolveProblem table_problem(Density d, SeedLayout layout, long long n) {
    host::SolveProblem p;
    bool const bump = d == Density::bump;
    if (bump) {
        p.box_lo = {-1, -1};
        p.box_hi = {1, 1};
        p.image = n >= 1000000 ? gaussian_bump(1024, 160) : gaussian_bump(256, 40);
    } else {
        long long const side = n >= 100000 ? 1024 : 512;
        if (d == Density::blob)
            p.image = demo::blob_density(side);
        else if (d == Density::photo || d == Density::photo_zero)
            p.image = photograph(side, d == Density::photo ? -1 : 0);
        else
            p.image = gaussian_mixture(side, d != Density::mixture, d == Density::low_regions ? 0.04 : 0.0);
    }
    // The rows that were there before the uniform seeds and the photographs
    // keep their seeds.
    auto const code = static_cast<unsigned long long>(d) * 2 + static_cast<unsigned long long>(layout);
    bool const older = layout != SeedLayout::uniform && d < Density::photo;
    std::mt19937_64 rng(older ? static_cast<unsigned long long>(n) * 8 + code
                              : (static_cast<unsigned long long>(n) << 8) + code + (1ull << 62));
    if (layout == SeedLayout::grid)
        p.positions = jittered_grid(std::llround(std::sqrt(static_cast<double>(n))), p.box_lo, p.box_hi, rng);
    else if (layout == SeedLayout::density)
        p.positions = draw_inside(p.image, n, p.box_lo, p.box_hi, rng);
    else
        p.positions = uniform_inside(n, p.box_lo, p.box_hi, rng);
    long long const seeds = static_cast<long long>(p.positions.size() / 2);
    double const mass = mass_inside(p.image, p.box_lo, p.box_hi);
    p.targets.assign(static_cast<std::size_t>(seeds), mass / static_cast<double>(seeds));
    double const abs_tol = bump ? 1e-7 / std::sqrt(static_cast<double>(seeds)) : 1e-7 * mass / static_cast<double>(seeds);
    p.options = strategy::recommended_options(abs_tol, seeds, cpu_thread_pool()->thread_count);
    p.history_rows = 4096;
    return p;
}

// Runs the unit on `requested` threads of the process pool, at most as many
// as the pool was made with (VORN_CPU_THREADS or the machine's cores); the
// unit reads the pool's thread count at every solve. Returns the count used.
inline int use_threads(int requested) {
    static int const made = cpu_thread_pool()->thread_count;
    int const t = std::clamp(requested, 1, made);
    cpu_thread_pool()->thread_count = t;
    return t;
}

// The largest |m - nu| of the returned masses against the given targets:
// the check that a reported convergence holds.
inline double max_mass_error(std::vector<double> const& masses, std::vector<double> const& targets) {
    double worst = 0;
    for (std::size_t i = 0; i < masses.size(); ++i) worst = std::max(worst, std::abs(masses[i] - targets[i]));
    return worst;
}

// Peak resident memory of the process so far, in MiB.
inline double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The solve's figures as counters: wall seconds, Newton iterations,
// evaluations (diagrams) and stages, and its seconds split as the statistics
// split them; other_s is what none of them covers (start, blur, moments,
// bookkeeping); lin_setups and lin_its are the linear solver's hierarchy
// builds (or symbolic analyses) and its conjugate-gradient iterations.
inline void solve_counters(benchmark::State& state, host::SolveResult const& r) {
    namespace stat = zelkplan::stat;
    auto const& s = r.statistics;
    auto count = [&](char const* name, double v) { state.counters[name] = v; };
    count("wall_s", s[stat::wall_seconds]);
    count("newton", s[stat::iterations]);
    count("evals", s[stat::evaluations]);
    count("stages", s[stat::stages]);
    count("majorant_s", s[stat::majorant_seconds]);
    count("diag_s", s[stat::diag_seconds]);
    count("asm_s", s[stat::assembly_seconds]);
    count("lin_s", s[stat::linear_seconds]);
    count("bound_s", s[stat::bound_seconds]);
    count("other_s", s[stat::wall_seconds] - s[stat::majorant_seconds] - s[stat::diag_seconds] -
                         s[stat::assembly_seconds] - s[stat::linear_seconds] - s[stat::bound_seconds]);
    count("threads", cpu_thread_pool()->thread_count);
    count("lin_setups", s[stat::linear_setups]);
    count("lin_its", s[stat::linear_iterations]);
}

// Every call of the unit made through logging_entry since the log was
// cleared: the seeds of the call and its statistics (the coarse start's own
// solves and a retry included), read from the packed arguments on return.
struct UnitCall {
    long long seeds = 0;
    std::vector<double> statistics;
};

inline UnitEntry logged_unit = nullptr;
inline std::vector<UnitCall> unit_calls;

inline char const* logging_entry(TensorArg const* tensors, long long const* scalars, CallContext const* context) {
    char const* const refused = logged_unit(tensors, scalars, context);
    if (refused == nullptr) {
        TensorArg const& st = tensors[zelkplan::slot::statistics];
        auto const* values = static_cast<double const*>(st.data);
        unit_calls.push_back({tensors[zelkplan::slot::positions].shape[0],
                              std::vector<double>(values, values + st.shape[0])});
    }
    return refused;
}

// The entry that logs every call to `unit` in unit_calls, the log cleared.
inline UnitEntry logging(UnitEntry unit) {
    logged_unit = unit;
    unit_calls.clear();
    return logging_entry;
}

// The work of every logged call, as counters: over the solves of the
// problem itself (n seeds) newton_all, evals_all and stages_all; the coarse
// problems' work in diagrams of the fine problem, coarse seeds times coarse
// diagrams over n (coarse_eq, over coarse_solves calls); the closing pass
// over all cells for the barycentres that every call makes, in the same
// units (moments_eq); the step bound's trial cells of every call over n
// (bound_eq); work_eq = evals_all + coarse_eq + moments_eq. None of them
// depends on the machine's load.
inline void call_counters(benchmark::State& state, long long n) {
    namespace stat = zelkplan::stat;
    double newton = 0, evals = 0, stages = 0, coarse = 0, coarse_solves = 0, bound = 0, moments = 0;
    for (UnitCall const& c : unit_calls) {
        auto const& s = c.statistics;
        bound += s[stat::bound_cells];
        moments += static_cast<double>(c.seeds);
        if (c.seeds == n) {
            newton += s[stat::iterations];
            evals += s[stat::evaluations];
            stages += s[stat::stages];
        } else {
            coarse += static_cast<double>(c.seeds) * s[stat::evaluations];
            coarse_solves += 1;
        }
    }
    double const N = static_cast<double>(std::max(n, 1ll));
    state.counters["newton_all"] = newton;
    state.counters["evals_all"] = evals;
    state.counters["stages_all"] = stages;
    state.counters["coarse_eq"] = coarse / N;
    state.counters["coarse_solves"] = coarse_solves;
    state.counters["bound_eq"] = bound / N;
    state.counters["moments_eq"] = moments / N;
    state.counters["work_eq"] = evals + coarse / N + moments / N;
}

// Fails the case unless a reported convergence holds on the returned masses
// (and, when `must_converge`, unless the solve converged at all); a failed
// case keeps no counters, so its message carries the work counted so far.
inline void check_masses(benchmark::State& state, host::SolveProblem const& p, host::SolveResult const& r,
                         bool must_converge) {
    double const err = max_mass_error(r.masses, p.targets);
    double const status = r.statistics[zelkplan::stat::status];
    state.counters["err/tol"] = err / p.options.abs_tol;
    state.counters["status"] = status;
    bool const converged = status == 1;
    if ((converged || must_converge) && !(converged && err <= p.options.abs_tol)) {
        std::string message = "not converged: status " + std::to_string(status) + ", max |m - nu| / abs_tol " +
                              std::to_string(err / p.options.abs_tol);
        for (char const* name : {"solves", "newton_all", "evals_all", "stages_all", "coarse_eq", "work_eq", "wall_s"})
            if (state.counters.count(name) != 0)
                message += std::string(", ") + name + " " + std::to_string(static_cast<double>(state.counters[name]));
        state.SkipWithError(message.c_str());
    }
}

// Solves the packed problem through the strategy's entry, as the host does
// (from a coarse start where it pays; again with blurred stages when a
// single stage fails) and reports the last solve's figures, the number of
// solves, the wall seconds of all, the coarse solves included, and the
// work of every call (call_counters); fails the case unless the returned
// masses meet the tolerance.
inline void run_recommended(benchmark::State& state, UnitEntry entry, host::SolveProblem const& p,
                            host::SolvePack& pack) {
    strategy::Outcome solved;
    for (auto _ : state) solved = strategy::solve(logging(entry), p, pack);
    if (solved.solves == 0) {
        state.SkipWithError("the unit refused the pack");
        return;
    }
    host::SolveResult const& r = solved.result;
    solve_counters(state, r);
    state.counters["wall_s"] = solved.seconds;
    state.counters["solves"] = solved.solves;
    call_counters(state, static_cast<long long>(p.targets.size()));
    check_masses(state, p, r, true);
}

// The unit alone, as a framework host calls it: one call with the packed
// options (the recommended ones) from zero weights, no coarse start and no
// second solve. A solve that does not converge is reported (status, err/tol)
// rather than failed; one that reports convergence must meet the tolerance.
inline void run_unit_alone(benchmark::State& state, UnitEntry entry, host::SolveProblem const& p,
                           host::SolvePack& pack) {
    host::SolveResult r;
    for (auto _ : state) {
        if (call_solve(logging(entry), pack) != nullptr) {
            state.SkipWithError("the unit refused the pack");
            return;
        }
        r = host::unpack_solve(pack);
    }
    solve_counters(state, r);
    state.counters["solves"] = 1;
    call_counters(state, static_cast<long long>(p.targets.size()));
    check_masses(state, p, r, false);
}

} // namespace zelk::bench
