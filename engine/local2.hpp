// Caller-owned work record of one two-dimensional cell polygon, and the cut
// ids that tag its edges.
#pragma once

#include <climits>
#include <cstdint>

#include "engine/portable.hpp"

namespace zelk {

// Convex, counter-clockwise polygon of n vertices; edge k runs from vertex k
// to vertex (k + 1) mod n and owns entry k of cuts, nx, ny and off. Its
// equation is nx X + ny Y <= off with nx = y[k'] - y[k], ny = x[k] - x[k'],
// off = x[k] nx + ny y[k] (outward normal, not normalised). All nine arrays
// hold `capacity` entries; whoever allocates them value-initialises them,
// since the lane kernel always loads eight entries.
template <class T>
struct VORN_VISIBLE_TYPE Local2 {
    std::int32_t n;
    std::int32_t capacity;
    bool unbounded;  // some cut id of the n edges is cut_at_infinity
    bool eq_valid;   // nx, ny, off hold the current edge equations
    T* x;
    T* y;
    std::int32_t* cuts;
    T* nx;
    T* ny;
    T* off;
    T* sd;  // scratch: signed distance to the current cutting line
    T* ux;  // scratch: push-out velocity
    T* uy;
};

namespace engine {

// Cut ids: >= 0 is the tree position of the seed whose bisector made the
// edge; other negative ids are boundary ids of the start polygon.
inline constexpr std::int32_t cut_at_infinity = INT_MIN;
inline constexpr std::int32_t cut_pixel_line = INT_MIN + 1;

}  // namespace engine
}  // namespace zelk
