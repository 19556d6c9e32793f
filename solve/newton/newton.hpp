// Damped Newton iteration on the seed weights of one continuation stage of
// semi-discrete transport (Kitagawa, Merigot and Thibert, "Convergence of a
// Newton algorithm for semi-discrete optimal transport", JEMS 2019): the
// step loop, with an optional step bound that keeps every cell above a
// floor, backtracking, and clusters of seeds whose masses are judged
// together.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <vector>

#include "linear/linear_solver.hpp"
#include "solve/facet.hpp"
#include "solve/newton/aggregation.hpp"
#include "solve/newton/backtracking.hpp"
#include "solve/newton/laplacian_assembly.hpp"
#include "solve/newton/newton_options.hpp"
#include "solve/newton/residual.hpp"

namespace zelk::zelkplan {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<double>(ns.count()) / 1e9;
}

// The pool of a sweep that has one (a queue), which assembles the Laplacian too.
template <class SweepT>
CpuThreadPool* assembly_pool(SweepT const& sweep) {
    if constexpr (requires { sweep.queue->pool; })
        return sweep.queue ? sweep.queue->pool : nullptr;
    else
        return nullptr;
}

// SweepT provides set_weights(w), measures(masses, Facets*) and the counters
// diag_count, majorant_seconds and diag_seconds.
template <class SweepT>
struct Newton {
    SweepT* sweep = nullptr;
    LinearSolver* solver = nullptr;
    NewtonOptions options;
    std::function<void(int, double, int)> step_hook;
    StepBoundHook* bound_hook = nullptr;
    std::vector<double> targets;
    std::vector<double> weights;
    std::vector<double> masses;
    std::vector<double> direction;
    std::vector<Facet> facets;
    std::int32_t status = 0;
    double max_error = 0;
    double first_error = 0;
    double eps = 0;
    std::int32_t iterations = 0;
    std::int32_t halvings = 0;
    std::int32_t switch_iteration = -1;
    long long bound_cells = 0;
    std::int32_t bound_calls = 0;
    double assembly_seconds = 0;
    double bound_seconds = 0;
    std::int32_t resplit_evaluations = 0;
    double last_step = 1.0;
    std::int32_t mode = 0;
    double alpha_cap = 0;
    Aggregation aggregation;
    // The largest sum of masses that a state may have: the stage density's
    // mass over the domain with a margin for rounding. A trial whose masses
    // are not finite or sum to more is never accepted.
    double mass_limit = std::numeric_limits<double>::infinity();
    double unsound_sum = 0; // the start's sum of masses, when it ended the stage with status 5

    // Finite masses whose sum does not pass mass_limit.
    bool masses_sound(std::vector<double> const& m) const {
        double sum = 0;
        for (double v : m) sum += v;
        return std::isfinite(sum) && sum <= mass_limit;
    }

    // One stage from weights w; true when converged. With masses_current,
    // masses and facets already hold the measures of w.
    bool run(std::vector<double> const& w, bool masses_current);
    double residual_norm(std::vector<double> const& split) const {
        return zelkplan::residual_norm(mode, options.box_cox_power, targets, split, assembly_pool(*sweep));
    }
    void right_hand_side(std::vector<double> const& m, std::vector<double> const& folded,
                         std::vector<double>& b) const {
        zelkplan::right_hand_side(mode, options.box_cox_power, m, folded, b, assembly_pool(*sweep));
    }
    // Dense corrections of the clusters' members at convergence, kept only
    // while they improve the members and hold the aggregated tolerance.
    void resplit();
    // Clears the values that describe one stage; clusters and the step cap stay.
    void reset_stage();

private:
    // The state at the latest trial step: weights, masses, split masses and
    // Facets, and the root cells that it leaves below eps.
    struct Trial {
        std::vector<double> w, m, split;
        std::vector<Facet> f;
        std::vector<long long> below;
    };

    // Work storage of the step loop, kept across the stages of a call so that
    // its large buffers (a trial's Facets, the Laplacian) are allocated, and
    // their pages first touched, once per call rather than once per stage.
    // Every use overwrites what it reads.
    Trial trial_;
    Laplacian laplacian_;
    std::vector<Facet> linked_;
    std::vector<double> split_, rhs_;

    std::vector<double> const& folded() const {
        return aggregation.folded_targets.empty() ? targets : aggregation.folded_targets;
    }
    // w_t = w + t dw with the gauge and the duplicate offsets, measured.
    void evaluate(double t, std::vector<double>& w_t, std::vector<double>& m_t, std::vector<Facet>& f_t);
    // The first trial step under the step bound, from the carried step cap:
    // while a trial leaves root cells below eps, the bound's limit for them
    // (times bound_factor) is tried next, eight trials at most; the cap then
    // follows the step found. reuse: the trial holds the measures of that step.
    double bounded_first_step(Laplacian const& L, Trial& trial, int& evaluations, bool& reuse);
    // Largest |nu - Y| and |nu - Y| / nu over all seeds.
    void split_errors(std::vector<double> const& split, double& max_abs, double& max_rel) const;
};

template <class SweepT>
void Newton<SweepT>::evaluate(double t, std::vector<double>& w_t, std::vector<double>& m_t,
                              std::vector<Facet>& f_t) {
    w_t.resize(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) w_t[i] = weights[i] + t * direction[i];
    if (!w_t.empty()) w_t[0] = 0.0;
    aggregation.apply_offsets(w_t);
    sweep->set_weights(w_t);
    sweep->measures(m_t, &f_t);
}

template <class SweepT>
void Newton<SweepT>::split_errors(std::vector<double> const& split, double& max_abs, double& max_rel) const {
    max_abs = 0.0;
    max_rel = 0.0;
    std::size_t const n = std::min(split.size(), targets.size());
    for (std::size_t i = 0; i < n; ++i) {
        double const e = std::abs(targets[i] - split[i]);
        if (e > max_abs) max_abs = e;
        if (e / targets[i] > max_rel) max_rel = e / targets[i];
    }
}

template <class SweepT>
bool Newton<SweepT>::run(std::vector<double> const& w, bool masses_current) {
    using clock = std::chrono::steady_clock;
    long long const n = static_cast<long long>(w.size());
    bool const verbose = options.verbose;

    double min_target = n > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    for (double v : targets)
        if (v < min_target) min_target = v;
    aggregation.scale = std::max(1e-12 * min_target, std::max(options.rel_tol * min_target, options.abs_tol));
    if (aggregation.parent.empty() && aggregation.representative.empty()) aggregation.n = n;
    aggregation.fold_targets(targets);

    std::vector<double> start(w);
    weights = std::move(start);
    double const w0 = weights.empty() ? 0.0 : weights[0];
    for (double& v : weights) v -= w0;

    if (!masses_current) {
        aggregation.apply_offsets(weights);
        sweep->set_weights(weights);
        sweep->measures(masses, &facets);
    }

    last_step = 1.0;
    if (step_hook) step_hook(0, 0.0, 1);
    mode = options.residual_mode;

    std::vector<double>& split = split_;
    std::vector<double>& b = rhs_;
    Trial& trial = trial_;
    if (!masses_sound(masses)) {
        unsound_sum = 0;
        for (double v : masses) unsound_sum += v;
        aggregation.split_masses(masses, targets, split);
        double max_rel;
        split_errors(split, max_error, max_rel);
        first_error = max_error;
        status = static_cast<std::int32_t>(SolveStatus::masses_unsound);
        return false;
    }
    std::vector<Facet>& linked = linked_;
    Laplacian& L = laplacian_;
    bool const bounded = options.step_bound == 1 && bound_hook != nullptr && *bound_hook;

    for (int it = 0; it < options.max_iterations; ++it) {
        aggregation.split_masses(masses, targets, split);
        long long empty = 0;
        for (double m : masses)
            if (!(m > 0)) ++empty;
        double max_abs, max_rel;
        split_errors(split, max_abs, max_rel);

        if (options.switch_rel_tol > 0 && mode != 0 && max_rel <= options.switch_rel_tol) {
            mode = 0;
            switch_iteration = it;
            if (verbose)
                std::printf("      switch: residual -> lin ( max|a-nu|/nu %.3e <= %.3e )\n", max_rel,
                            options.switch_rel_tol);
        }

        right_hand_side(masses, folded(), b);
        centre(b);

        if (it == 0) {
            eps = 0.5 * std::min(aggregation.min_root_mass(masses), min_target);
            first_error = max_abs;
        }

        double r = residual_norm(split);
        max_error = max_abs;

        if (max_abs <= options.abs_tol || (options.rel_tol > 0 && max_rel <= options.rel_tol)) {
            if (verbose) {
                std::printf("    it %2d  |r|_2 %.3e  max|a-nu| %.3e  CONVERGED%s\n", it, r, max_abs,
                            aggregation.has_clusters() ? " ( aggregated )" : "");
                std::fflush(stdout);
            }
            status = static_cast<std::int32_t>(SolveStatus::converged);
            resplit();
            return true;
        }

        ++iterations;
        long long const diag_before = sweep->diag_count;
        auto const assembly_start = clock::now();
        std::vector<Facet> const* matrix_facets = &facets;
        if (!aggregation.duplicates.empty()) {
            aggregation.link_members(facets, linked);
            matrix_facets = &linked;
        }
        build_laplacian(L, n, *matrix_facets, assembly_pool(*sweep));
        if (aggregation.merge_stuck_seeds(L, weights, targets)) {
            aggregation.split_masses(masses, targets, split);
            r = residual_norm(split);
            if (verbose)
                std::printf("      aggregation: %d clusters, %d seeds ( |r|_2 %.3e )\n",
                            static_cast<int>(aggregation.cluster_count()),
                            static_cast<int>(aggregation.member_count()), r);
        }
        assembly_seconds += seconds_since(assembly_start);

        if (!solver->solve(L, b, direction)) {
            status = static_cast<std::int32_t>(SolveStatus::linear_failed);
            return false;
        }
        direction.resize(static_cast<std::size_t>(n), 0.0);

        double t1 = std::min(options.step_growth * last_step, 1.0);
        bool reuse = false;
        int evaluations = 0;
        if (bounded) t1 = bounded_first_step(L, trial, evaluations, reuse);

        StepSearch const step =
            backtrack(t1, r, options.max_trials, options.min_step, halvings, [&](double t, int k) {
                if (!(k == 0 && reuse)) {
                    evaluate(t, trial.w, trial.m, trial.f);
                    ++evaluations;
                }
                double const h = aggregation.min_root_mass(trial.m);
                aggregation.split_masses(trial.m, targets, trial.split);
                double const r_new = residual_norm(trial.split);
                return TrialStep{h >= eps && masses_sound(trial.m), r_new};
            });
        double const t = step.t;

        if (verbose) {
            double const lin = solver->convert_seconds + solver->setup_seconds + solver->solve_seconds;
            std::printf("    it %2d  |r|_2 %.3e  max|a-nu| %.3e  %lld empty  step %.2e  %d diag  "
                        "[majorant %.2f  diag %.2f  asm %.2f  lin %.2f]",
                        it, r, max_abs, empty, t, static_cast<int>(sweep->diag_count - diag_before),
                        static_cast<double>(sweep->majorant_seconds), static_cast<double>(sweep->diag_seconds),
                        assembly_seconds, lin);
            if (bounded) std::printf("  alpha* %.2e%s", t1, t1 > t ? " REFUSED" : "");
            std::printf("\n");
            std::fflush(stdout);
        }

        if (step.accepted) {
            last_step = t;
            weights.swap(trial.w);
            masses.swap(trial.m);
            facets.swap(trial.f);
            if (step_hook) step_hook(it + 1, t, evaluations);
            continue;
        }
        sweep->set_weights(weights);
        if (mode == 0) {
            status = static_cast<std::int32_t>(SolveStatus::step_refused);
            return false;
        }
        mode = 0;
        switch_iteration = it;
        --iterations;
        --it;
        if (verbose) std::printf("      switch: residual -> lin ( the step of the log residual is refused )\n");
    }

    aggregation.split_masses(masses, targets, split);
    double max_rel;
    split_errors(split, max_error, max_rel);
    status = static_cast<std::int32_t>(SolveStatus::iterations_exhausted);
    return false;
}

template <class SweepT>
double Newton<SweepT>::bounded_first_step(Laplacian const& L, Trial& trial, int& evaluations, bool& reuse) {
    using clock = std::chrono::steady_clock;
    long long const n = static_cast<long long>(weights.size());
    double t1;
    double t = alpha_cap;
    for (int pass = 1;; ++pass) {
        evaluate(t, trial.w, trial.m, trial.f);
        ++evaluations;
        trial.below.clear();
        for (long long i = 0; i < n; ++i)
            if (aggregation.is_root(i) && trial.m[i] < eps) trial.below.push_back(i);
        if (trial.below.empty()) {
            t1 = t < options.min_step ? t / 2 : t;
            break;
        }
        ++bound_calls;
        auto const bound_start = clock::now();
        sweep->set_weights(weights);
        long long count = 0;
        double const limit = std::min((*bound_hook)(weights, direction, trial.below, t, eps, L, count), t);
        bound_cells += count;
        bound_seconds += seconds_since(bound_start);
        if (options.verbose)
            std::printf("      trial t %.3e : %d cells below eps, local limit %.3e ( %lld cells computed )\n", t,
                        static_cast<int>(trial.below.size()), limit, count);
        double const next = limit * options.bound_factor;
        if (next < options.min_step) {
            t1 = t / 2;
            break;
        }
        if (pass == 8) {
            t1 = next;
            break;
        }
        t = next;
    }
    double const grown = alpha_cap <= t1 ? alpha_cap * options.alpha_growth : alpha_cap;
    alpha_cap = std::min(1.0, std::max(options.alpha_floor * t1, grown));
    reuse = t1 == t;
    return t1;
}

template <class SweepT>
void Newton<SweepT>::resplit() {
    if (!aggregation.has_clusters()) return;
    long long const n = static_cast<long long>(weights.size());
    std::vector<double> const& nu = folded();
    Laplacian& L = laplacian_;
    std::vector<double> dw;
    std::vector<double>& trial_w = trial_.w;
    std::vector<double>& trial_m = trial_.m;
    std::vector<double>& split = split_;
    std::vector<Facet>& trial_f = trial_.f;
    for (int accepted = 0; accepted < 4; ++accepted) {
        double abs_error, rel_error;
        aggregation.max_errors(masses, targets, abs_error, rel_error);
        if (abs_error <= aggregation.abs_tol || (aggregation.rel_tol > 0 && rel_error <= aggregation.rel_tol)) return;

        build_laplacian(L, n, facets);
        double const before = aggregation.solve_groups(L, masses, targets, dw, 64);
        double const dw0 = dw.empty() ? 0.0 : dw[0];
        trial_w.resize(static_cast<std::size_t>(n));
        for (long long i = 0; i < n; ++i) trial_w[i] = weights[i] + dw[i] - dw0;
        aggregation.apply_offsets(trial_w);
        sweep->set_weights(trial_w);
        sweep->measures(trial_m, &trial_f);
        ++resplit_evaluations;

        double after = 0.0;
        for (long long i : aggregation.members) {
            if (!aggregation.is_root(i)) continue;
            double const e = std::abs(trial_m[i] - nu[i]);
            if (e > after) after = e;
        }
        aggregation.split_masses(trial_m, targets, split);
        double agg_abs, agg_rel;
        split_errors(split, agg_abs, agg_rel);
        if (options.verbose)
            std::printf("      re-splitting: members' residual %.3e -> %.3e, aggregated %.3e\n", before, after, agg_abs);

        bool const reject = !(before > after) || !(aggregation.min_root_mass(trial_m) > 0) || !masses_sound(trial_m) ||
                            (agg_abs > aggregation.abs_tol && !(aggregation.rel_tol > 0 && agg_rel <= aggregation.rel_tol));
        if (reject) {
            sweep->set_weights(weights);
            return;
        }
        weights.swap(trial_w);
        masses.swap(trial_m);
        facets.swap(trial_f);
        max_error = agg_abs;
    }
}

template <class SweepT>
void Newton<SweepT>::reset_stage() {
    status = 0;
    max_error = 0;
    first_error = 0;
    eps = 0;
    iterations = 0;
    halvings = 0;
    switch_iteration = -1;
    bound_cells = 0;
    bound_calls = 0;
    assembly_seconds = 0;
    bound_seconds = 0;
    resplit_evaluations = 0;
}

} // namespace zelk::zelkplan
