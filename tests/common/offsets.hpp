// Byte offsets of record members, for the tests that pin the by-value
// argument layouts that card kernels and host packers agree on.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::layout_testing {

template <class R, class M>
long long at(R const& r, M const& m) {
    return reinterpret_cast<char const*>(&m) - reinterpret_cast<char const*>(&r);
}

struct Offset {
    std::string what;
    long long actual, expected;
};

inline void expect_offsets(std::vector<Offset> const& table) {
    for (auto const& o : table) EXPECT_EQ(o.actual, o.expected) << o.what;
}

} // namespace zelk::layout_testing
