// The per-task scratch of the cell sweeps: two Local2<double> records (the cell
// and the clip record of the pixel integrals) carved from one int32 buffer,
// and the guard that stops the doubling of their capacity.
#pragma once

#include "engine/local2.hpp"

#include <cstdint>
#include <vector>

namespace zelk::zelkplan {

// Int32 words of the two records at capacity v: each record holds x, y, nx,
// ny, off, sd, ux, uy (8 v bytes each, rounded up to 32) and cuts (4 v bytes,
// rounded up to 32). 272 for v = 8; LLONG_MAX when the bytes pass 2^63.
long long sweep_scratch_words(long long v);

struct CellRecords {
    Local2<double> cell;
    Local2<double> clip;
};

// Both records over a buffer of at least sweep_scratch_words(v) words, empty,
// with capacity v and both flags false. v must fit an int32.
CellRecords carve_cell_records(std::vector<std::int32_t>& buffer, long long v);

// Bytes of physical memory of the machine, 0 when unknown.
double system_physical_memory();

// The figure the guard compares with; tests point it elsewhere.
inline double (*sweep_physical_memory)() = system_physical_memory;

// Bytes of the buffers of `tasks` tasks of `words` words each.
double sweep_scratch_bytes(long long words, int tasks);

// Whether buffers for capacity v may be allocated: v fits the records' int32
// capacity, and words * 4 * tasks bytes do not exceed half of the physical
// memory (if known).
bool sweep_scratch_fits(long long v, long long words, int tasks);

// Before buffers for capacity v are allocated: when they may not be (above),
// prints the scratch message to standard error and aborts.
void check_scratch_limit(long long v, long long words, int tasks);

} // namespace zelk::zelkplan
