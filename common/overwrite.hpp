// Buffers rewritten whole at every call, whose size wanders a little from
// call to call (the entries of a Laplacian, the Facets of a diagram, a
// multigrid level's rows).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelk {

// Pages of new storage of at least this many bytes are first written on the
// pool (reserve_touched).
inline constexpr std::size_t touch_page_bytes = 4096;
inline constexpr std::size_t parallel_touch_bytes = std::size_t(1) << 21;

// Gives v room for n elements: storage that is too small is dropped (v is
// left empty) and replaced with an eighth to spare. When the new storage is
// large, one byte of each page under its first n elements is written (raw
// storage, no element lives there yet; the spare eighth stays untouched
// until it is used, so it costs no memory) by `tasks` tasks, a contiguous
// share of the pages each, through run(body), which calls body(t) once for
// every t in [0, tasks).
// The page faults of the first touch are then taken by every thread of the
// pool instead of by the element-wise fill that follows on the caller.
template <class Vector, class Run>
void reserve_touched(Vector& v, std::size_t n, int tasks, Run&& run) {
    if (n <= v.capacity()) return;
    v.clear();
    v.reserve(n + n / 8);
    std::size_t const bytes = n * sizeof(typename Vector::value_type);
    if (tasks < 2 || bytes < parallel_touch_bytes) return;
    auto* const base = reinterpret_cast<unsigned char volatile*>(v.data());
    std::size_t const pages = (bytes + touch_page_bytes - 1) / touch_page_bytes;
    run([&](int t) {
        std::size_t const e = pages * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(tasks);
        for (std::size_t k = pages * static_cast<std::size_t>(t) / static_cast<std::size_t>(tasks); k < e; ++k)
            base[k * touch_page_bytes] = 0;
    });
}

// Sizes v to n elements that the caller then writes, every one of them.
// Storage that is too small is dropped rather than moved (its elements are
// about to be overwritten) and replaced with an eighth to spare, so that the
// buffer is allocated, and its pages first touched, once per problem rather
// than at every call that needs a few more elements than the last. With
// `tasks` and `run`, new storage is first touched on the pool
// (reserve_touched).
template <class Vector, class Run>
void size_for_overwrite(Vector& v, std::size_t n, int tasks, Run&& run) {
    reserve_touched(v, n, tasks, run);
    v.resize(n);
}

template <class Vector>
void size_for_overwrite(Vector& v, std::size_t n) {
    size_for_overwrite(v, n, 1, [](auto const&) {});
}

// The construct of an allocator whose elements made without a value are
// default-initialised (left unwritten when trivial) rather than zeroed.
struct DefaultInitConstruct {
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// std::allocator, except that an element made without a value is
// default-initialised: resize() then leaves trivial elements as they are
// instead of zeroing them, and the first write to a page of a new buffer is
// the caller's own, which may run on every thread of the pool.
template <class T>
struct OverwriteAllocator : std::allocator<T>, DefaultInitConstruct {
    using value_type = T;
    OverwriteAllocator() noexcept = default;
    template <class U>
    OverwriteAllocator(OverwriteAllocator<U> const&) noexcept {}
    template <class U>
    struct rebind {
        using other = OverwriteAllocator<U>;
    };
    template <class U>
    bool operator==(OverwriteAllocator<U> const&) const noexcept {
        return true;
    }
};

// A vector whose resize() leaves new trivial elements unwritten; every
// element must be written before it is read.
template <class T>
using OverwriteVector = std::vector<T, OverwriteAllocator<T>>;

} // namespace zelk
