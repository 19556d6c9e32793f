// A second, deliberately plain implementation of the power-cell engine: the
// same cut, push-out, walk, node tests and register-kernel decisions, written
// as straight scalar loops over std::vector with fresh copies instead of
// in-place moves, and no SIMD. Built for baseline x86-64 without contraction,
// it must agree with engine_run bit for bit, so it pins down evaluation order,
// tie rules and hand-overs, which an exact oracle cannot see.
#pragma once

#include <cstdint>
#include <vector>

namespace zelk::oracle {

// Dense tree-order data: xy [n][2], w [n], first/end [nodes], box
// [nodes][2][2], slope [nodes][2], offset [nodes].
struct RefTree {
    double const* xy;
    double const* w;
    long long const* first;
    long long const* end;
    double const* box;
    double const* slope;
    double const* offset;
    long long nodes;
};

template <class T>
struct RefCell {
    int n = 0;
    bool unbounded = false;
    std::vector<T> x, y;
    std::vector<std::int32_t> ids;
};

// Clips cell (a start polygon whose `unbounded` flag the caller has set) to
// the power cell of tree position i with records of the given capacity;
// returns 0 or 3 and leaves in cell what the engine's record would hold in
// its first n entries.
template <class T>
int reference_engine_run(RefTree const& tree, long long i, int capacity, RefCell<T>& cell);

extern template int reference_engine_run<double>(RefTree const&, long long, int, RefCell<double>&);
extern template int reference_engine_run<float>(RefTree const&, long long, int, RefCell<float>&);

}  // namespace zelk::oracle
