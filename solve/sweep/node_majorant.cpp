/*
 * Bounds the weights of one range of seeds from above by an affine function of position, and
 * splits a node list into batches of similar work. node_majorant scans the range once for its
 * bounding box, weight extremes and coordinate sums. It hands these to fit_slope for a candidate
 * slope, then sets the offset to the largest amount a weight rises above that plane, widened by a
 * small relative margin. NodeBatches stands apart: it sums seed counts per node and cuts the node
 * sequence wherever the running sum reaches a target.
 */
#include "solve/sweep/node_majorant.hpp"

#include <algorithm>
#include <cmath>

namespace zelk::zelkplan {
namespace {

// Least-squares slope of w over (x, y), or (0, 0) when the fit is missing,
// too steep for the node's extent, or leaves residuals that are not small
// against the spread of the weights.
void fit_slope(double const* p, double const* w, long long first, long long end, double spread,
               double const lo[2], double const hi[2], double const sum[3], double s[2]) {
    s[0] = s[1] = 0;
    long long const k = end - first;
    // Five or fewer seeds, or equal weights (zero spread), keep the flat slope; a NaN spread fails
    // this test as well.
    if (k <= 5 || !(spread > 0)) return;
    double const inv = 1.0 / static_cast<double>(k);
    // Means from the caller's sums, so the moments below are centred.
    double const mx = inv * sum[0], my = inv * sum[1], mw = inv * sum[2];
    double sxx = 0, sxy = 0, syy = 0, sxw = 0, syw = 0;
    for (long long m = first; m < end; ++m) {
        double const dx = p[2 * m] - mx, dy = p[2 * m + 1] - my, dw = w[m] - mw;
        sxx = std::fma(dx, dx, sxx);
        sxy = std::fma(dx, dy, sxy);
        syy = std::fma(dy, dy, syy);
        sxw = std::fma(dx, dw, sxw);
        syw = std::fma(dy, dw, syw);
    }
    // Normal equations by elimination with partial pivoting.
    bool const swap = std::fabs(sxy) > std::fabs(sxx);
    // The pivot row is the one whose first coefficient is larger in magnitude; when |sxy| > |sxx|
    // the second normal equation (sxy sx + syy sy = syw) eliminates sx from the first.
    double const p1 = swap ? sxy : sxx, p2 = swap ? syy : sxy, pr = swap ? syw : sxw;
    double const o1 = swap ? sxx : sxy, o2 = swap ? sxy : syy, orhs = swap ? sxw : syw;
    // A singular system, e.g. all x equal so that sxx = sxy = 0, keeps the zero slope.
    if (p1 == 0) return;
    double const f = -o1 / p1;
    double const red = o2 + f * p2;
    if (red == 0) return;
    double const sy = (orhs + f * pr) / red;
    double const sx = (pr - sy * p2) / p1;

    // A slope is dropped when it changes by more than 8 spreads across the box, or reaches more
    // than 100 spreads at the coordinate farthest from zero; this keeps g, and its rounding,
    // small.
    if (std::fabs(sx) * (hi[0] - lo[0]) > 8 * spread) return;
    if (std::fabs(sx) * std::max(std::fabs(lo[0]), std::fabs(hi[0])) > 100 * spread) return;
    if (std::fabs(sy) * (hi[1] - lo[1]) > 8 * spread) return;
    if (std::fabs(sy) * std::max(std::fabs(lo[1]), std::fabs(hi[1])) > 100 * spread) return;

    double rmin = INFINITY, rmax = -INFINITY;
    for (long long m = first; m < end; ++m) {
        double const r = std::fma(-sy, p[2 * m + 1], std::fma(-sx, p[2 * m], w[m]));
        rmin = std::min(rmin, r);
        rmax = std::max(rmax, r);
    }
    double const kd = static_cast<double>(k);
    // Kept only when the residuals span less than 0.85 sqrt(1 - 2/(k - 1)) spreads; e.g. k = 11
    // gives 0.85 * sqrt(0.8) ≈ 0.76. NaN residuals fail the test.
    if (!(0.85 * std::sqrt(std::max(1 - 2 / (kd - 1), 0.0)) * spread > rmax - rmin)) return;
    s[0] = sx;
    s[1] = sy;
}

} // namespace

NodeBound node_majorant(double const* p, double const* w, long long first, long long end) {
    // Starting from the first seed requires first < end; the loop revisits that seed without harm.
    double lo[2] = {p[2 * first], p[2 * first + 1]}, hi[2] = {lo[0], lo[1]};
    double wmin = w[first], wmax = w[first];
    double sum[3] = {0, 0, 0};
    for (long long m = first; m < end; ++m) {
        double const x = p[2 * m], y = p[2 * m + 1];
        lo[0] = std::min(lo[0], x);
        hi[0] = std::max(hi[0], x);
        lo[1] = std::min(lo[1], y);
        hi[1] = std::max(hi[1], y);
        wmin = std::min(wmin, w[m]);
        wmax = std::max(wmax, w[m]);
        sum[0] += x;
        sum[1] += y;
        sum[2] += w[m];
    }
    double const spread = wmax - wmin;
    double s[2];
    fit_slope(p, w, first, end, spread, lo, hi, sum, s);

    // d becomes the largest w - g, the smallest offset that puts every seed under the plane; b
    // starts at 0, so the margin term stays non-negative.
    double b = 0, d = -INFINITY;
    for (long long m = first; m < end; ++m) {
        double const g = std::fma(s[1], p[2 * m + 1], s[0] * p[2 * m]);
        b = std::max(b, std::fabs(g));
        d = std::max(d, w[m] - g);
    }
    // The relative margin covers the rounding of g and of the engine's own
    // evaluation of E + D . p.
    double const offset = std::fma(b + (spread + std::fabs(d)), 1e-6, d);
    return {s[0], s[1], offset};
}

NodeBatches::NodeBatches(long long const* first, long long const* end, long long nodes, int tasks) {
    // A node costs its seeds and a little more for its own set-up.
    auto work = [&](long long k) { return (end[k] > first[k] ? end[k] - first[k] : 0) + 8; };
    long long total = 0;
    for (long long k = 0; k < nodes; ++k) total += work(k);
    // About a sixteenth of each task's share, at least 1; e.g. total 3200 and 2 tasks give 100. A
    // node whose own work reaches the target closes a batch alone.
    long long const target = std::max<long long>(total / (16LL * std::max(tasks, 1)), 1);
    bounds.push_back(0);
    long long batch = 0;
    for (long long k = 0; k < nodes; ++k) {
        batch += work(k);
        if (batch >= target) {
            bounds.push_back(k + 1);
            batch = 0;
        }
    }
    // Closes the last partial batch; with no nodes, bounds stays {0} and count() is 0.
    if (bounds.back() != nodes) bounds.push_back(nodes);
}

} // namespace zelk::zelkplan
