// The bit patterns of a vector of doubles, for comparisons that must hold to
// the bit (so that -0 and 0 differ and a NaN equals itself).
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bit_hash.hpp"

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
// tests that pin every bit of an output (the hash the profiling drivers
// print).
template <class Allocator>
std::string bits_hash(std::vector<double, Allocator> const& v) {
    BitHash h;
    for (double x : v) h.add_double(x);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.h));
    return hex;
}

} // namespace zelk::testing
