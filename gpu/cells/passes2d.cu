// The pass driver of the 2-D card cells: four passes of growing vertex
// capacity, each handing the cells that do not fit to the next through a
// device list whose cursor is a counter of the call's statistics block.
#include <algorithm>
#include <cstdio>

#include "gpu/cells/cells2d.hpp"
#include "gpu/cells/kernels2d.hpp"
#include "gpu/support/check.hpp"
#include "gpu/support/cuda_api.hpp"
#include "gpu/support/device_query.hpp"
#include "gpu/support/env.hpp"
#include "gpu/support/launch.hpp"
#include "gpu/support/memory.hpp"

namespace zelk::gpu2d {
namespace {

template <class Body, class... A>
const void* handle_of() {
    return detail::kernel_handle<Body, A...>();
}

const void* warp_pass_handle() {
    return handle_of<warp_pass, Problem2, TR const*, int, TR*, unsigned char*, int, CardErrorBuffer>();
}

// The persistent grids, computed once per process (a failure leaves them to
// be computed again by the next call).
int second_pass_grid() {
    static int const grid =
        detail::persistent_grid(handle_of<second_pass, Problem2, TR const*, TR*>(), block_threads, 0);
    return grid;
}

int shared_warp_pass_grid() {
    static int const grid = [] {
        cuda_check(detail::cuda_api::func_set_attribute(warp_pass_handle(),
                                                        cudaFuncAttributeMaxDynamicSharedMemorySize,
                                                        shared_pass_bytes),
                   "shared memory of the warp pass");
        return detail::persistent_grid(warp_pass_handle(), block_threads, shared_pass_bytes);
    }();
    return grid;
}

void print_stats(CellPasses2d const& passes, CardCellStats const& s) {
    long long const n = passes.problem.n;
    auto const percent = [n](unsigned long long c) { return 100.0 * static_cast<double>(c) / static_cast<double>(n); };
    std::printf("[card cells] n %lld, over %d registers %llu ( %.2f %% ), over %d registers %llu ( %.3f %% ), "
                "over %d shared %llu ( %d slots of %d vertices ), failed %llu, facets %llu\n",
                n, first_capacity, s.counter[stat::over_first], percent(s.counter[stat::over_first]),
                second_capacity, s.counter[stat::over_second], percent(s.counter[stat::over_second]),
                shared_capacity, s.counter[stat::over_third], passes.slot_count, passes.capacity,
                s.counter[stat::failed], s.counter[stat::facets]);
}

} // namespace

long long last_capacity_2d(long long n) {
    long long const need = n > 32768 ? 32768 : n + 4;
    return std::min(std::max(need, 4LL), 32768LL);
}

void CellPasses2d::run(CudaQueue const& queue, CardErrorBuffer const& errors) const {
    detail::zero_async(queue, stats, sizeof(CardCellStats));
    long long const n = problem.n;
    if (n <= 0) return;
    TR* const list_a = lists;
    TR* const list_b = lists + n;
    int const first_grid = static_cast<int>((n + block_threads - 1) / block_threads);
    detail::launch_custom<first_pass>(queue, first_grid, block_threads, 0, problem, list_a);
    detail::launch_custom<second_pass>(queue, second_pass_grid(), block_threads, 0, problem,
                                       static_cast<TR const*>(list_a), list_b);
    detail::launch_custom<warp_pass>(queue, shared_warp_pass_grid(), block_threads, shared_pass_bytes, problem,
                                     static_cast<TR const*>(list_b), stat::over_second, list_a,
                                     static_cast<unsigned char*>(nullptr), shared_capacity, errors);
    if (slot_count > 3)
        detail::launch_custom<warp_pass>(queue, slot_count / warps_per_block, block_threads, 0, problem,
                                         static_cast<TR const*>(list_a), stat::over_third, list_b, slots, capacity,
                                         errors);
    if (detail::card_switch(detail::CardSwitch::stats)) {
        CardCellStats host{};
        detail::read_back(queue, &host, stats, sizeof(CardCellStats));
        print_stats(*this, host);
    }
}

} // namespace zelk::gpu2d
