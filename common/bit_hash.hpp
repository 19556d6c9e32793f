// FNV-1a over the bytes of 64-bit words: the hash of every result that the
// profiling drivers print, so that two builds can be compared bit for bit,
// and that tests record to pin every bit of an output.
#pragma once

#include <cstdint>
#include <cstring>

namespace zelk {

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

} // namespace zelk
