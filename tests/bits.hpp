// The bit patterns of a vector of doubles, for comparisons that must hold to
// the bit (so that -0 and 0 differ and a NaN equals itself).
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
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

// FNV-1a over the bit patterns of v, as 16 hex digits: a recorded value for
// tests that pin every bit of an output.
template <class Allocator>
std::string bits_hash(std::vector<double, Allocator> const& v) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint64_t b : bits(v))
        for (int k = 0; k < 8; ++k) h = (h ^ ((b >> (8 * k)) & 0xff)) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

} // namespace zelk::testing
