// The demo program: one complete transport solve through the CPU unit,
// loaded and called as the framework host does. The density is a built-in
// image (a smooth blob with a dark hole and a bright ring) or a PGM file;
// the seeds are drawn from the density, each with an equal share of its mass.
#include "common/cpu_thread_pool.hpp"
#include "demo/densities.hpp"
#include "demo/pgm.hpp"
#include "platform/host/solve_pack.hpp"
#include "platform/host/unit_loader.hpp"
#include "solve/driver_statistics.hpp"
#include "strategy/recommended.hpp"
#include "strategy/solve.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace zelk;

// Defaults for every option. parse overwrites only the options that appear on the command line.
struct Settings {
    long long seeds = 10000;
    std::string image_path;  // empty: the built-in density
    long long size = 512;    // side of the built-in image in pixels
    // For example, tol 1e-7 with image mass 1 and 10000 seeds gives an abs_tol of 1e-11.
    double tol = 1e-7;       // abs_tol as a fraction of the mean seed mass
    int stage_mode = 1;
    int step_bound = 1;
    int residual_mode = 1;
    int lin = -1;            // < 0: the recommended choice by seeds and threads
    int max_iterations = 0;  // < 1: the recommended counts
    unsigned long long random_seed = 1;
    bool uniform_seeds = false;
    bool quiet = false;
    std::string out_path;    // empty: beside the build's bin/
};

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: vorn_demo [options]\n"
                 "One complete semi-discrete transport solve through libunit_solve.so.\n"
                 "\n"
                 "  --seeds N           number of seeds (default 10000)\n"
                 "  --image FILE        density from an 8- or 16-bit PGM (P5 or P2), white = dense;\n"
                 "                      default: a built-in blob with a dark hole and a bright ring\n"
                 "  --size S            side of the built-in image in pixels (default 512)\n"
                 "  --uniform-seeds     seeds uniform in the domain instead of drawn from the density\n"
                 "  --tol T             converged when every cell's mass is within T x (image mass / N)\n"
                 "                      of its target (default 1e-7)\n"
                 "  --stage-mode M      2 blurred stages always, 1 only when the start needs them\n"
                 "                      (and again with stages when one stage does not converge),\n"
                 "                      0 one unblurred stage (default 1)\n"
                 "  --step-bound B      1 bound every step so that no cell empties, 0 off (default 1)\n"
                 "  --residual R        0 lin, 1 log, 2 Box-Cox, 3 ratio (default 1)\n"
                 "  --lin K             linear solver: 0 the unit's automatic choice, 1 sparse Cholesky,\n"
                 "                      3 Jacobi CG, 4 multigrid (default: sparse Cholesky below\n"
                 "                      20 000 seeds, multigrid from there)\n"
                 "  --max-iterations I  Newton iterations per stage (default 30 in a single stage,\n"
                 "                      at most 20 there for seeds that do not follow the density,\n"
                 "                      60 with blurred stages)\n"
                 "  --random-seed R     seed of the seed positions (default 1)\n"
                 "  --out PATH          CSV of the solution (default: demo_solution.csv in the build dir)\n"
                 "  --quiet             no progress lines\n"
                 "  --help              this text\n"
                 "\n"
                 "VORN_CPU_THREADS=<n> sets the number of threads (default: all cores).\n");
}

// Base 10. The text is rejected when nothing parses or when characters are left over, as in "" or
// "12x", because end then does not stop at the terminating '\0'.
long long parse_int(char const* option, char const* text) {
    char* end = nullptr;
    long long const v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0') throw std::invalid_argument(std::string(option) + " needs an integer, not '" + text + "'");
    return v;
}

double parse_double(char const* option, char const* text) {
    char* end = nullptr;
    double const v = std::strtod(text, &end);
    if (end == text || *end != '\0') throw std::invalid_argument(std::string(option) + " needs a number, not '" + text + "'");
    return v;
}

// false: --help was asked for.
bool parse(int argc, char** argv, Settings& s) {
    // The flags that take no value are handled first. Every other option consumes the next
    // argument.
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--help" || a == "-h") return false;
        if (a == "--uniform-seeds") {
            s.uniform_seeds = true;
            continue;
        }
        if (a == "--quiet") {
            s.quiet = true;
            continue;
        }
        // An option in last position has no value to take, so it fails here whether or not its
        // name is known.
        if (i + 1 >= argc) throw std::invalid_argument("unknown option or missing value: " + a);
        char const* v = argv[++i];
        // After ++i, argv[i - 1] is the option's name, which parse_int and parse_double quote in
        // their messages.
        if (a == "--seeds") s.seeds = parse_int(argv[i - 1], v);
        else if (a == "--image") s.image_path = v;
        else if (a == "--size") s.size = parse_int(argv[i - 1], v);
        else if (a == "--tol") s.tol = parse_double(argv[i - 1], v);
        else if (a == "--stage-mode") s.stage_mode = static_cast<int>(parse_int(argv[i - 1], v));
        else if (a == "--step-bound") s.step_bound = static_cast<int>(parse_int(argv[i - 1], v));
        else if (a == "--residual") s.residual_mode = static_cast<int>(parse_int(argv[i - 1], v));
        else if (a == "--lin") s.lin = static_cast<int>(parse_int(argv[i - 1], v));
        else if (a == "--max-iterations") s.max_iterations = static_cast<int>(parse_int(argv[i - 1], v));
        else if (a == "--random-seed") s.random_seed = static_cast<unsigned long long>(parse_int(argv[i - 1], v));
        else if (a == "--out") s.out_path = v;
        else throw std::invalid_argument("unknown option: " + a);
    }
    // The checks run after all options are read, so option order does not matter. --size is
    // checked even when --image is given.
    if (s.seeds < 1) throw std::invalid_argument("--seeds must be at least 1");
    if (s.size < 2 || s.size > 8192) throw std::invalid_argument("--size must lie in [2, 8192]");
    if (!(s.tol > 0)) throw std::invalid_argument("--tol must be positive");
    return true;
}

// The recommended options with the settings given on the command line.
zelkplan::SolverOptions solver_options(Settings const& s, double abs_tol) {
    // The recommended options depend on abs_tol, the seed count and the pool's thread count. The
    // command-line values are then laid over them: max_iterations only when positive and lin only
    // when non-negative, while stage_mode, verbosity, step_bound and residual_mode are always
    // overwritten.
    zelkplan::SolverOptions o = strategy::recommended_options(abs_tol, s.seeds, cpu_thread_pool()->thread_count);
    o.stage_mode = s.stage_mode;
    if (s.max_iterations > 0) o.max_iterations = s.max_iterations;
    o.verbose = !s.quiet;
    o.step_bound = s.step_bound;
    o.residual_mode = s.residual_mode;
    if (s.lin >= 0) o.lin = static_cast<zelkplan::Lin>(s.lin);
    return o;
}

void print_history(host::SolveResult const& r) {
    // Each history row is printed as eight numbers under these headers.
    std::printf("\nhistory (%d rows)\n", r.step_count);
    std::printf("  %4s  %9s  %10s  %10s  %10s  %5s  %5s  %10s\n", "it", "step", "|m-nu|_2", "min mass", "max|m-nu|",
                "diag", "evals", "blur");
    for (auto const& row : r.history)
        std::printf("  %4.0f  %9.3e  %10.3e  %10.3e  %10.3e  %5.0f  %5.0f  %10.3e\n", row[0], row[1], row[2], row[3],
                    row[4], row[5], row[6], row[7]);
}

void print_statistics(host::SolveResult const& r) {
    std::printf("\nstatistics\n");
    for (int k = 0; k < zelkplan::stat::count; ++k)
        std::printf("  %2d  %-20s %.6g\n", k, zelkplan::stat::names[k], r.statistics[k]);
}

// The CSV has one row per target. Positions and barycentres are interleaved (x, y) pairs, so seed
// i reads entries 2i and 2i + 1. %.17g keeps enough digits to read each double back exactly.
void write_csv(std::string const& path, host::SolveProblem const& p, host::SolveResult const& r) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fprintf(f, "seed,x,y,target,weight,mass,barycentre_x,barycentre_y\n");
    for (std::size_t i = 0; i < p.targets.size(); ++i)
        std::fprintf(f, "%zu,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n", i, p.positions[2 * i],
                     p.positions[2 * i + 1], p.targets[i], r.weights[i], r.masses[i], r.barycentres[2 * i],
                     r.barycentres[2 * i + 1]);
    std::fclose(f);
}

int run(Settings const& s) {
    // The unit is loaded before any image or seed work, so a missing library fails first.
    host::Unit const unit(host::unit_path_beside_program("unit_solve"), host::solve_entry_name);

    host::SolveProblem p;
    p.image = s.image_path.empty() ? demo::blob_density(s.size) : demo::read_pgm(s.image_path);
    double const mass = demo::image_mass(p.image);
    if (!(mass > 0)) throw std::runtime_error("the density has no mass");
    std::mt19937_64 rng(s.random_seed);
    p.positions = demo::draw_seeds(p.image, s.seeds, s.uniform_seeds, rng);
    // Every seed gets an equal share, so the targets sum to the image mass: mass 2 with 4 seeds
    // gives 0.5 each.
    p.targets.assign(static_cast<std::size_t>(s.seeds), mass / static_cast<double>(s.seeds));
    p.box_lo = {0, 0};
    // The box starts at 0 and spans rows * axes[0] by cols * axes[3]. The built-in image of any
    // side gives the unit square.
    p.box_hi = {static_cast<double>(p.image.rows) * p.image.axes[0], static_cast<double>(p.image.cols) * p.image.axes[3]};
    // This turns the relative tolerance into an absolute one, the same quantity that --tol
    // describes per seed.
    double const abs_tol = s.tol * mass / static_cast<double>(s.seeds);
    p.options = solver_options(s, abs_tol);
    p.history_rows = 4096;

    std::printf("vorn_demo: %lld seeds, %s image %lld x %lld, mass %.6f, abs_tol %.3e\n", s.seeds,
                s.image_path.empty() ? "built-in" : s.image_path.c_str(), p.image.rows, p.image.cols, mass, abs_tol);
    // The flush puts the header line out before the unit prints its progress.
    std::fflush(stdout);
    host::SolvePack pack = host::pack_solve(p);
    // --max-iterations holds in the staged second solve too.
    strategy::Outcome const solved =
        strategy::solve(unit.entry(), p, pack, {.retry_max_iterations = s.max_iterations});
    // A count of zero solves means the entry returned no result for this pack.
    if (solved.solves == 0) throw std::runtime_error("the unit refused the pack");
    host::SolveResult const& r = solved.result;
    std::fflush(stdout);

    if (!s.quiet) {
        print_history(r);
        print_statistics(r);
    }
    // Without --out, the file goes to the parent of the executable's directory, which is resolved
    // through /proc/self/exe. For example, /build/bin/vorn_demo writes /build/demo_solution.csv.
    std::string const out = !s.out_path.empty()
                                ? s.out_path
                                : (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                   "demo_solution.csv")
                                      .string();
    write_csv(out, p, r);

    int const status = static_cast<int>(r.statistics[zelkplan::stat::status]);
    double worst = 0;
    // worst is the largest absolute mass error. The printed ratio divides it by one seed's share,
    // mass / seeds.
    for (std::size_t i = 0; i < r.masses.size(); ++i) worst = std::max(worst, std::abs(r.masses[i] - p.targets[i]));
    std::printf("\nstatus %d (%s): %lld seeds, max |mass - target| %.3e (%.2e of a seed's share), %g stages, %g Newton "
                "iterations, %g evaluations, cost %.6e, %.3f s\n",
                status, status == 1 ? "converged" : "not converged", s.seeds, worst,
                worst * static_cast<double>(s.seeds) / mass, r.statistics[zelkplan::stat::stages],
                r.statistics[zelkplan::stat::iterations], r.statistics[zelkplan::stat::evaluations], r.cost,
                solved.seconds);
    std::printf("solution written to %s\n", out.c_str());
    // The exit code is 0 when the status is 1 (converged) and 1 otherwise. main returns 2 for any
    // exception.
    return status == 1 ? 0 : 1;
}

} // namespace

// Help exits 0 after printing usage to stdout. Any std::exception is reported on stderr with exit
// code 2, and usage is repeated only for std::invalid_argument, which parse and the number parsers
// throw.
int main(int argc, char** argv) {
    Settings s;
    try {
        if (!parse(argc, argv, s)) {
            usage(stdout);
            return 0;
        }
        return run(s);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "vorn_demo: %s\n", e.what());
        if (dynamic_cast<std::invalid_argument const*>(&e)) usage(stderr);
        return 2;
    }
}
