// Complete solves through the shipped unit on the inputs that callers get
// wrong in practice: each ends in a refusal text or a failure status, never
// in status 1; and the extreme inputs that are sound still converge.
#include "tests/solve/solve_unit_support.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "solve/slots.hpp"

namespace zelk {
namespace {

namespace stat = zelkplan::stat;
using test_support::Solved;

double const nan = std::numeric_limits<double>::quiet_NaN();
double const inf = std::numeric_limits<double>::infinity();

// 12 seeds with varied targets on a 16 x 12 image of [0, 1.2] x [0, 1].
host::SolveProblem base() {
    host::SolveProblem p = test_support::smooth_problem(12, 16, 12, 1.2, 1.0, 0.0, 1e-9, 5);
    p.start_weights.assign(12, 0.0);
    return p;
}

Solved solve_packed(host::SolvePack pack) {
    Solved s{std::move(pack), {}, nullptr};
    s.text = host::call_solve_text(test_support::solve_unit().entry(), s.pack);
    s.r = host::unpack_solve(s.pack);
    return s;
}

struct Trigger {
    char const* name;
    std::function<void(host::SolveProblem&)> problem;     // applied before packing
    std::function<void(host::SolvePack&)> pack;           // applied after packing (may be empty)
    char const* text_start;                               // the text starts so; null: no text
    int status = 0;                                       // 0: refused; else the solve's status
    friend void PrintTo(Trigger const& t, std::ostream* os) { *os << t.name; }
};

auto none() {
    return [](host::SolveProblem&) {};
}

template <class T>
std::function<void(host::SolvePack&)> element(int s, long long i, T v) {
    return [s, i, v](host::SolvePack& p) { std::memcpy(p.tensors[s].bytes.data() + sizeof(T) * i, &v, sizeof v); };
}

std::vector<Trigger> triggers() {
    return {
        {"start_weight_nan", [](host::SolveProblem& p) { p.start_weights[3] = nan; }, {},
         "unit_solve: slot 17 (start_weights): element (3) is nan"},
        {"start_weight_inf", [](host::SolveProblem& p) { p.start_weights[0] = inf; }, {},
         "unit_solve: slot 17 (start_weights): element (0) is inf"},
        {"seed_nan", none(), element(10, 7, nan), "unit_solve: slot 10 (positions): element (3, 1) is nan"},
        {"target_nan", [](host::SolveProblem& p) { p.targets[5] = nan; }, {},
         "unit_solve: slot 16 (targets): element (5) is nan"},
        {"pixel_nan", [](host::SolveProblem& p) { p.image.pixels[40] = nan; }, {},
         "unit_solve: slot 55 (pixels): element (3, 4) is nan"},
        {"pixel_inf", [](host::SolveProblem& p) { p.image.pixels[0] = inf; }, {},
         "unit_solve: slot 55 (pixels): element (0, 0) is inf"},
        {"domain_vertex_nan", none(), element(12, 5, nan),
         "unit_solve: slot 12 (domain_vertices): element (2, 1) is nan"},
        {"two_seeds_at_one_point",
         [](host::SolveProblem& p) { p.positions[8] = p.positions[2], p.positions[9] = p.positions[3]; }, {},
         "unit_solve: slot 10 (positions): the seeds 1 and 4 (input order) both lie at"},
        {"twenty_seeds_at_one_point",
         [](host::SolveProblem& p) {
             p.positions.assign(40, 0.5);
             p.targets.assign(20, test_support::image_mass(p.image) / 20);
             p.start_weights.assign(20, 0.0);
         },
         {}, "unit_solve: slot 10 (positions): the seeds 0 and 1 (input order) both lie at (0.5, 0.5)"},
        {"root_range_empty", none(), element<std::int64_t>(6, 0, 0),
         "unit_solve: slot 5 (bsp_first): node 0 (the root) has the range [0, 0)"},
        {"node_box_nan", none(), element(7, 4, nan), "unit_solve: slot 7 (bsp_box): node 1 has the box [nan,"},
        {"min_step_nan", [](host::SolveProblem& p) { p.options.min_step = nan; }, {},
         "unit_solve: slot 22 (min_step): nan, the option must be a finite number"},
        {"abs_tol_nan", [](host::SolveProblem& p) { p.options.abs_tol = nan; }, {},
         "unit_solve: slot 20 (abs_tol): nan, the option must be a finite number"},
        {"capacity_2_60", [](host::SolveProblem& p) { p.options.vertices_per_cell = 1ll << 60; }, {},
         "unit_solve: slot 48 (vertices_per_cell): 1152921504606846976 vertices per cell, a cell record holds"},
        // The domain's right edge marked as lying at infinity: every cell
        // that reaches it would reach past the image's mass.
        {"domain_edge_at_infinity", none(), element<std::int32_t>(13, 1, INT_MIN),
         "unit_solve: slot 13 (domain_cuts): edge 1 has the id -2147483648, which marks an edge at infinity"},
        {"domain_edge_with_the_id_of_a_pixel_line", none(), element<std::int32_t>(13, 3, INT_MIN + 1),
         "unit_solve: slot 13 (domain_cuts): edge 3 has the id -2147483647, which marks a pixel line"},
        // Values that describe no transport: a negative target, a tolerance
        // nothing meets, and paired duplicates at one point that no step
        // holds apart.
        {"negative_target", [](host::SolveProblem& p) { p.targets[3] = -0.01; }, {},
         "unit_solve: slot 16 (targets): element (3) is -0.01, a target mass must not be negative"},
        {"negative_abs_tol", [](host::SolveProblem& p) { p.options.abs_tol = -1e-9; }, {},
         "unit_solve: slot 20 (abs_tol): -1e-09 with rel_tol (slot 21) 0, no masses meet a negative tolerance"},
        {"paired_duplicates_at_one_point_with_step_0",
         [](host::SolveProblem& p) {
             p.positions[22] = p.positions[6], p.positions[23] = p.positions[7];
             p.duplicates = {11, 3};
             p.options.duplicate_step = 0;
         },
         {}, "unit_solve: slot 50 (duplicate_step): 0, and the seeds 3 and 11 (input order), paired by the duplicate"},
        // Inputs with a meaning that no solve can meet: the status, with
        // the reason in the text.
        {"density_of_zeros", [](host::SolveProblem& p) { p.image.pixels.assign(p.image.pixels.size(), 0.0); }, {},
         "unit_solve: status 3: the density holds 0 over the domain (statistic 12), no mass to send", 3},
        {"density_of_negative_values",
         [](host::SolveProblem& p) {
             for (double& v : p.image.pixels) v = -v;
         },
         {}, "unit_solve: status 3: the density holds -", 3},
        {"every_target_zero", [](host::SolveProblem& p) { p.targets.assign(12, 0.0); }, {},
         "unit_solve: status 3: every target (slot 16) is 0, and the density holds 1.", 3},
        {"abs_tol_0", [](host::SolveProblem& p) { p.options.abs_tol = 0; }, {},
         "unit_solve: status 3: abs_tol (slot 20) is 0 and rel_tol (slot 21) 0, a tolerance that only masses equal "
         "to their targets meet",
         3},
        {"a_zero_target", [](host::SolveProblem& p) { p.targets[3] = 0; }, {},
         "unit_solve: status 3: the target of seed 3 (slot 16) is 0, and the Newton steps do not shrink a cell",
         3},
        // A density of negative net mass (a checkerboard of +-1 with a
        // negative offset): its cells' masses add up to the domain's, which
        // the margin of rounding must not take for overlapping cells.
        {"density_of_negative_net_mass",
         [](host::SolveProblem& p) {
             for (long long r = 0; r < p.image.rows; ++r)
                 for (long long c = 0; c < p.image.cols; ++c)
                     p.image.pixels[r * p.image.cols + c] = ((r + c) % 2 ? 1.0 : -1.0) - 0.5;
         },
         {}, "unit_solve: status 3: the density holds -", 3},
        // Finite, and so no refusal: the squared distances overflow and every
        // cell is the whole domain.
        {"seed_at_1e154", [](host::SolveProblem& p) { p.positions[6] = 1e154, p.positions[7] = 0.5; }, {},
         "unit_solve: status 5: the masses of the cells at the start of a stage add up to ", 5},
        {"seed_at_1e154_on_the_other_axis",
         [](host::SolveProblem& p) { p.positions[6] = 0.5, p.positions[7] = 1e154; }, {},
         "unit_solve: status 5: the masses of the cells at the start of a stage add up to ", 5},
        // Far off along the diagonal, the seed's cell stays empty whatever
        // its weight: the steps are refused.
        {"seed_at_1e154_on_the_diagonal",
         [](host::SolveProblem& p) { p.positions[6] = 1e154, p.positions[7] = 1e154; }, {}, nullptr, 3},
    };
}

class Degenerate : public ::testing::TestWithParam<Trigger> {};

TEST_P(Degenerate, NeverComesBackAsSuccess) {
    Trigger const& c = GetParam();
    for (int mode : {0, 1}) { // the lin and log residuals
        host::SolveProblem p = base();
        p.options.residual_mode = mode;
        c.problem(p);
        host::SolvePack pack = host::pack_solve(p);
        if (c.pack) c.pack(pack);
        Solved const s = solve_packed(std::move(pack));
        if (c.text_start) {
            ASSERT_NE(s.text, nullptr) << "mode " << mode;
            EXPECT_EQ(std::string(s.text).rfind(c.text_start, 0), 0u) << s.text;
        } else {
            ASSERT_EQ(s.text, nullptr) << s.text;
        }
        EXPECT_EQ(s.stat(stat::status), c.status) << "mode " << mode;
        if (c.status == 0) continue;
        // A solve that ran leaves finite statistics (the status 5 of these
        // rows sums finite masses).
        for (int k = 0; k < stat::count; ++k) EXPECT_TRUE(std::isfinite(s.stat(k))) << "statistic " << k;
        if (c.status != 5) continue;
        // The caller sees the limit, the first stage's domain mass with its
        // margin, and the sum that passed it: every cell the whole domain
        // (statistics 24 and 25, read by their positions).
        double const limit = s.stat(24), sum = s.stat(25);
        double const mass = test_support::image_mass(p.image);
        EXPECT_GT(limit, mass);
        EXPECT_LT(limit, 1.1 * mass);
        EXPECT_NEAR(sum, 12 * limit, 1e-7 * sum);
        EXPECT_EQ(s.stat(stat::iterations), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Degenerate, ::testing::ValuesIn(triggers()),
                         [](auto const& info) { return std::string(info.param.name); });

// Extreme inputs that a diagram can hold: a start weight of 1e300 (the
// restart from zero takes over) and a seed far outside the domain.
TEST(DegenerateButSound, ExtremeValuesStillConverge) {
    struct Case {
        char const* name;
        std::function<void(host::SolveProblem&)> change;
    };
    for (Case const& c : {Case{"weight_1e300", [](host::SolveProblem& p) { p.start_weights[4] = 1e300; }},
                          Case{"weight_minus_1e300", [](host::SolveProblem& p) { p.start_weights[4] = -1e300; }},
                          Case{"seed_at_1e6", [](host::SolveProblem& p) { p.positions[6] = 1e6; }}}) {
        host::SolveProblem p = base();
        c.change(p);
        Solved const s = test_support::solve(p);
        ASSERT_EQ(s.text, nullptr) << c.name << ": " << s.text;
        EXPECT_EQ(s.stat(stat::status), 1) << c.name;
        double const mass = test_support::image_mass(p.image);
        double const total = std::accumulate(s.r.masses.begin(), s.r.masses.end(), 0.0);
        EXPECT_NEAR(total, mass, 1e-12 * mass) << c.name;
        for (std::size_t i = 0; i < p.targets.size(); ++i)
            EXPECT_NEAR(s.r.masses[i], p.targets[i], p.options.abs_tol) << c.name << " seed " << i;
        EXPECT_EQ(s.stat(stat::mass_limit), 0) << c.name;
        EXPECT_EQ(s.stat(stat::unsound_mass), 0) << c.name;
    }
}

// A density whose values nearly cancel (a checkerboard of exact +-1 with a
// tiny excess in one pixel): the cells' masses add up to the domain's small
// mass with the rounding of terms of size 1, which the margin must allow for
// (it scales with the mass of |rho|, not with the domain's mass).
TEST(DegenerateButSound, ADensityThatNearlyCancelsIsNotTakenForOverlappingCells) {
    for (double excess : {1e-12, 1e-10}) {
        host::SolveProblem p = base();
        for (long long r = 0; r < p.image.rows; ++r)
            for (long long c = 0; c < p.image.cols; ++c) p.image.pixels[r * p.image.cols + c] = (r + c) % 2 ? 1 : -1;
        p.image.pixels[40] += excess;
        double const mass = test_support::image_mass(p.image);
        p.targets.assign(12, mass / 12);
        Solved const s = test_support::solve(p);
        ASSERT_EQ(s.text, nullptr) << excess << ": " << s.text;
        EXPECT_EQ(s.stat(stat::status), 1) << excess;
        EXPECT_EQ(s.stat(stat::unsound_mass), 0) << excess;
        double const total = std::accumulate(s.r.masses.begin(), s.r.masses.end(), 0.0);
        double const magnitude = p.image.axes[0] * p.image.axes[3] * static_cast<double>(p.image.pixels.size());
        EXPECT_NEAR(total, mass, 1e-14 * magnitude) << excess;
        for (std::size_t i = 0; i < p.targets.size(); ++i)
            EXPECT_NEAR(s.r.masses[i], p.targets[i], p.options.abs_tol) << excess << " seed " << i;
    }
}

// A duplicate far out: either its cell stays empty, and the solve is the one
// with the duplicate at its representative's point, cost included (an empty
// cell adds nothing, though |p|^2 of its seed overflows), or the power
// distances overflow, every cell is the whole domain and the status says so.
// Far along x the cells stay sound; far along y the node boxes that hold the
// seed overflow the walk's bounds today, so there status 5 is also sound.
TEST(DegenerateButSound, ADuplicateFarOutIsTheSolveWithoutItOrStatus5) {
    auto with_duplicate_at = [](double x, double y) {
        host::SolveProblem p = base();
        p.positions.insert(p.positions.end(), {x, y});
        p.targets.push_back(0.0);
        p.start_weights.push_back(0.0);
        p.duplicates = {12, 0};
        p.options.duplicate_step = 1e-3;
        return p;
    };
    host::SolveProblem reference = with_duplicate_at(0, 0);
    reference.positions[24] = reference.positions[0], reference.positions[25] = reference.positions[1];
    Solved const r = test_support::solve(reference);
    ASSERT_EQ(r.text, nullptr) << r.text;
    ASSERT_EQ(r.stat(stat::status), 1);
    struct Far {
        double x, y;
        bool may_fail;
    };
    for (Far const f : {Far{1e300, 0.5, false}, Far{-1e300, 0.5, false}, Far{1e154, 0.5, false},
                        Far{0.5, 1e300, true}, Far{1e300, 1e300, true}, Far{-1e160, -1e160, true}}) {
        Solved const s = test_support::solve(with_duplicate_at(f.x, f.y));
        if (f.may_fail && s.stat(stat::status) == 5) {
            ASSERT_NE(s.text, nullptr);
            EXPECT_EQ(std::string(s.text).rfind("unit_solve: status 5: ", 0), 0u) << s.text;
            continue;
        }
        ASSERT_EQ(s.text, nullptr) << s.text;
        ASSERT_EQ(s.stat(stat::status), 1) << f.x << ", " << f.y;
        EXPECT_EQ(s.r.masses[12], 0) << f.x << ", " << f.y;
        EXPECT_NEAR(s.r.cost, r.r.cost, 1e-12 * r.r.cost) << f.x << ", " << f.y;
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(s.r.masses[i], r.r.masses[i], 1e-12) << f.x << ", " << f.y << " seed " << i;
    }
}

// Status 5 ends the stage loop as a failed linear solve does: a seed at
// 1e154 overflows the power distances, the first stage's start masses add up
// past the domain's, and no later stage runs, so the history holds that
// stage's start row alone while every planned stage is counted.
TEST(DegenerateButSound, Status5EndsTheStageLoop) {
    host::SolveProblem p = base();
    p.positions[6] = 1e154, p.positions[7] = 0.5;
    p.options.stage_mode = 2;
    Solved const s = test_support::solve(p);
    ASSERT_NE(s.text, nullptr);
    EXPECT_EQ(std::string(s.text).rfind("unit_solve: status 5: ", 0), 0u) << s.text;
    ASSERT_EQ(s.stat(stat::status), 5);
    EXPECT_GE(s.stat(stat::stages), 3);
    ASSERT_EQ(s.r.step_count, 1);
    EXPECT_EQ(s.r.history[0][0], 0);
    EXPECT_GT(s.r.history[0][7], 0) << "the first stage, blurred";
    EXPECT_EQ(s.stat(stat::iterations), 0);
}

} // namespace
} // namespace zelk
