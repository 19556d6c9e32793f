// The solve in coordinates centred on the domain. Power distances
// |X - p|^2 - w do not change when the seeds, the domain and the image move
// together, but their rounding does: |X|^2 at 1e8 leaves nothing of a cell
// of unit size. So a domain that lies far from the origin, measured in its
// own extent, is moved next to it first: the seeds, the node boxes, the
// domain, the image origin and the boxes of the start, all by one shift c.
// Weights, masses, the cost and the history are the same in both frames;
// barycentres and node bounds are given back in the caller's frame. The
// shift is a multiple of a power of two at least as large as the domain, so
// every coordinate near the domain moves exactly; a domain near the origin
// is not moved at all, and its solve keeps its bits.
#pragma once

#include "common/cpu_thread_pool.hpp"
#include "solve/records.hpp"

#include <vector>

namespace zelk::zelkplan {

// The shift that brings the domain's first `count` vertices next to the
// origin: (0, 0) unless the centre of their box lies farther from the origin
// than the box's larger extent, else the centre rounded to a multiple of
// the power of two at or above that extent.
struct FrameShift {
    double x = 0, y = 0;
    bool moves() const { return x != 0 || y != 0; }
};
FrameShift frame_shift(double const* xy, long long count);

// The records of one solve in the centred frame: copies of the members
// that hold positions, pointing at this object's buffers, or the caller's
// records themselves when nothing moves.
class CentredFrame {
public:
    CentredFrame(Diagram const& out, Domain const& domain, DensityImage const& image, StartBox const& start_box);
    CentredFrame(CentredFrame const&) = delete;
    CentredFrame& operator=(CentredFrame const&) = delete;

    FrameShift shift;
    Diagram diagram;
    Domain domain;
    DensityImage image;
    StartBox start_box;

    // After the solve: barycentres moved back (a cell's own seed, which an
    // empty cell gets, as the caller's position bit for bit), and the node
    // bounds of the output diagram taken again over the caller's positions.
    void restore(Diagram const& out, Barycentres& barycentres, CpuThreadPool* pool) const;

private:
    std::vector<double> positions_, boxes_, vertices_, start_values_;
    double box_lo_[2] = {0, 0}, box_hi_[2] = {0, 0}, origin_[2] = {0, 0};
};

} // namespace zelk::zelkplan
