#include "strategy/coarse/quadratic_fit.hpp"

#include "strategy/coarse/nearest_points.hpp"

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <limits>

namespace zelk::strategy {
namespace {

// Fits blended at each query: a single fit or a plain nearest fit leaves
// steps in the field where the nearest points change.
constexpr int fit_blend = 6;

// a0 + a1 u + a2 v + a3 u^2 + a4 u v + a5 v^2 in the scaled offsets
// (u, v) = (y - centre) / scale.
struct Quadratic {
    std::array<double, 6> a{};
    double cx = 0, cy = 0, scale = 1;
    double at(double x, double y) const {
        double const u = (x - cx) / scale, v = (y - cy) / scale;
        return a[0] + a[1] * u + a[2] * v + a[3] * u * u + a[4] * u * v + a[5] * v * v;
    }
};

// Least squares over the first K terms (K = 6: the quadratic, K = 3: a
// plane); false when the points do not determine them.
template <int K>
bool least_squares(Neighbours const& near, std::vector<double> const& xy,
                   std::vector<double> const& values, Quadratic& q) {
    Eigen::Matrix<double, K, K> M = Eigen::Matrix<double, K, K>::Zero();
    Eigen::Matrix<double, K, 1> b = Eigen::Matrix<double, K, 1>::Zero();
    for (auto const& [d2, p] : near) {
        double const u = (xy[2 * p] - q.cx) / q.scale, v = (xy[2 * p + 1] - q.cy) / q.scale;
        double const basis[6] = {1, u, v, u * u, u * v, v * v};
        Eigen::Matrix<double, K, 1> row;
        for (int k = 0; k < K; ++k) row[k] = basis[k];
        M += row * row.transpose();
        b += row * values[p];
    }
    Eigen::LDLT<Eigen::Matrix<double, K, K>> ldlt(M);
    auto const D = ldlt.vectorD();
    if (ldlt.info() != Eigen::Success || !(D.minCoeff() > 1e-9 * D.maxCoeff())) return false;
    Eigen::Matrix<double, K, 1> const s = ldlt.solve(b);
    if (!s.allFinite()) return false;
    q.a = {};
    for (int k = 0; k < K; ++k) q.a[k] = s[k];
    return true;
}

Quadratic fit_at(double x, double y, std::vector<double> const& xy, std::vector<double> const& values,
                 Neighbours const& near) {
    Quadratic q;
    q.cx = x;
    q.cy = y;
    q.scale = near.empty() ? 1 : std::sqrt(near.back().first);
    if (!(q.scale > 0)) q.scale = 1;
    if (near.size() >= 6 && least_squares<6>(near, xy, values, q)) return q;
    if (near.size() >= 3 && least_squares<3>(near, xy, values, q)) return q;
    q.a = {};
    q.a[0] = near.empty() ? 0 : values[near.front().second];
    return q;
}

} // namespace

std::vector<double> fit_quadratics(std::vector<double> const& points, std::vector<double> const& values,
                                   std::vector<double> const& queries, int neighbours) {
    long long const m = static_cast<long long>(values.size()), q = static_cast<long long>(queries.size() / 2);
    std::vector<double> out(static_cast<std::size_t>(q));
    Buckets const buckets(points);
    std::vector<Quadratic> fits(static_cast<std::size_t>(m));
    for_each_on_pool(m, [&](long long c, Neighbours& near) {
        buckets.nearest(points[2 * c], points[2 * c + 1], neighbours, near);
        fits[c] = fit_at(points[2 * c], points[2 * c + 1], points, values, near);
    });
    // Weights (1 - d^2 / R^2)^2 with R the distance of the (fit_blend + 1)-th
    // nearest point: a point that enters or leaves the blend does so at
    // weight 0, so the blended field has no steps.
    for_each_on_pool(q, [&](long long i, Neighbours& near) {
        double const x = queries[2 * i], y = queries[2 * i + 1];
        buckets.nearest(x, y, fit_blend + 1, near);
        if (near.empty()) {
            out[i] = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        if (static_cast<int>(near.size()) <= fit_blend) {
            out[i] = fits[near.front().second].at(x, y);
            return;
        }
        double const R2 = near.back().first;
        double sw = 0, sv = 0;
        for (int k = 0; k < fit_blend; ++k) {
            double const f = 1 - near[k].first / R2, l = f * f;
            sw += l;
            sv += l * fits[near[k].second].at(x, y);
        }
        out[i] = sw > 0 ? sv / sw : fits[near.front().second].at(x, y);
    });
    return out;
}

} // namespace zelk::strategy
