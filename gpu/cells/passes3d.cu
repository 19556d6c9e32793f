// The pass driver of the 3-D card cells: three warp passes of growing vertex
// capacity, each handing the cells that do not fit to the next through a
// device list whose cursor is a counter of the call's statistics block.
#include <algorithm>
#include <cstdio>

#include "gpu/cells/cells3d.hpp"
#include "gpu/cells/kernels3d.hpp"
#include "gpu/support/device_query.hpp"
#include "gpu/support/env.hpp"
#include "gpu/support/launch.hpp"
#include "gpu/support/memory.hpp"

namespace zelk::gpu3d {
namespace {

// The persistent grid of the second pass, computed once per process (a
// failure leaves it to be computed again by the next call).
int second_pass_grid() {
    static int const grid = detail::persistent_grid(detail::kernel_handle<second_pass, Problem3, TR const*, TR*>(),
                                                    block_threads, second_shared_bytes);
    return grid;
}

void print_stats(CellPasses3d const& passes, CardCellStats const& s) {
    long long const n = passes.problem.n;
    auto const percent = [n](unsigned long long c) { return 100.0 * static_cast<double>(c) / static_cast<double>(n); };
    std::printf("[card cells 3d] n %lld, over %d vertices %llu ( %.3f %% ), over %d vertices %llu ( %.4f %% ), "
                "( third pass: %d slots of %d vertices ), failed %llu, facets %llu\n",
                n, first_capacity, s.counter[stat::over_first], percent(s.counter[stat::over_first]),
                second_capacity, s.counter[stat::over_second], percent(s.counter[stat::over_second]),
                passes.slot_count, passes.capacity, s.counter[stat::failed], s.counter[stat::facets]);
}

} // namespace

static_assert(32768 <= polytope_max_capacity, "the last pass's capacity fits the polytope's int16 ids");

long long last_capacity_3d(long long n) {
    long long const need = n > 16384 ? 32768 : 2 * n + 8;
    return std::min(std::max(need, 64LL), 32768LL);
}

void CellPasses3d::run(CudaQueue const& queue, CardErrorBuffer const& errors) const {
    detail::zero_async(queue, stats, sizeof(CardCellStats));
    long long const n = problem.n;
    if (n <= 0) return;
    TR* const list_a = lists;
    TR* const list_b = lists + n;
    int const first_grid = static_cast<int>((n + warps_per_block - 1) / warps_per_block);
    detail::launch_custom<first_pass>(queue, first_grid, block_threads, first_shared_bytes, problem, list_a);
    detail::launch_custom<second_pass>(queue, second_pass_grid(), block_threads, second_shared_bytes, problem,
                                       static_cast<TR const*>(list_a), list_b);
    if (slot_count > 3)
        detail::launch_custom<third_pass>(queue, slot_count / warps_per_block, block_threads, 0,
                                          problem, static_cast<TR const*>(list_b), slots, capacity, faces, errors);
    if (detail::card_switch(detail::CardSwitch::stats)) {
        CardCellStats host{};
        detail::read_back(queue, &host, stats, sizeof(CardCellStats));
        print_stats(*this, host);
    }
}

} // namespace zelk::gpu3d
