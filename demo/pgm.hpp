// Netpbm grey maps as densities for the demo.
#pragma once

#include "platform/host/solve_pack.hpp"

#include <string>

namespace zelk::demo {

// A grey map, binary (P5) or plain (P2), of at most 16384 x 16384 pixels
// and maxval 1 to 65535, as a density on [0, 1] x [0, 1] scaled by its
// longer side: pixel values divided by maxval (a value above maxval counts
// as maxval). The top row of the picture becomes the upper edge (largest y)
// of the domain; image rows of the result run along x. Throws
// std::runtime_error naming the file and the fault for any file it does not
// read whole.
host::PixelImage read_pgm(std::string const& path);

} // namespace zelk::demo
