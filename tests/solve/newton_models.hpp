// Stand-ins that drive the Newton iteration without the cell geometry: seeds
// on one horizontal line over the unit square, whose power cells are vertical
// strips; masses scripted as a function of the step; and small linear solvers
// (a dense one, a failing one, a scaled one, a fixed direction).
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "linear/linear_solver.hpp"
#include "solve/facet.hpp"

namespace zelk::zelkplan::testing_models {

// Seeds (x_i, y0) and a density that varies along y only, with column
// integral R: the cell of seed i is the strip [a_i, b_i] x [0, 1] cut out by
// the bisectors, its mass R (b_i - a_i), and the Facet value of two strips
// that touch is R / (2 |x_i - x_j|). While no cell empties and the cell order
// holds, masses are affine in the weights, so one lin Newton step is exact.
// facet_scale > 1 overstates every Facet, so that each lin step only removes
// the fraction 1 / facet_scale of the error: printed figures then stay far
// above rounding.
struct StripModel {
    std::vector<double> x;
    double R = 1.0;
    double facet_scale = 1.0;
    std::vector<double> w;
    int diag_count = 0;
    double majorant_seconds = 0;
    double diag_seconds = 0;
    int set_weights_calls = 0;

    explicit StripModel(std::vector<double> positions, double column = 1.0)
        : x(std::move(positions)), R(column), w(x.size(), 0.0) {}

    void set_weights(std::vector<double> const& v) {
        w = v;
        ++set_weights_calls;
    }

    void measures(std::vector<double>& masses, std::vector<Facet>* facets) {
        ++diag_count;
        long long const n = static_cast<long long>(x.size());
        masses.assign(n, 0.0);
        if (facets) facets->clear();
        std::vector<double> lo(n, 0.0), hi(n, 1.0);
        std::vector<long long> left(n, -1), right(n, -1);
        std::vector<bool> empty(n, false);
        for (long long i = 0; i < n; ++i) {
            for (long long j = 0; j < n; ++j) {
                if (j == i) continue;
                // |X - x_i|^2 - w_i <= |X - x_j|^2 - w_j  <=>  2 d X <= rhs
                double const d = x[j] - x[i];
                double const rhs = (x[j] * x[j] - w[j]) - (x[i] * x[i] - w[i]);
                if (d > 0) {
                    if (rhs / (2 * d) < hi[i]) hi[i] = rhs / (2 * d), right[i] = j;
                } else if (d < 0) {
                    if (rhs / (2 * d) > lo[i]) lo[i] = rhs / (2 * d), left[i] = j;
                } else if (rhs < 0 || (rhs == 0 && j < i)) {
                    empty[i] = true;
                }
            }
            if (empty[i] || !(hi[i] > lo[i])) {
                empty[i] = true;
                continue;
            }
            masses[i] = R * (hi[i] - lo[i]);
        }
        if (!facets) return;
        for (long long i = 0; i < n; ++i) {
            if (empty[i]) continue;
            for (long long j : {left[i], right[i]})
                if (j >= 0 && !empty[j]) facets->push_back({i, j, facet_scale * R / (2 * std::abs(x[i] - x[j]))});
        }
    }

    // The weights (w_0 = 0) whose strips carry the targets, in closed form
    // from the boundaries b_k = (sum of the first k sorted targets) / R.
    std::vector<double> exact_weights(std::vector<double> const& targets) const {
        long long const n = static_cast<long long>(x.size());
        std::vector<long long> order(n);
        for (long long i = 0; i < n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](long long a, long long b) { return x[a] < x[b]; });
        std::vector<double> w_exact(n, 0.0);
        double boundary = 0.0;
        for (long long k = 0; k + 1 < n; ++k) {
            long long const a = order[k], b = order[k + 1];
            boundary += targets[a] / R;
            w_exact[b] = w_exact[a] - 2 * (x[b] - x[a]) * (boundary - 0.5 * (x[a] + x[b]));
        }
        double const w0 = n ? w_exact[0] : 0.0;
        for (double& v : w_exact) v -= w0;
        return w_exact;
    }
};

// Dense solve of the Laplacian with row and column 0 removed: entry i - 1
// of the result is x[i], with x[0] = 0. Needs A.n >= 2.
inline Eigen::VectorXd dense_gauge_solve(Laplacian const& A, std::vector<double> const& b) {
    long long const n = A.n;
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n - 1, n - 1);
    Eigen::VectorXd r(n - 1);
    for (long long i = 1; i < n; ++i) {
        M(i - 1, i - 1) += A.diag[i];
        r(i - 1) = b[i];
        for (long long e = A.offsets[i]; e < A.offsets[i + 1]; ++e)
            if (A.cols[e] > 0) M(i - 1, A.cols[e] - 1) -= A.weights[e];
    }
    return M.fullPivLu().solve(r);
}

class DenseSolver : public LinearSolver {
public:
    int calls = 0;
    bool solve(Laplacian const& A, std::vector<double> const& b, std::vector<double>& x) override {
        ++calls;
        long long const n = A.n;
        x.assign(n, 0.0);
        if (n <= 1) return true;
        Eigen::VectorXd const s = dense_gauge_solve(A, b);
        for (long long i = 1; i < n; ++i) x[i] = s(i - 1);
        solve_seconds += 0.25;
        return true;
    }
    char const* name() const override { return "dense"; }
};

class FailingSolver : public LinearSolver {
public:
    bool solve(Laplacian const&, std::vector<double> const&, std::vector<double>&) override { return false; }
    char const* name() const override { return "failing"; }
};

// The dense direction times a factor for the first `scaled_calls` solves.
class ScaledSolver : public DenseSolver {
public:
    double factor;
    int scaled_calls;
    ScaledSolver(double f, int k) : factor(f), scaled_calls(k) {}
    bool solve(Laplacian const& A, std::vector<double> const& b, std::vector<double>& x) override {
        bool const ok = DenseSolver::solve(A, b, x);
        if (calls <= scaled_calls)
            for (double& v : x) v *= factor;
        return ok;
    }
};

// Masses as a chosen function of the weight of seed 1. With the direction of
// UnitDirection and the start weights 0, a trial at step t has w_1 = t, so a
// test sets the masses of every trial step directly (exact dyadic values
// keep every residual exact). Every evaluated w_1 is logged. The Facets
// chain the seeds in index order, with the value couplings[i] (1 beyond the
// list) on both Facets between seeds i and i + 1.
struct ScriptedModel {
    std::function<std::vector<double>(double)> masses_at;
    std::vector<double> couplings;
    std::vector<double> w;
    std::vector<double> evaluated;
    int diag_count = 0;
    double majorant_seconds = 0;
    double diag_seconds = 0;

    void set_weights(std::vector<double> const& v) { w = v; }

    void measures(std::vector<double>& masses, std::vector<Facet>* facets) {
        ++diag_count;
        double const t = w.size() > 1 ? w[1] : 0.0;
        evaluated.push_back(t);
        masses = masses_at(t);
        if (!facets) return;
        facets->clear();
        long long const n = static_cast<long long>(masses.size());
        for (long long i = 0; i + 1 < n; ++i) {
            double const g = i < static_cast<long long>(couplings.size()) ? couplings[i] : 1.0;
            facets->push_back({i, i + 1, g});
            facets->push_back({i + 1, i, g});
        }
    }
};

// The direction e_1 whatever the system: w_1 moves by the step, every other
// weight stays.
class UnitDirection : public LinearSolver {
public:
    bool solve(Laplacian const& A, std::vector<double> const&, std::vector<double>& x) override {
        x.assign(static_cast<std::size_t>(A.n), 0.0);
        if (A.n > 1) x[1] = 1.0;
        return true;
    }
    char const* name() const override { return "unit direction"; }
};

} // namespace zelk::zelkplan::testing_models
