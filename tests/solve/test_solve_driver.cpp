// The solve driver through the shipped unit: closed forms, invariances,
// start choices, stage planning, history and statistics, duplicates, and
// inputs that leave nothing to transport.
#include "tests/solve/solve_unit_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "solve/slots.hpp"
#include "tests/oracle/pixel_oracle.hpp"
#include "tests/solve/case_name.hpp"

namespace zelk {
namespace {

namespace stat = zelkplan::stat;
namespace slot = zelkplan::slot;
using test_support::solve;
using test_support::Solved;

bool is_timing(int k) {
    return k == stat::majorant_seconds || k == stat::diag_seconds || k == stat::assembly_seconds ||
           k == stat::linear_seconds || k == stat::bound_seconds || k == stat::wall_seconds;
}

bool all_finite(std::vector<double> const& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

oracle::PixelImage oracle_image(host::PixelImage const& p) {
    oracle::PixelImage im;
    im.rows = static_cast<int>(p.rows);
    im.cols = static_cast<int>(p.cols);
    im.values = p.pixels;
    im.origin[0] = p.origin[0], im.origin[1] = p.origin[1];
    im.axes[0][0] = p.axes[0], im.axes[0][1] = p.axes[1];
    im.axes[1][0] = p.axes[2], im.axes[1][1] = p.axes[3];
    return im;
}

// 150 seeds with varied targets on a 24 x 20 image of [0, 1.2] x [0, 1]
// with an empty disc.
host::SolveProblem base_problem() { return test_support::smooth_problem(150, 24, 20, 1.2, 1.0, 0.15, 1e-9, 21); }

// kx x ky seeds at the centres of a grid over [0, kx / 4] x [0, ky / 4] on
// a uniform image of 4 x 4 pixels per grid cell.
host::SolveProblem grid_problem(int kx, int ky) {
    host::SolveProblem p;
    for (int i = 0; i < kx; ++i)
        for (int j = 0; j < ky; ++j) p.positions.insert(p.positions.end(), {0.25 * i + 0.125, 0.25 * j + 0.125});
    p.image.rows = 4 * kx;
    p.image.cols = 4 * ky;
    p.image.pixels.assign(static_cast<std::size_t>(16 * kx * ky), 1.0);
    p.image.axes = {1.0 / 16, 0, 0, 1.0 / 16};
    p.box_hi = {0.25 * kx, 0.25 * ky};
    double const share = 0.0625;
    p.targets.assign(static_cast<std::size_t>(kx * ky), share);
    p.options = strategy::staged_options(1e-12 * share);
    p.options.lin = zelkplan::Lin::cholesky;
    p.options.blur_start = 0.5;
    p.options.blur_min = 0.1;
    return p;
}

TEST(SolveDriver, OneSeedCarriesTheWholeDomain) {
    host::SolveProblem p;
    p.positions = {0.3, 0.8};
    p.targets = {0.7};
    p.image = test_support::smooth_image(12, 10, 1.5, 1.0);
    p.box_hi = {1.5, 1.0};
    p.options = strategy::staged_options(1e-12);
    Solved const s = solve(p);
    ASSERT_EQ(s.text, nullptr);
    EXPECT_EQ(s.stat(stat::status), 1);
    EXPECT_EQ(s.stat(stat::iterations), 0);
    EXPECT_EQ(s.r.weights[0], 0.0);
    EXPECT_EQ(s.r.group_ids[0], 0);

    oracle::PixelIntegrals const q = oracle::pixel_integrals(oracle_image(p.image), {0, 1.5, 1.5, 0}, {0, 0, 1, 1});
    EXPECT_NEAR(s.r.masses[0], q.mass, 1e-14 * q.mass);
    EXPECT_NEAR(s.stat(stat::domain_mass), q.mass, 1e-14 * q.mass);
    EXPECT_NEAR(s.r.barycentres[0], q.first[0] / q.mass, 1e-14);
    EXPECT_NEAR(s.r.barycentres[1], q.first[1] / q.mass, 1e-14);
    double const cost = q.second - 2 * (0.3 * q.first[0] + 0.8 * q.first[1]) + q.mass * (0.3 * 0.3 + 0.8 * 0.8);
    EXPECT_NEAR(s.r.cost, cost, 1e-13 * cost);
    EXPECT_EQ(s.stat(stat::split_error), s.stat(stat::final_error));
    EXPECT_EQ(s.r.step_count, s.stat(stat::stages));
}

// Seeds on the line x = 0.5 over a density that varies along x only: every
// cell is a horizontal strip whose height is its share of the targets, in
// every stage, so the weights are the strips' closed form.
TEST(SolveDriver, CollinearSeedsGiveTheClosedFormStrips) {
    std::vector<double> const y = {0.55, 0.12, 0.81, 0.33, 0.68, 0.05, 0.93};
    std::vector<double> const nu = {0.2, 0.1, 0.15, 0.1, 0.15, 0.1, 0.2};
    host::SolveProblem p;
    for (double v : y) p.positions.insert(p.positions.end(), {0.5, v});
    p.targets = nu;
    p.image.rows = 8;
    p.image.cols = 5;
    p.image.axes = {1.0 / 8, 0, 0, 1.0 / 5};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 5; ++j) p.image.pixels.push_back(0.5 + 0.25 * i);
    p.options = strategy::staged_options(1e-14);
    Solved const s = solve(p);
    ASSERT_EQ(s.stat(stat::status), 1);

    // Boundary between neighbours a < b in height at Y: w_b - w_a = (y_a + y_b - 2 Y)(y_b - y_a).
    std::vector<std::size_t> order(y.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return y[a] < y[b]; });
    std::vector<double> exact(y.size(), 0.0);
    double boundary = 0;
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        std::size_t const a = order[k], b = order[k + 1];
        boundary += nu[a];
        exact[b] = exact[a] + (y[a] + y[b] - 2 * boundary) * (y[b] - y[a]);
    }
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(s.r.weights[i], exact[i] - exact[0], 1e-13) << i;
}

enum class Variant { shuffled, translated, scaled_targets, multigrid, conjugate_gradient };

struct VariantCase {
    std::string name;
    Variant variant;
};

class Invariance : public ::testing::TestWithParam<VariantCase> {};

TEST_P(Invariance, WeightsDoNotMove) {
    host::SolveProblem const p = base_problem();
    Solved const base = solve(p);
    ASSERT_EQ(base.stat(stat::status), 1);
    long long const n = static_cast<long long>(p.targets.size());

    host::SolveProblem q = p;
    std::vector<long long> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    double const dx = 0.375, dy = -0.625;
    switch (GetParam().variant) {
    case Variant::shuffled:
        std::shuffle(perm.begin(), perm.end(), std::mt19937_64(9));
        for (long long k = 0; k < n; ++k) {
            q.positions[2 * k] = p.positions[2 * perm[k]];
            q.positions[2 * k + 1] = p.positions[2 * perm[k] + 1];
            q.targets[k] = p.targets[perm[k]];
        }
        break;
    case Variant::translated:
        for (long long k = 0; k < n; ++k) q.positions[2 * k] += dx, q.positions[2 * k + 1] += dy;
        q.box_lo = {p.box_lo[0] + dx, p.box_lo[1] + dy};
        q.box_hi = {p.box_hi[0] + dx, p.box_hi[1] + dy};
        q.image.origin = {dx, dy};
        break;
    case Variant::scaled_targets:
        for (double& v : q.targets) v *= 3.5;
        break;
    case Variant::multigrid: q.options.lin = zelkplan::Lin::mg; break;
    case Variant::conjugate_gradient: q.options.lin = zelkplan::Lin::cg; break;
    }
    Solved const other = solve(q);
    ASSERT_EQ(other.stat(stat::status), 1);

    // Weights are compared in the gauge of the first input seed of the base.
    long long const anchor = std::find(perm.begin(), perm.end(), 0) - perm.begin();
    double const share = p.options.abs_tol / 1e-9;
    bool const translated = GetParam().variant == Variant::translated;
    for (long long k = 0; k < n; ++k) {
        long long const i = perm[k];
        EXPECT_NEAR(other.r.weights[k] - other.r.weights[anchor], base.r.weights[i], 1e-10) << k;
        EXPECT_NEAR(other.r.masses[k], base.r.masses[i], 1e-8 * share) << k;
        EXPECT_NEAR(other.r.barycentres[2 * k], base.r.barycentres[2 * i] + (translated ? dx : 0), 1e-10) << k;
        EXPECT_NEAR(other.r.barycentres[2 * k + 1], base.r.barycentres[2 * i + 1] + (translated ? dy : 0), 1e-10) << k;
    }
    EXPECT_NEAR(other.r.cost, base.r.cost, 1e-10 * base.r.cost);
}

INSTANTIATE_TEST_SUITE_P(Cases, Invariance,
                         ::testing::Values(VariantCase{"shuffled_input_order", Variant::shuffled},
                                           VariantCase{"seeds_domain_and_image_translated", Variant::translated},
                                           VariantCase{"targets_scaled", Variant::scaled_targets},
                                           VariantCase{"multigrid_as_cholesky", Variant::multigrid},
                                           VariantCase{"jacobi_cg_as_cholesky", Variant::conjugate_gradient}),
                         zelkplan::testing_models::CaseName{});

TEST(SolveDriver, FixedThreadCountIsBitReproducible) {
    host::SolvePack first = host::pack_solve(base_problem()), second = first;
    ASSERT_EQ(host::call_solve_text(test_support::solve_unit().entry(), first), nullptr);
    second.poison_outputs(0x5a);
    ASSERT_EQ(host::call_solve_text(test_support::solve_unit().entry(), second), nullptr);
    for (int s = slot::first_output; s <= slot::last_output; ++s) {
        if (s == slot::statistics) continue;
        EXPECT_EQ(first.tensors[s].bytes, second.tensors[s].bytes) << zelkplan::slot_table[s].name;
    }
    host::SolveResult const a = host::unpack_solve(first), b = host::unpack_solve(second);
    for (int k = 0; k < stat::count; ++k) {
        if (is_timing(k)) continue;
        EXPECT_EQ(a.statistics[k], b.statistics[k]) << stat::names[k];
    }
}

// Voronoi cells of grid centres are the grid cells: a uniform density meets
// equal targets at the start of every stage, blurred or not.
TEST(SolveDriver, GridSeedsOnUniformDensityConvergeAtIterationZeroInEveryStage) {
    host::SolveProblem p = grid_problem(5, 4);
    p.options.verbose = true;
    ::testing::internal::CaptureStdout();
    Solved const s = solve(p);
    std::string const out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(s.stat(stat::status), 1);
    EXPECT_EQ(s.stat(stat::iterations), 0);
    EXPECT_EQ(s.stat(stat::stages), 4);
    EXPECT_EQ(s.stat(stat::evaluations), 4);
    EXPECT_EQ(s.stat(stat::start_mode), 1);
    ASSERT_EQ(s.r.step_count, 4);
    double const scales[4] = {0.5, 0.25, 0.125, 0.0};
    for (int k = 0; k < 4; ++k) {
        auto const& row = s.r.history[k];
        EXPECT_EQ(row[0], k);
        EXPECT_EQ(row[1], 0.0);
        EXPECT_LE(row[4], p.options.abs_tol);
        EXPECT_EQ(row[5], k + 1);
        EXPECT_EQ(row[6], 1);
        EXPECT_EQ(row[7], scales[k]);
        char line[128];
        std::snprintf(line, sizeof line, "  stage %d / 4 : s = %.4e, domain mass 1.250000, smallest mass 6.250e-02\n",
                      k + 1, scales[k]);
        EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
    }
}

struct StartCase {
    std::string name;
    int weights; // 0 zero, 1 small, 2 one cell emptied
    bool keep, outside;
    std::vector<double> start_box;
    int want_mode;
    bool converges = true;
};

class StartChoice : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartChoice, PicksTheStartAndConverges) {
    StartCase const& c = GetParam();
    host::SolveProblem p = test_support::smooth_problem(40, 16, 16, 1.0, 1.0, 0.0, 1e-9, 8);
    long long const n = 40;
    if (c.outside)
        for (long long k = 0; k < n; ++k) p.positions[2 * k] = 1.3 + 0.5 * p.positions[2 * k];
    if (c.weights > 0) {
        p.start_weights.assign(n, 0.0);
        for (long long k = 0; k < n; ++k) p.start_weights[k] = 1e-4 * static_cast<double>(k % 3);
        if (c.weights == 2) p.start_weights[17] = -10.0;
    }
    p.options.keep_start_weights = c.keep;
    if (!c.start_box.empty()) std::copy(c.start_box.begin(), c.start_box.end(), p.start_box.begin());
    Solved const s = solve(p);
    ASSERT_EQ(s.text, nullptr);
    EXPECT_EQ(s.stat(stat::start_mode), c.want_mode);
    EXPECT_TRUE(all_finite(s.r.weights));
    if (c.converges) {
        EXPECT_EQ(s.stat(stat::status), 1);
    }
    if (c.weights == 2 && c.keep) {
        EXPECT_EQ(s.stat(stat::start_min_mass), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartChoice,
    ::testing::Values(StartCase{"zero_weights", 0, false, false, {}, 1},
                      StartCase{"given_weights", 1, false, false, {}, 0},
                      StartCase{"emptied_cell_restarts_from_zero", 2, false, false, {}, 1},
                      StartCase{"emptied_cell_kept", 2, true, false, {}, 0, false},
                      StartCase{"seeds_outside_start_from_the_box", 0, false, true, {}, 2},
                      StartCase{"seeds_outside_with_a_start_box", 0, false, true, {1, 0.2, 0.2, 0.8, 0.8}, 2},
                      StartCase{"seeds_outside_with_an_empty_start_box", 0, false, true, {1, 0.5, 0.5, 0.5, 0.5}, 1, false}),
    zelkplan::testing_models::CaseName{});

// Seeds on the line x = 0.5 over a uniform unit square: the cells are
// horizontal strips, so a start's smallest mass follows from its weights in
// closed form. Given weights are dropped for the zero start only when their
// smallest mass is below 0.001 times the smallest target and the zero start's
// is strictly larger.
TEST(SolveDriver, RestartFromZeroFollowsItsThresholds) {
    struct Case {
        std::string name;
        std::vector<double> y, weights;
        int want_mode;
    };
    // Two seeds at 1/4 and 3/4 with targets 1/2: with w_0 = 0 the boundary
    // lies at 1/2 - w_1, so the upper strip holds 1/2 + w_1.
    double const above = 0.002 * 0.5 - 0.5, below = 0.0005 * 0.5 - 0.5;
    std::vector<Case> const cases{
        {"smallest_mass_above_the_threshold", {0.25, 0.75}, {0, above}, 0},
        {"smallest_mass_below_the_threshold", {0.25, 0.75}, {0, below}, 1},
        // Three seeds 1e-6 apart around 1/2: the middle strip holds 1e-6
        // under equal weights, and the zero start gives the same masses.
        {"zero_start_no_better", {0.5 - 1e-6, 0.5, 0.5 + 1e-6}, {3, 3, 3}, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        host::SolveProblem p;
        for (double v : c.y) p.positions.insert(p.positions.end(), {0.5, v});
        long long const n = static_cast<long long>(c.y.size());
        p.targets.assign(static_cast<std::size_t>(n), 1.0 / static_cast<double>(n));
        p.start_weights = c.weights;
        p.image.rows = 4;
        p.image.cols = 4;
        p.image.axes = {0.25, 0, 0, 0.25};
        p.image.pixels.assign(16, 1.0);
        p.options = strategy::staged_options(1e-12);
        p.options.stage_mode = 0;
        p.options.max_iterations = 0;
        Solved const s = solve(p);
        ASSERT_EQ(s.text, nullptr);
        EXPECT_EQ(s.stat(stat::start_mode), c.want_mode);
    }
}

struct PlanCase {
    std::string name;
    int stage_mode;
    double trigger;
    int want_stages;
};

class StagePlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(StagePlan, CountsTheStages) {
    PlanCase const& c = GetParam();
    host::SolveProblem p = test_support::smooth_problem(30, 12, 12, 1.0, 1.0, 0.0, 1e-9, 2);
    p.options.stage_mode = c.stage_mode;
    p.options.stage_trigger = c.trigger;
    p.options.blur_start = 0.4;
    p.options.blur_min = 0.1;
    Solved const s = solve(p);
    EXPECT_EQ(s.stat(stat::status), 1);
    EXPECT_EQ(s.stat(stat::stages), c.want_stages);
    EXPECT_EQ(s.r.history.back()[7], 0.0) << "the last stage is unblurred";
}

INSTANTIATE_TEST_SUITE_P(Cases, StagePlan,
                         ::testing::Values(PlanCase{"always", 2, 0, 4}, PlanCase{"one_stage", 0, 0, 1},
                                           PlanCase{"unknown_mode", 3, 0, 1}, PlanCase{"when_needed_not_needed", 1, 0, 1},
                                           PlanCase{"when_needed_triggered", 1, 1e9, 4}),
                         zelkplan::testing_models::CaseName{});

// Stage planning only: the given blur options and no Newton iteration.
void plan_only(host::SolveProblem& p, int stage_mode, double blur_start, double blur_min) {
    p.options.stage_mode = stage_mode;
    p.options.blur_start = blur_start;
    p.options.blur_min = blur_min;
    p.options.max_iterations = 0;
}

// Blur scales left to the driver: the first is half the box diagonal, and
// they end at a quarter of the smaller pixel size. With blur_start 1 and
// ratio 2 the scales are powers of two, so a pixel of 1/4 puts the smallest
// scale exactly on 1/16 and a pixel a hair larger leaves it out.
TEST(SolveDriver, DefaultScalesComeFromTheBoxAndThePixels) {
    host::SolveProblem p = test_support::smooth_problem(20, 8, 8, 1.2, 1.0, 0.0, 1e-9, 4);
    plan_only(p, 2, 0, 0.3);
    Solved const first = solve(p);
    ASSERT_EQ(first.text, nullptr);
    ASSERT_FALSE(first.r.history.empty());
    EXPECT_EQ(first.r.history[0][7], 0.5 * std::sqrt(1.2 * 1.2 + 1.0 * 1.0));

    struct Case {
        std::string name;
        double h0, h1;
        int want_stages;
    };
    std::vector<Case> const cases{
        {"smallest_scale_on_a_quarter_pixel", 0.25, 0.5, 6},   // 1, 1/2, 1/4, 1/8, 1/16, 0
        {"smaller_pixel_axis_counts", 0.5, 0.25, 6},
        {"pixel_a_hair_larger", 0.25 * (1 + 1e-9), 0.5, 5},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        host::SolveProblem q = test_support::smooth_problem(20, 4, 4, 1.0, 1.0, 0.0, 1e-9, 4);
        q.image.axes = {c.h0, 0, 0, c.h1};
        plan_only(q, 2, 1, 0);
        q.options.blur_ratio = 2;
        Solved const s = solve(q);
        ASSERT_EQ(s.text, nullptr);
        EXPECT_EQ(s.stat(stat::stages), c.want_stages);
    }
}

// Stage mode 1 plans stages only when the smallest target times the trigger
// is strictly above the start's smallest mass m0. Targets of 1/2 make the
// product exact, so the trigger 2 m0 sits on the threshold.
TEST(SolveDriver, StageTriggerIsStrict) {
    host::SolveProblem p = test_support::smooth_problem(30, 12, 12, 1.0, 1.0, 0.0, 1e-9, 2);
    p.targets.assign(30, 0.5);
    plan_only(p, 1, 0.4, 0.1);
    p.options.stage_trigger = 0;
    Solved const probe = solve(p);
    ASSERT_EQ(probe.text, nullptr);
    double const m0 = probe.stat(stat::start_min_mass);
    ASSERT_GT(m0, 0.0);
    ASSERT_EQ(probe.stat(stat::stages), 1);

    p.options.stage_trigger = 2 * m0;
    EXPECT_EQ(solve(p).stat(stat::stages), 1) << "on the threshold";
    p.options.stage_trigger = std::nextafter(2 * m0, 1.0);
    EXPECT_EQ(solve(p).stat(stat::stages), 4) << "just above it";
}

// Seeds (x0 + dx u, y0 + dy v) outside the domain, from the problem's u, v
// in [0, 1); checks the start of the weights against the closed form.
void box_start_case(double x0, double dx, double y0, double dy) {
    host::SolveProblem p = test_support::smooth_problem(40, 16, 16, 1.0, 1.0, 0.0, 1e-9, 8);
    long long const n = 40;
    for (long long k = 0; k < n; ++k) {
        p.positions[2 * k] = x0 + dx * p.positions[2 * k];
        p.positions[2 * k + 1] = y0 + dy * p.positions[2 * k + 1];
    }
    p.options.max_iterations = 0;
    p.options.stage_mode = 0;
    Solved const s = solve(p);
    ASSERT_EQ(s.text, nullptr);
    ASSERT_EQ(s.stat(stat::start_mode), 2);

    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (long long k = 0; k < n; ++k)
        for (int d = 0; d < 2; ++d) {
            lo[d] = std::min(lo[d], p.positions[2 * k + d]);
            hi[d] = std::max(hi[d], p.positions[2 * k + d]);
        }
    double const l = std::min({1.0, 0.8 / (hi[0] - lo[0]), 0.8 / (hi[1] - lo[1])});
    double const t[2] = {0.5 - l * (lo[0] + hi[0]) / 2, 0.5 - l * (lo[1] + hi[1]) / 2};
    auto box_weight = [&](long long k) {
        double const x = p.positions[2 * k], y = p.positions[2 * k + 1];
        double const mx = l * x + t[0], my = l * y + t[1];
        return x * x + y * y - (mx * mx + my * my) / l;
    };
    for (long long k = 0; k < n; ++k)
        EXPECT_NEAR(s.r.weights[k], box_weight(k) - box_weight(0), 1e-12) << k;
}

// The box start maps the seeds' bounding box into the diagram box with a
// margin of a tenth of the box on each side, never enlarging it (scale l at
// most 1): w_k = |x_k|^2 - |l x_k + t|^2 / l. Without iterations the result
// is that start, shifted so that w_0 = 0.
TEST(SolveDriver, BoxStartKeepsATenthOfTheBoxFree) {
    struct Case {
        std::string name;
        double x0, dx, y0, dy;
    };
    std::vector<Case> const cases{
        {"shrunk_into_the_box", 1.3, 0.5, 0.0, 1.0},
        {"small_cluster_only_moved", 2.0, 0.1, 0.45, 0.1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        box_start_case(c.x0, c.dx, c.y0, c.dy);
    }
}

// A complete solve's statistics against its own history.
TEST(SolveDriver, StatisticsAgreeWithTheHistory) {
    host::SolveProblem const p = base_problem();
    Solved const s = solve(p);
    ASSERT_EQ(s.stat(stat::status), 1);
    auto const& h = s.r.history;
    ASSERT_EQ(s.r.step_count, static_cast<int>(h.size()));
    long long steps = 0;
    for (auto const& row : h) steps += row[1] > 0;
    EXPECT_EQ(s.stat(stat::iterations), steps);
    EXPECT_EQ(h.size(), steps + s.stat(stat::stages));
    EXPECT_EQ(s.stat(stat::evaluations), h.back()[5]);
    EXPECT_EQ(s.stat(stat::first_error), h.front()[4]);
    EXPECT_LE(s.stat(stat::final_error), p.options.abs_tol);
    EXPECT_EQ(s.stat(stat::split_error), s.stat(stat::final_error));
    EXPECT_EQ(s.stat(stat::clusters), 0);
    EXPECT_GT(s.stat(stat::first_eps), 0);
    double sum = 0;
    for (double m : s.r.masses) sum += m;
    EXPECT_NEAR(s.stat(stat::domain_mass), sum, 1e-13 * sum);
    for (long long k = 0; k < static_cast<long long>(p.targets.size()); ++k) EXPECT_EQ(s.r.group_ids[k], k);
    for (std::size_t k = 1; k < h.size(); ++k) EXPECT_GT(h[k][0], h[k - 1][0]) << "iterations number on";
}

struct EmptyCase {
    std::string name;
    bool zero_image, empty_domain;
};

class NothingToTransport : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(NothingToTransport, EndsWithFiniteOutputs) {
    host::SolveProblem p = test_support::smooth_problem(20, 8, 8, 1.0, 1.0, 0.0, 1e-9, 4);
    if (GetParam().zero_image) std::fill(p.image.pixels.begin(), p.image.pixels.end(), 0.0);
    host::SolvePack pack = host::pack_solve(p);
    if (GetParam().empty_domain) {
        pack.reshape(slot::domain_vertices, {0, 2});
        pack.reshape(slot::domain_cuts, {0});
        *pack.data<int>(slot::domain_vertex_count) = 0;
        *pack.data<int>(slot::domain_cut_count) = 0;
    }
    // A solve, whose text gives its status and the reason.
    char const* text = host::call_solve_text(test_support::solve_unit().entry(), pack);
    ASSERT_NE(text, nullptr);
    ASSERT_FALSE(host::refused(text)) << text;
    host::SolveResult const r = host::unpack_solve(pack);
    EXPECT_NE(r.statistics[stat::status], 1);
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "unit_solve: status %g: the density holds 0 over the domain (statistic 12), no mass to send",
                  r.statistics[stat::status]);
    EXPECT_STREQ(text, expected);
    EXPECT_TRUE(all_finite(r.weights));
    EXPECT_TRUE(all_finite(r.statistics));
    for (double m : r.masses) EXPECT_EQ(m, 0.0);
    EXPECT_EQ(r.barycentres, p.positions) << "an empty cell's barycentre is its seed";
    EXPECT_EQ(r.cost, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, NothingToTransport,
                         ::testing::Values(EmptyCase{"all_zero_image", true, false},
                                           EmptyCase{"empty_domain", false, true}),
                         zelkplan::testing_models::CaseName{});

struct HistoryCase {
    std::string name;
    long long rows, limit;
    int want_count;
    bool want_record;
};

class HistoryTable : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(HistoryTable, ClampsTheStepCount) {
    HistoryCase const& c = GetParam();
    host::SolveProblem p = base_problem();
    p.history_rows = c.rows;
    p.history_limit = c.limit;
    Solved const s = solve(p);
    ASSERT_EQ(s.stat(stat::status), 1);
    EXPECT_EQ(s.r.step_count, c.want_count);
    if (c.want_record) {
        ASSERT_EQ(s.r.errors.size(), 1u);
        EXPECT_EQ(s.r.errors[0].kind, 1);
        EXPECT_EQ(s.r.errors[0].id, 0);
        EXPECT_EQ(s.r.errors[0].value, c.rows);
    } else {
        EXPECT_EQ(s.r.error_count, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryTable,
                         ::testing::Values(HistoryCase{"rows_fewer_than_steps", 3, -1, 3, false},
                                           HistoryCase{"limit_below_the_rows_written", 3, 2, 2, true},
                                           HistoryCase{"no_rows", 0, -1, 0, false},
                                           HistoryCase{"limit_at_the_rows_written", 3, 3, 3, false}),
                         zelkplan::testing_models::CaseName{});

TEST(SolveDriver, NoIterationsKeepTheStartWeights) {
    host::SolveProblem p = test_support::smooth_problem(25, 10, 10, 1.0, 1.0, 0.0, 1e-9, 6);
    p.options.max_iterations = 0;
    p.start_weights.assign(25, 0.0);
    for (int k = 0; k < 25; ++k) p.start_weights[k] = 0.5 + 1e-3 * k;
    Solved const s = solve(p);
    EXPECT_EQ(s.stat(stat::status), 2);
    EXPECT_EQ(s.stat(stat::iterations), 0);
    EXPECT_EQ(s.stat(stat::start_mode), 0);
    EXPECT_EQ(s.r.step_count, s.stat(stat::stages));
    for (int k = 0; k < 25; ++k) EXPECT_EQ(s.r.weights[k], p.start_weights[k] - 0.5) << k;
}

// An image without columns has no pixel size along that axis; the scales
// run down to the other axis' pixel size instead of halving to underflow.
TEST(SolveDriver, AxisWithoutPixelsPlansFewStages) {
    host::SolveProblem p = test_support::smooth_problem(10, 8, 8, 1.0, 1.0, 0.0, 1e-9, 1);
    p.image.cols = 0;
    p.image.pixels.clear();
    p.image.axes = {0.125, 0, 0, 0.125};
    Solved const s = solve(p);
    // Solved, the text giving why it ends without converging: no mass.
    ASSERT_FALSE(host::refused(s.text)) << s.text;
    ASSERT_NE(s.text, nullptr);
    EXPECT_NE(std::string(s.text).find(": the density holds 0 over the domain (statistic 12)"), std::string::npos)
        << s.text;
    // Half the diagonal 0.7071 halved while at least one pixel, 0.125.
    EXPECT_EQ(s.stat(stat::stages), 4);
    EXPECT_TRUE(all_finite(s.r.weights));
}

struct DuplicateCase {
    std::string name;
    double excess; // of the pair's targets over the representative's cell, in units of abs_tol
    int want_status;
};

class Duplicates : public ::testing::TestWithParam<DuplicateCase> {};

// Seed 20 is declared a copy of grid seed 7 at its position, held one step
// below it, so its cell stays empty and seed 7 carries both targets. The
// cluster is judged by its mass shared out in proportion to the two equal
// targets, which halves the error that seed 7 alone shows: an excess of 1.5
// abs_tol converges while aggregated and misses de-aggregated.
TEST_P(Duplicates, JoinTheirRepresentative) {
    DuplicateCase const& c = GetParam();
    host::SolveProblem p = grid_problem(5, 4);
    double const share = p.targets[0], tol = 1e-6 * share;
    p.options.abs_tol = tol;
    p.positions.insert(p.positions.end(), {p.positions[14], p.positions[15]});
    p.targets[7] = 0.5 * (share + c.excess * tol);
    p.targets.push_back(p.targets[7]);
    p.duplicates = {20, 7};
    p.options.duplicate_step = 1e-3;
    Solved const s = solve(p);
    ASSERT_EQ(s.text, nullptr);
    EXPECT_EQ(s.stat(stat::status), c.want_status);
    EXPECT_EQ(s.stat(stat::iterations), 0);
    EXPECT_EQ(s.stat(stat::duplicates), 1);
    EXPECT_EQ(s.stat(stat::clusters), 1);
    EXPECT_EQ(s.stat(stat::cluster_seeds), 2);
    for (long long k = 0; k < 21; ++k) EXPECT_EQ(s.r.group_ids[k], k == 20 ? 7 : k);
    EXPECT_EQ(s.r.weights[20], s.r.weights[7] - 1e-3);
    EXPECT_EQ(s.r.masses[20], 0.0);
    // Both targets scaled to the domain mass, less the cell of seed 7.
    double const excess = c.excess * tol * 19.0 / 20.0;
    EXPECT_NEAR(s.stat(stat::split_error), excess, 1e-3 * tol);
    EXPECT_LE(s.stat(stat::final_error), tol);
}

INSTANTIATE_TEST_SUITE_P(Cases, Duplicates,
                         ::testing::Values(DuplicateCase{"targets_met", 0.0, 1},
                                           DuplicateCase{"representative_misses_the_folded_target", 1.5, 7}),
                         zelkplan::testing_models::CaseName{});

// One unblurred stage from zero weights on a steep density: full Newton
// steps would empty cells. With the step bound they are cut back to where
// every cell keeps its floor; without it, backtracking halves them.
TEST(SolveDriver, StepBoundIsHookedOnlyWhenAskedFor) {
    host::SolveProblem p = test_support::smooth_problem(200, 32, 32, 1.0, 1.0, 0.0, 1e-9, 31);
    for (double& v : p.image.pixels) v = std::pow(v, 4);
    double const mass = test_support::image_mass(p.image);
    std::mt19937_64 rng(1);
    p.targets = test_support::varied_targets(200, mass, rng);
    p.options.abs_tol = 1e-9 * mass / 200;
    p.options.stage_mode = 0;
    p.options.residual_mode = 0;
    for (int bound : {1, 0}) {
        p.options.step_bound = bound;
        Solved const s = solve(p);
        ASSERT_EQ(s.stat(stat::status), 1) << "step bound " << bound;
        if (bound == 1) {
            EXPECT_GT(s.stat(stat::bound_calls), 0);
            EXPECT_GT(s.stat(stat::bound_cells), 0);
            EXPECT_GT(s.stat(stat::bound_seconds), 0);
            EXPECT_EQ(s.stat(stat::halvings), 0);
        } else {
            EXPECT_EQ(s.stat(stat::bound_calls), 0);
            EXPECT_EQ(s.stat(stat::bound_seconds), 0);
            EXPECT_GT(s.stat(stat::halvings), 0);
        }
    }
}

// A staged solve over a density that the blur reshapes, so that every stage
// ends on masses of its own. Statistic 1 and the last history row belong to
// the last stage: both give max |m - nu| of the outputs against the targets
// scaled to that stage's domain mass (statistic 12), computed here as the
// driver scales them, bit for bit. Column 3 of that row is the smallest
// output mass over every seed: the table puts the smallest target at seed 0
// and at the last seed.
struct LastStageCase {
    char const* name;
    bool smallest_first;
    friend void PrintTo(LastStageCase const& c, std::ostream* os) { *os << c.name; }
};

class LastStage : public ::testing::TestWithParam<LastStageCase> {};

TEST_P(LastStage, GivesStatistic1AndTheLastHistoryRow) {
    host::SolveProblem p = test_support::smooth_problem(16, 24, 20, 1.2, 1.0, 0.0, 1e-8, 11);
    p.options.stage_mode = 2;
    std::size_t const k = GetParam().smallest_first ? 0 : p.targets.size() - 1;
    double const least = *std::min_element(p.targets.begin(), p.targets.end());
    p.targets[k] = 0.5 * least;
    Solved const s = solve(p);
    ASSERT_EQ(s.text, nullptr) << s.text;
    ASSERT_EQ(s.stat(stat::status), 1);
    ASSERT_GE(s.stat(stat::stages), 3);

    double const D = s.stat(stat::domain_mass);
    double S = 0;
    for (double v : p.targets) S += v;
    double worst = 0;
    for (std::size_t i = 0; i < p.targets.size(); ++i)
        worst = std::max(worst, std::abs(p.targets[i] * (D / S) - s.r.masses[i]));
    EXPECT_EQ(s.stat(stat::final_error), worst);
    EXPECT_NE(s.stat(stat::final_error), s.stat(stat::first_error));

    ASSERT_GT(s.r.step_count, 0);
    auto const& last = s.r.history[static_cast<std::size_t>(s.r.step_count - 1)];
    EXPECT_EQ(last[7], 0.0) << "the unblurred stage";
    EXPECT_EQ(last[4], worst);
    auto const smallest = std::min_element(s.r.masses.begin(), s.r.masses.end());
    ASSERT_EQ(static_cast<std::size_t>(smallest - s.r.masses.begin()), k);
    EXPECT_EQ(last[3], *smallest);
}

INSTANTIATE_TEST_SUITE_P(SolveDriver, LastStage,
                         ::testing::Values(LastStageCase{"smallest_target_at_seed_0", true},
                                           LastStageCase{"smallest_target_at_the_last_seed", false}),
                         [](auto const& i) { return std::string(i.param.name); });

} // namespace
} // namespace zelk
