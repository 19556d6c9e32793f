/*
 * Solves G c = c in place for a symmetric m×m row-major G: a small ridge is added to the diagonal,
 * the lower triangle is overwritten with its Cholesky factor L, and c becomes the solution by
 * forward then backward substitution.
 */
#include "linear/multigrid/mg.hpp"

#include <cmath>

namespace zelk::zelkplan {

bool dense_cholesky_solve(std::vector<double>& G, std::vector<double>& c, int m) {
    if (m <= 0) return false;
    auto at = [&](int i, int j) -> double& { return G[static_cast<size_t>(i) * m + j]; };
    double tr = 0;
    for (int i = 0; i < m; ++i) tr += at(i, i);
    // The negated test also rejects a NaN trace.
    if (!(tr > 0)) return false;
    // The stored solutions are often nearly dependent; the ridge keeps the
    // Gram factorisation defined without visibly changing the projection.
    double const ridge = (tr / m) * 1e-12;
    for (int i = 0; i < m; ++i) at(i, i) += ridge;
    for (int j = 0; j < m; ++j) {
        double t = at(j, j);
        for (int l = 0; l < j; ++l) t -= at(j, l) * at(j, l);
        // A non-positive or NaN pivot fails here, leaving G partly factored.
        if (!(t > 0)) return false;
        double const ljj = std::sqrt(t);
        at(j, j) = ljj;
        for (int i = j + 1; i < m; ++i) {
            double s = at(i, j);
            for (int l = 0; l < j; ++l) s -= at(i, l) * at(j, l);
            at(i, j) = s / ljj;
        }
    }
    for (int i = 0; i < m; ++i) {
        double s = c[i];
        for (int l = 0; l < i; ++l) s -= at(i, l) * c[l];
        c[i] = s / at(i, i);
    }
    // Solves Lᵀ c = y by reading column i of L through the entries at(l, i).
    for (int i = m - 1; i >= 0; --i) {
        double s = c[i];
        for (int l = i + 1; l < m; ++l) s -= at(l, i) * c[l];
        c[i] = s / at(i, i);
    }
    return true;
}

} // namespace zelk::zelkplan
