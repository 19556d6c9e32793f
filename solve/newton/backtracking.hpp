// Backtracking search along the Newton direction: the step is halved from
// its first trial until the residual shows an Armijo-type decrease, r_new <=
// r (1 - t/2), or the decrease per unit step of two successive halvings has
// levelled off far below r, which ends the search early.
#pragma once

#include <cmath>
#include <cstdint>

namespace zelk::zelkplan {

// What the measures at one trial step give the search: whether the step is
// admissible at all (no cell below the floor, masses sound) and the
// residual there.
struct TrialStep {
    bool admissible;
    double residual;
};

// accepted, or the search gave up at step t (the last one halved to).
struct StepSearch {
    double t;
    bool accepted;
};

// From step t with residual r: trial(t, k) measures trial k, k = 0, 1, ...;
// every refused trial halves t (counted in halvings) until max_trials
// trials are spent, t drops below min_step or to 0, or the decrease stalls.
// No trial is made unless max_trials > 0.
template <class Trial>
StepSearch backtrack(double t, double r, std::int32_t max_trials, double min_step, std::int32_t& halvings,
                     Trial&& trial) {
    if (max_trials <= 0) return {t, false};
    bool have_previous = false;
    double previous_t = 0.0, previous_s = 0.0;
    for (int k = 0;; ++k) {
        TrialStep const at = trial(t, k);
        double const r_new = at.residual;
        bool stall = false;
        if (at.admissible) {
            if (std::isfinite(r_new) && r_new <= r * (1 - t / 2) && r_new < r) return {t, true};
            if (r > 0 && std::isfinite(r_new)) {
                double const s = (r - r_new) / t;
                if (have_previous && previous_t == 2 * t)
                    stall = r / 4 > s && r / 4 > previous_s && std::abs(s - previous_s) <= std::abs(previous_s) / 4 &&
                            r / 4 > 2 * s - previous_s;
                have_previous = true;
                previous_t = t;
                previous_s = s;
            } else {
                have_previous = false;
            }
        } else {
            have_previous = false;
        }
        ++halvings;
        t /= 2;
        // A step halved to 0 (min_step <= 0) would only evaluate w again.
        if (stall || t < min_step || !(t > 0) || k + 1 >= max_trials) return {t, false};
    }
}

} // namespace zelk::zelkplan
