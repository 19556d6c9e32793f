// Comparison of an engine cell with the exact cell of the oracle.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>
#include <vector>

#include "engine/local2.hpp"
#include "tests/oracle/exact_cell.hpp"

namespace zelk::test {

struct PlainCell {
    std::vector<double> x, y;
    std::vector<long long> ids;
    int size() const { return static_cast<int>(x.size()); }
    double area() const {
        long double twice = 0;
        for (int k = 0; k < size(); ++k) {
            int const k2 = k + 1 == size() ? 0 : k + 1;
            twice += (long double)x[k] * y[k2] - (long double)x[k2] * y[k];
        }
        return size() < 3 ? 0.0 : double(twice / 2);
    }
    bool unbounded() const {
        for (long long id : ids)
            if (id == INT_MIN) return true;
        return false;
    }
    double edge_length(int k) const {
        int const k2 = k + 1 == size() ? 0 : k + 1;
        return std::hypot(x[k2] - x[k], y[k2] - y[k]);
    }
    std::string describe() const {
        std::ostringstream o;
        for (int k = 0; k < size(); ++k) o << "(" << x[k] << ", " << y[k] << ") -" << ids[k] << "- ";
        return o.str();
    }
};

template <class T>
PlainCell plain_cell(Local2<T> const& c) {
    PlainCell p;
    for (int k = 0; k < c.n; ++k) {
        p.x.push_back(double(c.x[k]));
        p.y.push_back(double(c.y[k]));
        p.ids.push_back(c.cuts[k]);
    }
    return p;
}

inline PlainCell plain_cell(oracle::ExactPolygon const& e) {
    PlainCell p;
    for (int k = 0; k < e.size(); ++k) {
        p.x.push_back(e.x[k].get_d());
        p.y.push_back(e.y[k].get_d());
        p.ids.push_back(e.ids[k]);
    }
    return p;
}

// Removes edges not longer than length (the vertex at their start goes).
inline void drop_short_edges(PlainCell& c, double length) {
    for (int k = 0; k < c.size() && c.size() > 1;) {
        if (c.edge_length(k) <= length) {
            c.x.erase(c.x.begin() + k);
            c.y.erase(c.y.begin() + k);
            c.ids.erase(c.ids.begin() + k);
        } else {
            ++k;
        }
    }
}

// Consecutive edges on one line with one id become one edge (a cut by a
// second, identical bisector may leave a vertex in the middle of an edge).
inline void merge_collinear_edges(PlainCell& c) {
    for (int k = 0; c.size() > 3 && k < c.size();) {
        int const k2 = k + 1 == c.size() ? 0 : k + 1;
        if (c.ids[k] == c.ids[k2] && c.ids[k] != INT_MIN) {
            c.x.erase(c.x.begin() + k2);
            c.y.erase(c.y.begin() + k2);
            c.ids.erase(c.ids.begin() + k2);
            if (k2 < k) --k;
        } else {
            ++k;
        }
    }
}

struct Tolerance {
    double vertex;  // largest vertex distance
    double edge;    // shorter edges may be missing or extra
    double area;    // largest area difference
    bool cycle;     // match the vertex cycles one to one (else nearest vertices both ways)
};

inline Tolerance double_tolerance(double scale) { return {1e-9 * scale, 1e-9 * scale, 1e-9 * scale * scale, true}; }
inline Tolerance float_tolerance(double scale) { return {2e-5 * scale, 1e-3 * scale, 2e-5 * scale * scale, false}; }

inline std::vector<long long> ids_of_edges(PlainCell const& c, double longer_than, bool finite_only) {
    std::vector<long long> ids;
    for (int k = 0; k < c.size(); ++k)
        if (c.edge_length(k) > longer_than && (!finite_only || c.ids[k] >= 0)) ids.push_back(c.ids[k]);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

inline bool includes(std::vector<long long> const& all, std::vector<long long> const& some) {
    return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

// An engine cell against a reference polygon. ids pass through canon (seeds
// with equal position and weight are one seed to the power diagram, so
// either may name the edge). A reference of area 0 only needs an engine area
// of about 0. A reference with an edge at infinity needs an unbounded engine
// cell with the same neighbours: the vertices that the push-out moved are
// arbitrary, so only ids are compared.
template <class Canon>
::testing::AssertionResult same_polygon(PlainCell got, PlainCell want, Tolerance tol, Canon const& canon) {
    bool const want_unbounded = want.unbounded();
    double const want_area = want.area();
    for (auto& id : got.ids) id = canon(id);
    for (auto& id : want.ids) id = canon(id);
    merge_collinear_edges(got);
    merge_collinear_edges(want);
    auto fail = [&](char const* what) {
        return ::testing::AssertionFailure() << what << "\n  engine: " << got.describe()
                                             << "\n  want:   " << want.describe();
    };
    if (want_unbounded) {
        if (!got.unbounded()) return fail("engine cell is bounded, the reference is not");
        auto const mine = ids_of_edges(got, 0.0, true);
        if (!includes(mine, ids_of_edges(want, 0.0, true))) return fail("a neighbour is missing");
        if (!includes(ids_of_edges(want, 0.0, true), ids_of_edges(got, tol.edge, true)))
            return fail("an extra neighbour");
        return ::testing::AssertionSuccess();
    }
    if (std::fabs(got.area() - want_area) > tol.area) return fail("areas differ");
    if (want_area <= tol.area) return ::testing::AssertionSuccess();
    if (got.unbounded()) return fail("engine cell is unbounded");
    if (tol.cycle) {
        drop_short_edges(got, tol.edge);
        drop_short_edges(want, tol.edge);
        merge_collinear_edges(got);
        merge_collinear_edges(want);
        if (got.size() != want.size()) return fail("vertex counts differ");
        int const n = got.size();
        int shift = 0;
        double best = INFINITY;
        for (int r = 0; r < n; ++r) {
            double const d = std::hypot(got.x[r] - want.x[0], got.y[r] - want.y[0]);
            if (d < best) best = d, shift = r;
        }
        for (int k = 0; k < n; ++k) {
            int const g = (k + shift) % n;
            if (std::hypot(got.x[g] - want.x[k], got.y[g] - want.y[k]) > tol.vertex) return fail("vertices differ");
            if (got.ids[g] != want.ids[k]) return fail("edge ids differ");
        }
        return ::testing::AssertionSuccess();
    }
    auto near_all = [&](PlainCell const& from, PlainCell const& to) {
        for (int k = 0; k < from.size(); ++k) {
            double best = INFINITY;
            for (int m = 0; m < to.size(); ++m)
                best = std::min(best, std::hypot(from.x[k] - to.x[m], from.y[k] - to.y[m]));
            if (best > tol.vertex) return false;
        }
        return true;
    };
    if (!near_all(got, want) || !near_all(want, got)) return fail("vertices differ");
    if (!includes(ids_of_edges(got, 0.0, false), ids_of_edges(want, tol.edge, false)) ||
        !includes(ids_of_edges(want, 0.0, false), ids_of_edges(got, tol.edge, false)))
        return fail("edge ids differ");
    return ::testing::AssertionSuccess();
}

template <class Canon>
::testing::AssertionResult same_cell(PlainCell got, oracle::ExactPolygon const& exact, Tolerance tol,
                                     Canon const& canon) {
    return same_polygon(std::move(got), plain_cell(exact), tol, canon);
}

}  // namespace zelk::test
