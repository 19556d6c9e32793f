// The 3-D card cell unit, host side: the kernel argument block, the compact
// node and seed records, and the pass driver that runs three warp passes of
// growing vertex capacity (64 and 128 vertices per warp in shared memory, f
// per warp in one of 64 global slots), handing the cells that do not fit on
// through device lists.
#pragma once

#include <cstddef>

#include "common/tensor_arg.hpp"
#include "gpu/cells/card_cells.hpp"
#include "gpu/cells/polytope3.hpp"
#include "gpu/support/cuda_queue.hpp"

namespace zelk::detail {
class CardCall;
}

namespace zelk::gpu3d {

// One BSP node, 48 bytes: the box (lower corner rounded toward -inf, upper
// toward +inf), the weight slope (to nearest), the weight offset (toward
// +inf) and the node's range of tree positions.
template <bool Weighted, class Index>
struct Node {
    float lo_xyz[3];
    float hi_xyz[3];
    float slope_xyz[3];
    float offset;
    Index first;
    Index end;

    ZELK_HD float lo(int d) const { return lo_xyz[d]; }
    ZELK_HD float hi(int d) const { return hi_xyz[d]; }
    ZELK_HD float slope(int d) const { return slope_xyz[d]; }

    // The node, and its box, as the walk reads them: field by field.
    ZELK_HD static Node load(Node const& node) { return node; }
    ZELK_HD static Node load_box(Node const& node) { return node; }
};
using Node3 = Node<true, int>;
static_assert(sizeof(Node3) == 48);

template <class Real>
struct SeedOf {
    struct T {
        Real x, y, z, w;
    };
};
using Seed3 = SeedOf<double>::T;
static_assert(sizeof(Seed3) == 32);

// The by-value argument block of the three pass kernels, 392 bytes; every
// byte not named here is 0 (bytes 88 to 191 would hold start members).
template <class V, class Real, class Index, bool Weighted, unsigned StartCorners, class Density>
struct Problem {
    Node<Weighted, int> const* nodes;   // 0
    Seed3 const* seeds;                 // 8
    Strided<Real const, 2> positions;   // 16: T10, 24, 8
    Strided<Real const, 1> weights;     // 40: T11, 8
    Strided<Real const, 1> box_lo;      // 56: T0, 8
    Strided<Real const, 1> box_hi;      // 72: T1, 8
    unsigned char start[104];           // 88
    Strided<Index const, 1> seed_order; // 192: T2, 8
    int n;                              // 208
    int depth;                          // 212
    Real unit_density;                  // 216: 1.0
    Real const* density;                // 224: T12, null for 1.0
    unsigned char flag;                 // 232: 1
    unsigned char global_only;          // 233: ZELK_CARD_GLOBAL_ONLY
    unsigned char unused_234[54];
    CardCellStats* stats;               // 288
    Strided<Real const, 1> v;           // 296: T14, 8
    Strided<Real, 2> second;            // 312: optional, null here
    Strided<Real, 1> out;               // 336: T15, 8
    unsigned char unused_352[40];
};
using Problem3 = Problem<Variant<double, int, int, 32>, double, long long, true, 4u, DensConst>;
static_assert(sizeof(Problem3) == 392);
static_assert(offsetof(Problem3, positions) == 16 && offsetof(Problem3, weights) == 40 &&
              offsetof(Problem3, box_lo) == 56 && offsetof(Problem3, box_hi) == 72 &&
              offsetof(Problem3, seed_order) == 192 && offsetof(Problem3, n) == 208 &&
              offsetof(Problem3, depth) == 212 && offsetof(Problem3, unit_density) == 216 &&
              offsetof(Problem3, density) == 224 && offsetof(Problem3, flag) == 232 &&
              offsetof(Problem3, global_only) == 233 && offsetof(Problem3, stats) == 288 &&
              offsetof(Problem3, v) == 296 && offsetof(Problem3, second) == 312 && offsetof(Problem3, out) == 336);

inline constexpr int first_capacity = 64;
inline constexpr int second_capacity = 128;
inline constexpr int first_shared_bytes = 17408;
inline constexpr int second_shared_bytes = 34816;
static_assert(polytope_bytes(first_capacity) * warps_per_block <= first_shared_bytes &&
              polytope_bytes(second_capacity) * warps_per_block <= second_shared_bytes);

// f = min(max(2 N + 8, 64), 32768) vertices and g = f / 2 + 64 faces: a
// simple polytope of F faces has 2 F - 4 vertices, and a cell has at most
// N + 5 faces.
long long last_capacity_3d(long long n);
ZELK_HD constexpr long long face_capacity_3d(long long f) { return f / 2 + 64; }

// One slot of the last pass: eight arrays, array k round_up(count_k size_k,
// 16) mult_k bytes, counts g, g, g, f, f, f, f, f.
ZELK_HD constexpr long long slot_bytes_3d(long long f, long long g) {
    auto r = [](long long b) { return (b + 15) / 16 * 16; };
    return r(32 * g) + 2 * r(4 * g) + r(4 * g) + 3 * r(8 * f) + r(4 * f) + r(8 * f) + 6 * r(8 * f) + 4 * r(12 * f);
}
static_assert(slot_bytes_3d(64, 96) == 12672);

struct CellPasses3d {
    Problem3 problem;
    TR* lists;             // list A = [0, N), list B = [N, 2N)
    CardCellStats* stats;
    unsigned char* slots;  // 64 slots of slot_bytes_3d(f, g)
    long long slot_buffer_bytes;
    int capacity;          // f
    int faces;             // g
    int slot_count;        // 64
    long long node_count;  // M

    void run(CudaQueue const& queue, CardErrorBuffer const& errors) const;
};

// The entry's work before the passes: the variant check (which throws), the
// scratch takes, the Problem, and the launches that pack the nodes and seeds.
// False when a take was refused; nothing is launched then.
bool prepare_cells3d(detail::CardCall& call, TensorArg const* tensors, CellPasses3d& passes);

} // namespace zelk::gpu3d
