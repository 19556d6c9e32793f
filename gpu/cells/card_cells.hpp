// Records shared by the 2-D and 3-D card cell units: strided views as the
// kernels receive them, the statistics block whose counters are also the
// cursors of the device lists, the error buffer argument, and the device
// helpers that append to a list and record a failed cell.
#pragma once

#include <cstddef>

#include "common/config.hpp"
#include "common/shape_var.hpp"
#include "common/tags.hpp"
#include "gpu/support/device.hpp"
#include "gpu/support/strided.hpp"

namespace zelk::gpu2d {

// The variant of a card cell kernel: coordinate type, node index type, list
// element type and the tree levels its walk holds. Only <double, int, int, 32>
// is built.
template <class Coord, class NodeIndex, class ListIndex, int Levels>
struct Variant {
    static constexpr int levels = Levels;
};

// The density is one constant (a 0-D tensor, or 1.0 when absent).
struct DensConst {};

// A device list entry: a tree position.
using TR = int;

// Eight uint64 counters of one cell call; counters 0 to 2 are the fill
// cursors of the lists that hand overflowing cells to the next pass.
struct CardCellStats {
    unsigned long long counter[8];
};
static_assert(sizeof(CardCellStats) == 64);

namespace stat {
inline constexpr int over_first = 0;
inline constexpr int over_second = 1;
inline constexpr int over_third = 2;
inline constexpr int facets = 3;
inline constexpr int failed = 4;
} // namespace stat

// The unit's error buffer as the last argument of the pass that can fail a
// cell: the host view's extent at byte 8, its data at byte 32, the record
// capacity at byte 40.
using CardErrorBuffer = ErrorBuffer<ErrorBufferView<CudaKernelMemorySpace>>;
static_assert(sizeof(CardErrorBuffer) == 48 && offsetof(CardErrorBuffer, capacity) == 40);

inline constexpr int block_threads = 128;
inline constexpr int warps_per_block = block_threads / 32;
inline constexpr int slot_count = 64;

// Appends tree position i to a device list through its counter.
ZELK_HD inline void list_append(CardCellStats* stats, int counter, TR* list, int i) {
    unsigned long long const slot = detail::atomic_add(&stats->counter[counter], 1ull);
    list[slot] = i;
}

// A cell that fits no pass: counted, and only the first of the call is
// recorded as {2, 1, seed input index}.
ZELK_HD inline void record_failed_cell(CardCellStats* stats, CardErrorBuffer const& errors,
                                       long long seed_index) {
    unsigned long long const old = detail::atomic_add(&stats->counter[stat::failed], 1ull);
    if (old == 0)
        errors.append(error_kind_cell, 1,
                      static_cast<int>(static_cast<unsigned>(static_cast<unsigned long long>(seed_index))));
}

ZELK_HD inline void split_float(double x, float& hi, float& lo) {
    hi = static_cast<float>(x);
    lo = static_cast<float>(x - static_cast<double>(hi));
}

} // namespace zelk::gpu2d
