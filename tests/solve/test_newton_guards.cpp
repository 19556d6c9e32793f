// The Newton iteration on masses that no partition of the domain can have
// (not finite, or summing to more than the domain holds) and on steps halved
// to nothing: neither is ever taken for convergence, and every stage ends.
#include "solve/newton/newton.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "tests/solve/newton_models.hpp"

namespace zelk::zelkplan {
namespace {

using testing_models::DenseSolver;
using testing_models::StripModel;

double const nan = std::numeric_limits<double>::quiet_NaN();
double const inf = std::numeric_limits<double>::infinity();

// The strips of StripModel with their masses passed through `corrupt`
// (evaluation number from 1, masses) before the iteration sees them.
struct CorruptedStrips {
    StripModel strips;
    std::function<void(int, std::vector<double>&)> corrupt;
    int diag_count = 0;
    double majorant_seconds = 0;
    double diag_seconds = 0;

    explicit CorruptedStrips(std::vector<double> x, double column) : strips(std::move(x), column) {}
    void set_weights(std::vector<double> const& w) { strips.set_weights(w); }
    void measures(std::vector<double>& masses, std::vector<Facet>* facets) {
        strips.measures(masses, facets);
        ++diag_count;
        if (corrupt) corrupt(diag_count, masses);
    }
};

NewtonOptions options(int mode) {
    NewtonOptions o;
    o.abs_tol = 1e-12;
    o.max_iterations = 30;
    o.max_trials = 12;
    o.min_step = 1e-6;
    o.step_growth = 2;
    o.residual_mode = mode;
    return o;
}

std::vector<double> const strip_x = {0.62, 0.1, 0.35, 0.8, 0.5};
std::vector<double> const strip_nu = {0.3, 0.5, 0.4, 0.2, 0.6}; // sum 2 = column integral

double sum(std::vector<double> const& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

struct Stage {
    CorruptedStrips model;
    DenseSolver solver;
    Newton<CorruptedStrips> newton;
    std::vector<double> accepted_sums; // mass sum of every state the hook sees

    Stage(NewtonOptions o, std::function<void(int, std::vector<double>&)> corrupt, std::vector<double> x = strip_x,
          std::vector<double> nu = strip_nu, double column = 2.0)
        : model(std::move(x), column) {
        model.corrupt = std::move(corrupt);
        newton.sweep = &model;
        newton.solver = &solver;
        newton.options = o;
        newton.targets = std::move(nu);
        newton.aggregation.n = static_cast<long long>(model.strips.x.size());
        newton.aggregation.abs_tol = o.abs_tol;
        newton.mass_limit = column * (1 + 1e-9);
        newton.step_hook = [this](int, double, int) { accepted_sums.push_back(sum(newton.masses)); };
    }
    bool run() { return newton.run(std::vector<double>(model.strips.x.size(), 0.0), false); }
};

struct Unsound {
    char const* name;
    int mode;
    std::function<void(int, std::vector<double>&)> corrupt; // of the start's masses
    double start_sum;
    friend void PrintTo(Unsound const& u, std::ostream* os) { *os << u.name; }
};

// The start of the stage: Voronoi strips of masses 0.3, 0.45, 0.4, 0.58,
// 0.27 (sum 2, the column integral), or what the corruption makes of them.
std::vector<Unsound> unsound_starts() {
    auto at_start = [](std::function<void(std::vector<double>&)> f) {
        return [f](int evaluation, std::vector<double>& m) {
            if (evaluation == 1) f(m);
        };
    };
    auto whole_domain = at_start([](std::vector<double>& m) { m.assign(m.size(), 2.0); });
    return {
        {"one_nan_lin", 0, at_start([](std::vector<double>& m) { m[2] = nan; }), nan},
        {"one_nan_log", 1, at_start([](std::vector<double>& m) { m[2] = nan; }), nan},
        {"one_infinite", 1, at_start([](std::vector<double>& m) { m[4] = inf; }), inf},
        {"every_cell_the_domain_log", 1, whole_domain, 10.0},
        {"every_cell_the_domain_ratio", 3, whole_domain, 10.0},
        {"one_cell_counted_twice", 0, at_start([](std::vector<double>& m) { m[1] += m[0]; }), 2.3},
        {"overflowing_sum", 1, at_start([](std::vector<double>& m) { m.assign(m.size(), 1e308); }), inf},
    };
}

class UnsoundStart : public ::testing::TestWithParam<Unsound> {};

// Even a tolerance that every finite error meets does not make such a start
// converged: the stage ends at once with status 5 and the start's sum.
TEST_P(UnsoundStart, EndsTheStageWithStatus5) {
    NewtonOptions o = options(GetParam().mode);
    o.abs_tol = 1e300;
    Stage s(o, GetParam().corrupt);
    EXPECT_FALSE(s.run());
    EXPECT_EQ(s.newton.status, static_cast<int>(SolveStatus::masses_unsound));
    EXPECT_EQ(s.newton.iterations, 0);
    EXPECT_EQ(s.solver.calls, 0);
    EXPECT_EQ(s.model.diag_count, 1);
    double const want = GetParam().start_sum;
    if (std::isnan(want))
        EXPECT_TRUE(std::isnan(s.newton.unsound_sum)) << s.newton.unsound_sum;
    else if (std::isinf(want))
        EXPECT_EQ(s.newton.unsound_sum, want);
    else
        EXPECT_NEAR(s.newton.unsound_sum, want, 1e-15 * std::abs(want));
}

INSTANTIATE_TEST_SUITE_P(Table, UnsoundStart, ::testing::ValuesIn(unsound_starts()),
                         [](auto const& info) { return std::string(info.param.name); });

// The same start with sound masses converges, and a sum within the rounding
// margin of the limit is sound.
TEST(NewtonGuards, SoundStartsStillConverge) {
    for (double scale : {1.0, 1 + 1e-10}) {
        Stage s(options(1), [scale](int evaluation, std::vector<double>& m) {
            if (evaluation == 1)
                for (double& v : m) v *= scale;
        });
        EXPECT_TRUE(s.run()) << scale;
        EXPECT_EQ(s.newton.status, 1);
    }
}

// A trial whose masses are all twice the true ones looks perfect to a
// residual that is blind to a common factor (log, ratio): it must be
// refused like any other unsound trial, and the step halved instead.
TEST(NewtonGuards, AnUnsoundTrialIsNeverAccepted) {
    for (int mode : {0, 1, 3}) {
        Stage s(options(mode), [](int evaluation, std::vector<double>& m) {
            if (evaluation == 2)
                for (double& v : m) v *= 2;
            if (evaluation == 3) m[0] = nan;
        });
        EXPECT_TRUE(s.run()) << "mode " << mode;
        for (double v : s.accepted_sums) EXPECT_NEAR(v, 2.0, 1e-12) << "mode " << mode;
        EXPECT_GE(s.newton.halvings, 2) << "mode " << mode;
    }
}

// Masses that no step can change, in proportion 1/2 to the targets, over
// two seeds: the log residual is exactly 0 while the error is not, so no
// stall is ever judged and only the step itself can end the backtracking.
// With min_step <= 0 (or NaN, which no comparison passes) it ends once the
// step has been halved to 0: 1075 halvings from 1, in log mode and again
// after the switch to lin, where the unchanged masses stall at once.
TEST(NewtonGuards, BacktrackingEndsWhenTheStepReachesZero) {
    for (double min_step : {0.0, -1.0, nan}) {
        NewtonOptions o = options(1);
        o.min_step = min_step;
        o.max_trials = 1000000;
        o.max_iterations = 3;
        Stage s(o, [](int, std::vector<double>& m) { m = {0.25, 0.25}; }, {0.3, 0.7}, {0.5, 0.5}, 1.0);
        EXPECT_FALSE(s.run());
        EXPECT_EQ(s.newton.status, static_cast<int>(SolveStatus::step_refused)) << min_step;
        EXPECT_EQ(s.newton.switch_iteration, 0) << min_step;
        EXPECT_EQ(s.newton.halvings, 1075 + 2) << min_step;
        EXPECT_EQ(s.model.diag_count, 1 + 1075 + 2) << min_step;
    }
}

} // namespace
} // namespace zelk::zelkplan
