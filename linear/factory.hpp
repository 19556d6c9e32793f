// Choice of the solver from the kind, the size, the dimension and the memory
// the machine has available; split from the construction so that the choice
// can be tried with any memory figure.
#pragma once

#include "linear/linear_solver.hpp"

#include <functional>

namespace zelk::zelkplan {

enum class SolverPick { cholesky, cg, mg };

// MemAvailable of a meminfo-format file in bytes; 0 when the file cannot be
// opened or has no parsable line.
double available_memory_bytes(char const* path);

// Bytes the sparse factor of an n-variable Laplacian is expected to take:
// nested-dissection fill grows as n·log n in two dimensions, n^(4/3) in three.
double cholesky_memory_estimate(long long n, int dim);

// available_bytes is asked only when the choice depends on it.
SolverPick pick_solver(Lin kind, long long n, int dim, std::function<double()> const& available_bytes);

// A new solver of the picked kind with the options in range applied.
LinearSolver* build_solver(SolverPick pick, int dim, LinearOptions const& options);

} // namespace zelk::zelkplan
