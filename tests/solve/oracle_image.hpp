// The image of a sweep fixture as the pixel oracle takes it.
#pragma once

#include "tests/oracle/pixel_oracle.hpp"
#include "tests/solve/sweep_fixture.hpp"

namespace zelk::zelkplan::testing {

inline oracle::PixelImage oracle_image(PixelSetup const& im) {
    oracle::PixelImage o;
    o.rows = static_cast<int>(im.rows);
    o.cols = static_cast<int>(im.cols);
    o.values = im.values;
    for (int d = 0; d < 2; ++d) {
        o.origin[d] = im.origin[d];
        o.axes[0][d] = im.axes[0][d];
        o.axes[1][d] = im.axes[1][d];
    }
    return o;
}

} // namespace zelk::zelkplan::testing
