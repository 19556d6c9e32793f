// One pass (or a few) over every cell of N random seeds in the unit square,
// one thread, for instruction counts under callgrind and for perf:
//   engine_cells [double|float] [unit|lanes|arrays|scalar|walk] N weighted reps
// unit runs engine_run of the library; lanes, arrays and scalar compile the
// bounded phase here with the unit's flags; walk prints the counts of the
// cells' walks (node tests, leaves, candidates, cuts) and nothing else. Prints nanoseconds per cell and a
// hash of every cell's result, vertex count, coordinate bits and ids, so two
// builds can be compared bit for bit. Under valgrind only the cell loop is
// counted (run with --instr-atstart=no).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/callgrind.hpp"
#include "bench/engine/walk_stats.hpp"
#include "common/bit_hash.hpp"
#include "engine/clip_kernel.hpp"
#include "engine/engine_core.hpp"
#include "engine/engine_run.hpp"
#include "engine/local2_buffer.hpp"
#include "tests/engine/diagram.hpp"

namespace {

using namespace zelk;

enum Path { unit, lanes, arrays, scalar };

template <class T, Path P>
struct Bounded {
    template <class Ctx>
    int operator()(Local2<T>& cell, Ctx const& ctx, engine::BspWalk& walk) const {
        if constexpr (P == lanes) return engine::clip_kernel<engine::PlainArith, engine::Sse2Lanes<T>>(cell, ctx, walk);
        if constexpr (P == scalar) return engine::clip_kernel<engine::PlainArith, engine::ScalarLanes<T>>(cell, ctx, walk);
        if constexpr (P == arrays) return engine::clip_kernel_arrays<engine::PlainArith>(cell, ctx, walk);
        return 0;
    }
};

using Hash = BitHash;

template <class T, Path P>
void run(test::Diagram const& d, int reps) {
    engine::EngineSeeds const seeds = d.seeds();
    test::StartPolygon const box = test::box_polygon(0, 0, 1, 1, -1);
    engine::Local2Buffer<T> buf(64);
    long long const n = d.n();
    Hash hash;
    auto const start = std::chrono::steady_clock::now();
    CALLGRIND_START_INSTRUMENTATION;
    for (int r = 0; r < reps; ++r) {
        for (long long i = 0; i < n; ++i) {
            buf.assign(box.xy.data(), box.ids.data(), 4);
            int result;
            if constexpr (P == unit)
                result = engine::engine_run(buf.cell(), seeds, i);
            else
                result = engine::run_cell<engine::PlainArith>(buf.cell(), seeds, i, Bounded<T, P>{});
            if (r > 0) continue;
            Local2<T> const& c = buf.cell();
            hash.add(static_cast<std::uint64_t>(result));
            hash.add(static_cast<std::uint64_t>(c.n));
            for (int k = 0; k < c.n; ++k) {
                std::uint64_t bx = 0, by = 0;
                std::memcpy(&bx, &c.x[k], sizeof(T));
                std::memcpy(&by, &c.y[k], sizeof(T));
                hash.add(bx);
                hash.add(by);
                hash.add(static_cast<std::uint32_t>(c.cuts[k]));
            }
        }
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    double const s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("ns_per_cell %.1f hash %016llx\n", s * 1e9 / double(n * reps),
                static_cast<unsigned long long>(hash.h));
}

template <class T>
void run(Path p, test::Diagram const& d, int reps) {
    switch (p) {
        case unit: run<T, unit>(d, reps); break;
        case lanes: run<T, lanes>(d, reps); break;
        case arrays: run<T, arrays>(d, reps); break;
        case scalar: run<T, scalar>(d, reps); break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s double|float unit|lanes|arrays|scalar|walk N weighted reps\n", argv[0]);
        return 2;
    }
    std::string const type = argv[1], path = argv[2];
    long long const n = std::atoll(argv[3]);
    bool const weighted = std::atoi(argv[4]) != 0;
    int const reps = std::atoi(argv[5]);
    Path const p = path == "unit" ? unit : path == "lanes" ? lanes : path == "arrays" ? arrays : scalar;
    std::vector<double> const w =
        weighted ? test::random_weights(n, 2, 0.1 / double(n)) : std::vector<double>(n, 0.0);
    test::Diagram const d = test::make_diagram(test::random_points(n, 1), w, test::Bound::fitted);
    if (path == "walk") {
        engine::EngineSeeds const seeds = d.seeds();
        test::StartPolygon const box = test::box_polygon(0, 0, 1, 1, -1);
        engine::Local2Buffer<double> buf(64);
        engine::WalkStats stats;
        for (long long i = 0; i < n; ++i) {
            buf.assign(box.xy.data(), box.ids.data(), 4);
            engine::count_walk(buf.cell(), seeds, i, stats);
        }
        stats.print(weighted ? "random, weighted" : "random");
        return 0;
    }
    if (type == "float")
        run<float>(p, d, reps);
    else
        run<double>(p, d, reps);
    return 0;
}
