// Assembly of the graph Laplacian of the cell boundaries (the Hessian of the
// semi-discrete transport functional, Kitagawa-Merigot-Thibert 2019) from the
// Facets of one sweep.
#pragma once

#include <vector>

#include "linear/linear_solver.hpp"
#include "solve/facet.hpp"

namespace zelk {
class CpuThreadPool;
}

namespace zelk::zelkplan {

// Rows in seed order, entries of a row in Facet-list order, repeated pairs
// kept apart; diag = row sum, replaced by 1 when not > 0 (isolated or empty
// cells), so the solvers always see a positive diagonal. Facets naming a seed
// outside [0, n) are dropped.
void build_laplacian(Laplacian& L, long long n, std::vector<Facet> const& facets);

// The same Laplacian, bit for bit, assembled by the pool's threads when the
// list is long and, as a sweep makes it, holds each row's Facets in one run;
// any other list is assembled on the calling thread. The storage of L is
// reused across calls.
void build_laplacian(Laplacian& L, long long n, std::vector<Facet> const& facets, CpuThreadPool* pool);

} // namespace zelk::zelkplan
