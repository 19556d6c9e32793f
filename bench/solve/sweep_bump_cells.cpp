// One or a few passes of a sweep over the smooth bump at its solved weights,
// for instruction counts under callgrind and for perf:
//   sweep_bump_cells N cells|masses|facets|walk threads reps [weights file]
// cells runs engine_run from the domain for every cell, masses a mass-only
// Sweep::measures, facets one with Facets; walk prints the counts of the
// cells' walks (node tests, leaves, candidates, cuts) and nothing else. The weights come from the file
// when it holds them, else from a solve (written to the file). Prints
// nanoseconds per cell and a hash of every result (cell vertices and ids,
// masses, Facets) so that two builds can be compared bit for bit, then the
// CPU time of all threads per cell and the page faults per 1000 cells of the
// timed passes. Under valgrind only the passes are counted (run with
// --instr-atstart=no).
#include "bench/solve/sweep_bump.hpp"
#include "bench/callgrind.hpp"
#include "bench/engine/walk_stats.hpp"
#include "common/bit_hash.hpp"
#include "engine/engine_run.hpp"
#include "engine/local2_buffer.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace zelk;
using namespace zelk::zelkplan;
using namespace zelk::zelkplan::testing;

using Hash = BitHash;

// CPU seconds of every thread of the process, and its page faults.
void usage(double& cpu_s, long long& faults) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto const s = [](timeval t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    cpu_s = s(u.ru_utime) + s(u.ru_stime);
    faults = static_cast<long long>(u.ru_minflt + u.ru_majflt);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s N cells|masses|facets|walk threads reps [weights file]\n", argv[0]);
        return 2;
    }
    long long const n_req = std::atoll(argv[1]);
    std::string const mode = argv[2];
    int const threads = std::max(1, std::atoi(argv[3]));
    int const reps = std::max(1, std::atoi(argv[4]));
    bench::Bump const& b = bench::bump(n_req, argc == 6 ? argv[5] : "");
    if (b.weights.empty()) {
        std::fprintf(stderr, "the solve was refused\n");
        return 1;
    }
    CpuThreadPool& pool = bench::pool_of(threads);
    auto P = bench::bump_sweep_problem(b, &pool);
    long long const n = P->n;
    SweepT sweep = P->sweep(16);
    std::vector<double> masses;
    std::vector<Facet> facets;
    sweep.set_weights(b.weights);
    sweep.measures(masses, &facets);

    auto const& d = P->diagram;
    engine::EngineSeeds const bundle =
        engine::dense_bsp_seeds(d.positions.data, d.weights.data, n, d.bsp.first.data, d.bsp.end.data,
                                d.bsp.box.data, d.bsp.weight_slope.data, d.bsp.weight_offset.data,
                                P->tree.node_count());
    long long const v = sweep.vertices_per_cell;
    if (mode == "walk") {
        engine::Local2Buffer<double> buf(static_cast<int>(v));
        engine::WalkStats stats;
        double const box[8] = {-1, -1, 1, -1, 1, 1, -1, 1};
        std::int32_t const ids[4] = {-1, -2, -3, -4};
        for (long long p = 0; p < n; ++p) {
            buf.assign(box, ids, 4);
            engine::count_walk(buf.cell(), bundle, p, stats);
        }
        stats.print("bump");
        return 0;
    }
    std::vector<std::vector<std::int32_t>> buffers(threads, std::vector<std::int32_t>(sweep_scratch_words(v) + 16));
    std::vector<Hash> cell_hash(threads);
    auto cells = [&](bool hash) {
        pool.run_threads(threads, [&](int t) {
            CellRecords rec = carve_cell_records(buffers[t], v);
            for (long long p = n * t / threads; p < n * (t + 1) / threads; ++p) {
                Local2<double>& c = rec.cell;
                c.n = 4;
                c.unbounded = c.eq_valid = false;
                double const x[4] = {-1, 1, 1, -1}, y[4] = {-1, -1, 1, 1};
                for (int k = 0; k < 4; ++k) c.x[k] = x[k], c.y[k] = y[k], c.cuts[k] = -1 - k;
                int const r = engine::engine_run(c, bundle, p);
                if (!hash) continue;
                Hash& h = cell_hash[t];
                h.add(static_cast<std::uint64_t>(r));
                h.add(static_cast<std::uint64_t>(c.n));
                for (int k = 0; k < c.n; ++k) {
                    h.add_double(c.x[k]);
                    h.add_double(c.y[k]);
                    h.add(static_cast<std::uint32_t>(c.cuts[k]));
                }
            }
        });
    };
    auto pass = [&](bool hash) {
        if (mode == "cells")
            cells(hash);
        else
            sweep.measures(masses, mode == "facets" ? &facets : nullptr);
    };

    pass(false);
    double cpu0, cpu1;
    long long faults0, faults1;
    usage(cpu0, faults0);
    auto const start = std::chrono::steady_clock::now();
    CALLGRIND_START_INSTRUMENTATION;
    for (int r = 0; r < reps; ++r) pass(false);
    CALLGRIND_STOP_INSTRUMENTATION;
    double const s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    usage(cpu1, faults1);
    pass(true);

    Hash hash;
    if (mode == "cells") {
        for (Hash const& h : cell_hash) hash.add(h.h);
    } else {
        for (double m : masses) hash.add_double(m);
        if (mode == "facets")
            for (Facet const& f : facets) {
                hash.add(static_cast<std::uint64_t>(f.i));
                hash.add(static_cast<std::uint64_t>(f.j));
                hash.add_double(f.value);
            }
    }
    double const cell_count = static_cast<double>(n * reps);
    std::printf("%s n %lld threads %d ns_per_cell %.1f hash %016llx cpu_ns_per_cell %.1f faults_per_kcell %.2f\n",
                mode.c_str(), n, threads, s * 1e9 / cell_count, static_cast<unsigned long long>(hash.h),
                (cpu1 - cpu0) * 1e9 / cell_count, 1000.0 * static_cast<double>(faults1 - faults0) / cell_count);
    return 0;
}
