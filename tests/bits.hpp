// The bit patterns of a vector of doubles, for comparisons that must hold to
// the bit (so that -0 and 0 differ and a NaN equals itself).
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace zelk::testing {

inline std::vector<std::uint64_t> bits(std::vector<double> const& v) {
    std::vector<std::uint64_t> b;
    b.reserve(v.size());
    for (double x : v) b.push_back(std::bit_cast<std::uint64_t>(x));
    return b;
}

} // namespace zelk::testing
