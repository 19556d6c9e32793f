/*
 * Builds a complete pre-order BSP tree over 2-D or 3-D seeds. It sorts one index list per axis
 * once, then walks the tree level by level: each node reads its box off the ends of its ranges in
 * those lists and splits at the median of its widest axis. The other axis lists are then stably
 * partitioned, so every child's seeds stay one sorted range in each list. A final pass over the
 * leaves reads the tree order from the lists. cpu_bsp_levels picks the depth, and to_tree_order
 * moves per-seed rows into that order.
 */
#include "platform/host/cpu_bsp.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zelk::host {
namespace {

// Order-preserving key of a coordinate: unsigned comparison of the keys
// orders the values numerically; adding 0.0 first makes -0.0 equal to 0.0.
std::uint64_t coordinate_key(double v) {
    double x = v + 0.0;
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    // Negative values have every bit flipped, so a larger magnitude sorts lower; non-negative
    // values get the sign bit set, so they sort above all negatives.
    return (b >> 63) ? ~b : (b | (std::uint64_t{1} << 63));
}

// The build over rows of D coordinates; box rows are [M][2][D].
template <int D>
CpuBsp build_levels(double const* positions, long long n, int levels, long long leaf_capacity) {
    // A negative count becomes an empty tree, and the depth stays within 1..62 so that 1LL <<
    // levels cannot overflow; with n == 0 every node keeps the range [0,0), a zero box and -1
    // children.
    n = std::max(n, 0LL);
    levels = std::clamp(levels, 1, 62);
    CpuBsp tree;
    tree.levels = levels;
    tree.dim = D;
    long long const nodes = tree.node_count();
    tree.seed_order.assign(n, 0);
    tree.inverse.assign(n, 0);
    tree.first.assign(nodes, 0);
    tree.end.assign(nodes, 0);
    tree.left.assign(nodes, -1);
    tree.right.assign(nodes, -1);
    tree.box.assign(nodes * 2 * D, 0.0);
    if (n == 0) return tree;

    auto coord = [&](long long seed, int axis) { return positions[D * seed + axis]; };

    // One list of seed indices per axis, sorted by coordinate then index.
    // Every node keeps its seeds as one range of each list, and each range
    // stays sorted because the partitions below are stable.
    std::vector<long long> lists[D];
    for (int a = 0; a < D; ++a) {
        std::vector<std::pair<std::uint64_t, long long>> keyed(n);
        for (long long i = 0; i < n; ++i) keyed[i] = {coordinate_key(coord(i, a)), i};
        std::sort(keyed.begin(), keyed.end());
        lists[a].resize(n);
        for (long long i = 0; i < n; ++i) lists[a][i] = keyed[i].second;
    }

    // begin and finish hold each node's range of the current level, the same in every axis list,
    // and pre holds its pre-order index; the first level is the root over all n seeds.
    std::vector<long long> begin{0}, finish{n}, pre{0};
    std::vector<unsigned char> axis, parent_axis;
    std::vector<char> goes_left(n, 0);
    std::vector<long long> scratch(n);

    for (int level = 0; level < levels; ++level) {
        long long const count = 1LL << level;
        bool const last = level == levels - 1;
        std::vector<long long> split(count);
        axis.assign(count, 0);
        std::vector<long long> next_begin, next_finish, next_pre;
        if (!last) {
            next_begin.resize(2 * count);
            next_finish.resize(2 * count);
            next_pre.resize(2 * count);
        }
        for (long long t = 0; t < count; ++t) {
            long long const p = pre[t], b = begin[t], e = finish[t];
            double lo[D] = {}, hi[D] = {};
            int c = 0;
            long long s = e;
            if (e > b) {
                for (int a = 0; a < D; ++a) {
                    lo[a] = coord(lists[a][b], a);
                    hi[a] = coord(lists[a][e - 1], a);
                }
                for (int a = 1; a < D; ++a)
                    if (hi[a] - lo[a] > hi[c] - lo[c]) c = a;
                // A node splits only above the last level, with more seeds than leaf_capacity and
                // a nonzero extent on its widest axis; otherwise s stays e and its right child
                // gets the empty range [e, e).
                bool const splits = levels - level >= 2 && e - b > leaf_capacity && hi[c] > lo[c];
                // The left child takes the lower half, rounded down: 7 seeds split into 3 and 4.
                if (splits) s = b + (e - b) / 2;
            }
            tree.first[p] = b;
            tree.end[p] = e;
            for (int a = 0; a < D; ++a) {
                tree.box[2 * D * p + a] = lo[a];
                tree.box[2 * D * p + D + a] = hi[a];
            }
            split[t] = s;
            axis[t] = static_cast<unsigned char>(c);
            if (!last) {
                tree.left[p] = p + 1;
                // The left subtree has 2^(L-level-1) - 1 nodes and the right child comes after it:
                // with L = 3 the root 0 has children 1 and 4, and node 1 has children 2 and 3.
                tree.right[p] = p + (1LL << (levels - level - 1));
                next_begin[2 * t] = b;
                next_finish[2 * t] = s;
                next_pre[2 * t] = tree.left[p];
                next_begin[2 * t + 1] = s;
                next_finish[2 * t + 1] = e;
                next_pre[2 * t + 1] = tree.right[p];
            }
        }
        if (last) break;

        // The split axis list is already in place; the other lists are
        // partitioned stably so that the left seeds come first.
        for (long long t = 0; t < count; ++t) {
            long long const b = begin[t], e = finish[t], s = split[t];
            if (e <= b) continue;
            auto& keep = lists[axis[t]];
            for (long long k = b; k < s; ++k) goes_left[keep[k]] = 1;
            for (int a = 0; a < D; ++a) {
                if (a == axis[t]) continue;
                auto& other = lists[a];
                long long to_left = b, to_right = s;
                for (long long k = b; k < e; ++k) {
                    long long seed = other[k];
                    // Left seeds fill scratch from b and right seeds fill it from s, each in their
                    // old order, so both halves stay sorted along this axis.
                    scratch[goes_left[seed] ? to_left++ : to_right++] = seed;
                }
                std::copy(scratch.begin() + b, scratch.begin() + e, other.begin() + b);
            }
            // Clearing only this node's marks lets later nodes and levels reuse goes_left without
            // a pass over all n seeds.
            for (long long k = b; k < s; ++k) goes_left[keep[k]] = 0;
        }
        // After the loop breaks, axis holds the last level's own choices, but each leaf's order
        // needs the split axis of its parent, t / 2, so the previous level's axes are kept here.
        parent_axis = axis;
        begin = std::move(next_begin);
        finish = std::move(next_finish);
        pre = std::move(next_pre);
    }

    // Within a leaf the order is the list of its parent's split axis.
    long long const leaves = 1LL << (levels - 1);
    for (long long t = 0; t < leaves; ++t) {
        int const a = levels == 1 ? axis[0] : parent_axis[t / 2];
        for (long long k = begin[t]; k < finish[t]; ++k) {
            long long seed = lists[a][k];
            tree.seed_order[k] = seed;
            tree.inverse[seed] = k;
        }
    }
    return tree;
}

}  // namespace

int cpu_bsp_levels(long long n, long long leaf_capacity) {
    long long cap = std::max(leaf_capacity, 1LL);
    int levels = 1;
    // The deepest of L levels holds at most ceil(n / 2^(L-1)) seeds per node.
    while (levels < 62) {
        // ((n - 1) >> (L - 1)) + 1 is ceil(n / 2^(L-1)) without a division: n = 100 with capacity
        // 10 gives 100, 50, 25, 13 and then 7, so L = 5. A non-positive n keeps L = 1.
        long long per_leaf = ((n - 1) >> (levels - 1)) + 1;
        if (n <= 0 || per_leaf <= cap) break;
        ++levels;
    }
    return levels;
}

CpuBsp build_cpu_bsp(double const* positions, long long n, long long leaf_capacity) {
    return build_cpu_bsp_levels(positions, n, cpu_bsp_levels(n, leaf_capacity), leaf_capacity);
}

CpuBsp build_cpu_bsp_levels(double const* positions, long long n, int levels,
                            long long leaf_capacity) {
    return build_levels<2>(positions, n, levels, leaf_capacity);
}

CpuBsp build_cpu_bsp3(double const* positions, long long n, long long leaf_capacity) {
    return build_levels<3>(positions, n, cpu_bsp_levels(n, leaf_capacity), leaf_capacity);
}

CpuBsp build_cpu_bsp3_levels(double const* positions, long long n, int levels,
                             long long leaf_capacity) {
    return build_levels<3>(positions, n, levels, leaf_capacity);
}

std::vector<double> to_tree_order(CpuBsp const& tree, double const* values, int width) {
    long long const n = static_cast<long long>(tree.seed_order.size());
    std::vector<double> out(static_cast<std::size_t>(n) * width);
    for (long long k = 0; k < n; ++k)
        for (int a = 0; a < width; ++a) out[k * width + a] = values[tree.seed_order[k] * width + a];
    return out;
}

}  // namespace zelk::host
