// Integrals of a pixel image over a convex cell polygon, pixel by pixel: the
// sums over the pieces of the pixel walk, each piece contributing through its
// pixel's constant density.
#pragma once

#include "engine/local2.hpp"
#include "solve/sweep/pixel_grid.hpp"
#include "solve/sweep/pixel_walk.hpp"

#include <vector>

namespace zelk::zelkplan {

// Mass, first moment and second moment of a convex piece of constant density
// `value`, added by the fan triangles of vertex 0.
void polygon_moments(Local2<double> const& piece, double value, double& mass, double first[2],
                     double& second);

// Adds the cell's mass; DBL_MAX when some piece keeps an edge at infinity.
void cell_mass(PixelGrid const& image, Local2<double> const& cell, ClipScratch& scratch, double& mass);

// The terms of cell_mass over the pixel columns [within.begin, within.end)
// of a bounded cell, in the order the walk adds them: mass = fma(value,
// area, mass) over the terms of every column in turn is cell_mass to the
// bit. Appended to out; false when the cell is unbounded or a piece does not
// fit the clip record (scratch.failed).
struct MassTerm {
    double value, area;
};
bool cell_mass_terms(PixelGrid const& image, Local2<double> const& cell, ClipScratch& scratch, IndexRange within,
                     std::vector<MassTerm>& out);

// Adds to flux[e], for every edge e of the cell made by a neighbour (id >= 0),
// the integral of the density along it. flux has one entry per cell edge.
void cell_facet_integrals(PixelGrid const& image, Local2<double> const& cell, ClipScratch& scratch,
                          double* flux);

// cell_mass and cell_facet_integrals from one walk: the same pieces, so the
// same results as the two calls, at half the cutting.
void cell_mass_and_facet_integrals(PixelGrid const& image, Local2<double> const& cell,
                                   ClipScratch& scratch, double& mass, double* flux);

// Adds the integrals of rho, rho X and rho |X|^2 over the cell.
void cell_moments(PixelGrid const& image, Local2<double> const& cell, ClipScratch& scratch,
                  double& mass, double first[2], double& second);

template <class Image>
void cell_mass(Image const& image, Local2<double> const& cell, ClipScratch& scratch, double& mass) {
    cell_mass(pixel_grid(image), cell, scratch, mass);
}
template <class Image>
void cell_facet_integrals(Image const& image, Local2<double> const& cell, ClipScratch& scratch,
                          double* flux) {
    cell_facet_integrals(pixel_grid(image), cell, scratch, flux);
}
template <class Image>
void cell_moments(Image const& image, Local2<double> const& cell, ClipScratch& scratch, double& mass,
                  double first[2], double& second) {
    cell_moments(pixel_grid(image), cell, scratch, mass, first, second);
}

} // namespace zelk::zelkplan
