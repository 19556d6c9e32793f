// Kernels of the card BSP build: one level of the pre-order tree per step.
// Every node of a level holds one range of tree positions in each of the D
// sorted axis lists; bsp_nodes writes the level's nodes (tight box from the
// first and last entries of the sorted ranges, median split along the widest
// axis) and the child ranges; bsp_side, bsp_scan_sides and bsp_partition then
// partition the D - 1 lists other than each node's split axis stably, so
// every range stays sorted without a sort per node.
#pragma once

#include "gpu/bsp/scan.hpp"
#include "gpu/bsp/views.hpp"
#include "gpu/support/cuda_queue.hpp"
#include "gpu/support/launch.hpp"

namespace zelk::gpu2d {

inline constexpr int tree_block = 128;
inline constexpr int side_tile = 1024;

ZELK_HD inline bool left_bit(const unsigned* bits, long long seed) {
    return ((bits[seed >> 5] >> (seed & 31)) & 1u) != 0;
}

// The root range [0, n).
template <class I>
struct bsp_root : zelk::detail::KernelBounds<1> {
    template <class Th>
    ZELK_HD void operator()(Th&, I* begin, I* end, long long n) const {
        begin[0] = 0;
        end[0] = static_cast<I>(n);
    }
};

// Thread t < 2^level: node t of the level, counted from the left.
template <int D, class T, class I, class O>
struct bsp_nodes : zelk::detail::KernelBounds<tree_block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, int levels, int level, long long leaf_capacity, long long n,
                            Strided<T, 2> seeds, const I* lists, const I* begin, const I* end,
                            I* split, unsigned char* axis, I* next_begin, I* next_end,
                            TreeOut<T, O> tree) const {
        long long const t =
            static_cast<long long>(th.block_index()) * tree_block + th.thread_index();
        if (t >= (1LL << level)) return;
        // Pre-order index: a 0 bit steps to the left child (+1), a 1 bit at
        // depth d over the left subtree of 2^(L-1-d) - 1 nodes.
        long long p = 0;
        for (int d = 0; d < level; ++d)
            p += ((t >> (level - 1 - d)) & 1) ? (1LL << (levels - 1 - d)) : 1;

        I const b = begin[t], e = end[t];
        T lo[D], hi[D];
        int c = 0;
        I s = e;
        if (e > b) {
            for (int a = 0; a < D; ++a) {
                lo[a] = seeds.at(lists[a * n + b], a);
                hi[a] = seeds.at(lists[a * n + e - 1], a);
            }
            for (int a = 1; a < D; ++a)
                if (hi[a] - lo[a] > hi[c] - lo[c]) c = a;
            // Not-a-number bounds fail the comparison and keep the node whole.
            bool const splits = levels - level >= 2 && e - b > leaf_capacity && hi[c] > lo[c];
            if (splits) s = b + (e - b) / 2;
        } else {
            for (int a = 0; a < D; ++a) lo[a] = hi[a] = T{0};
        }
        for (int a = 0; a < D; ++a) {
            tree.box.at(p, 0, a) = lo[a];
            tree.box.at(p, 1, a) = hi[a];
        }
        tree.first.at(p) = static_cast<O>(b);
        tree.end.at(p) = static_cast<O>(e);
        bool const inner = levels - level > 1;
        tree.left.at(p) = inner ? static_cast<O>(p + 1) : O{-1};
        tree.right.at(p) = inner ? static_cast<O>(p + (1LL << (levels - level - 1))) : O{-1};
        split[t] = s;
        axis[t] = static_cast<unsigned char>(c);
        if (inner) {
            next_begin[2 * t] = b;
            next_end[2 * t] = s;
            next_begin[2 * t + 1] = s;
            next_end[2 * t + 1] = e;
        }
    }
};

// Position e < n: marks the seeds left of their node's split in the bit set
// over seed indices, and moves the position to its node on the next level.
template <class I>
struct bsp_side : zelk::detail::KernelBounds<tree_block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, long long n, I* node_of_position, const I* split,
                            const unsigned char* axis, const I* lists, unsigned* left_bits) const {
        long long const e =
            static_cast<long long>(th.block_index()) * tree_block + th.thread_index();
        if (e >= n) return;
        I const v = node_of_position[e];
        bool const left = split[v] > e;
        if (left) {
            I const seed = lists[axis[v] * n + e];
            zelk::detail::atomic_or(&left_bits[seed >> 5], 1u << (seed & 31));
        }
        node_of_position[e] = 2 * v + (left ? 0 : 1);
    }
};

// Entry j = q * n + e of the non-split lists (q < D - 1): list q stands for
// axis q + (q >= c), c the split axis of the position's node.
template <class I>
struct NonSplitEntry {
    long long q, e, list;
    I node;

    ZELK_HD NonSplitEntry(long long j, long long n, const I* node_of_position,
                          const unsigned char* axis)
        : q{j / n}, e{j % n}, list{0}, node{static_cast<I>(node_of_position[e] / 2)} {
        int const c = axis[node];
        list = q + (q >= c ? 1 : 0);
    }
};

struct SideCounts {};

// Block k: for its 1024 entries, the number of left-goers before each entry
// within the block, and the block's total.
template <int D, class I>
struct bsp_scan_sides : zelk::detail::KernelBounds<tree_block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, long long n, const I* node_of_position,
                            const unsigned char* axis, const I* lists, const unsigned* left_bits,
                            I* block_counts, I* block_totals, long long m) const {
        constexpr int steps = side_tile / tree_block;
        constexpr int warps = tree_block / 32;
        auto& counts = th.template shared<I[steps * warps], SideCounts>();
        int const w = th.warp(), lane = th.lane();
        long long const first = static_cast<long long>(th.block_index()) * side_tile;
        unsigned votes[steps];
        for (int r = 0; r < steps; ++r) {
            long long const j = first + r * tree_block + th.thread_index();
            bool left = false;
            if (j < m) {
                NonSplitEntry<I> const x(j, n, node_of_position, axis);
                left = left_bit(left_bits, lists[x.list * n + x.e]);
            }
            votes[r] = th.ballot(zelk::detail::full_warp, left);
            if (lane == 0) counts[r * warps + w] = static_cast<I>(zelk::detail::popc(votes[r]));
        }
        th.sync_block();
        if (w == 0) {
            // The 32 counts in entry order (step, then warp) become exclusive
            // prefixes.
            I const own = counts[lane];
            I inclusive = own;
            for (unsigned d = 1; d < 32; d *= 2) {
                I const up = th.shfl_up(zelk::detail::full_warp, inclusive, d);
                if (lane >= static_cast<int>(d)) inclusive += up;
            }
            counts[lane] = inclusive - own;
            if (lane == 31) block_totals[th.block_index()] = inclusive;
        }
        th.sync_block();
        unsigned const below = (1u << lane) - 1u;
        for (int r = 0; r < steps; ++r) {
            long long const j = first + r * tree_block + th.thread_index();
            if (j < m)
                block_counts[j] =
                    counts[r * warps + w] + static_cast<I>(zelk::detail::popc(votes[r] & below));
        }
    }
};

// Entry j < m: its seed to the node's left part (left-goers in order) or
// right part (the others in order) of the same list; q = 0 also copies the
// split-axis list.
template <int D, class I>
struct bsp_partition : zelk::detail::KernelBounds<tree_block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, long long n, long long m, const I* node_of_position,
                            const I* begin, const I* split, const unsigned char* axis,
                            const I* lists_in, I* lists_out, const unsigned* left_bits,
                            const I* block_counts, const I* block_offsets) const {
        long long const j =
            static_cast<long long>(th.block_index()) * tree_block + th.thread_index();
        if (j >= m) return;
        NonSplitEntry<I> const x(j, n, node_of_position, axis);
        long long const b = begin[x.node], s = split[x.node];
        if (x.q == 0) {
            long long const c = axis[x.node];
            lists_out[c * n + x.e] = lists_in[c * n + x.e];
        }
        I const seed = lists_in[x.list * n + x.e];
        long long const start = x.q * n + b;
        long long const before = static_cast<long long>(block_offsets[j / side_tile]) +
                                 block_counts[j] - block_offsets[start / side_tile] -
                                 block_counts[start];
        long long const to = left_bit(left_bits, seed) ? b + before : s + (x.e - b - before);
        lists_out[x.list * n + to] = seed;
    }
};

// Position e < n: the tree order from the list of the split axis of the
// leaf's parent.
template <class I, class O>
struct bsp_finish : zelk::detail::KernelBounds<tree_block> {
    template <class Th>
    ZELK_HD void operator()(Th& th, long long n, const I* node_of_position,
                            const unsigned char* axis, const I* lists, StridedOut<O, 1> order,
                            StridedOut<O, 1> inverse) const {
        long long const e =
            static_cast<long long>(th.block_index()) * tree_block + th.thread_index();
        if (e >= n) return;
        I const v = node_of_position[e] / 2;
        I const seed = lists[axis[v] * n + e];
        order.at(e) = static_cast<O>(seed);
        inverse.at(seed) = static_cast<O>(e);
    }
};

// Host launch functions, one per kernel, with the kernel's parameter types.

inline void launch_bsp_root(CudaQueue const& queue, int* begin, int* end, long long n) {
    zelk::detail::launch_custom<bsp_root<int>>(queue, 1, 1, 0, begin, end, n);
}

template <int D>
void launch_bsp_nodes(CudaQueue const& queue, int grid, int levels, int level,
                      long long leaf_capacity, long long n, Strided<double, 2> seeds,
                      const int* lists, const int* begin, const int* end, int* split,
                      unsigned char* axis, int* next_begin, int* next_end,
                      TreeOut<double, long> tree) {
    zelk::detail::launch_custom<bsp_nodes<D, double, int, long>>(
        queue, grid, tree_block, 0, levels, level, leaf_capacity, n, seeds, lists, begin, end,
        split, axis, next_begin, next_end, tree);
}

inline void launch_bsp_side(CudaQueue const& queue, int grid, long long n, int* node_of_position,
                            const int* split, const unsigned char* axis, const int* lists,
                            unsigned* left_bits) {
    zelk::detail::launch_custom<bsp_side<int>>(queue, grid, tree_block, 0, n, node_of_position,
                                               split, axis, lists, left_bits);
}

template <int D>
void launch_bsp_scan_sides(CudaQueue const& queue, int grid, long long n,
                           const int* node_of_position, const unsigned char* axis, const int* lists,
                           const unsigned* left_bits, int* block_counts, int* block_totals,
                           long long m) {
    zelk::detail::launch_custom<bsp_scan_sides<D, int>>(queue, grid, tree_block, 0, n,
                                                        node_of_position, axis, lists, left_bits,
                                                        block_counts, block_totals, m);
}

template <int D>
void launch_bsp_partition(CudaQueue const& queue, int grid, long long n, long long m,
                          const int* node_of_position, const int* begin, const int* split,
                          const unsigned char* axis, const int* lists_in, int* lists_out,
                          const unsigned* left_bits, const int* block_counts,
                          const int* block_offsets) {
    zelk::detail::launch_custom<bsp_partition<D, int>>(
        queue, grid, tree_block, 0, n, m, node_of_position, begin, split, axis, lists_in, lists_out,
        left_bits, block_counts, block_offsets);
}

inline void launch_bsp_finish(CudaQueue const& queue, int grid, long long n,
                              const int* node_of_position, const unsigned char* axis,
                              const int* lists, StridedOut<long, 1> order,
                              StridedOut<long, 1> inverse) {
    zelk::detail::launch_custom<bsp_finish<int, long>>(
        queue, grid, tree_block, 0, n, node_of_position, axis, lists, order, inverse);
}

} // namespace zelk::gpu2d
