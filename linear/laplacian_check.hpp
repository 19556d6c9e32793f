// Shape test of a Laplacian and its right-hand side before a solver indexes
// them: a malformed system is refused instead of read out of bounds.
#pragma once

#include "linear/linear_solver.hpp"

#include <vector>

namespace zelk {
struct CpuThreadPool;
}

namespace zelk::zelkplan {

// True when n >= 1, offsets has n + 1 non-decreasing entries from 0, cols and
// weights hold offsets[n] entries, every column lies in [0, n), diag has n
// entries and b at least n. With a pool, the scans of the offsets and the
// columns run on its threads; the answer is the same.
bool laplacian_fits(Laplacian const& A, std::vector<double> const& b, CpuThreadPool* pool = nullptr);

} // namespace zelk::zelkplan
