// The bit patterns of a vector of doubles, for comparisons that must hold to
// the bit (so that -0 and 0 differ and a NaN equals itself).
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace zelk::testing {

template <class Allocator>
std::vector<std::uint64_t> bits(std::vector<double, Allocator> const& v) {
    std::vector<std::uint64_t> b;
    b.reserve(v.size());
    for (double x : v) b.push_back(std::bit_cast<std::uint64_t>(x));
    return b;
}

inline std::vector<std::uint64_t> bits(std::vector<double> const& v) { return bits<std::allocator<double>>(v); }

} // namespace zelk::testing
