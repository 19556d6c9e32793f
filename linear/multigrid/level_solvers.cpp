// What every level's solve needs besides its rows: the Chebyshev
// smoother's relaxation weights and spectrum bound, and the sparse LDLT of
// the coarsest level.
#include "linear/multigrid/mg.hpp"
#include "linear/parallel.hpp"
#include "linear/reduced_matrix.hpp"

#include <cmath>

namespace zelk::zelkplan {

void Mg::relax_coefficients(MgLevel& level) const {
    long long const n = level.n;
    level.relax.resize(static_cast<size_t>(n));
    long long const* offsets = level.offsets.data();
    double const* w = level.weights.data();
    double const* diag = level.diag.data();
    double* relax = level.relax.data();
    // Weights d_i / (d_i² + Σ w_ij²): the diagonal M minimising ‖I − M·A‖_F
    // (SPAI-0, Bröker and Grote 2002), a Jacobi scaling that stays stable on
    // coarse rows whose diagonal does not dominate. The same pass bounds the
    // spectrum of diag(relax)·A by Gershgorin's circles; a maximum does not
    // depend on the order of its terms.
    double const lambda = mg_reduce(
        n, 0.0,
        [&](long long i) {
            double const d = diag[i];
            double f = d * d;
            double s = d;
            for (long long e = offsets[i]; e < offsets[i + 1]; ++e) {
                f = std::fma(w[e], w[e], f);
                s += std::fabs(w[e]);
            }
            double const m = f > 0 ? d / f : 0;
            relax[i] = m;
            return m * s;
        },
        true);
    level.lambda_max = lambda > 0 ? lambda : 2.0;
}

void Mg::factor_coarsest() {
    coarsest_usable = false;
    MgLevel const& last = levels.back();
    long long const N = last.n;
    if (N <= 1) return;
    // Past Eigen's int indices the V-cycle falls back to the long Chebyshev run.
    Eigen::SparseMatrix<double> M;
    bool const built = wide ? reduced_matrix(N, last.offsets.data(), last.cols.wide.data(), last.weights.data(),
                                             last.diag.data(), false, M)
                            : reduced_matrix(N, last.offsets.data(), last.cols.narrow.data(), last.weights.data(),
                                             last.diag.data(), false, M);
    if (!built) return;
    coarsest.compute(M);
    coarsest_usable = coarsest.info() == Eigen::Success;
    coarsest_rhs.resize(N - 1);
    coarsest_solution.resize(N - 1);
}

} // namespace zelk::zelkplan
