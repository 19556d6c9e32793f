// Host-side pieces shared by the two card cell units: the limits of the
// 32-level variant, and the once-per-process values the pass drivers keep.
#pragma once

#include <stdexcept>
#include <string>

#include "engine/bsp_layout.hpp"

namespace zelk::gpu2d {

// The variant holds trees of at most 32 levels, node indices of 31 bits and
// seed counts that leave room for the last pass's capacity in an int32.
inline bool variant_holds(long long n, long long m, int levels) {
    return n <= 2147483639LL && m <= 2147483647LL && levels <= 32;
}

// Throws "<unit>: the variant chosen does not hold this tree ( see
// `PowerDiagram_Bsp._card_variant` )" when the tree is beyond the variant.
inline void check_variant(const char* unit, long long n, long long m, int levels) {
    if (variant_holds(n, m, levels)) return;
    throw std::runtime_error(std::string(unit) +
                             ": the variant chosen does not hold this tree ( see "
                             "`PowerDiagram_Bsp._card_variant` )");
}

// L, the bit length of the node count (0 for no nodes).
inline int tree_levels(long long m) {
    return m <= 0 ? 0 : engine::bit_length(static_cast<unsigned long long>(m));
}

} // namespace zelk::gpu2d
