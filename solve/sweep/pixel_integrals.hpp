// Integrals of a pixel image over a convex cell polygon, pixel by pixel: the
// cell is cut to every pixel parallelogram that its extent reaches, and each
// piece contributes through its pixel's constant density.
#pragma once

#include "engine/local2.hpp"
#include "engine/records.hpp"

#include <memory>
#include <vector>

namespace zelk::zelkplan {

// Row strips that the pixel walk keeps while it passes a cell column by
// column (about 57 KB): per task, reused for every cell, and kept off the
// stack, since the pool also runs tasks on the host's calling thread.
struct StripStore;
struct StripStoreDeleter {
    void operator()(StripStore* store) const;
};
using StripStorePtr = std::unique_ptr<StripStore, StripStoreDeleter>;
StripStorePtr make_strip_store();

// The caller's second work record, of the cell record's capacity, which the
// pieces are cut in; `failed` is set when a piece does not fit it, and the
// integral is then incomplete. Without `strips` the walk cuts every row strip
// again for every pixel: the same pieces, more cutting.
struct ClipScratch {
    Local2<double>* clip;
    bool failed;
    StripStore* strips = nullptr;
};

// Pixel coordinates (u0, u1) of a plane point X solve X = o + u0 A[0] + u1 A[1]:
// u_d = r_d . (X - o), evaluated as fma(r_dy, y, fma(r_dx, x, -P_d)).
struct InverseAxes {
    double r0x, r0y, r1x, r1y;
    double p0, p1;
};

// The geometry of a pixel image as the walk reads it: rows x cols doubles,
// `row_stride` bytes apart, pixel (i, j) the parallelogram
// origin + u0 axes[0] + u1 axes[1] with i <= u0 <= i + 1, j <= u1 <= j + 1.
// `inverse`, when `has_inverse` is set, holds inverse_axes(axes, origin), so
// that a walk need not solve for it again for every cell.
struct PixelGrid {
    double const* pixels;
    long long row_stride;
    long long rows;
    long long cols;
    double origin[2];
    double axes[2][2];
    bool has_inverse = false;
    InverseAxes inverse{};
};

// Gaussian elimination with partial pivoting on the rows A[0], A[1]; a zero
// pivot or a zero reduced coefficient gives zero entries instead of a division
// by zero, so a singular image maps every point to pixel coordinate 0.
InverseAxes inverse_axes(double const axes[2][2], double const origin[2]);

template <class Image>
PixelGrid pixel_grid(Image const& image) {
    auto const& px = image.pixels;
    PixelGrid g{px.data,
                px.template stride<0>(),
                px.template extent<0>(),
                px.template extent<1>(),
                {image.origin(0), image.origin(1)},
                {{image.axes(0, 0), image.axes(0, 1)}, {image.axes(1, 0), image.axes(1, 1)}}};
    g.inverse = inverse_axes(g.axes, g.origin);
    g.has_inverse = true;
    return g;
}

// The largest k in [0, n - 1] with k <= u (0 when u < 1), by bisection.
long long bisect(double u, long long n);

// The rows (or columns) [begin, end) of an n-pixel axis that the walk visits for
// a bounded cell whose pixel coordinate spans [lo, hi]: empty when the span
// misses [0, n], else [bisect(lo, n), bisect(hi, n) + 1).
struct IndexRange {
    long long begin;
    long long end;
};
IndexRange pixel_range(double lo, double hi, long long n);

// One cut of a piece in place by a pixel line (id INT_MIN + 1): pushed out
// first when it has an edge at infinity, with or without upkeep of the edge
// equations as the record holds them. The fused-multiply-add instance of the
// engine's cut templates.
engine::CutResult cut_piece(Local2<double>& piece, engine::CutPlane<double> const& plane);

// Copies source into the clip record and cuts it by a X + b Y - c <= 0; false
// (with the flag set) when the clip record cannot hold the copy or the cut.
bool clip_copy(ClipScratch& scratch, Local2<double> const& source, double a, double b, double c);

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

// The columns that the walk of a bounded cell visits (empty when it visits
// no pixel).
IndexRange cell_columns(PixelGrid const& image, Local2<double> const& cell);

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
