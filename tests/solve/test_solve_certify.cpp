// Certification of complete solves by independent oracles: the cells of the
// returned weights are rebuilt in exact rational arithmetic and integrated
// over the pixels by the exact clipper; every cell must carry its stage
// target, and masses, barycentres and cost must be the oracle's.
#include "tests/solve/solve_unit_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/oracle/exact_cell.hpp"
#include "tests/oracle/pixel_oracle.hpp"
#include "tests/solve/case_name.hpp"

namespace zelk {
namespace {

namespace stat = zelkplan::stat;
using test_support::Solved;

// Each case sets n seeds on a rows x cols image covering a width x height box, with `hole` handed
// to smooth_problem and `seed` driving its random choices; `name` labels the instantiated test.
struct CertifyCase {
    std::string name;
    long long n, rows, cols;
    double width, height, hole;
    unsigned seed;
};

class Certify : public ::testing::TestWithParam<CertifyCase> {};

TEST_P(Certify, CellsOfTheWeightsCarryTheirTargets) {
    CertifyCase const& c = GetParam();
    host::SolveProblem const p =
        test_support::smooth_problem(c.n, c.rows, c.cols, c.width, c.height, c.hole, 1e-6, c.seed);
    Solved const s = test_support::solve(p);
    ASSERT_EQ(s.text, nullptr);
    ASSERT_EQ(s.stat(stat::status), 1);
    double const abs_tol = p.options.abs_tol;

    // The oracle reads the solve's own pixels, so both sides integrate the same density; only axes
    // entries 0 and 3 of p.image.axes are copied, onto the oracle's diagonal.
    oracle::PixelImage im;
    im.rows = static_cast<int>(p.image.rows);
    im.cols = static_cast<int>(p.image.cols);
    im.values = p.image.pixels;
    im.axes[0][0] = p.image.axes[0];
    im.axes[1][1] = p.image.axes[3];
    // The domain's corners run counter-clockwise from the origin, and each of its four edges gets
    // its own negative id.
    double const box[8] = {0, 0, c.width, 0, c.width, c.height, 0, c.height};
    int const ids[4] = {-1, -2, -3, -4};
    oracle::ExactPolygon const domain = oracle::exact_polygon(box, ids, 4);

    long long const n = c.n;
    double const domain_mass = s.stat(stat::domain_mass);
    double target_sum = 0;
    for (double v : p.targets) target_sum += v;
    // Integration round-off of one cell: its vertices rounded to doubles.
    double const roundoff = 1e-11 * domain_mass / static_cast<double>(n);

    double mass_sum = 0, cost = 0, worst_target = 0, worst_mass = 0, worst_centre = 0;
    for (long long i = 0; i < n; ++i) {
        // The cell is clipped to the domain in exact rationals and only rounded to doubles, by
        // get_d, for the pixel integration.
        oracle::ExactPolygon const cell = oracle::exact_power_cell(p.positions.data(), s.r.weights.data(), n, i, domain);
        oracle::PixelIntegrals q;
        if (cell.size() >= 3) {
            std::vector<double> x, y;
            for (int k = 0; k < cell.size(); ++k) x.push_back(cell.x[k].get_d()), y.push_back(cell.y[k].get_d());
            q = oracle::pixel_integrals(im, x, y);
        }
        // Targets are rescaled to sum to the domain's mass: targets summing to 2 over a domain
        // mass of 1 halve each one.
        double const stage_target = p.targets[i] * domain_mass / target_sum;
        worst_target = std::max(worst_target, std::abs(q.mass - stage_target));
        worst_mass = std::max(worst_mass, std::abs(q.mass - s.r.masses[i]));
        double const px = p.positions[2 * i], py = p.positions[2 * i + 1];
        ASSERT_GT(q.mass, 0) << "cell " << i;
        worst_centre = std::max({worst_centre, std::abs(q.first[0] / q.mass - s.r.barycentres[2 * i]),
                                 std::abs(q.first[1] / q.mass - s.r.barycentres[2 * i + 1])});
        mass_sum += q.mass;
        // The transport cost of the cell expands |x - p|^2 = |x|^2 - 2 p.x + |p|^2 under the
        // integral, so it needs only the oracle's mass and first and second moments.
        cost += q.second - 2 * (px * q.first[0] + py * q.first[1]) + q.mass * (px * px + py * py);
    }
    EXPECT_LE(worst_target, abs_tol + roundoff);
    EXPECT_LE(worst_mass, roundoff);
    // The barycentre error is judged against the larger side of the domain, not against the cell.
    EXPECT_LE(worst_centre, 1e-12 * std::max(c.width, c.height));
    EXPECT_NEAR(mass_sum, test_support::image_mass(p.image), 1e-12 * mass_sum);
    EXPECT_NEAR(mass_sum, domain_mass, 1e-12 * mass_sum);
    EXPECT_NEAR(s.r.cost, cost, 1e-12 * cost);
}

INSTANTIATE_TEST_SUITE_P(Cases, Certify,
                         ::testing::Values(CertifyCase{"n1000_rectangle_with_hole", 1000, 72, 48, 1.5, 1.0, 0.2, 3},
                                           CertifyCase{"n10000_with_hole", 10000, 160, 100, 1.6, 1.0, 0.25, 5}),
                         zelkplan::testing_models::CaseName{});

} // namespace
} // namespace zelk
