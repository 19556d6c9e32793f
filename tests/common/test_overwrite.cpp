// Buffers sized for overwrite: storage is kept while it is large enough, and
// the first touch of new storage on the pool covers the pages that the
// caller is about to write, not the eighth kept to spare.
#include "common/overwrite.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace {

using zelk::reserve_touched;
using zelk::size_for_overwrite;

TEST(Overwrite, StorageIsKeptWhileItIsLargeEnough) {
    std::vector<double> v;
    size_for_overwrite(v, 1000);
    ASSERT_EQ(v.size(), 1000u);
    EXPECT_GE(v.capacity(), 1125u);
    double const* const first = v.data();
    for (std::size_t n : {900u, 1100u, 1125u, 10u}) {
        size_for_overwrite(v, n);
        EXPECT_EQ(v.size(), n);
        EXPECT_EQ(v.data(), first) << n;
    }
    size_for_overwrite(v, 2000);
    EXPECT_EQ(v.size(), 2000u);
    EXPECT_GE(v.capacity(), 2250u);
}

// Residency of the pages of [p, p + bytes), whole pages only.
std::vector<unsigned char> resident(void const* p, std::size_t bytes) {
    std::size_t const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto const a = reinterpret_cast<std::uintptr_t>(p);
    std::uintptr_t const b = (a + page - 1) / page * page;
    std::uintptr_t const e = (a + bytes) / page * page;
    if (e <= b) return {};
    std::vector<unsigned char> r((e - b) / page);
    if (mincore(reinterpret_cast<void*>(b), e - b, r.data()) != 0) return {};
    for (auto& x : r) x &= 1;
    return r;
}

TEST(Overwrite, TheFirstTouchCoversTheElementsToBeWrittenOnEveryTask) {
    // 8 MiB of doubles: far above the allocator's mmap threshold, so the
    // storage comes fresh from the kernel, every page unmapped until written.
    std::size_t const n = std::size_t(1) << 20;
    for (int tasks : {1, 3, 8}) {
        SCOPED_TRACE(tasks);
        std::vector<double> v;
        std::vector<int> calls(static_cast<std::size_t>(tasks), 0);
        int runs = 0;
        reserve_touched(v, n, tasks, [&](auto&& body) {
            ++runs;
            for (int t = 0; t < tasks; ++t) {
                ++calls[static_cast<std::size_t>(t)];
                body(t);
            }
        });
        ASSERT_TRUE(v.empty());
        ASSERT_GE(v.capacity(), n + n / 8);
        if (tasks < 2) {
            EXPECT_EQ(runs, 0);
            continue;
        }
        EXPECT_EQ(runs, 1);
        for (int c : calls) EXPECT_EQ(c, 1);
        auto const head = resident(v.data(), n * sizeof(double));
        auto const spare = resident(v.data() + n + 1024, (v.capacity() - n - 1024) * sizeof(double));
        ASSERT_FALSE(head.empty());
        ASSERT_FALSE(spare.empty());
        std::size_t touched = 0;
        for (unsigned char x : head) touched += x;
        EXPECT_EQ(touched, head.size());
        std::size_t spare_touched = 0;
        for (unsigned char x : spare) spare_touched += x;
        EXPECT_EQ(spare_touched, 0u);
        // Storage already large enough is neither replaced nor touched again.
        double const* const first = v.data();
        runs = 0;
        reserve_touched(v, n / 2, tasks, [&](auto&&) { ++runs; });
        EXPECT_EQ(v.data(), first);
        EXPECT_EQ(runs, 0);
    }
}

} // namespace
