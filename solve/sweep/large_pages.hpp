// Storage for the sweep's large per-task lists (the Facets and the kept cells
// of a pass, hundreds of megabytes at a million cells): blocks of 4 MiB and
// more are aligned to 2 MiB and offered to the kernel's transparent huge
// pages, so that their first writes take one page fault per 2 MiB instead of
// one per 4 KiB. Smaller blocks come from operator new. Like
// OverwriteAllocator, an element made without a value is default-initialised
// (DefaultInitConstruct).
#pragma once

#include "common/overwrite.hpp"

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace zelk::zelkplan {

inline constexpr std::size_t huge_page_bytes = std::size_t(1) << 21;
inline constexpr std::size_t huge_block_bytes = std::size_t(1) << 22;

template <class T>
struct LargePageAllocator : DefaultInitConstruct {
    using value_type = T;
    LargePageAllocator() noexcept = default;
    template <class U>
    LargePageAllocator(LargePageAllocator<U> const&) noexcept {}

    T* allocate(std::size_t n) {
        std::size_t const bytes = n * sizeof(T);
        if (bytes < huge_block_bytes) return static_cast<T*>(::operator new(bytes));
        std::size_t const rounded = (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
        void* const p = std::aligned_alloc(huge_page_bytes, rounded);
        if (!p) throw std::bad_alloc();
        // Only advice: without huge pages the block is an ordinary one.
        madvise(p, rounded, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < huge_block_bytes)
            ::operator delete(p);
        else
            std::free(p);
    }

    template <class U>
    bool operator==(LargePageAllocator<U> const&) const noexcept {
        return true;
    }
};

template <class T>
using LargePageVector = std::vector<T, LargePageAllocator<T>>;

} // namespace zelk::zelkplan
