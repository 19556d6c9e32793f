// Reference integrals of a pixel image over a convex polygon, independent of
// the solver's pixel walk: every vertex is mapped exactly (GMP rationals) to
// pixel coordinates, where the pixels are unit squares, and the polygon is
// clipped there by Sutherland-Hodgman. Areas, moments and edge parameters are
// exact; only the final conversion to double and the edge lengths round.
#pragma once

#include <vector>

namespace zelk::oracle {

// Pixel (i, j) is the parallelogram o + u0 A[0] + u1 A[1], i <= u0 <= i + 1,
// j <= u1 <= j + 1, with the density values[i * cols + j] per unit plane area.
struct PixelImage {
    int rows = 0;
    int cols = 0;
    std::vector<double> values;
    double origin[2] = {0, 0};
    double axes[2][2] = {{1, 0}, {0, 1}};
};

struct PixelIntegrals {
    double mass = 0;
    double first[2] = {0, 0};   // integral of rho X
    double second = 0;          // integral of rho |X|^2
    std::vector<double> flux;   // per edge k (vertex k to k + 1): integral of rho ds
};

// The polygon is convex and counter-clockwise in the plane, with at least
// three vertices; the axes must not be singular. An edge that lies on a pixel
// line takes the value of the pixel on the polygon's inner side.
PixelIntegrals pixel_integrals(PixelImage const& image, std::vector<double> const& x,
                               std::vector<double> const& y);

} // namespace zelk::oracle
