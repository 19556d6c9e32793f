// Exact power cells: a convex polygon clipped by half-planes in rational
// arithmetic (GMP mpq_class), so every decision of a cut (inside, outside, on
// the line) is exact. The reference for the engine, the sweeps and the
// Newton matrix: the cell of seed i clipped by all n - 1 power bisectors.
#pragma once

#include <gmpxx.h>

#include <climits>
#include <vector>

namespace zelk::oracle {

// Counter-clockwise convex polygon; edge k runs from vertex k to vertex
// (k + 1) mod size and carries ids[k] (a seed index, or the start polygon's
// own id, INT_MIN for an edge at infinity).
struct ExactPolygon {
    std::vector<mpq_class> x, y;
    std::vector<long long> ids;

    int size() const { return static_cast<int>(x.size()); }
    mpq_class area() const;  // shoelace; 0 below 3 vertices
    bool has_edge_at_infinity() const;
    void clear() { x.clear(), y.clear(), ids.clear(); }
};

// Start polygon from doubles (xy interleaved, n vertices, one id per edge).
ExactPolygon exact_polygon(double const* xy, int const* ids, int n);

// Keeps a X + b Y <= c (points on the line stay); the new edge takes id. The
// part of an edge that remains keeps the edge's id. Cuts that leave only a
// point or a segment give a polygon of fewer than 3 vertices.
void exact_clip(ExactPolygon& polygon, mpq_class const& a, mpq_class const& b, mpq_class const& c,
                long long id);

// The power cell of seed i within start: the points X of start with
// |X - p_i|^2 - w_i <= |X - p_j|^2 - w_j for every j != i, edges on the
// bisector with seed j carrying the id j. xy: n rows of 2 doubles; w: n
// weights, or null for zero weights. A floating-point filter with a
// rigorous error bound skips the seeds whose bisector keeps every vertex
// strictly inside; every other seed is clipped exactly. Repeated vertices
// (edges of length 0) are removed at the end.
ExactPolygon exact_power_cell(double const* xy, double const* w, long long n, long long i,
                              ExactPolygon const& start);

// Removes every edge of length 0 (a vertex equal to its successor).
void remove_repeated_vertices(ExactPolygon& polygon);

}  // namespace zelk::oracle
