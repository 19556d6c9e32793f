// Seed BSP tree built on the host, node for node the tree that the card build
// writes: a complete binary tree of L levels in pre-order (node code layout of
// engine/bsp_layout.hpp), each node split at the median of its widest axis.
#pragma once

#include <vector>

namespace zelk::host {

struct CpuBsp {
    int levels = 0;                      // L; node count M = 2^L - 1
    std::vector<long long> seed_order;   // [n] input index of the seed at each tree position
    std::vector<long long> inverse;      // [n] tree position of each input seed
    std::vector<long long> first, end;   // [M] half-open range of tree positions per node
    std::vector<long long> left, right;  // [M] pre-order child index, -1 on the last level
    std::vector<double> box;             // [M][2][dim]: lower corner, upper corner; all 0 for an empty node
    int dim = 2;                         // coordinates per seed
    long long node_count() const { return (1LL << levels) - 1; }
};

// Levels a host chooses for n seeds: the smallest L >= 1 whose deepest level
// holds at most leaf_capacity seeds per node when every split halves its
// range, i.e. ceil(n / 2^(L-1)) <= leaf_capacity (L = 1 for n <= capacity).
// Seeds at one point cannot be split, so such leaves may still hold more.
// A capacity below 1 is taken as 1.
int cpu_bsp_levels(long long n, long long leaf_capacity = 10);

// positions: n rows of 2 doubles, input order. Complete pre-order tree,
// median split along the widest axis (ties to the lower axis), leaf capacity,
// an unsplit node passes its whole range to its left child. Seeds are ordered
// per axis by coordinate (-0.0 equal to 0.0, NaN with the sign's end), ties
// by input index; within a leaf the tree order follows its parent's split
// axis (the root's widest axis when L = 1). The levels are cpu_bsp_levels.
CpuBsp build_cpu_bsp(double const* positions, long long n, long long leaf_capacity = 10);

// The same build with a given number of levels (1 <= levels <= 62).
CpuBsp build_cpu_bsp_levels(double const* positions, long long n, int levels,
                            long long leaf_capacity = 10);

// The same trees over rows of 3 coordinates (box [M][2][3]); the widest axis
// goes to the lowest of equally wide axes, and each split keeps the two other
// axis lists stably partitioned.
CpuBsp build_cpu_bsp3(double const* positions, long long n, long long leaf_capacity = 10);
CpuBsp build_cpu_bsp3_levels(double const* positions, long long n, int levels,
                             long long leaf_capacity = 10);

// Rows of `width` doubles from input order into tree order.
std::vector<double> to_tree_order(CpuBsp const& tree, double const* values, int width);

}  // namespace zelk::host
