/*
 * Chooses the solver from the requested kind, the size, the dimension and, for Cholesky, the
 * available memory, then builds it with the options that are in range. Memory is read only when
 * Cholesky is still a candidate.
 */
#include "linear/factory.hpp"

#include "linear/cg.hpp"
#include "linear/cholesky.hpp"
#include "linear/multigrid/mg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zelk::zelkplan {

double available_memory_bytes(char const* path) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    double kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        double v = 0;
        // The first line matching the literal prefix wins; its value is in kB, hence the factor
        // 1024 below.
        if (std::sscanf(line, "MemAvailable: %lf kB", &v) == 1) {
            kib = v;
            break;
        }
    }
    std::fclose(f);
    return kib * 1024.0;
}

double cholesky_memory_estimate(long long n, int dim) {
    double const dn = static_cast<double>(n);
    // n = 1,000,000 in 2D: 40e6 × log2(1e6) ≈ 797 MB; in 3D, 1e8 × 60 = 6e9 bytes.
    if (dim < 3) return (40.0 * dn) * std::log2(static_cast<double>(std::max(n, 2LL)));
    return std::pow(dn, 1.3333333333333333) * 60.0;
}

SolverPick pick_solver(Lin kind, long long n, int dim, std::function<double()> const& available_bytes) {
    auto k = static_cast<std::int32_t>(kind);
    // Automatic picks Cholesky below 600,001 unknowns in fewer than three dimensions, otherwise
    // multigrid.
    if (k == 0) k = (n < 600001 && dim < 3) ? 1 : 4;
    if (k == 2 || k == 4) return SolverPick::mg;
    // Kind 3 and any unknown value build conjugate gradient.
    if (k != 1) return SolverPick::cg;
    // Eigen's int indices cannot hold the reduced system of 2^31 - 1 or more
    // variables, whatever the memory says.
    if (n >= 2147483647LL) return SolverPick::mg;
    double const bytes = available_bytes();
    // An unknown figure (0 or NaN) keeps Cholesky.
    if (!(bytes > 0)) return SolverPick::cholesky;
    // Half of the available memory must cover the estimate: the 2D million-unknown case needs
    // about 1.6 GB available.
    return 0.5 * bytes >= cholesky_memory_estimate(n, dim) ? SolverPick::cholesky : SolverPick::mg;
}

LinearSolver* build_solver(SolverPick pick, int dim, LinearOptions const& options) {
    // Cholesky takes none of the options.
    if (pick == SolverPick::cholesky) return new Cholesky;
    if (pick == SolverPick::cg) {
        auto* cg = new Cg;
        if (options.tolerance > 0) cg->tolerance = options.tolerance;
        return cg;
    }
    auto* mg = new Mg;
    // The 3D default comes before the options, so an explicit smoothing degree overrides it.
    if (dim >= 3) mg->smoothing_degree = 1;
    if (options.tolerance > 0) mg->tolerance = options.tolerance;
    if (options.aggregate_size > 0) mg->aggregate_size = options.aggregate_size;
    if (options.recycled_count >= 0) mg->recycled_count = options.recycled_count;
    if (options.smoothing_degree > 0) mg->smoothing_degree = options.smoothing_degree;
    if (options.coarse_size > 0) mg->coarse_size = options.coarse_size;
    if (options.reuse_count > 0) mg->reuse_count = options.reuse_count;
    return mg;
}

} // namespace zelk::zelkplan
