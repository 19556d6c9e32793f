// Sorts the D axis lists of a seed set at once: order-preserving 64-bit keys
// of the coordinates, then a least-significant-digit radix sort in eight
// 8-bit passes over all D segments of n keys together (tiles of 1024 keys
// per block; stable slots per warp by warp match, staged in shared memory so
// that each run of one digit is written by consecutive threads). Segment a
// ends holding the seed indices by ascending coordinate a, ties by index.
#pragma once

#include <cstdint>
#include <cstring>

#include "gpu/bsp/scan.hpp"
#include "gpu/bsp/views.hpp"
#include "gpu/support/cuda_queue.hpp"
#include "gpu/support/launch.hpp"

namespace zelk::gpu2d {

inline constexpr int radix_block = 256;
inline constexpr int radix_tile = 1024;
inline constexpr int radix_digits = 256;
inline constexpr int radix_passes = 8;
inline constexpr int key_block = 128;

// Unsigned comparison of the keys orders the doubles numerically, negative
// values below positive ones; x + 0.0 turns -0.0 into 0.0 so that the two
// give one key.
ZELK_HD inline unsigned long long order_key(double v) {
    double const x = v + 0.0;
    unsigned long long b;
    std::memcpy(&b, &x, sizeof b);
    return static_cast<long long>(b) < 0 ? ~b : b | (1ull << 63);
}

// e < D * n: key and seed index of coordinate e / n of seed e mod n.
template <class T, class K, class I>
struct bsp_keys : zelk::detail::KernelBounds<key_block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, long long n, int dims, Strided<T, 2> seeds, K* keys,
                            I* values) const {
        long long const e =
            static_cast<long long>(th.block_index()) * key_block + th.thread_index();
        if (e >= dims * n) return;
        long long const a = e / n, i = e % n;
        keys[e] = order_key(seeds.at(i, a));
        values[e] = static_cast<I>(i);
    }
};

struct RadixCounts {};

// Block b: tile b mod l of segment b / l; per digit the count of its keys to
// histogram[(segment * 256 + digit) * l + tile].
template <class K, class I>
struct radix_count : zelk::detail::KernelBounds<radix_block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, const K* keys, long long n, int shift, long long l,
                            I* histogram) const {
        auto& counts = th.template shared<I[radix_digits], RadixCounts>();
        int const j = th.thread_index();
        long long const segment = th.block_index() / l, tile = th.block_index() % l;
        counts[j] = 0;
        th.sync_block();
        for (int k = 0; k < radix_tile / radix_block; ++k) {
            long long const pos = tile * radix_tile + j + radix_block * k;
            if (pos < n) {
                int const d = static_cast<int>((keys[segment * n + pos] >> shift) & 255u);
                zelk::detail::atomic_add(&counts[d], I{1});
            }
        }
        th.sync_block();
        histogram[(segment * radix_digits + j) * l + tile] = counts[j];
    }
};

struct ScatterWarpCounts {};
struct ScatterStarts {};
struct ScatterBases {};
struct ScatterKeys {};
struct ScatterValues {};

// Block b, tile as in radix_count: every key (and its value) to the position
// that the scanned histogram gives its digit, in tile order within a digit.
template <class K, class I>
struct radix_scatter : zelk::detail::KernelBounds<radix_block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, const K* keys_in, const I* values_in, K* keys_out,
                            I* values_out, long long n, int shift, long long l, const I* histogram,
                            bool write_keys) const {
        constexpr int warps = radix_block / 32;
        constexpr int steps = radix_tile / radix_block;
        constexpr int none = radix_digits;
        auto& warp_counts = th.template shared<I[warps][radix_digits], ScatterWarpCounts>();
        auto& start = th.template shared<I[radix_digits], ScatterStarts>();
        auto& base = th.template shared<I[radix_digits], ScatterBases>();
        auto& staged_keys = th.template shared<K[radix_tile], ScatterKeys>();
        auto& staged_values = th.template shared<I[radix_tile], ScatterValues>();

        int const j = th.thread_index();
        long long const segment = th.block_index() / l, tile = th.block_index() % l;
        base[j] = histogram[(segment * radix_digits + j) * l + tile];
        for (int w = 0; w < warps; ++w) warp_counts[w][j] = 0;
        th.sync_block();

        // Stable slot of each key among the keys of its warp with the same
        // digit: lanes of one digit find each other by warp match, and the
        // lowest of them advances the warp's counter for the next step.
        int const w = th.warp();
        unsigned const below = (1u << th.lane()) - 1u;
        K key[steps];
        I value[steps];
        int digit[steps];
        I slot[steps];
        for (int r = 0; r < steps; ++r) {
            long long const pos = tile * radix_tile + w * (32 * steps) + 32 * r + th.lane();
            key[r] = 0;
            value[r] = 0;
            digit[r] = none;
            if (pos < n) {
                key[r] = keys_in[segment * n + pos];
                value[r] = values_in[segment * n + pos];
                digit[r] = static_cast<int>((key[r] >> shift) & 255u);
            }
            unsigned const peers = th.match_any(zelk::detail::full_warp, digit[r]);
            slot[r] = digit[r] == none ? I{0}
                                       : warp_counts[w][digit[r]] +
                                             static_cast<I>(zelk::detail::popc(peers & below));
            th.sync_warp();
            if (digit[r] != none && (peers & below) == 0)
                warp_counts[w][digit[r]] += static_cast<I>(zelk::detail::popc(peers));
            th.sync_warp();
        }
        th.sync_block();

        // Thread j for digit j: the warp counters become exclusive prefixes
        // over the warps; a block scan of the totals places the digit's run.
        I total = 0;
        for (int v = 0; v < warps; ++v) {
            I const c = warp_counts[v][j];
            warp_counts[v][j] = total;
            total += c;
        }
        start[j] = block_inclusive_scan(th, start, total) - total;
        th.sync_block();

        for (int r = 0; r < steps; ++r) {
            if (digit[r] == none) continue;
            I const at = start[digit[r]] + warp_counts[w][digit[r]] + slot[r];
            staged_keys[at] = key[r];
            staged_values[at] = value[r];
        }
        th.sync_block();

        long long const left = n - tile * radix_tile;
        int const valid = static_cast<int>(left < radix_tile ? left : radix_tile);
        for (int k = 0; k < steps; ++k) {
            int const q = j + radix_block * k;
            if (q >= valid) continue;
            K const staged = staged_keys[q];
            int const d = static_cast<int>((staged >> shift) & 255u);
            long long const out = static_cast<long long>(base[d]) + (q - start[d]);
            values_out[out] = staged_values[q];
            if (write_keys) keys_out[out] = staged;
        }
    }
};

inline void launch_bsp_keys(CudaQueue const& queue, int grid, long long n, int dims,
                            Strided<double, 2> seeds, unsigned long long* keys, int* values) {
    zelk::detail::launch_custom<bsp_keys<double, unsigned long long, int>>(
        queue, grid, key_block, 0, n, dims, seeds, keys, values);
}

inline void launch_radix_count(CudaQueue const& queue, int grid, const unsigned long long* keys,
                               long long n, int shift, long long l, int* histogram) {
    zelk::detail::launch_custom<radix_count<unsigned long long, int>>(queue, grid, radix_block, 0,
                                                                      keys, n, shift, l, histogram);
}

inline void launch_radix_scatter(CudaQueue const& queue, int grid,
                                 const unsigned long long* keys_in, const int* values_in,
                                 unsigned long long* keys_out, int* values_out, long long n,
                                 int shift, long long l, const int* histogram, bool write_keys) {
    zelk::detail::launch_custom<radix_scatter<unsigned long long, int>>(
        queue, grid, radix_block, 0, keys_in, values_in, keys_out, values_out, n, shift, l,
        histogram, write_keys);
}

// Scratch of the sort: two key and two value buffers of dims * n entries
// (ping-pong), the histogram int32 [dims][256][ceil(n / 1024)] and the scan
// sums (ceil(max(dims * n, dims * 256 * l) / 1024) entries, at least one).
struct SortBuffers {
    unsigned long long* keys[2];
    int* values[2];
    int* histogram;
    int* sums;
};

// The sorted lists end in values[0]; dims * n must stay below 2^31.
inline void sort_axis_lists(CudaQueue const& queue, long long n, int dims, Strided<double, 2> seeds,
                            SortBuffers const& b) {
    long long const entries = dims * n;
    if (entries <= 0) return;
    long long const l = ceil_div(n, radix_tile);
    int const tiles = static_cast<int>(dims * l);
    launch_bsp_keys(queue, static_cast<int>(ceil_div(entries, key_block)), n, dims, seeds,
                    b.keys[0], b.values[0]);
    for (int p = 0; p < radix_passes; ++p) {
        int const in = p & 1, out = in ^ 1;
        launch_radix_count(queue, tiles, b.keys[in], n, 8 * p, l, b.histogram);
        device_exclusive_scan(queue, b.sums, b.histogram, b.histogram, dims * radix_digits * l);
        launch_radix_scatter(queue, tiles, b.keys[in], b.values[in], b.keys[out], b.values[out], n,
                             8 * p, l, b.histogram, p != radix_passes - 1);
    }
}

} // namespace zelk::gpu2d
