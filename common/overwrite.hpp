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

// Sizes v to n elements that the caller then writes, every one of them.
// Storage that is too small is dropped rather than moved (its elements are
// about to be overwritten) and replaced with an eighth to spare, so that the
// buffer is allocated, and its pages first touched, once per problem rather
// than at every call that needs a few more elements than the last.
template <class Vector>
void size_for_overwrite(Vector& v, std::size_t n) {
    if (n > v.capacity()) {
        v.clear();
        v.reserve(n + n / 8);
    }
    v.resize(n);
}

// std::allocator, except that an element made without a value is
// default-initialised: resize() then leaves trivial elements as they are
// instead of zeroing them, and the first write to a page of a new buffer is
// the caller's own, which may run on every thread of the pool.
template <class T>
struct OverwriteAllocator : std::allocator<T> {
    using value_type = T;
    OverwriteAllocator() noexcept = default;
    template <class U>
    OverwriteAllocator(OverwriteAllocator<U> const&) noexcept {}
    template <class U>
    struct rebind {
        using other = OverwriteAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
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
