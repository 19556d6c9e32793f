// How a sweep pass shares the cells out among its tasks. Cells go to the
// tasks in chunks as the tasks come free, so that uneven cells or a task that
// starts late on a busy machine do not hold a pass up. Every output is still
// put together as if task t had computed the fixed blocks t, t + T, t + 2T,
// ... of the cells (in tree order), so that the results do not depend on
// which task ran which chunk.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace zelk::zelkplan {

struct ChunkSchedule {
    static constexpr long long block = 256;
    static constexpr long long chunk = 32;  // divides block, so no chunk straddles two blocks

    long long cells;
    std::int32_t tasks;

    long long chunk_count() const { return (cells + chunk - 1) / chunk; }

    // The fixed blocks of task t, [b, e): those that begin at block t, t + T, ...
    template <class Body>
    void for_each_task_block(int t, Body const& body) const {
        for (long long b = block * t; b < cells; b += block * tasks) body(b, std::min(b + block, cells));
    }

    // body(c) for the chunks c of the fixed blocks of task t, in block order.
    template <class Body>
    void for_each_block_chunk(int t, Body const& body) const {
        for_each_task_block(t, [&](long long b, long long e) {
            for (long long c = b / chunk; c * chunk < e; ++c) body(c);
        });
    }

    // body(c, b, e) for the cells [b, e) of every chunk c this task claims,
    // until the chunks run out or some task has found a cell that does not
    // fit (body returns false), after which the pass only winds down.
    template <class Body>
    void for_each_claimed_chunk(std::atomic<long long>& next, std::atomic<unsigned char>& retry,
                                Body const& body) const {
        long long const chunks = chunk_count();
        while (!retry.load(std::memory_order_relaxed)) {
            long long const c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) return;
            if (!body(c, c * chunk, std::min((c + 1) * chunk, cells))) {
                retry.store(1, std::memory_order_relaxed);
                return;
            }
        }
    }
};

} // namespace zelk::zelkplan
