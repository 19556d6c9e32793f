// One private pool per thread count, kept for the whole benchmark program.
#pragma once

#include "common/cpu_thread_pool.hpp"

#include <map>
#include <memory>

namespace zelk::bench {

inline CpuThreadPool& pool_of(int threads) {
    static std::map<int, std::unique_ptr<CpuThreadPool>> pools;
    auto& p = pools[threads];
    if (!p) p = std::make_unique<CpuThreadPool>(threads);
    return *p;
}

} // namespace zelk::bench
