// Assembly of the graph Laplacian of the cell boundaries (the Hessian of the
// semi-discrete transport functional, Kitagawa-Merigot-Thibert 2019) from the
// Facets of one sweep.
#pragma once

#include <vector>

#include "linear/linear_solver.hpp"
#include "solve/facet.hpp"

namespace zelk::zelkplan {

// Rows in seed order, entries of a row in Facet-list order, repeated pairs
// kept apart; diag = row sum, replaced by 1 when not > 0 (isolated or empty
// cells), so the solvers always see a positive diagonal. Facets naming a seed
// outside [0, n) are dropped.
void build_laplacian(Laplacian& L, long long n, std::vector<Facet> const& facets);

} // namespace zelk::zelkplan
