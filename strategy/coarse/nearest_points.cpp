/*
 * Answers k-nearest-point queries by bucketing points on a uniform grid over their bounding box.
 * The constructor counts points per bucket and turns the counts into a prefix sum in start_. It
 * then copies each finite point into items_ so that each bucket's points are contiguous. nearest
 * scans rings of buckets outward from the query's bucket and keeps a sorted list of the best k.
 * nearest_points builds one Buckets and runs the queries in parallel, each writing its own row of
 * the result.
 */
#include "strategy/coarse/nearest_points.hpp"

#include <cmath>

namespace zelk::strategy {

Buckets::Buckets(std::vector<double> const& xy) {
    long long const m = static_cast<long long>(xy.size() / 2);
    std::array<double, 2> hi{0, 0};
    bool any = false;
    // The bounding box is taken over finite points only; the first finite point seeds both lo_ and
    // hi.
    for (long long j = 0; j < m; ++j) {
        if (!std::isfinite(xy[2 * j]) || !std::isfinite(xy[2 * j + 1])) continue;
        for (int a = 0; a < 2; ++a) {
            lo_[a] = any ? std::min(lo_[a], xy[2 * j + a]) : xy[2 * j + a];
            hi[a] = any ? std::max(hi[a], xy[2 * j + a]) : xy[2 * j + a];
        }
        any = true;
    }
    double wx = hi[0] - lo_[0], wy = hi[1] - lo_[1];
    // Clamping keeps the widths positive and finite even with no points, a single point, or a huge
    // span.
    if (!(wx < 1e300)) wx = 1e300;
    if (!(wy < 1e300)) wy = 1e300;
    wx = std::max(wx, 1e-300);
    wy = std::max(wy, 1e-300);
    double const cells = std::max(1.0, static_cast<double>(m) / 2);
    // The bucket size gives about m/2 buckets; splitting the square root avoids overflowing wx*wy.
    // Example: 100 points over a 10×10 box give cells=50 and size≈1.414, so count gives 8 buckets
    // per axis and size_ becomes 1.25·(1+1e-12).
    size_ = std::sqrt(wx / cells) * std::sqrt(wy);
    if (!(size_ > 0) || !std::isfinite(size_)) size_ = std::max(wx, wy);
    auto count = [](double f) -> long long { return f >= 1 ? (f < 32767 ? static_cast<long long>(f) + 1 : 32768) : 1; };
    nx_ = count(wx / size_);
    ny_ = count(wy / size_);
    // The size is recomputed so that nx_ and ny_ buckets cover both widths; the small factor keeps
    // the far edge inside the last bucket.
    size_ = std::max(wx / static_cast<double>(nx_), wy / static_cast<double>(ny_)) * (1 + 1e-12);
    start_.assign(static_cast<std::size_t>(nx_ * ny_ + 1), 0);
    std::vector<long long> cell(static_cast<std::size_t>(m), -1);
    for (long long j = 0; j < m; ++j) {
        if (!std::isfinite(xy[2 * j]) || !std::isfinite(xy[2 * j + 1])) continue;
        cell[j] = bucket(0, xy[2 * j]) * ny_ + bucket(1, xy[2 * j + 1]);
        // Counts are stored one slot ahead, so the prefix sum leaves each bucket's first item
        // index in start_.
        ++start_[cell[j] + 1];
    }
    for (std::size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
    items_.resize(static_cast<std::size_t>(start_.back()));
    std::vector<long long> fill(start_.begin(), start_.end() - 1);
    for (long long j = 0; j < m; ++j)
        if (cell[j] >= 0) items_[fill[cell[j]]++] = {xy[2 * j], xy[2 * j + 1], j};
}

void Buckets::nearest(double x, double y, int k, Neighbours& out) const {
    out.clear();
    if (k < 1 || !std::isfinite(x) || !std::isfinite(y)) return;
    long long const bx = bucket(0, x), by = bucket(1, y);
    long long const reach = std::max(nx_, ny_);
    auto const keep = static_cast<std::size_t>(k);
    // The k best so far in order; a point no nearer than the k-th is
    // passed over at one comparison.
    double worst = INFINITY;
    // This is an insertion into a list kept sorted by (distance, index), so equal distances order
    // by index. worst stays infinite until k points are held.
    auto consider = [&](double d2, long long p) {
        if (d2 > worst) return;
        std::pair<double, long long> const e{d2, p};
        if (out.size() == keep) {
            if (!(e < out.back())) return;
            out.pop_back();
        }
        auto at = out.end();
        while (at != out.begin() && e < *(at - 1)) --at;
        out.insert(at, e);
        if (out.size() == keep) worst = out.back().first;
    };
    for (long long r = 0; r <= reach; ++r) {
        for (long long i = bx - r; i <= bx + r; ++i) {
            if (i < 0 || i >= nx_) continue;
            bool const edge = i == bx - r || i == bx + r;
            // Edge columns visit every row; inner columns visit only the top and bottom rows of
            // the ring, with a step of 2r.
            for (long long j = by - r; j <= by + r; j += edge ? 1 : 2 * r) {
                if (j >= 0 && j < ny_)
                    for (long long s = start_[i * ny_ + j]; s < start_[i * ny_ + j + 1]; ++s) {
                        Item const& it = items_[s];
                        double const dx = it.x - x, dy = it.y - y;
                        consider(dx * dx + dy * dy, it.p);
                    }
                // At r=0 the step would be 0, so the single bucket is visited once.
                if (r == 0) break;
            }
        }
        bool const all = bx - r <= 0 && by - r <= 0 && bx + r >= nx_ - 1 && by + r >= ny_ - 1;
        if (all) break;
        if (out.size() < keep) continue;
        // Distance from the query to the outside of the square, less a
        // hair for points whose bucket was rounded at its side.
        double const rx = static_cast<double>(r), hx = lo_[0] + static_cast<double>(bx) * size_,
                     hy = lo_[1] + static_cast<double>(by) * size_;
        // The gap is the distance from the query to the outside of the square of rings 0 to r. Any
        // unseen point lies at least this far away, so the search stops once the k-th point is
        // strictly nearer.
        double gap = std::min({x - (hx - rx * size_), (hx + (rx + 1) * size_) - x, y - (hy - rx * size_),
                               (hy + (rx + 1) * size_) - y}) -
                     1e-9 * size_;
        gap = std::max(gap, 0.0);
        if (out.back().first < gap * gap) break;
    }
}

long long Buckets::bucket(int axis, double v) const {
    long long const n = axis == 0 ? nx_ : ny_;
    double const f = (v - lo_[axis]) / size_;
    // Values below lo_, and NaN, map to bucket 0; values past the far edge map to the last bucket.
    if (!(f > 0)) return 0;
    if (!(f < static_cast<double>(n))) return n - 1;
    return static_cast<long long>(f);
}

std::vector<long long> nearest_points(std::vector<double> const& points, std::vector<double> const& queries, int k) {
    long long const q = static_cast<long long>(queries.size() / 2);
    // A negative k gives rows of width 0 and an empty result.
    int const width = std::max(k, 0);
    std::vector<long long> out(static_cast<std::size_t>(q * width), -1);
    Buckets const buckets(points);
    for_each_on_pool(q, [&](long long i, Neighbours& near) {
        buckets.nearest(queries[2 * i], queries[2 * i + 1], width, near);
        // Rows hold only the neighbours found; the rest stay -1.
        for (std::size_t r = 0; r < near.size(); ++r) out[static_cast<std::size_t>(i * width) + r] = near[r].second;
    });
    return out;
}

} // namespace zelk::strategy
