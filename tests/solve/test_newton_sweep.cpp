// The Newton iteration through the real sweep (engine cells, pixel integrals)
// and the library's sparse Cholesky: collinear seeds whose cells are strips
// reach the closed-form weights in one step, and a thousand random seeds on a
// non-uniform image converge to 1e-10 of the image mass.
#include "solve/newton/newton.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "common/cpu_thread_pool.hpp"
#include "tests/solve/newton_models.hpp"
#include "tests/solve/sweep_fixture.hpp"

namespace zelk::zelkplan {
namespace {

using testing::PixelSetup;
using testing::SweepProblem;
using testing::SweepT;

NewtonOptions lin_options(double abs_tol) {
    NewtonOptions o;
    o.abs_tol = abs_tol;
    o.max_iterations = 100;
    o.max_trials = 40;
    o.min_step = 1e-12;
    o.step_growth = 2;
    return o;
}

struct RealStage {
    SweepT sweep;
    std::unique_ptr<LinearSolver> solver;
    Newton<SweepT> newton;

    RealStage(SweepProblem& P, std::vector<double> targets, NewtonOptions o)
        : sweep(P.sweep()), solver(linear_solver(Lin::cholesky, P.n, 2, LinearOptions{})) {
        solver->set_order(sweep.tree_position);
        newton.sweep = &sweep;
        newton.solver = solver.get();
        newton.options = o;
        newton.targets = std::move(targets);
        newton.aggregation.n = P.n;
        newton.aggregation.abs_tol = o.abs_tol;
    }
};

// Seeds on the vertical line x = 0.5 over an image whose rows (along x) each
// have their own density: every cell is a horizontal strip of the unit square
// whose mass is C times its height, C the integral of one column.
TEST(NewtonSweep, CollinearSeedsReachClosedFormInOneStep) {
    CpuThreadPool pool(3);
    std::vector<double> const y = {0.55, 0.12, 0.81, 0.33, 0.68, 0.05, 0.93};
    std::vector<double> xy;
    for (double v : y) xy.insert(xy.end(), {0.5, v});
    PixelSetup im;
    im.rows = 8;
    im.cols = 5;
    im.axes[0][0] = 1.0 / 8;
    im.axes[1][1] = 1.0 / 5;
    double column = 0;
    for (long long i = 0; i < im.rows; ++i) {
        double const rho = 0.5 + 0.25 * static_cast<double>(i);
        column += rho / 8;
        for (long long j = 0; j < im.cols; ++j) im.values.push_back(rho);
    }
    SweepProblem P(xy, testing::unit_square(), testing::square_ids(), im, &pool);
    std::vector<double> nu = {0.2, 0.1, 0.15, 0.1, 0.15, 0.1, 0.2};
    for (double& v : nu) v *= column;

    RealStage s(P, nu, lin_options(1e-12 * column));
    ASSERT_TRUE(s.newton.run(std::vector<double>(y.size(), 0.0), false));
    EXPECT_EQ(s.newton.iterations, 1);
    EXPECT_EQ(s.newton.halvings, 0);
    std::vector<double> const exact = testing_models::StripModel(y, column).exact_weights(nu);
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(s.newton.weights[i], exact[i], 1e-12) << i;
}

TEST(NewtonSweep, ThousandSeedsOnNonUniformImage) {
    CpuThreadPool pool(4);
    std::mt19937_64 rng(2024);
    long long const n = 1000;
    PixelSetup im = testing::random_image(64, 48, rng);
    // A smooth gradient under the pixel noise: the densest corner is about
    // eight times the sparsest.
    for (long long i = 0; i < im.rows; ++i)
        for (long long j = 0; j < im.cols; ++j)
            im.values[i * im.cols + j] *= 0.4 + 3.0 * static_cast<double>(i * j) / static_cast<double>(im.rows * im.cols);
    double image_mass = 0;
    for (double v : im.values) image_mass += v / static_cast<double>(im.rows * im.cols);

    SweepProblem P(testing::random_points(n, rng), testing::unit_square(), testing::square_ids(), im, &pool);
    std::uniform_real_distribution<double> U(0.5, 1.5);
    std::vector<double> nu(n);
    double total = 0;
    for (double& v : nu) total += v = U(rng);
    for (double& v : nu) v *= image_mass / total;

    double const tol = 1e-10 * image_mass;
    RealStage s(P, nu, lin_options(tol));
    ASSERT_TRUE(s.newton.run(std::vector<double>(n, 0.0), false));
    EXPECT_EQ(s.newton.status, 1);
    EXPECT_EQ(s.newton.aggregation.cluster_count(), 0);
    EXPECT_LE(s.newton.max_error, tol);

    // Measured again from the final weights alone.
    std::vector<double> m;
    s.sweep.set_weights(s.newton.weights);
    s.sweep.measures(m, nullptr);
    double worst = 0, sum = 0;
    for (long long i = 0; i < n; ++i) {
        worst = std::max(worst, std::abs(m[i] - nu[i]));
        sum += m[i];
    }
    EXPECT_LE(worst, tol);
    EXPECT_NEAR(sum, image_mass, 1e-12 * image_mass);
}

} // namespace
} // namespace zelk::zelkplan
