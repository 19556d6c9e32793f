// The step bound of the damped Newton iteration: for every cell that a trial
// step t leaves below the mass floor eps, the largest step in [0, t] at which
// the cell still carries eps, by bisection on trial cells at w + s dw (built
// by the trial-weight cell builder, never written into the diagram); the
// bound is the smallest of these limits. Cells are handled in parallel on the
// sweep's thread pool, each task with its own records.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "linear/linear_solver.hpp"
#include "solve/newton/newton_options.hpp"
#include "solve/newton/trial_cell.hpp"
#include "solve/sweep/node_majorant.hpp"
#include "solve/sweep/pixel_integrals.hpp"
#include "solve/sweep/scratch.hpp"

namespace zelk::zelkplan {

// The bisection record of one seed; {+inf, 0, 4} is a fresh entry.
struct SeedMemo {
    double limit = std::numeric_limits<double>::infinity(); // lower end of the last bisection
    std::int32_t steps = 0; // bisection steps in the current call
    std::int32_t state = 4; // 4 after a reset, 1 when the bisection has ended
};

template <class SweepT>
class Bounds2D {
public:
    SweepT* sweep;
    double tolerance = 0.01;
    std::int32_t max_steps = 12;
    std::vector<double> direction; // dw in tree order
    std::vector<double> slope;     // node bounds of dw: 2 per node
    std::vector<double> offset;    // 1 per node
    std::vector<std::vector<std::int32_t>> scratch; // per task: cell and clip record
    std::vector<long long> capacity;                // per task
    std::vector<SeedMemo> memo;                     // per seed

    // A trial cell that does not fit is built again at twice the capacity,
    // this many times in all per bisection step.
    static constexpr int max_attempts = 8;

    explicit Bounds2D(SweepT* s) : sweep(s) {
        int const T = s->thread_count;
        scratch.resize(T);
        capacity.assign(T, s->vertices_per_cell);
        starts.resize(T);
        strips.resize(T);
        for (auto& s : strips) s = make_strip_store();
        for (int t = 0; t < T; ++t) refill(t);
    }

    // dw (input order) into tree order, and its node bounds.
    void prepare(double const* dw) {
        auto const& d = *sweep->diagram;
        long long const n = seed_count(), nodes = node_count();
        direction.resize(n);
        for (long long p = 0; p < n; ++p) direction[p] = dw[d.bsp.seed_order(p)];
        slope.assign(2 * nodes, 0.0);
        offset.assign(nodes, 0.0);
        sweep->for_each_node_batch([&](long long k) {
            long long const first = d.bsp.first(k), end = d.bsp.end(k);
            if (first >= end) return;
            NodeBound const b = node_majorant(d.positions.data, direction.data(), first, end);
            slope[2 * k] = b.slope_x;
            slope[2 * k + 1] = b.slope_y;
            offset[k] = b.offset;
        });
    }

    // The largest step in [0, t_max] that keeps every listed cell (input
    // indices) at or above eps, each limit the lower end of its bisection.
    // w, dw: input order; the diagram must hold w and its node bounds
    // (Sweep::set_weights(w) ran last); the Laplacian's row of a seed lists
    // its current neighbours. computed grows by the trial cells built.
    double alpha_min(std::vector<double> const& w, std::vector<double> const& dw, std::vector<long long> const& cells,
                     double t_max, double eps, Laplacian const& laplacian, long long& computed) {
        long long const n = seed_count();
        if (static_cast<long long>(memo.size()) != n) memo.assign(n, SeedMemo{});
        prepare(dw.data());
        std::atomic<double> minimum{std::numeric_limits<double>::infinity()};
        std::atomic<long long> built{0};
        for (auto& list : starts) list.clear();
        std::atomic<long long> next{0};
        run([&](int t) { alpha_min_worker(t, w, dw, cells, t_max, eps, laplacian, next, minimum, built); });
        computed += built.load();
        double const m = minimum.load();
        if (m == std::numeric_limits<double>::infinity()) return t_max;
        return m < t_max ? m : t_max;
    }

private:
    std::vector<StartList> starts; // per task
    std::vector<StripStorePtr> strips; // per task: the pixel walk's row strips

    long long seed_count() const { return sweep->diagram->positions.template extent<0>(); }
    long long node_count() const { return sweep->diagram->bsp.first.template extent<0>(); }

    template <class Body>
    void run(Body const& body) {
        sweep->queue->pool->run_threads(sweep->thread_count, std::function<void(int)>(body));
    }

    void refill(int t) {
        scratch[t] = {};
        scratch[t].assign(sweep_scratch_words(capacity[t]) + 16, 0);
    }

    // Doubles the task's capacity; false when the records' int32 capacity
    // cannot hold the double, or when the call's buffers with the doubled
    // records would pass the sweep's memory guard (half of the memory the
    // process may use).
    bool grow(int t) {
        if (capacity[t] > INT_MAX / 2) return false;
        double bytes = sweep_scratch_bytes(sweep->scratch_words, sweep->thread_count) + sweep->memory.other_bytes;
        for (int u = 0; u < static_cast<int>(capacity.size()); ++u)
            bytes += sweep_scratch_bytes(sweep_scratch_words(u == t ? 2 * capacity[u] : capacity[u]), 1);
        double const usable = usable_memory();
        if (usable > 0 && bytes > 0.5 * usable) return false;
        capacity[t] *= 2;
        refill(t);
        return true;
    }

    // Builds the trial cell of tree position p at the seeds' step on the
    // task's records, doubling their capacity while it does not fit; false
    // when it still does not fit after the last attempt.
    bool build(int t, TrialSeeds const& seeds, long long p, CellRecords& rec) {
        for (int attempt = 0; attempt < max_attempts; ++attempt) {
            rec = carve_cell_records(scratch[t], capacity[t]);
            if (build_trial_cell(rec.cell, *sweep->domain, seeds, p) != 3) return true;
            if (!grow(t)) return false;
        }
        return false;
    }

    // Listed cells go to the tasks a few at a time as the tasks come free:
    // their bisections differ in length, and each cell's limit, steps and
    // memo entry depend on the cell alone, as do the minimum and the count.
    static constexpr long long claim = 4;

    void alpha_min_worker(int t, std::vector<double> const& w, std::vector<double> const& dw,
                          std::vector<long long> const& cells, double t_max, double eps, Laplacian const& laplacian,
                          std::atomic<long long>& next, std::atomic<double>& minimum, std::atomic<long long>& built) {
        auto const& d = *sweep->diagram;
        long long const n = seed_count();
        long long const m = static_cast<long long>(cells.size());
        PixelGrid const grid = pixel_grid(*sweep->image);
        TrialSeeds seeds = trial_seeds(d, w.data(), dw.data(), slope.data(), offset.data());
        StartList& list = starts[t];
        CellRecords rec{};
        for (long long h = 0, h_end = 0;; ++h) {
            if (h == h_end) {
                h = next.fetch_add(claim, std::memory_order_relaxed);
                if (h >= m) break;
                h_end = std::min(h + claim, m);
            }
            long long const u = cells[h];
            if (u < 0 || u >= n) continue;
            long long const p = sweep->tree_position[u];
            SeedMemo& record = memo[u];
            record = SeedMemo{};

            list.clear();
            if (u + 1 < static_cast<long long>(laplacian.offsets.size())) {
                long long const end = std::min<long long>(laplacian.offsets[u + 1],
                                                          static_cast<long long>(laplacian.cols.size()));
                for (long long e = std::max(laplacian.offsets[u], 0LL); e < end; ++e) {
                    long long const c = laplacian.cols[e];
                    if (c >= 0 && c < n && c != u) list.push_back(static_cast<std::int32_t>(sweep->tree_position[c]));
                }
            }
            std::sort(list.begin(), list.end());

            double lo = 0.0, hi = t_max;
            while (record.steps < max_steps && hi - lo > hi * tolerance) {
                double const mid = (lo + hi) * 0.5;
                seeds.set_step(mid);
                seeds.set_start(list);
                bool const fits = build(t, seeds, p, rec);
                ++record.steps;
                built.fetch_add(1, std::memory_order_relaxed);
                // A cell that does not fit, or whose integral overflows the
                // clip record, counts as empty: the bisection then errs
                // towards the smaller step.
                double mass = 0.0;
                if (fits && rec.cell.n > 0) {
                    ClipScratch clip{&rec.clip, false, strips[t].get()};
                    cell_mass(grid, rec.cell, clip, mass);
                    if (clip.failed) mass = 0.0;
                }
                if (mass >= eps) {
                    lo = mid;
                    collect_neighbours(rec.cell, list);
                } else {
                    hi = mid;
                }
            }
            record.limit = lo;
            record.state = 1;

            double seen = minimum.load();
            while (lo < seen && !minimum.compare_exchange_weak(seen, lo)) {
            }
        }
    }
};

// The Newton iteration's step-bound hook over a Bounds2D, which must outlive it.
template <class SweepT>
StepBoundHook step_bound_hook(Bounds2D<SweepT>& bounds) {
    return [&bounds](std::vector<double> const& w, std::vector<double> const& dw, std::vector<long long> const& cells,
                     double t_max, double eps, Laplacian const& laplacian, long long& computed) {
        return bounds.alpha_min(w, dw, cells, t_max, eps, laplacian, computed);
    };
}

} // namespace zelk::zelkplan
