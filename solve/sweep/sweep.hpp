// The passes over all cells of the power diagram during one solve: weights
// and per-node weight bounds into the diagram, masses and Facets of every
// cell, and at the end barycentres and the transport cost. Each pass is one
// fork-join on the CPU thread pool (plus one to put the Facet list together),
// its cells shared out by a ChunkSchedule; a cell that does not fit the
// records' capacity makes the whole pass run again at twice the capacity.
#pragma once

#include "common/cpu_queue.hpp"
#include "common/overwrite.hpp"
#include "engine/bsp_seeds.hpp"
#include "engine/engine_run.hpp"
#include "engine/local2.hpp"
#include "solve/facet.hpp"
#include "solve/sweep/chunk_schedule.hpp"
#include "solve/sweep/large_pages.hpp"
#include "solve/sweep/node_majorant.hpp"
#include "solve/sweep/pixel_integrals.hpp"
#include "solve/sweep/scratch.hpp"
#include "solve/sweep/stored_cells.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zelk::zelkplan {

template <class PowerDiagram_Bsp, class Cell_2, class Image, class Real = double>
class Sweep {
public:
    CpuQueue const* queue;
    PowerDiagram_Bsp* diagram;
    Cell_2 const* domain;
    Image const* image;
    std::int32_t thread_count;
    long long vertices_per_cell;
    long long scratch_words = 0;
    std::vector<std::vector<std::int32_t>> scratch;
    // Per task, the Facets of its chunks in the order it ran them; the Facet
    // list is put together from them in the schedule's block order.
    std::vector<LargePageVector<Facet>> thread_facets;
    std::vector<long long> tree_position;
    long long regrowths = 0;
    std::int32_t diag_count = 0;
    // How the passes of node bounds (here and in the step bound) share the
    // nodes out; each node's bound depends on that node alone.
    NodeBatches node_batches;
    double majorant_seconds = 0;
    double diag_seconds = 0;
    // Moments passes that read the cells of the last measures pass instead of
    // running the engine (at most one per solve).
    std::int32_t stored_moments = 0;
    // What the call holds besides these buffers, counted by the memory
    // guard with them (nothing, unless the caller says).
    CallMemory memory;

    // The input diagram is accepted and not used.
    template <class InputDiagram>
    Sweep(CpuQueue const& q, PowerDiagram_Bsp& out, InputDiagram const&, Cell_2 const& dom, Image const& img,
          long long vertices, CallMemory call = {})
        : queue(&q), diagram(&out), domain(&dom), image(&img),
          thread_count(std::max(q.pool ? q.pool->thread_count : 1, 1)),
          vertices_per_cell(std::max(vertices, 8LL)), memory(call) {
        scratch.resize(thread_count);
        thread_facets.resize(thread_count);
        stored.resize(thread_count);
        strips.resize(thread_count);
        for (auto& s : strips) s = make_strip_store();
        fluxes.resize(thread_count);
        long long const n = seed_count();
        tree_position.assign(n, 0);
        for (long long p = 0; p < n; ++p) {
            long long const g = diagram->bsp.seed_order(p);
            if (g >= 0 && g < n) tree_position[g] = p;
        }
        node_batches = NodeBatches(diagram->bsp.first.data, diagram->bsp.end.data, node_count(), thread_count);
        grow_scratch();
    }

    // w: one weight per seed in input order.
    void set_weights(std::vector<double> const& w) {
        auto const start = clock();
        long long const n = seed_count();
        int const T = thread_count;
        auto& d = *diagram;
        run([&](int t) {
            for (long long p = n * t / T; p < n * (t + 1) / T; ++p) d.weights(p) = w[d.bsp.seed_order(p)];
        });
        // Node bounds read weights that any task of the first pass may have written.
        for_each_node_batch([&](long long k) {
            long long const first = d.bsp.first(k), end = d.bsp.end(k);
            NodeBound b{0, 0, 0};
            if (first < end) b = node_majorant(d.positions.data, d.weights.data, first, end);
            d.bsp.weight_slope(k, 0) = b.slope_x;
            d.bsp.weight_slope(k, 1) = b.slope_y;
            d.bsp.weight_offset(k) = b.offset;
        });
        majorant_seconds += seconds_since(start);
    }

    // masses: one per seed in input order; facets, when not null, those of all
    // cells in task order, within a task in block order, within a cell in edge order.
    void measures(std::vector<double>& masses, std::vector<Facet>* facets) {
        auto const start = clock();
        masses.resize(seed_count());
        bool const want = facets != nullptr;
        chunk_facets.resize(chunk_count());
        cells_stored = false;
        repeat_until_fit([&](int t, std::atomic<long long>& next, std::atomic<unsigned char>& retry) {
            measures_worker(t, next, masses, want, retry);
        });
        keep_stored_weights();
        if (facets) gather_facets(*facets);
        diag_seconds += seconds_since(start);
        ++diag_count;
    }

    // barycentres: x, y per seed in input order; cost: the integral of
    // rho |X - p|^2 over every cell with its own seed p.
    void moments(std::vector<double>& barycentres, double& cost) {
        auto const start = clock();
        long long const n = seed_count();
        barycentres.assign(2 * n, 0.0);
        cell_costs.resize(n);
        bool const reuse = stored_cells_current();
        stored_moments += reuse ? 1 : 0;
        repeat_until_fit([&](int t, std::atomic<long long>& next, std::atomic<unsigned char>& retry) {
            moments_worker(t, next, barycentres, reuse, retry);
        });
        // Each task's partial cost summed over its fixed blocks, cell by cell.
        cost = 0;
        for (int t = 0; t < thread_count; ++t) {
            double acc = 0;
            schedule().for_each_task_block(t, [&](long long b, long long e) {
                for (long long p = b; p < e; ++p) acc += cell_costs[p];
            });
            cost += acc;
        }
        diag_seconds += seconds_since(start);
        ++diag_count;
    }

    // body(k) for every node k, the batches claimed by the tasks in turn.
    template <class Body>
    void for_each_node_batch(Body const& body) {
        std::atomic<long long> next{0};
        long long const batches = node_batches.count();
        run([&](int) {
            for (long long b; (b = next.fetch_add(1, std::memory_order_relaxed)) < batches;)
                for (long long k = node_batches.bounds[b]; k < node_batches.bounds[b + 1]; ++k) body(k);
        });
    }

    // Buffers for the current capacity; the memory guard runs before anything
    // is allocated.
    void grow_scratch() {
        long long const words = sweep_scratch_words(vertices_per_cell);
        check_scratch_limit(vertices_per_cell, words, thread_count, memory);
        scratch_words = words;
        for (auto& buffer : scratch) {
            buffer = {};
            buffer.assign(scratch_words + 16, 0);
        }
    }

private:
    // The Facets of one chunk: entries [begin, end) of thread_facets[task];
    // its cells from `cells` on in stored[task].
    struct ChunkFacets {
        std::int32_t task;
        long long begin, end;
        StoredCells::Cursor cells;
    };
    std::vector<ChunkFacets> chunk_facets;
    // The cells of the last measures pass that ran to its end, and the
    // weights (tree order) they were clipped at. The node bounds follow from
    // the weights, and positions, tree and domain are fixed for the call, so
    // equal weights give these cells again.
    std::vector<StoredCells> stored;
    std::vector<double> stored_weights;
    bool cells_stored = false;
    std::vector<double> cell_costs;  // per tree position, summed per task after the pass
    // Per task, besides its records: the pixel walk's row strips and the
    // edge fluxes of one cell, both kept for the whole call.
    std::vector<StripStorePtr> strips;
    std::vector<std::vector<double>> fluxes;

    long long seed_count() const { return diagram->positions.template extent<0>(); }
    long long node_count() const { return diagram->bsp.first.template extent<0>(); }

    static std::chrono::steady_clock::time_point clock() { return std::chrono::steady_clock::now(); }
    static double seconds_since(std::chrono::steady_clock::time_point start) {
        auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock() - start).count();
        return static_cast<double>(ns) / 1e9;
    }

    template <class Body>
    void run(Body const& body) {
        queue->pool->run_threads(thread_count, std::function<void(int)>(body));
    }

    // Runs the pass until no task reports a cell that did not fit, doubling
    // the capacity in between; every cell is computed again after a doubling.
    template <class Worker>
    void repeat_until_fit(Worker const& worker) {
        for (;;) {
            std::atomic<unsigned char> retry{0};
            std::atomic<long long> next{0};
            run([&](int t) { worker(t, next, retry); });
            if (!retry.load()) return;
            vertices_per_cell *= 2;
            grow_scratch();
            ++regrowths;
        }
    }

    engine::EngineSeeds seeds() const {
        auto const& d = *diagram;
        return engine::dense_bsp_seeds(d.positions.data, d.weights.data, seed_count(), d.bsp.first.data,
                                       d.bsp.end.data, d.bsp.box.data, d.bsp.weight_slope.data,
                                       d.bsp.weight_offset.data, node_count());
    }

    // The domain clipped to the power cell of the seed at tree position p;
    // false when it does not fit the record.
    bool run_engine_on_seed(Local2<double>& cell, engine::EngineSeeds const& bundle, long long p) const {
        long long const count = std::max<long long>(domain->vertex_count.value(), 0);
        if (count > cell.capacity) return false;
        cell.n = static_cast<std::int32_t>(count);
        cell.unbounded = false;
        cell.eq_valid = false;
        for (long long k = 0; k < count; ++k) {
            cell.x[k] = domain->vertices(k, 0);
            cell.y[k] = domain->vertices(k, 1);
            cell.cuts[k] = domain->cuts(k);
            cell.unbounded = cell.unbounded || cell.cuts[k] == engine::cut_at_infinity;
        }
        return engine::engine_run(cell, bundle, p) != 3;
    }

    ChunkSchedule schedule() const { return {seed_count(), thread_count}; }
    long long chunk_count() const { return schedule().chunk_count(); }

    void keep_stored_weights() {
        auto const& d = *diagram;
        stored_weights.assign(d.weights.data, d.weights.data + seed_count());
        cells_stored = true;
    }

    // True when the diagram's weights are, bit for bit, those of the stored cells.
    bool stored_cells_current() const {
        if (!cells_stored) return false;
        auto const n = static_cast<std::size_t>(seed_count());
        return stored_weights.size() == n &&
               (n == 0 || std::memcmp(stored_weights.data(), diagram->weights.data, n * sizeof(double)) == 0);
    }

    void measures_worker(int t, std::atomic<long long>& next, std::vector<double>& masses, bool want_facets,
                         std::atomic<unsigned char>& retry) {
        CellRecords rec = carve_cell_records(scratch[t], vertices_per_cell);
        // The task's two lists are held in this frame for the pass: their
        // headers, written at every Facet and every cell, would otherwise
        // share cache lines with the other tasks' headers.
        LargePageVector<Facet> out = std::move(thread_facets[t]);
        out.clear();
        // Room at the first pass for eight Facets per cell of an even share
        // (a cell has six edges on average), so that the list is not moved
        // again and again while it grows.
        if (want_facets && out.capacity() == 0)
            out.reserve(static_cast<std::size_t>(8 * (seed_count() / thread_count + ChunkSchedule::chunk)));
        std::vector<double> flux = std::move(fluxes[t]);
        StoredCells cells = std::move(stored[t]);
        cells.clear();
        // Room at the first pass for cells of up to 8 vertices (2 words and
        // 2 values more per vertex), as for the Facets.
        if (cells.words.capacity() == 0) {
            auto const share = static_cast<std::size_t>(seed_count() / thread_count + ChunkSchedule::chunk);
            cells.words.reserve(10 * share);
            cells.values.reserve(16 * share);
        }
        engine::EngineSeeds const bundle = seeds();
        PixelGrid const grid = pixel_grid(*image);
        TaskScratch task{rec, strips[t].get(), flux};
        schedule().for_each_claimed_chunk(next, retry, [&](long long c, long long b, long long e) {
            auto const first = static_cast<long long>(out.size());
            StoredCells::Cursor const kept = cells.end();
            for (long long p = b; p < e; ++p) {
                if (!cell_mass_and_facets(task, bundle, grid, p, masses, want_facets, out)) return false;
                cells.put(rec.cell);
            }
            chunk_facets[c] = {t, first, static_cast<long long>(out.size()), kept};
            return true;
        });
        thread_facets[t] = std::move(out);
        fluxes[t] = std::move(flux);
        stored[t] = std::move(cells);
    }

    // Each task copies its own share, the Facets of its fixed blocks, to
    // where that share starts in the list.
    void gather_facets(std::vector<Facet>& facets) {
        int const T = thread_count;
        std::vector<long long> start(T + 1, 0);
        for (int t = 0; t < T; ++t)
            for_each_block_chunk(t, [&](ChunkFacets const& r) { start[t + 1] += r.end - r.begin; });
        for (int t = 0; t < T; ++t) start[t + 1] += start[t];
        size_for_overwrite(facets, static_cast<std::size_t>(start[T]), T, [&](auto const& body) { run(body); });
        run([&](int t) {
            Facet* to = facets.data() + start[t];
            for_each_block_chunk(t, [&](ChunkFacets const& r) {
                auto const from = thread_facets[r.task].begin();
                to = std::copy(from + r.begin, from + r.end, to);
            });
        });
    }

    template <class Body>
    void for_each_block_chunk(int t, Body const& body) const {
        schedule().for_each_block_chunk(t, [&](long long c) { body(chunk_facets[c]); });
    }

    struct TaskScratch {
        CellRecords& rec;
        StripStore* strips;
        std::vector<double>& flux;
    };

    bool cell_mass_and_facets(TaskScratch& task, engine::EngineSeeds const& bundle, PixelGrid const& grid,
                              long long p, std::vector<double>& masses, bool want_facets,
                              LargePageVector<Facet>& out) const {
        auto const& d = *diagram;
        long long const g = d.bsp.seed_order(p);
        Local2<double>& cell = task.rec.cell;
        if (!run_engine_on_seed(cell, bundle, p)) return false;
        ClipScratch clip{&task.rec.clip, false, task.strips};
        double mass = 0;
        if (!want_facets) {
            cell_mass(grid, cell, clip, mass);
            if (clip.failed) return false;
            masses[g] = mass;
            return true;
        }

        // One entry per edge; grows to the largest cell of the call.
        task.flux.assign(static_cast<std::size_t>(std::max(cell.n, 0)), 0.0);
        double* const flux = task.flux.data();
        cell_mass_and_facet_integrals(grid, cell, clip, mass, flux);
        if (clip.failed) return false;
        masses[g] = mass;
        double const xp = d.positions(p, 0), yp = d.positions(p, 1);
        long long const n = seed_count();
        for (int k = 0; k < cell.n; ++k) {
            // Ids from n on can only come from the domain polygon and name no seed.
            long long const j = cell.cuts[k];
            if (j < 0 || j >= n) continue;
            double const dx = d.positions(j, 0) - xp, dy = d.positions(j, 1) - yp;
            double const d2 = std::fma(dx, dx, dy * dy);
            if (d2 > 0) out.push_back({g, d.bsp.seed_order(j), flux[k] / (2 * std::sqrt(d2))});
        }
        return true;
    }

    // With `reuse`, the cells come from the stored ones of the last measures
    // pass instead of from the engine.
    void moments_worker(int t, std::atomic<long long>& next, std::vector<double>& barycentres, bool reuse,
                        std::atomic<unsigned char>& retry) {
        CellRecords rec = carve_cell_records(scratch[t], vertices_per_cell);
        engine::EngineSeeds const bundle = seeds();
        PixelGrid const grid = pixel_grid(*image);
        auto const& d = *diagram;
        StripStore* const store = strips[t].get();
        schedule().for_each_claimed_chunk(next, retry, [&](long long c, long long b, long long e) {
            StoredCells::Cursor at = reuse ? chunk_facets[c].cells : StoredCells::Cursor{};
            for (long long p = b; p < e; ++p) {
                long long const g = d.bsp.seed_order(p);
                ClipScratch clip{&rec.clip, false, store};
                double m = 0, first[2] = {0, 0}, second = 0;
                if (reuse)
                    stored[chunk_facets[c].task].get(at, rec.cell);
                else if (!run_engine_on_seed(rec.cell, bundle, p))
                    return false;
                cell_moments(grid, rec.cell, clip, m, first, second);
                if (clip.failed) return false;
                double const px = d.positions(p, 0), py = d.positions(p, 1);
                barycentres[2 * g] = m > 0 ? first[0] / m : px;
                barycentres[2 * g + 1] = m > 0 ? first[1] / m : py;
                double const pp = std::fma(px, px, py * py);
                double const pm = std::fma(px, first[0], py * first[1]);
                // A cell without density costs nothing, also where the seed
                // lies so far out that |p|^2 overflows (0 * inf is NaN); for
                // any other seed the formula gives that 0 too.
                bool const empty = m == 0 && first[0] == 0 && first[1] == 0 && second == 0;
                cell_costs[p] = empty ? 0.0 : std::fma(m, pp, std::fma(pm, -2.0, second));
            }
            return true;
        });
    }
};

} // namespace zelk::zelkplan
