// The demo's density and seed layouts, which the solve benchmarks share.
#pragma once

#include "platform/host/solve_pack.hpp"

#include <random>
#include <vector>

namespace zelk::demo {

// The demo's density on the unit square, side x side pixels: a smooth blob
// with an empty hole (rising smoothly to the blob around it) and a bright
// ring. Pixel (i, j) covers [i, i + 1] x [j, j + 1] / side: i along x, j
// along y, so image rows map to x and columns to y.
host::PixelImage blob_density(long long side);

// Sum of the pixel values times the pixel area.
double image_mass(host::PixelImage const& im);

// n seeds over the extent of an axis-aligned image: a pixel drawn by its
// share of the mass (by its area when uniform), then a uniform point inside
// it. Rows (x, y).
std::vector<double> draw_seeds(host::PixelImage const& im, long long n, bool uniform, std::mt19937_64& rng);

} // namespace zelk::demo
