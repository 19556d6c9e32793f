// One complete CPU transport solve: the start weights, continuation stages
// over Gaussian-blurred versions of the density (coarse to fine, so that
// every stage starts near its solution), one damped Newton iteration per
// stage, then the outputs and statistics.
#include "solve/driver/driver.hpp"

#include "solve/driver/centred_frame.hpp"
#include "solve/driver/history.hpp"
#include "solve/driver/image_blur.hpp"
#include "solve/driver/stages.hpp"
#include "solve/driver/start.hpp"
#include "solve/driver_statistics.hpp"
#include "solve/newton/bounds2d.hpp"
#include "solve/newton/newton.hpp"
#include "solve/sweep/domain_mass.hpp"
#include "solve/sweep/sweep.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace zelk::zelkplan {
namespace {

using SweepT = Sweep<Diagram, Domain, DensityImage, double>;

// The step bound of one stage, built over the sweep for the stage and handed
// to the Newton record only when steps are bounded.
class StageStepBound {
public:
    // bounds_ is declared before hook_, so it is built first and step_bound_hook reads a
    // constructed object; swapping the two fields would hand the hook an unbuilt one.
    explicit StageStepBound(SweepT& sweep) : bounds_(&sweep), hook_(step_bound_hook(bounds_)) {}
    // Null when steps are unbounded, so the Newton record then runs without a bound; the hook
    // lives only as long as this object.
    StepBoundHook* hook(bool bounded) { return bounded ? &hook_ : nullptr; }

private:
    Bounds2D<SweepT> bounds_;
    StepBoundHook hook_;
};

// The largest sum of the n cells' masses that rounding can make of a domain
// mass D. Every piece's term rounds with its own size, so the margin scales
// with the magnitude M, the mass of |rho| (M = D for a density without
// negative values), never with D itself, which may be small or negative
// while the terms are not. The sums measured on solves up to 1e5 seeds pass
// D by less than 1e-13 M; the margin lies far above that and far below the
// mass of one cell counted twice.
double with_rounding_margin(DomainMass const& d, long long n) {
    // With n = 1e5, 64 n 2^-53 is about 7.1e-10, so the margin is about 1.7e-9 M; for D = M = 1
    // the limit is about 1 + 1.7e-9.
    return d.mass + d.magnitude * (1e-9 + 64 * static_cast<double>(n) * 0x1p-53);
}

// Weights, masses and Facets of one evaluated weight vector.
struct Evaluated {
    std::vector<double> w, masses;
    std::vector<Facet> facets;
};

class Driver {
public:
    // Members are built in declaration order, so sweep_ exists before solver_ calls seed_count(),
    // which reads the sweep's diagram; moving solver_ above sweep_ would read an unbuilt sweep.
    Driver(CpuQueue const& queue, Diagram& out, Diagram const& in, Domain const& domain, DensityImage const& image,
           SolverOptions const& options, HistoryTable const& table)
        : options_(options), image_(image), blur_(image, queue.pool),
          sweep_(queue, out, in, domain, image, options.vertices_per_cell,
                 solve_call_memory(out.positions.template extent<0>(), out.bsp.first.template extent<0>(),
                                   image.pixels.template extent<0>() * image.pixels.template extent<1>())),
          solver_(linear_solver(options.lin, seed_count(), 2, options.linear)), history_(table) {
        solver_->set_order(sweep_.tree_position);
        newton_.sweep = &sweep_;
        newton_.solver = solver_.get();
        newton_.options = newton_options(options);
        newton_.alpha_cap = options.alpha_start;
        // -1 stays unless Newton sets it; the run reports only the first stage's value.
        newton_.switch_iteration = -1;
        Aggregation& a = newton_.aggregation;
        a.merge_factor = options.merge_factor;
        a.duplicate_step = options.duplicate_step;
        a.abs_tol = options.abs_tol;
        a.rel_tol = options.rel_tol;
        a.n = seed_count();
        // Newton calls this once per recorded step; the row reads the record's current masses and
        // stage targets, so the targets must be set before each run.
        newton_.step_hook = [this](int iteration, double t, int evaluations) {
            history_.record_history(iteration, t, evaluations, newton_.masses, newton_.targets, sweep_.diag_count);
        };
    }

    // started: the clock at the entry of the solve, for the wall seconds.
    void run(std::chrono::steady_clock::time_point started, SeedValues const& targets,
             SeedValues const& start_weights, DuplicateList const& duplicates, StartBox const& start_box,
             SeedValues& weights, History& history, Statistics& statistics, SeedValues& masses,
             Barycentres& barycentres, Cost& cost, GroupIds& group_ids);

private:
    SolverOptions const& options_;
    DensityImage const& image_;
    ImageBlur blur_;
    SweepT sweep_;
    std::unique_ptr<LinearSolver> solver_;
    Newton<SweepT> newton_;
    HistoryRecorder history_;

    long long seed_count() const { return sweep_.diagram->positions.template extent<0>(); }

    // Offsets are applied to the weights before the sweep takes them, then masses and facets are
    // measured under the sweep's current image.
    void measure(Evaluated& e) {
        newton_.aggregation.apply_offsets(e.w);
        sweep_.set_weights(e.w);
        sweep_.measures(e.masses, &e.facets);
    }

    double min_root_mass(std::vector<double> const& m) const { return newton_.aggregation.min_root_mass(m); }

    // Replaces the current start by the candidate when its smallest root
    // mass is strictly larger; otherwise the diagram gets back the current
    // weights.
    bool take_if_better(Evaluated& current, Evaluated& candidate) {
        measure(candidate);
        if (min_root_mass(candidate.masses) > min_root_mass(current.masses)) {
            std::swap(current, candidate);
            return true;
        }
        sweep_.set_weights(current.w);
        return false;
    }
};

void Driver::run(std::chrono::steady_clock::time_point started, SeedValues const& targets,
                 SeedValues const& start_weights, DuplicateList const& duplicates, StartBox const& start_box,
                 SeedValues& weights, History& history, Statistics& statistics, SeedValues& masses,
                 Barycentres& barycentres, Cost& cost, GroupIds& group_ids) {
    long long const n = seed_count();
    Diagram const& diagram = *sweep_.diagram;
    Aggregation& aggregation = newton_.aggregation;

    // Duplicates come as a flat list of pairs: with two of them, d takes entries 0 and 2, r takes
    // entries 1 and 3.
    if (options_.num_duplicates > 0) {
        std::vector<long long> d, r;
        for (long long j = 0; j < options_.num_duplicates; ++j) {
            d.push_back(duplicates(2 * j));
            r.push_back(duplicates(2 * j + 1));
        }
        aggregation.add_duplicates(d, r);
    }

    std::vector<double> nu(static_cast<std::size_t>(n));
    for (long long i = 0; i < n; ++i) nu[i] = targets(i);
    Evaluated current;
    current.w.resize(static_cast<std::size_t>(n));
    bool nonzero = false;
    for (long long i = 0; i < n; ++i) {
        current.w[i] = start_weights(i);
        nonzero = nonzero || !(current.w[i] == 0);
    }
    // A common shift of every weight leaves the power cells unchanged, so the start is moved to
    // make the first weight 0: {3, 5, 2} becomes {0, 2, -1}.
    double const w0 = n > 0 ? current.w[0] : 0.0;
    for (double& v : current.w) v -= w0;

    double s0 = options_.blur_start;
    // The default first scale is half the box diagonal: a 4 by 3 box gives s0 = 2.5.
    if (s0 <= 0) {
        double const dx = diagram.box_hi(0) - diagram.box_lo(0), dy = diagram.box_hi(1) - diagram.box_lo(1);
        s0 = 0.5 * std::sqrt(dx * dx + dy * dy);
    }
    double s_min = options_.blur_min;
    double const h0 = pixel_size(image_, 0), h1 = pixel_size(image_, 1);
    // The default smallest scale is a quarter of the smaller pixel size: pixel sizes 0.01 and 0.02
    // give 0.0025.
    if (!(s_min > 0)) s_min = 0.25 * std::min(h0, h1);
    // An axis without extent has no pixel size: the other axis sets the
    // smallest scale.
    if (!(s_min > 0)) s_min = std::max(h0, h1);
    // Mode 2 plans every blurred stage now; other modes start from the single unblurred stage {0},
    // which mode 1 may widen once the start is known.
    std::vector<double> scales =
        options_.stage_mode == 2 ? stage_scales(s0, options_.blur_ratio, s_min) : std::vector<double>{0.0};

    // All start candidates are compared under the first stage's image.
    sweep_.image = blur_.at(scales[0]);
    measure(current);
    // Start mode: 0 for the given weights, 1 for all zero, 2 for the box start; it is reported in
    // the statistics.
    int start_mode = nonzero ? 0 : 1;
    double smallest_target = 0;
    if (n > 0) smallest_target = *std::min_element(nu.begin(), nu.end());

    bool const keep = nonzero && options_.keep_start_weights;
    // A given start whose smallest root mass is under a thousandth of the smallest target (1e-5
    // for a target of 0.01) is tested against all-zero weights, unless it is to be kept.
    if (nonzero && !options_.keep_start_weights && 0.001 * smallest_target > min_root_mass(current.masses)) {
        Evaluated zero;
        zero.w.assign(static_cast<std::size_t>(n), 0.0);
        if (take_if_better(current, zero)) start_mode = 1;
    }
    bool const no_masses = n == 0 && !aggregation.representative.empty();
    // A box start is tried when some root cell still has no positive mass; start_box(0) > 0 marks
    // entries 1 to 4 as lo x, lo y, hi x and hi y, otherwise the diagram's box is used.
    if (!no_masses && min_root_mass(current.masses) <= 0 && !keep) {
        double lo[2] = {diagram.box_lo(0), diagram.box_lo(1)}, hi[2] = {diagram.box_hi(0), diagram.box_hi(1)};
        if (start_box(0) > 0) {
            lo[0] = start_box(1), lo[1] = start_box(2);
            hi[0] = start_box(3), hi[1] = start_box(4);
        }
        Evaluated box;
        box.w = start_weights_from_box(diagram, lo, hi, 0.1);
        // A box that leaves no positive scale gives no start; the better of
        // the others stays.
        if (!box.w.empty() && take_if_better(current, box)) start_mode = 2;
    }
    // m0 is taken before any staging, so in mode 1 it is measured on the unblurred image, since
    // blur_.at(0) returns the input.
    double const m0 = min_root_mass(current.masses);

    // Staging is switched on only for a poor start, when the smallest target times stage_trigger
    // exceeds m0; the start is then remeasured on the first blurred image.
    if (options_.stage_mode == 1 && scales.size() == 1 && smallest_target * options_.stage_trigger > m0) {
        scales = stage_scales(s0, options_.blur_ratio, s_min);
        sweep_.image = blur_.at(scales[0]);
        measure(current);
    }
    // Line buffering makes each stage line appear as soon as it is printed.
    if (options_.verbose) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    // w aliases current.w, which stays the same vector from here on, since only current's facets
    // are swapped later.
    std::vector<double>& w = current.w;
    int const stage_count = static_cast<int>(scales.size());
    int status = 0;
    double final_error = 0, first_error = 0, first_eps = 0, domain_mass = 0;
    int switch_iteration = -1;
    long long iterations = 0, halvings = 0, bound_cells = 0, bound_calls = 0, resplits = 0;
    double assembly_seconds = 0, bound_seconds = 0;
    for (int i = 0; i < stage_count; ++i) {
        double const s = scales[i];
        // Stage 0 was measured before the loop; each later stage remeasures the previous stage's
        // weights on its own image.
        if (i > 0) {
            sweep_.image = blur_.at(s);
            measure(current);
        }
        newton_.mass_limit =
            with_rounding_margin(domain_mass_and_magnitude(*sweep_.image, *sweep_.domain, sweep_.queue->pool), n);
        std::vector<double> stage_targets = nu;
        double D = 0, S = 0;
        for (double m : current.masses) D += m;
        for (double v : nu) S += v;
        // Targets are scaled to the stage's total measured mass: D = 0.98 and S = 1 multiply each
        // target by 0.98; a nonpositive sum or equal sums leave them as given.
        if (D > 0 && S > 0 && D != S)
            for (double& v : stage_targets) v *= D / S;
        newton_.targets = std::move(stage_targets);
        newton_.masses = current.masses;
        // Facets are swapped rather than copied; current.facets holds Newton's old facets until
        // they are swapped back after the run.
        newton_.facets.swap(current.facets);
        if (options_.verbose) {
            double smallest = n > 0 ? *std::min_element(current.masses.begin(), current.masses.end()) : 0.0;
            std::printf("  stage %d / %d : s = %.4e, domain mass %.6f, smallest mass %.3e\n", i + 1, stage_count,
                        s, D, smallest);
        }

        history_.start_stage(s);
        {
            // The bound is built per stage over the sweep, and the hook is cleared before the
            // bound is destroyed, so Newton never keeps a pointer into a dead object.
            StageStepBound bound(sweep_);
            newton_.bound_hook = bound.hook(options_.step_bound == 1);
            newton_.run(w, true);
            newton_.bound_hook = nullptr;
        }
        w = newton_.weights;
        current.masses = newton_.masses;
        current.facets.swap(newton_.facets);

        // Counts and times add up over the stages; the first-stage values come from stage 0 only,
        // and status and final error come from the last stage run.
        iterations += newton_.iterations;
        halvings += newton_.halvings;
        bound_cells += newton_.bound_cells;
        bound_calls += newton_.bound_calls;
        resplits += newton_.resplit_evaluations;
        assembly_seconds += newton_.assembly_seconds;
        bound_seconds += newton_.bound_seconds;
        if (i == 0) {
            switch_iteration = newton_.switch_iteration;
            first_error = newton_.first_error;
            first_eps = newton_.eps;
        }
        status = newton_.status;
        final_error = newton_.max_error;
        domain_mass = D;
        // Only a failed linear solve or unsound masses end the stages early; any other status goes
        // on to the next stage after a reset.
        if (status == static_cast<int>(SolveStatus::linear_failed) ||
            status == static_cast<int>(SolveStatus::masses_unsound))
            break;
        newton_.reset_stage();
    }

    history.step_count.store(history_.rows());

    double split_error = final_error;
    // With clusters, the final masses are checked against the last stage's targets; the absolute
    // tolerance, or the relative one when it is positive, must hold, or a converged status becomes
    // aggregated_miss.
    if (aggregation.has_clusters()) {
        double max_abs = 0, max_rel = 0;
        aggregation.max_errors(current.masses, newton_.targets, max_abs, max_rel);
        split_error = max_abs;
        bool const holds = options_.abs_tol >= max_abs || (options_.rel_tol > 0 && max_rel <= options_.rel_tol);
        if (status == static_cast<int>(SolveStatus::converged) && !holds)
            status = static_cast<int>(SolveStatus::aggregated_miss);
    }

    for (long long k = 0; k < n; ++k) {
        group_ids(k) = aggregation.group_id(k);
        weights(k) = w[k];
        masses(k) = current.masses[k];
    }

    // The evaluation count is read before the final pass below on the unblurred image.
    int const evaluations = sweep_.diag_count;
    // Barycentres and cost are computed on the original density with the final weights; centres
    // holds x and then y for each seed in turn.
    sweep_.image = &image_;
    sweep_.set_weights(w);
    std::vector<double> centres;
    double transport_cost = 0;
    sweep_.moments(centres, transport_cost);
    for (long long k = 0; k < n; ++k) {
        barycentres(k, 0) = centres[2 * k];
        barycentres(k, 1) = centres[2 * k + 1];
    }
    cost() = transport_cost;

    // The array starts at zero, so mass_limit and unsound_mass stay 0 unless the masses were
    // unsound.
    double st[stat::count] = {};
    st[stat::status] = status;
    st[stat::final_error] = final_error;
    st[stat::first_error] = first_error;
    st[stat::iterations] = static_cast<double>(iterations);
    st[stat::evaluations] = evaluations;
    st[stat::halvings] = static_cast<double>(halvings);
    st[stat::majorant_seconds] = sweep_.majorant_seconds;
    st[stat::diag_seconds] = sweep_.diag_seconds;
    st[stat::assembly_seconds] = assembly_seconds;
    st[stat::linear_seconds] = solver_->convert_seconds + solver_->setup_seconds + solver_->solve_seconds;
    st[stat::bound_seconds] = bound_seconds;
    st[stat::first_eps] = first_eps;
    st[stat::domain_mass] = domain_mass;
    st[stat::regrowths] = static_cast<double>(sweep_.regrowths);
    st[stat::bound_cells] = static_cast<double>(bound_cells);
    st[stat::bound_calls] = static_cast<double>(bound_calls);
    st[stat::linear_setups] = solver_->setup_count;
    st[stat::linear_iterations] = solver_->iteration_count;
    st[stat::linear_worst_residual] = solver_->worst_residual;
    st[stat::start_mode] = start_mode;
    st[stat::stages] = stage_count;
    st[stat::start_min_mass] = m0;
    st[stat::switch_iteration] = switch_iteration;
    st[stat::clusters] = static_cast<double>(aggregation.cluster_count());
    st[stat::cluster_seeds] = static_cast<double>(aggregation.member_count());
    st[stat::duplicates] = static_cast<double>(aggregation.duplicates.size());
    st[stat::split_error] = split_error;
    st[stat::resplit_evaluations] = static_cast<double>(resplits);
    if (status == static_cast<int>(SolveStatus::masses_unsound)) {
        st[stat::mass_limit] = newton_.mass_limit;
        st[stat::unsound_mass] = newton_.unsound_sum;
    }
    // started is taken in solve before the frame is built, so the wall time includes building the
    // frame but not restoring it.
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    st[stat::wall_seconds] = static_cast<double>(ns.count()) / 1e9;
    for (int k = 0; k < stat::count; ++k) statistics(k) = st[k];
}

} // namespace

// The solve runs in a centred frame; the driver sits in its own scope, so it and its sweep are
// gone before the frame restores out and the barycentres.
void solve(CpuQueue const& queue, Diagram& out, Diagram const& in, Domain const& domain, DensityImage const& image,
           SeedValues const& targets, SeedValues const& start_weights, DuplicateList const& duplicates,
           StartBox const& start_box, SolverOptions const& options, SeedValues& weights, History& history,
           Statistics& statistics, SeedValues& masses, Barycentres& barycentres, Cost& cost, GroupIds& group_ids) {
    auto const started = std::chrono::steady_clock::now();
    CentredFrame const frame(out, domain, image, start_box);
    Diagram centred = frame.diagram;
    {
        Driver driver(queue, centred, in, frame.domain, frame.image, options, history.table);
        driver.run(started, targets, start_weights, duplicates, frame.start_box, weights, history, statistics, masses,
                   barycentres, cost, group_ids);
    }
    frame.restore(out, barycentres, queue.pool);
}

} // namespace zelk::zelkplan
