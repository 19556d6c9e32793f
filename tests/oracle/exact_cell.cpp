#include "tests/oracle/exact_cell.hpp"

#include <algorithm>
#include <cmath>

namespace zelk::oracle {

mpq_class ExactPolygon::area() const {
    int const n = size();
    mpq_class twice = 0;
    if (n < 3) return twice;
    for (int k = 0; k < n; ++k) {
        int const k2 = k + 1 == n ? 0 : k + 1;
        twice += x[k] * y[k2] - x[k2] * y[k];
    }
    return twice / 2;
}

bool ExactPolygon::has_edge_at_infinity() const {
    for (long long id : ids)
        if (id == INT_MIN) return true;
    return false;
}

ExactPolygon exact_polygon(double const* xy, int const* ids, int n) {
    ExactPolygon p;
    for (int k = 0; k < n; ++k) {
        p.x.emplace_back(xy[2 * k]);
        p.y.emplace_back(xy[2 * k + 1]);
        p.ids.push_back(ids[k]);
    }
    return p;
}

void exact_clip(ExactPolygon& polygon, mpq_class const& a, mpq_class const& b, mpq_class const& c,
                long long id) {
    int const n = polygon.size();
    if (n == 0) return;
    std::vector<mpq_class> s(n);
    std::vector<int> sign(n);
    int outside = 0;
    for (int k = 0; k < n; ++k) {
        s[k] = a * polygon.x[k] + b * polygon.y[k] - c;
        sign[k] = sgn(s[k]);
        outside += sign[k] > 0;
    }
    if (outside == 0) return;
    if (outside == n) {
        polygon.clear();
        return;
    }
    ExactPolygon out;
    auto emit = [&](mpq_class const& px, mpq_class const& py, long long edge) {
        out.x.push_back(px);
        out.y.push_back(py);
        out.ids.push_back(edge);
    };
    for (int p = 0; p < n; ++p) {
        int const q = p + 1 == n ? 0 : p + 1;
        long long const edge = polygon.ids[p];
        if (sign[p] <= 0) {
            if (sign[q] <= 0) {
                emit(polygon.x[p], polygon.y[p], edge);
            } else if (sign[p] == 0) {
                emit(polygon.x[p], polygon.y[p], id);  // leaves the polygon at p itself
            } else {
                emit(polygon.x[p], polygon.y[p], edge);
                mpq_class const t = s[p] / (s[p] - s[q]);
                emit(polygon.x[p] + (polygon.x[q] - polygon.x[p]) * t,
                     polygon.y[p] + (polygon.y[q] - polygon.y[p]) * t, id);
            }
        } else if (sign[q] < 0) {
            mpq_class const t = s[p] / (s[p] - s[q]);
            emit(polygon.x[p] + (polygon.x[q] - polygon.x[p]) * t,
                 polygon.y[p] + (polygon.y[q] - polygon.y[p]) * t, edge);
        }
    }
    polygon = std::move(out);
}

void remove_repeated_vertices(ExactPolygon& polygon) {
    bool changed = true;
    while (changed && polygon.size() > 1) {
        changed = false;
        int const n = polygon.size();
        for (int k = 0; k < n; ++k) {
            int const k2 = k + 1 == n ? 0 : k + 1;
            if (polygon.x[k] == polygon.x[k2] && polygon.y[k] == polygon.y[k2]) {
                // Edge k has length 0: vertex k2 takes over with its own edge.
                polygon.x.erase(polygon.x.begin() + k);
                polygon.y.erase(polygon.y.begin() + k);
                polygon.ids.erase(polygon.ids.begin() + k);
                changed = true;
                break;
            }
        }
    }
}

namespace {

// Floating-point copy of the vertices for the filter.
struct VertexCopy {
    std::vector<double> x, y;
    double max_abs = 0.0;
    void take(ExactPolygon const& p) {
        x.resize(p.size());
        y.resize(p.size());
        max_abs = 0.0;
        for (int k = 0; k < p.size(); ++k) {
            x[k] = p.x[k].get_d();
            y[k] = p.y[k].get_d();
            max_abs = std::fmax(max_abs, std::fmax(std::fabs(x[k]), std::fabs(y[k])));
        }
    }
};

ExactPolygon finish(ExactPolygon& cell) {
    remove_repeated_vertices(cell);
    return std::move(cell);
}

}  // namespace

ExactPolygon exact_power_cell(double const* xy, double const* w, long long n, long long i,
                              ExactPolygon const& start) {
    ExactPolygon cell = start;
    mpq_class const xi(xy[2 * i]), yi(xy[2 * i + 1]);
    mpq_class const wi(w ? w[i] : 0.0);
    mpq_class const ni = xi * xi + yi * yi;
    double const dxi = xy[2 * i], dyi = xy[2 * i + 1], dwi = w ? w[i] : 0.0;

    // Seeds are taken by distance from seed i. The bisector with seed j lies
    // at distance (d^2 + w_i - w_j) / (2 d) >= (d^2 - K) / (2 d) from p_i,
    // K = max(0, max_j w_j - w_i), a bound that grows with d; once it
    // exceeds the radius R of the disc around p_i that holds the polygon, no
    // farther seed can cut. The margins of 1e-12 cover the roundings of the
    // double evaluation many times over.
    double w_max = dwi;
    std::vector<std::pair<double, long long>> order;
    order.reserve(n);
    for (long long j = 0; j < n; ++j) {
        if (j == i) continue;
        double const dx = xy[2 * j] - dxi, dy = xy[2 * j + 1] - dyi;
        order.push_back({dx * dx + dy * dy, j});
        if (w) w_max = std::fmax(w_max, w[j]);
    }
    double const k_plus = std::fmax(0.0, w_max - dwi);

    VertexCopy v;
    v.take(cell);
    auto radius = [&] {
        double r2 = 0.0;
        for (int k = 0; k < cell.size(); ++k) {
            double const dx = v.x[k] - dxi, dy = v.y[k] - dyi;
            r2 = std::fmax(r2, dx * dx + dy * dy);
        }
        return std::sqrt(r2) * (1.0 + 1e-12) + 1e-300;
    };
    double r = radius();

    std::size_t begin = 0, batch = 32;
    while (begin < order.size() && cell.size() > 0) {
        std::size_t const end = std::min(order.size(), begin + batch);
        std::nth_element(order.begin() + begin, order.begin() + (end - 1), order.end());
        std::sort(order.begin() + begin, order.begin() + end);
        for (std::size_t q = begin; q < end && cell.size() > 0; ++q) {
            auto const [d2, j] = order[q];
            if (d2 > 0.0) {
                double const d = std::sqrt(d2) * (1.0 - 1e-12);
                double const reach = (d * d - k_plus - 1e-12 * (d * d + k_plus)) / (2.0 * d);
                if (reach > r) return finish(cell);
            }
            double const dxj = xy[2 * j], dyj = xy[2 * j + 1], dwj = w ? w[j] : 0.0;
            // Filter: a X + b Y - c evaluated in double has an error far
            // below 1e-10 of the magnitudes involved (a few roundings of
            // 2^-53 each, vertices converted with one more); a value below
            // minus that margin at every vertex proves that the exact cut
            // changes nothing.
            double const a = dxj - dxi, b = dyj - dyi;
            double const c = 0.5 * ((dxj * dxj + dyj * dyj) - (dxi * dxi + dyi * dyi) + (dwi - dwj));
            double const mag_c =
                0.5 * (dxj * dxj + dyj * dyj + dxi * dxi + dyi * dyi + std::fabs(dwi) + std::fabs(dwj));
            double const mag_ab = (std::fabs(a) + std::fabs(b) + std::fabs(dxj) + std::fabs(dxi) +
                                   std::fabs(dyj) + std::fabs(dyi)) * v.max_abs;
            double const margin = 1e-10 * (mag_c + mag_ab) + 1e-300;
            bool inside = std::isfinite(margin);
            for (int k = 0; k < cell.size() && inside; ++k) inside = a * v.x[k] + b * v.y[k] - c < -margin;
            if (inside) continue;
            mpq_class const xj(dxj), yj(dyj), wj(dwj);
            exact_clip(cell, xj - xi, yj - yi, (xj * xj + yj * yj - ni + wi - wj) / 2, j);
            v.take(cell);
            r = radius();
        }
        begin = end;
        batch *= 2;
    }
    return finish(cell);
}

}  // namespace zelk::oracle
