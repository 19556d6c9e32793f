// Build check: every member of the card's thread context and every device
// helper instantiates for sm_75.
#include "gpu/support/card_thread.hpp"
#include "gpu/support/device.hpp"

namespace zelk::detail {

struct CheckShared {};

__global__ void device_helpers_kernel(int* i, unsigned* u, long long* l, unsigned long long* ul,
                                      double* d, float* f) {
    CardThread th;
    int const lane = th.lane();
    unsigned const mask = th.ballot(full_warp, lane & 1);
    u[0] = mask + th.match_any(full_warp, lane % 3) + th.match_any(full_warp, d[0]);
    i[0] = th.any(full_warp, lane == 3) + th.all(full_warp, lane < 40) + th.warp() +
           th.block_size() + th.grid_size() + th.block_index();
    d[1] = th.shfl(full_warp, d[0], 3) + th.shfl_up(full_warp, d[0], 1u) +
           th.shfl_down(full_warp, d[0], 2u, 16) + th.shfl_xor(full_warp, d[0], 1);
    l[1] = th.shfl(full_warp, l[0], 0) + th.shfl_xor(full_warp, i[1], 4, 8);
    th.sync_warp(mask | 1u);
    auto& s = th.shared<int[32], CheckShared>();
    s[lane] = lane;
    th.sync_block();
    reinterpret_cast<int*>(th.dynamic_shared())[lane] = s[31 - lane];
    th.fence();
    atomic_add(i, 1);
    atomic_add(l, -1LL);
    atomic_add(ul, 2ull);
    atomic_add(d, 0.5);
    atomic_or(u, 4u);
    atomic_and(u + 1, 3u);
    atomic_min(l + 2, -3LL);
    atomic_max(i + 2, 7);
    atomic_exch(i + 3, 1);
    atomic_cas(i + 4, 0, 1);
    i[5] = popc(u[2]) + clz(u[3]) + ffs(u[4]) + static_cast<int>(brev(u[5]));
    f[0] = float_round_down(d[2]) + float_round_up(d[3]);
}

} // namespace zelk::detail
