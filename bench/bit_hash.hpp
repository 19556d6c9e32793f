// FNV-1a over the bytes of 64-bit words, for profiling drivers that print a
// hash of every result so that two builds can be compared bit for bit.
#pragma once

#include <cstdint>
#include <cstring>

namespace zelk::bench {

struct BitHash {
    std::uint64_t h = 1469598103934665603ull;
    void add(std::uint64_t v) {
        for (int k = 0; k < 8; ++k) h = (h ^ ((v >> (8 * k)) & 255)) * 1099511628211ull;
    }
    void add_double(double d) {
        std::uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        add(b);
    }
};

} // namespace zelk::bench
