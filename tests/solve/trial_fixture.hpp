// A sweep problem with a weight vector w in its diagram and a direction dw
// with its node bounds, for the trial-weight cells and the step bound; the
// exact oracle of a trial cell at w + t dw.
#pragma once

#include "solve/newton/bounds2d.hpp"
#include "tests/oracle/exact_cell.hpp"
#include "tests/oracle/pixel_oracle.hpp"
#include "tests/solve/oracle_image.hpp"
#include "tests/solve/sweep_fixture.hpp"

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace zelk::zelkplan::testing {

using BoundsT = Bounds2D<SweepT>;

// w random in [0, w_spread); dw affine in the position (so that node fits
// keep a slope) plus a random part.
struct TrialProblem {
    SweepProblem problem;
    std::vector<double> w, dw;
    SweepT sweep;
    BoundsT bounds;

    TrialProblem(std::vector<double> xy, std::vector<double> domain, std::vector<int> ids, PixelSetup im,
                 CpuThreadPool* pool, std::mt19937_64& rng, double w_spread, double dw_spread,
                 long long vertices = 8)
        : problem(std::move(xy), std::move(domain), std::move(ids), std::move(im), pool),
          sweep(problem.sweep(vertices)), bounds(&sweep) {
        long long const n = problem.n;
        std::uniform_real_distribution<double> U(0, 1);
        w.resize(n);
        dw.resize(n);
        for (long long i = 0; i < n; ++i) {
            double const x = problem.input_xy[2 * i], y = problem.input_xy[2 * i + 1];
            w[i] = w_spread * U(rng);
            dw[i] = dw_spread * (0.7 * x - 0.4 * y + U(rng));
        }
        sweep.set_weights(w);
        bounds.prepare(dw.data());
    }

    TrialSeeds seeds(double t) const {
        TrialSeeds s = trial_seeds(problem.diagram, w.data(), dw.data(), bounds.slope.data(), bounds.offset.data());
        s.set_step(t);
        return s;
    }

    std::vector<double> trial_weights(double t) const {
        std::vector<double> wt(w.size());
        for (std::size_t i = 0; i < w.size(); ++i) wt[i] = std::fma(t, dw[i], w[i]);
        return wt;
    }

    // The exact cell of input seed g at w + t dw in the domain.
    oracle::ExactPolygon exact_cell(long long g, double t) const {
        auto const start = oracle::exact_polygon(problem.domain_xy.data(), problem.domain_ids.data(),
                                                 problem.vertex_count);
        auto const wt = trial_weights(t);
        return oracle::exact_power_cell(problem.input_xy.data(), wt.data(), problem.n, g, start);
    }
};

inline double exact_mass(oracle::PixelImage const& image, oracle::ExactPolygon const& cell) {
    if (cell.size() < 3) return 0.0;
    std::vector<double> x, y;
    for (int k = 0; k < cell.size(); ++k) {
        x.push_back(cell.x[k].get_d());
        y.push_back(cell.y[k].get_d());
    }
    return oracle::pixel_integrals(image, x, y).mass;
}

} // namespace zelk::zelkplan::testing
