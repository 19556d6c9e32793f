// Conjugate gradient with the Jacobi preconditioner (Hestenes and Stiefel
// 1952) on the Laplacian without row and column 0.
#pragma once

#include "linear/linear_solver.hpp"

#include <vector>

namespace zelk::zelkplan {

class Cg final : public LinearSolver {
public:
    bool solve(Laplacian const& A, std::vector<double> const& b, std::vector<double>& x) override;
    char const* name() const override { return "conjugate gradient ( Jacobi )"; }

    double tolerance = 1e-12;
    std::int32_t max_iterations = 20000;
};

} // namespace zelk::zelkplan
