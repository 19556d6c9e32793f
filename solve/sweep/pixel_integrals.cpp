/*
 * Integrates a piecewise-constant pixel density over a convex cell. Each routine hands pixel_walk
 * a lambda, and the walk calls it with every piece of the cell inside one pixel together with that
 * pixel's value. Mass sums the value times the shoelace area of each piece. Facet integrals add
 * value times length for each piece edge whose id matches a cell edge. Moments sum over a fan of
 * triangles. Mass accumulates in a local that is written back after the walk, as DBL_MAX once a
 * piece is unbounded.
 */
#include "solve/sweep/pixel_integrals.hpp"

#include <cfloat>
#include <cmath>

namespace zelk::zelkplan {

namespace {

// Shoelace sum of x_k y_{k+1} - x_{k+1} y_k, positive for counter-clockwise order; e.g. the unit
// square (0,0),(1,0),(1,1),(0,1) sums to 2, giving area 1.
double bounded_area(Local2<double> const& p) {
    double sum = 0;
    for (int k = 0; k < p.n; ++k) {
        int const k1 = k + 1 == p.n ? 0 : k + 1;
        sum += std::fma(p.x[k], p.y[k1], -(p.x[k1] * p.y[k]));
    }
    return 0.5 * sum;
}

// Every neighbour edge of the piece adds value * length to the first edge of
// the cell with the same id.
void add_piece_fluxes(Local2<double> const& cell, Local2<double> const& piece, double v, double* flux) {
    for (int k = 0; k < piece.n; ++k) {
        // Negative ids, such as those of pixel-line edges, carry no flux.
        int const id = piece.cuts[k];
        if (id < 0) continue;
        int const k1 = k + 1 == piece.n ? 0 : k + 1;
        double const dx = piece.x[k1] - piece.x[k], dy = piece.y[k1] - piece.y[k];
        double const length = std::sqrt(std::fma(dx, dx, dy * dy));
        // Only the first cell edge with the id receives the flux.
        for (int e = 0; e < cell.n; ++e)
            if (cell.cuts[e] == id) {
                flux[e] += v * length;
                break;
            }
    }
}

// bounded_area and add_piece_fluxes of one piece in one pass over its
// edges: each sum in its own order, so the same bits as the two passes.
double area_adding_fluxes(Local2<double> const& cell, Local2<double> const& piece, double v, double* flux) {
    double sum = 0;
    int const n = piece.n;
    for (int k = 0; k < n; ++k) {
        int const k1 = k + 1 == n ? 0 : k + 1;
        double const xk = piece.x[k], yk = piece.y[k], xl = piece.x[k1], yl = piece.y[k1];
        // Same terms in the same order as bounded_area, so the area has the same bits.
        sum += std::fma(xk, yl, -(xl * yk));
        int const id = piece.cuts[k];
        if (id < 0) continue;
        double const dx = xl - xk, dy = yl - yk;
        double const length = std::sqrt(std::fma(dx, dx, dy * dy));
        for (int e = 0; e < cell.n; ++e)
            if (cell.cuts[e] == id) {
                flux[e] += v * length;
                break;
            }
    }
    return 0.5 * sum;
}

double squared_norm(double x, double y) { return std::fma(y, y, std::fma(x, x, 0.0)); }

} // namespace

void polygon_moments(Local2<double> const& piece, double value, double& mass, double first[2],
                     double& second) {
    int const n = piece.n;
    // Fewer than three vertices enclose no area and add nothing.
    if (n < 3) return;
    double const x0 = piece.x[0], y0 = piece.y[0];
    double const n0 = squared_norm(x0, y0);
    for (int k = 1; k + 1 < n; ++k) {
        double const xk = piece.x[k], yk = piece.y[k], xl = piece.x[k + 1], yl = piece.y[k + 1];
        // Twice the signed area of the triangle (v0, vk, vk+1); taking its absolute value makes
        // the weight independent of orientation.
        double const cross = std::fma(-(xl - x0), yk - y0, std::fma(xk - x0, yl - y0, 0.0));
        double const w = std::fabs(cross) * 0.5 * value;
        mass += w;
        double const sx = x0 + xk + xl, sy = y0 + yk + yl;
        first[0] += sx * w / 3;
        first[1] += sy * w / 3;
        // For a triangle, the integral of |X|^2 is area/12 times (|v0 + vk + vl|^2 + |v0|^2 +
        // |vk|^2 + |vl|^2); the first moment is area times the centroid, sum/3.
        second += (squared_norm(sx, sy) + (n0 + squared_norm(xk, yk) + squared_norm(xl, yl))) * w / 12;
    }
}

// A piece that keeps an edge at infinity has infinite area: the cell's mass is
// then DBL_MAX, whatever the other pieces hold.
void cell_mass(PixelGrid const& image, Local2<double> const& cell, ClipScratch& scratch, double& mass) {
    double m = mass;
    bool infinite = false;
    // Returning false at the first unbounded piece ends the walk, since the mass is DBL_MAX
    // whatever follows.
    pixel_walk(image, cell, scratch, [&](Local2<double> const& piece, double v) {
        if (piece.unbounded) {
            infinite = true;
            return false;
        }
        // m starts from the caller's mass, so the call adds to it.
        m = std::fma(v, bounded_area(piece), m);
        return true;
    });
    mass = infinite ? DBL_MAX : m;
}

bool cell_mass_terms(PixelGrid const& image, Local2<double> const& cell, ClipScratch& scratch, IndexRange within,
                     std::vector<MassTerm>& out) {
    // Returns before walking, leaving out unchanged.
    if (cell.unbounded) return false;
    pixel_walk(
        image, cell, scratch,
        [&](Local2<double> const& piece, double v) {
            out.push_back({v, bounded_area(piece)});
            return true;
        },
        within);
    // A failed piece stops the walk, so out then holds only the terms before it.
    return !scratch.failed;
}

void cell_facet_integrals(PixelGrid const& image, Local2<double> const& cell, ClipScratch& scratch,
                          double* flux) {
    pixel_walk(image, cell, scratch, [&](Local2<double> const& piece, double v) {
        add_piece_fluxes(cell, piece, v, flux);
        return true;
    });
}

void cell_mass_and_facet_integrals(PixelGrid const& image, Local2<double> const& cell,
                                   ClipScratch& scratch, double& mass, double* flux) {
    double m = mass;
    bool infinite = false;
    // Fluxes are added for every piece, unbounded ones included; once the mass is known to be
    // infinite, areas are no longer summed.
    pixel_walk(image, cell, scratch, [&](Local2<double> const& piece, double v) {
        if (piece.unbounded) {
            infinite = true;
            add_piece_fluxes(cell, piece, v, flux);
        } else if (!infinite) {
            m = std::fma(v, area_adding_fluxes(cell, piece, v, flux), m);
        } else {
            add_piece_fluxes(cell, piece, v, flux);
        }
        return true;
    });
    mass = infinite ? DBL_MAX : m;
}

void cell_moments(PixelGrid const& image, Local2<double> const& cell, ClipScratch& scratch,
                  double& mass, double first[2], double& second) {
    double m = mass;
    bool infinite = false;
    pixel_walk(image, cell, scratch, [&](Local2<double> const& piece, double v) {
        // An unbounded piece adds nothing to first or second but makes the mass DBL_MAX; the walk
        // goes on.
        if (piece.unbounded)
            infinite = true;
        else
            polygon_moments(piece, v, m, first, second);
        return true;
    });
    mass = infinite ? DBL_MAX : m;
}

} // namespace zelk::zelkplan
