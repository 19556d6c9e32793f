// The 2-D card cell unit, host side: the kernel argument block, the compact
// node and seed records, and the pass driver that runs four passes of
// growing vertex capacity (8 and 16 vertices in registers, 256 per warp in
// shared memory, f per warp in one of 64 global slots), handing the cells
// that do not fit from one pass to the next through device lists.
#pragma once

#include <cstddef>

#include "common/tensor_arg.hpp"
#include "gpu/cells/card_cells.hpp"
#include "gpu/support/cuda_queue.hpp"

namespace zelk::detail {
class CardCall;
}

namespace zelk::gpu2d {

// One BSP node, 48 bytes: the box (lower corner rounded toward -inf, upper
// toward +inf) and the group {slope, offset, first} are each one 16-byte
// load; the slope is rounded to nearest, the offset toward +inf.
template <bool Weighted, class Index>
struct alignas(16) Node {
    float box[4]; // lo.x, lo.y, hi.x, hi.y
    float slope_xy[2];
    float offset;
    Index first;
    Index end;
    unsigned char unused[12];

    ZELK_HD float lo(int d) const { return box[d]; }
    ZELK_HD float hi(int d) const { return box[2 + d]; }
    ZELK_HD float slope(int d) const { return slope_xy[d]; }

    // The box and the group {slope, offset, first} of a node, each read as
    // one 16-byte load (end is read on its own where it is needed).
    ZELK_HD static Node load(Node const& node) {
        Node r;
#if defined(__CUDA_ARCH__)
        float4 const box = *reinterpret_cast<float4 const*>(node.box);
        float4 const group = *reinterpret_cast<float4 const*>(node.slope_xy);
        r.box[0] = box.x, r.box[1] = box.y, r.box[2] = box.z, r.box[3] = box.w;
        r.slope_xy[0] = group.x, r.slope_xy[1] = group.y, r.offset = group.z;
        r.first = __float_as_int(group.w);
#else
        for (int k = 0; k < 4; ++k) r.box[k] = node.box[k];
        r.slope_xy[0] = node.slope_xy[0], r.slope_xy[1] = node.slope_xy[1], r.offset = node.offset;
        r.first = node.first;
#endif
        r.end = 0;
        return r;
    }

    // The box alone, one 16-byte load (the other fields are left 0).
    ZELK_HD static Node load_box(Node const& node) {
        Node r{};
#if defined(__CUDA_ARCH__)
        float4 const box = *reinterpret_cast<float4 const*>(node.box);
        r.box[0] = box.x, r.box[1] = box.y, r.box[2] = box.z, r.box[3] = box.w;
#else
        for (int k = 0; k < 4; ++k) r.box[k] = node.box[k];
#endif
        return r;
    }
};
using Node2 = Node<true, int>;
static_assert(sizeof(Node2) == 48 && offsetof(Node2, slope_xy) == 16 && offsetof(Node2, end) == 32);

struct KernelSeeds {
    struct Pos {
        double x, y;
    };
    using Wt = double;
};

// The by-value argument block of every pass kernel, 416 bytes; every byte
// not named here is 0.
template <class V, class Real, class Index, bool Weighted, unsigned StartCorners, class Density>
struct Problem {
    Node<Weighted, int> const* nodes;         // 0
    KernelSeeds::Pos const* pos;              // 8
    KernelSeeds::Wt const* wt;                // 16
    Strided<Real const, 2> positions;         // 24: T10, 16, 8
    Strided<Real const, 1> weights;           // 48: T11, 8 (read by no pass)
    Strided<Real const, 1> box_lo;            // 64: T0, 8
    Strided<Real const, 1> box_hi;            // 80: T1, 8
    Strided<Real const, 2> start_directions;  // 96: start cuts [k][2]
    Strided<Real const, 1> start_offsets;     // 120: start cuts [k]
    int start_cut_count;                      // 136
    int unused_140;
    Strided<Real const, 2> start_polygon;     // 144: vertices [k][2]
    int start_vertex_count;                   // 168
    unsigned char unused_172[28];
    Strided<Index const, 1> seed_order;       // 200: T2, 8
    int n;                                    // 216
    int depth;                                // 220: bit length of the node count
    Real unit_density;                        // 224: 1.0
    Real const* density;                      // 232: T12, null for 1.0
    unsigned char flag;                       // 240: 1
    unsigned char unused_241[55];
    CardCellStats* stats;                     // 296
    Strided<Real const, 1> v;                 // 304: T14, 8
    Strided<Real, 2> moments;                 // 320: optional [N][2], null here
    Strided<Real, 1> out;                     // 344: T15, 8
    unsigned char unused_360[56];
};
using Problem2 = Problem<Variant<double, int, int, 32>, double, long long, true, 4u, DensConst>;
static_assert(sizeof(Problem2) == 416);
static_assert(offsetof(Problem2, positions) == 24 && offsetof(Problem2, weights) == 48 &&
              offsetof(Problem2, box_lo) == 64 && offsetof(Problem2, box_hi) == 80 &&
              offsetof(Problem2, start_directions) == 96 && offsetof(Problem2, start_offsets) == 120 &&
              offsetof(Problem2, start_cut_count) == 136 && offsetof(Problem2, start_polygon) == 144 &&
              offsetof(Problem2, start_vertex_count) == 168 && offsetof(Problem2, seed_order) == 200 &&
              offsetof(Problem2, n) == 216 && offsetof(Problem2, depth) == 220 &&
              offsetof(Problem2, unit_density) == 224 && offsetof(Problem2, density) == 232 &&
              offsetof(Problem2, flag) == 240 && offsetof(Problem2, stats) == 296 &&
              offsetof(Problem2, v) == 304 && offsetof(Problem2, moments) == 320 &&
              offsetof(Problem2, out) == 344);

// Vertex capacities of the four passes; the last is f.
inline constexpr int first_capacity = 8;
inline constexpr int second_capacity = 16;
inline constexpr int shared_capacity = 256;
inline constexpr int vertex_bytes = 48;
inline constexpr int shared_pass_bytes = warps_per_block * shared_capacity * vertex_bytes;

// f = min(max(N + 4, 4), 32768): a cell of N seeds in a box has at most
// N + 3 vertices.
long long last_capacity_2d(long long n);

struct CellPasses2d {
    Problem2 problem;
    TR* lists;             // list A = [0, N), list B = [N, 2N)
    CardCellStats* stats;
    unsigned char* slots;  // 64 slots of f vertices
    long long slot_bytes;  // f * 3072
    int capacity;          // f
    int slot_count;        // 64
    long long node_count;  // M

    void run(CudaQueue const& queue, CardErrorBuffer const& errors) const;
};

// The entry's work before the passes: the variant check (which throws), the
// scratch takes, the Problem, and the launches that pack the nodes and seeds.
// False when a take was refused; nothing is launched then.
bool prepare_cells2d(detail::CardCall& call, TensorArg const* tensors, CellPasses2d& passes);

} // namespace zelk::gpu2d
