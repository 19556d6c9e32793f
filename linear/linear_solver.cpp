/*
 * Defines the solver base's destructor and its default set_order, which ignores the order, and the
 * factory that reads available memory from /proc/meminfo.
 */
#include "linear/linear_solver.hpp"

#include "linear/factory.hpp"

namespace zelk::zelkplan {

LinearSolver::~LinearSolver() = default;

void LinearSolver::set_order(std::vector<long long> const&) {}

LinearSolver* linear_solver(Lin kind, long long n, int dim, LinearOptions const& options) {
    return build_solver(pick_solver(kind, n, dim, [] { return available_memory_bytes("/proc/meminfo"); }), dim,
                        options);
}

} // namespace zelk::zelkplan
