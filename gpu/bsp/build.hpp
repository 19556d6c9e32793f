// The card BSP build over n seeds of D coordinates: sort every axis list
// once, then one level of median splits along the widest axis per step, in
// the pre-order layout of engine/bsp_layout.hpp (2^L - 1 nodes). Writes the
// seed order, its inverse and per node the range, the two children and the
// tight box; positions and weights are not permuted.
#pragma once

#include <cstdio>

#include "common/tags.hpp"
#include "common/tensor_view.hpp"
#include "engine/bsp_layout.hpp"
#include "gpu/bsp/radix_sort.hpp"
#include "gpu/bsp/scan.hpp"
#include "gpu/bsp/tree_kernels.hpp"
#include "gpu/bsp/views.hpp"
#include "gpu/support/cuda_queue.hpp"
#include "gpu/support/memory.hpp"
#include "gpu/support/scratch_pool.hpp"

namespace zelk::gpu2d {

using Global = CudaGlobalMemorySpace;

// Host-side views of the entry's tensors (device memory).
using SeedRows = PitchView<double, Global, _num_bsp_seed, _dim>;
using SeedIndexView = View1<long long, Global, _num_bsp_seed>;
using NodeIndexView = View1<long long, Global, _num_bsp_node>;
using NodeBoxView =
    TensorView<double, Tuple<long long, long long, long long>, Global,
               Tuple<_num_bsp_node, _num_lohi, _dim>, Tuple<long long, long long, Ct<int, 8>>>;

// The leaf capacity that the entries pass.
inline constexpr long long bsp_leaf_capacity = 10;

// Whether the tensors can hold the tree; otherwise why not, into text. The
// build writes nodes 0 ... 2^L - 2 (L the bit length of M) and indexes
// positions in 32 bits, so M must be 2^L - 1 with L <= 31 and D * n below
// 2^31; the outputs must hold n entries and M nodes, the boxes (M, 2, D).
// (Plain snprintf: string templates would be exported from the unit.)
inline bool bsp_shapes_fit(int dims, SeedRows const& seeds, SeedIndexView const& order,
                           SeedIndexView const& inverse, NodeIndexView const& first,
                           NodeIndexView const& end, NodeIndexView const& left,
                           NodeIndexView const& right, NodeBoxView const& box, char (&text)[256]) {
    long long const n = seeds.extent<0>(), m = first.extent<0>();
    if (!engine::is_complete_tree(m) || m > 0x7fffffffLL) {
        std::snprintf(text, sizeof text, "the node count %lld is not 2^L - 1 with 1 <= L <= 31", m);
        return false;
    }
    if (n > 0x7fffffffLL / dims) {
        std::snprintf(text, sizeof text, "%lld seeds of %d coordinates pass the 32-bit positions",
                      n, dims);
        return false;
    }
    if (seeds.extent<1>() < dims) {
        std::snprintf(text, sizeof text, "the seed rows hold %lld coordinates, fewer than %d",
                      seeds.extent<1>(), dims);
        return false;
    }
    struct Column {
        const char* name;
        long long extent, need;
    };
    Column const columns[] = {{"the seed order", order.extent<0>(), n},
                              {"the inverse order", inverse.extent<0>(), n},
                              {"node end", end.extent<0>(), m},
                              {"the left children", left.extent<0>(), m},
                              {"the right children", right.extent<0>(), m}};
    for (Column const& c : columns)
        if (c.extent < c.need) {
            std::snprintf(text, sizeof text, "%s holds %lld entries, fewer than %lld", c.name,
                          c.extent, c.need);
            return false;
        }
    if (box.extent<0>() < m || box.extent<1>() < 2 || box.extent<2>() < dims) {
        std::snprintf(text, sizeof text,
                      "the node boxes have the extents (%lld, %lld, %lld), not (%lld, 2, %d)",
                      box.extent<0>(), box.extent<1>(), box.extent<2>(), m, dims);
        return false;
    }
    return true;
}

// The build for D coordinates; the caller has checked the shapes
// (bsp_shapes_fit). Nothing is taken or launched when M or n is 0, and
// nothing is launched once a take has been refused.
template <int D>
void build_bsp(CudaQueue const& queue, SeedRows const& seeds, long long leaf_capacity,
               SeedIndexView const& order, SeedIndexView const& inverse, NodeIndexView const& first,
               NodeIndexView const& end, NodeIndexView const& left, NodeIndexView const& right,
               NodeBoxView const& box, zelk::detail::ScratchPool& pool) {
    using zelk::detail::scratch_product;
    long long const n = seeds.extent<0>(), m = first.extent<0>();
    if (m <= 0 || n <= 0) return;
    int const levels = engine::bit_length(static_cast<unsigned long long>(m));
    long long const level_nodes = 1LL << (levels - 1);
    long long const entries = D * n;
    long long const tiles = ceil_div(n, radix_tile);
    long long const scanned = entries > 256 * D * tiles ? entries : 256 * D * tiles;

    // The fifteen takes in their order; after a refusal every take is null.
    auto take = [&pool]<class T>(T*& p, long long count, long long size) {
        p = static_cast<T*>(pool.take(scratch_product(count, size)));
    };
    struct LevelBuffers {
        unsigned long long* keys;
        int* lists;
        int* begin;
        int* end;
    } buffer[2];
    for (LevelBuffers& b : buffer) {
        take(b.keys, entries, 8);
        take(b.lists, entries, 4);
        take(b.begin, level_nodes, 4);
        take(b.end, level_nodes, 4);
    }
    int *nodes, *splits, *histogram, *sums;
    unsigned char* axis[2];
    unsigned* bits;
    take(nodes, n, 4);
    take(splits, level_nodes, 4);
    take(histogram, 1024 * D, tiles);
    take(sums, ceil_div(scanned, 1024), 4);
    take(axis[0], level_nodes, 1);
    take(axis[1], level_nodes, 1);
    take(bits, ceil_div(n, 32), 4);
    if (pool.refused) return;

    Strided<double, 2> const rows{seeds.data, {seeds.stride<0>(), seeds.stride<1>()}};
    auto column = [](long long* data) {
        return StridedOut<long, 1>{{reinterpret_cast<long*>(data), {8}}};
    };
    TreeOut<double, long> const tree{
        column(first.data), column(end.data), column(left.data), column(right.data),
        StridedOut<double, 3>{{box.data, {box.stride<0>(), box.stride<1>(), box.stride<2>()}}}};

    sort_axis_lists(queue, n, D, rows,
                    SortBuffers{{buffer[0].keys, buffer[1].keys},
                                {buffer[0].lists, buffer[1].lists},
                                histogram,
                                sums});

    zelk::detail::zero_async(queue, nodes, 4 * n);
    launch_bsp_root(queue, buffer[0].begin, buffer[0].end, n);

    // The block counts of the partition reuse key buffer 0.
    int* const block_counts = reinterpret_cast<int*>(buffer[0].keys);
    long long const others = (D - 1) * n;
    auto grid = [](long long items, long long per_block) {
        return static_cast<int>(ceil_div(items, per_block));
    };
    int f = 0;
    for (int level = 0; level < levels; ++level) {
        LevelBuffers const& now = buffer[f];
        LevelBuffers const& next = buffer[f ^ 1];
        unsigned char* const level_axis = axis[level & 1];
        launch_bsp_nodes<D>(queue, grid(1LL << level, tree_block), levels, level, leaf_capacity, n,
                            rows, now.lists, now.begin, now.end, splits, level_axis, next.begin,
                            next.end, tree);
        if (level == levels - 1) break;
        zelk::detail::zero_async(queue, bits, 4 * ceil_div(n, 32));
        launch_bsp_side(queue, grid(n, tree_block), n, nodes, splits, level_axis, now.lists, bits);
        launch_bsp_scan_sides<D>(queue, grid(others, side_tile), n, nodes, level_axis, now.lists,
                                 bits, block_counts, sums, others);
        launch_scan_sums(queue, sums, ceil_div(others, side_tile));
        launch_bsp_partition<D>(queue, grid(others, tree_block), n, others, nodes, now.begin,
                                splits, level_axis, now.lists, next.lists, bits, block_counts,
                                sums);
        f ^= 1;
    }
    // The axis bytes of the leaves' parents: level L - 2 (the root's when L = 1).
    launch_bsp_finish(queue, grid(n, tree_block), n, nodes, axis[levels > 1 ? levels & 1 : 0],
                      buffer[f].lists, column(order.data), column(inverse.data));
}

} // namespace zelk::gpu2d
