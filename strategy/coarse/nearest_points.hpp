// Nearest-point queries over scattered points in the plane: the points
// bucketed on a uniform grid, the square of buckets around a query grown
// ring by ring.
#pragma once

#include "common/cpu_thread_pool.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace zelk::strategy {

// Squared distances and indices of the nearest points, nearest first.
using Neighbours = std::vector<std::pair<double, long long>>;

// Points bucketed on a uniform grid over their bounding box, about two per
// bucket, for nearest-point queries.
class Buckets {
public:
    // xy: rows of 2 doubles. Points that are not finite are left out.
    explicit Buckets(std::vector<double> const& xy);

    // The k nearest points to (x, y) (fewer when there are fewer), nearest
    // first, equal distances by index; none for a query that is not finite.
    // The square of buckets around the query's grows ring by ring until the
    // k-th nearest point seen is strictly nearer than anything outside it.
    void nearest(double x, double y, int k, Neighbours& out) const;

private:
    long long bucket(int axis, double v) const;

    std::array<double, 2> lo_{};
    double size_ = 1;
    long long nx_ = 1, ny_ = 1;
    struct Item {
        double x, y;
        long long p;
    };
    std::vector<long long> start_;
    std::vector<Item> items_;  // bucket by bucket
};

// Calls body(i, near) for every i in [0, count) on the pool's threads, each
// task with one neighbour buffer for all its calls.
template <class Body>
void for_each_on_pool(long long count, Body const& body) {
    CpuThreadPool* pool = cpu_thread_pool();
    int const T = std::max(1, pool->thread_count);
    pool->run_threads(T, [&](int t) {
        Neighbours near;
        for (long long i = t * count / T; i < (t + 1) * count / T; ++i) body(i, near);
    });
}

// The k nearest points of every query, nearest first, equal distances by
// index: q rows of k point indices, padded with -1 when there are fewer
// than k finite points (all -1 for a query that is not finite). Points that
// are not finite are left out. The search fit_quadratics makes.
std::vector<long long> nearest_points(std::vector<double> const& points, std::vector<double> const& queries, int k);

} // namespace zelk::strategy
