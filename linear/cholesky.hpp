// Sparse LDLT of the Laplacian without row and column 0 (Eigen's simplicial
// factorisation with approximate minimum degree ordering, Amestoy, Davis and
// Duff 1996); the symbolic analysis is redone only when the pattern changes.
#pragma once

#include "linear/linear_solver.hpp"

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <vector>

namespace zelk::zelkplan {

class Cholesky final : public LinearSolver {
public:
    bool solve(Laplacian const& A, std::vector<double> const& b, std::vector<double>& x) override;
    char const* name() const override { return "sparse Cholesky ( Eigen LDLT, AMD )"; }

    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>> factor;
    // Outer index then inner indices of the last analysed matrix.
    std::vector<long long> signature;
};

} // namespace zelk::zelkplan
