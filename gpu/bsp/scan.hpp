// Device-wide exclusive scan of int32 values, for the radix sort's histogram
// and the partition's left-goer counts: per tile of 1024 values a block scan
// (128 threads, eight values each), one block over the tile totals, then the
// tile offsets added back. Any card unit may use it.
//
//   device_exclusive_scan(queue, sums, in, out, m): out[i] = in[0] + ... + in[i-1]
//
// sums needs ceil(m / 1024) entries (at least one); in and out may be the
// same array.
#pragma once

#include "gpu/support/cuda_queue.hpp"
#include "gpu/support/launch.hpp"

namespace zelk::gpu2d {

inline constexpr int scan_tile = 1024;
inline constexpr int scan_block = 128;

// Ceiling of a / b for a >= 0, b > 0.
ZELK_HD constexpr long long ceil_div(long long a, long long b) { return (a + b - 1) / b; }

// Inclusive scan of one value per thread over a block of N threads by
// doubling steps 1, 2, 4 ... N/2 in shared memory s[N]; every thread of the
// block must call it.
template <int N, class Th, class I>
ZELK_HD I block_inclusive_scan(Th& th, I (&s)[N], I value) {
    int const j = th.thread_index();
    s[j] = value;
    th.sync_block();
    for (int step = 1; step < N; step *= 2) {
        I const add = j >= step ? s[j - step] : I{0};
        th.sync_block();
        s[j] += add;
        th.sync_block();
    }
    return s[j];
}

struct ScanShared {};

// Tile t = block: its 1024 entries as exclusive prefixes within the tile;
// the tile total to sums[t].
template <class I>
struct scan_tiles : zelk::detail::KernelBounds<scan_block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, const I* in, I* out, I* sums, long long m) const {
        constexpr int per_thread = scan_tile / scan_block;
        auto& s = th.template shared<I[scan_block], ScanShared>();
        int const j = th.thread_index();
        long long const first =
            static_cast<long long>(th.block_index()) * scan_tile + per_thread * j;
        I v[per_thread];
        I sum = 0;
        for (int k = 0; k < per_thread; ++k) {
            v[k] = first + k < m ? in[first + k] : I{0};
            sum += v[k];
        }
        I running = block_inclusive_scan(th, s, sum) - sum;
        for (int k = 0; k < per_thread; ++k) {
            if (first + k < m) out[first + k] = running;
            running += v[k];
        }
        if (j == 0) sums[th.block_index()] = s[scan_block - 1];
    }
};

// One block: sums[0 .. count) as exclusive prefixes, in place, each thread
// over a chunk of ceil(count / 128) entries.
template <class I>
struct scan_sums : zelk::detail::KernelBounds<scan_block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, I* sums, long long count) const {
        auto& s = th.template shared<I[scan_block], ScanShared>();
        long long const chunk = ceil_div(count, scan_block);
        long long const lo = chunk * th.thread_index();
        long long const hi = lo + chunk < count ? lo + chunk : count;
        I sum = 0;
        for (long long k = lo; k < hi; ++k) sum += sums[k];
        I running = block_inclusive_scan(th, s, sum) - sum;
        for (long long k = lo; k < hi; ++k) {
            I const v = sums[k];
            sums[k] = running;
            running += v;
        }
    }
};

// data[e] += sums[e / 1024] for e < m.
template <class I>
struct scan_add : zelk::detail::KernelBounds<scan_block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, I* data, const I* sums, long long m) const {
        long long const e =
            static_cast<long long>(th.block_index()) * scan_block + th.thread_index();
        if (e < m) data[e] += sums[e / scan_tile];
    }
};

inline void launch_scan_tiles(CudaQueue const& queue, int grid, const int* in, int* out, int* sums,
                              long long m) {
    zelk::detail::launch_custom<scan_tiles<int>>(queue, grid, scan_block, 0, in, out, sums, m);
}

inline void launch_scan_sums(CudaQueue const& queue, int* sums, long long count) {
    zelk::detail::launch_custom<scan_sums<int>>(queue, 1, scan_block, 0, sums, count);
}

inline void launch_scan_add(CudaQueue const& queue, int grid, int* data, const int* sums,
                            long long m) {
    zelk::detail::launch_custom<scan_add<int>>(queue, grid, scan_block, 0, data, sums, m);
}

inline void device_exclusive_scan(CudaQueue const& queue, int* sums, const int* in, int* out,
                                  long long m) {
    long long const tiles = ceil_div(m, scan_tile);
    if (tiles > 0) launch_scan_tiles(queue, static_cast<int>(tiles), in, out, sums, m);
    launch_scan_sums(queue, sums, tiles);
    long long const blocks = ceil_div(m, scan_block);
    if (blocks > 0) launch_scan_add(queue, static_cast<int>(blocks), out, sums, m);
}

} // namespace zelk::gpu2d
