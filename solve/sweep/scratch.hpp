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

// The least memory limit of the cgroups of this process, from the text of
// /proc/self/cgroup and the hierarchies mounted under `root` (cgroup v2 at
// root or root/unified: memory.max; v1 at root/memory:
// memory.limit_in_bytes), each group's limit and its parents' up to the
// hierarchy's root; 0 when none is set ("max", or the 2^63 - 4096 of v1).
double cgroup_memory_limit(char const* root, char const* self_cgroup);

// Bytes this process may use, besides the machine's memory: the least of
// its cgroup limit (under /sys/fs/cgroup) and the room that RLIMIT_AS leaves
// beside the address space it maps now, 0 when neither is set.
double process_memory_limit();

// The figures the guard compares with; tests point them elsewhere.
inline double (*sweep_physical_memory)() = system_physical_memory;
inline double (*sweep_process_limit)() = process_memory_limit;

// The least of the physical memory and the process's limit that are known,
// 0 when neither is.
double usable_memory();

// Bytes of the buffers of `tasks` tasks of `words` words each.
double sweep_scratch_bytes(long long words, int tasks);

// What a solve call holds besides one set of the sweep's task buffers: the
// sets of records of that size (the step bound that every stage builds
// starts its trial cells' records at the sweep's capacity: two sets), and
// the bytes of its other large allocations.
struct CallMemory {
    int scratch_sets = 1;
    double other_bytes = 0;
};

// The bytes of a solve call of `seeds` seeds, `nodes` tree nodes and
// `pixels` pixels besides the sweep's scratch: the kept cells and Facet
// lists, the Laplacian and the linear solver's vectors, the Newton
// record's vectors and the blurred images (a factorisation is not counted:
// the linear solver's own check keeps it within the available memory).
CallMemory solve_call_memory(long long seeds, long long nodes, long long pixels);

// Bytes the guard counts for buffers of `words` words per task.
double call_memory_bytes(long long words, int tasks, CallMemory const& m);

// Whether buffers for capacity v may be allocated: v fits the records' int32
// capacity, and the call's bytes with them (call_memory_bytes) do not exceed
// half of the usable memory (if known).
bool sweep_scratch_fits(long long v, long long words, int tasks, CallMemory const& m = {});

// Before buffers for capacity v are allocated: when they may not be (above),
// prints the scratch message to standard error and aborts.
void check_scratch_limit(long long v, long long words, int tasks, CallMemory const& m = {});

} // namespace zelk::zelkplan
