// Public interface of unit_linear: the graph-Laplacian system of one Newton
// step, the solver settings, the abstract solver and the factory.
#pragma once

#include <cstdint>
#include <vector>

#define ZELK_LINEAR_API __attribute__((visibility("default")))

namespace zelk::zelkplan {

// A = diag - W in compressed rows, symmetric pattern, equal weights on both
// sides, diag > 0 (a non-positive row sum is replaced by 1 by the builder).
struct Laplacian {
    long long n = 0;
    std::vector<long long> offsets; // n + 1 entries
    std::vector<long long> cols;    // neighbour j != i per entry
    std::vector<double> weights;    // w_ij >= 0 per entry
    std::vector<double> diag;       // row sums
};

// Values outside a member's range keep the solver's own default.
struct LinearOptions {
    double tolerance = 0;            // relative residual tolerance when > 0
    std::int32_t reserved = 0;       // carried, never read
    std::int32_t aggregate_size = 0; // tree positions per aggregate when > 0
    std::int32_t recycled_count = -1; // earlier solutions kept when >= 0
    std::int32_t smoothing_degree = 0; // Chebyshev degree when > 0
    std::int32_t coarse_size = 0;    // coarsest level size when > 0
    std::int32_t reuse_count = 0;    // solves sharing one hierarchy when > 0
};

enum class Lin : std::int32_t {
    automatic = 0,
    cholesky = 1,
    mg_alt = 2, // a second value that also builds multigrid
    cg = 3,
    mg = 4,
};

class ZELK_LINEAR_API LinearSolver {
public:
    virtual ~LinearSolver();
    // x gets exactly A.n entries with x[0] = 0 (the gauge of the constant null
    // vector); see each solver for when it returns false. Every solver returns
    // false when an entry of b that it reads, or of the solution, is not
    // finite, and an iterative one when its iteration cap stopped it above its
    // tolerance. A malformed system
    // (A.n < 1, offsets, columns, weights, diag or b of the wrong length, a
    // column outside [0, n)) is refused: false, x untouched.
    virtual bool solve(Laplacian const& A, std::vector<double> const& b, std::vector<double>& x) = 0;
    virtual char const* name() const = 0;
    // order[i] = BSP tree position of seed i; only multigrid uses it.
    virtual void set_order(std::vector<long long> const& order);

    double convert_seconds = 0;
    double setup_seconds = 0;
    double solve_seconds = 0;
    std::int32_t setup_count = 0;
    std::int32_t iteration_count = 0;
    double worst_residual = 0;
};

// Picks and builds a solver from the kind, the number of unknowns, the seed
// dimension and the settings; the caller deletes it.
ZELK_LINEAR_API LinearSolver* linear_solver(Lin kind, long long n, int dim, LinearOptions const& options);

} // namespace zelk::zelkplan
