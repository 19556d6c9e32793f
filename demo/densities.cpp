/*
 * Builds the demo's density image, measures its mass and samples seed positions from it.
 * blob_density stores pixel (i, j) at index i * side + j and sets the axes to a diagonal of the
 * pixel size. image_mass and draw_seeds read that same layout back: the mass is the pixel sum
 * times the area that the axes span, and draw_seeds turns a uniform draw into a pixel through a
 * cumulative table, then into a uniform point inside that pixel.
 */
#include "demo/densities.hpp"

#include <algorithm>
#include <cmath>

namespace zelk::demo {

host::PixelImage blob_density(long long side) {
    host::PixelImage im;
    im.rows = im.cols = side;
    im.pixels.resize(static_cast<std::size_t>(side * side));
    // h is the pixel side: side 4 gives h = 0.25, and axes {h, 0, 0, h} map one pixel step to h
    // along x and along y.
    double const h = 1.0 / static_cast<double>(side);
    im.axes = {h, 0, 0, h};
    for (long long i = 0; i < side; ++i)
        for (long long j = 0; j < side; ++j) {
            // Values are taken at pixel centres: with side 4, i = 0 gives x = 0.125.
            double const x = (static_cast<double>(i) + 0.5) * h, y = (static_cast<double>(j) + 0.5) * h;
            auto sq = [](double a, double b) { return a * a + b * b; };
            double const blob = std::exp(-sq(x - 0.45, y - 0.5) / (2 * 0.2 * 0.2));
            double const ring = 0.6 * std::exp(-std::pow(std::sqrt(sq(x - 0.45, y - 0.5)) - 0.33, 2) / (2 * 0.03 * 0.03));
            double const r_hole = std::sqrt(sq(x - 0.58, y - 0.6));
            // The hole is empty inside radius 0.06 and rises smoothly to the blob by 0.1.
            double const t = std::clamp((r_hole - 0.06) / 0.04, 0.0, 1.0);
            // This is a smoothstep: t = 0 gives 0 (the empty hole) and t = 1 gives 1. At r_hole =
            // 0.08, t = 0.5 and hole = 0.5.
            double const hole = t * t * (3 - 2 * t);
            im.pixels[i * side + j] = (0.03 + blob + ring) * hole;
        }
    return im;
}

double image_mass(host::PixelImage const& im) {
    // The absolute determinant of the axes is the area of one pixel, so axes {h, 0, 0, h} give h *
    // h.
    double const area = std::abs(im.axes[0] * im.axes[3] - im.axes[1] * im.axes[2]);
    double sum = 0;
    for (double v : im.pixels) sum += v;
    return sum * area;
}

std::vector<double> draw_seeds(host::PixelImage const& im, long long n, bool uniform, std::mt19937_64& rng) {
    std::vector<double> cumulative(im.pixels.size());
    double total = 0;
    // cumulative[k] holds the total of pixels 0..k, or k + 1 when uniform, so the last entry
    // equals total.
    for (std::size_t k = 0; k < im.pixels.size(); ++k) cumulative[k] = total += uniform ? 1.0 : im.pixels[k];
    std::uniform_real_distribution<double> U(0.0, 1.0);
    std::vector<double> xy;
    xy.reserve(static_cast<std::size_t>(2 * n));
    for (long long s = 0; s < n; ++s) {
        // upper_bound returns the first entry above the draw, so pixel k is chosen with
        // probability pixel[k] / total. A zero pixel has the same entry as the pixel before it and
        // is never chosen.
        auto const at = std::upper_bound(cumulative.begin(), cumulative.end(), U(rng) * total);
        // When rounding makes the draw reach total, upper_bound returns end, and k is clamped to
        // the last pixel.
        long long const k = std::min<long long>(at - cumulative.begin(), static_cast<long long>(cumulative.size()) - 1);
        // Only the diagonal of the axes is read. k / cols is the row, which lies along x, and k %
        // cols is the column, which lies along y.
        double const u = im.origin[0] + (static_cast<double>(k / im.cols) + U(rng)) * im.axes[0];
        double const v = im.origin[1] + (static_cast<double>(k % im.cols) + U(rng)) * im.axes[3];
        xy.push_back(u);
        xy.push_back(v);
    }
    return xy;
}

} // namespace zelk::demo
