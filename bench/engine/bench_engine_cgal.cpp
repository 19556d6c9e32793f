// The engine's cells side by side with a general-purpose regular
// triangulation (CGAL's Regular_triangulation_2, exact predicates and
// inexact constructions) on one core: N uniform random seeds in the unit
// square with weights uniform in [0, 1/N], every cell clipped to the square.
//
//   BM_CgalCells:        range insert with weights (spatial sort included),
//                        then per seed the summed length of its power-cell
//                        edges clipped to the square (each edge's dual
//                        segment or ray, clipped); insert_ns, lengths_ns and
//                        ns_per_seed (their sum) per seed.
//   BM_EngineCells<T>:   engine_run of the unit for every cell from the unit
//                        square, as all_cells of bench_engine does, on the
//                        same seeds and weights and a tree built once;
//                        ns_per_cell and cpu_ns_per_cell per cell.
//   BM_EngineTree:       that tree and its node weight bounds, per seed, for
//                        what the engine's figure leaves out.
//
// Before the first case the two computations are checked against each
// other once: per seed, the engine's double cell gives the same summed
// length of its edges between seeds as the triangulation to 1e-9 (the
// largest difference, and the float cells' one, are printed and kept as
// counters). Medians of three, alternated:
//
//   build/bin/bench_engine_cgal --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
//
// (one command line).
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Regular_triangulation_2.h>
#include <CGAL/Regular_triangulation_face_base_2.h>
#include <CGAL/Regular_triangulation_vertex_base_2.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/engine_core.hpp"
#include "engine/engine_run.hpp"
#include "engine/local2_buffer.hpp"
#include "tests/engine/diagram.hpp"

namespace {

using namespace zelk;

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Vb = CGAL::Triangulation_vertex_base_with_info_2<unsigned, K, CGAL::Regular_triangulation_vertex_base_2<K>>;
using Fb = CGAL::Triangulation_face_base_with_info_2<unsigned, K, CGAL::Regular_triangulation_face_base_2<K>>;
using Rt = CGAL::Regular_triangulation_2<K, CGAL::Triangulation_data_structure_2<Vb, Fb>>;
using Wp = K::Weighted_point_2;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Processor seconds of the calling thread: on a loaded machine the figure
// that the case costs when it runs.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Wall and thread seconds of a stretch of one case.
struct Span {
    Clock::time_point wall = Clock::now();
    double cpu = thread_seconds();
    void add_to(double& wall_s, double& cpu_s) const {
        wall_s += seconds_since(wall);
        cpu_s += thread_seconds() - cpu;
    }
};

// Seeds and weights in the engine's tree order (the triangulation sorts its
// input anyway), the seed's tree position as its vertex info.
struct Problem {
    std::vector<double> xy, w;  // input order
    test::Diagram diagram;
    std::vector<std::pair<Wp, unsigned>> points;
};

Problem const& problem(long long n) {
    static std::map<long long, std::unique_ptr<Problem>> cache;
    auto& slot = cache[n];
    if (!slot) {
        slot = std::make_unique<Problem>();
        slot->xy = test::random_points(n, 1);
        slot->w = test::random_weights(n, 2, 1.0 / static_cast<double>(n));
        slot->diagram = test::make_diagram(slot->xy, slot->w, test::Bound::fitted);
        test::Diagram const& d = slot->diagram;
        slot->points.reserve(static_cast<std::size_t>(n));
        for (long long i = 0; i < n; ++i)
            slot->points.emplace_back(Wp(K::Point_2(d.xy[2 * i], d.xy[2 * i + 1]), d.w[i]),
                                      static_cast<unsigned>(i));
    }
    return *slot;
}

// Parameter range [t0, t1] of p + t d inside the unit square (Liang-Barsky);
// false when the line misses it.
bool clip_to_square(double px, double py, double dx, double dy, double& t0, double& t1) {
    double const p[4] = {-dx, dx, -dy, dy};
    double const q[4] = {px, 1 - px, py, 1 - py};
    for (int k = 0; k < 4; ++k) {
        if (p[k] == 0) {
            if (q[k] < 0) return false;
            continue;
        }
        double const r = q[k] / p[k];
        if (p[k] < 0)
            t0 = std::max(t0, r);
        else
            t1 = std::min(t1, r);
    }
    return t0 < t1;
}

// Per vertex info, the summed clipped length of the power-cell edges: the
// dual of every finite edge (the segment between the power centres of its
// two faces, or the ray from the finite face's centre away from the hull)
// clipped to the square, added to both of its seeds.
void clipped_lengths(Rt& rt, std::vector<double>& length) {
    std::fill(length.begin(), length.end(), 0.0);
    std::vector<K::Point_2> centre;
    centre.reserve(static_cast<std::size_t>(rt.number_of_faces()));
    for (auto f = rt.finite_faces_begin(); f != rt.finite_faces_end(); ++f) {
        f->info() = static_cast<unsigned>(centre.size());
        centre.push_back(rt.weighted_circumcenter(f));
    }
    for (auto e = rt.finite_edges_begin(); e != rt.finite_edges_end(); ++e) {
        Rt::Face_handle f = e->first;
        int const i = e->second;
        Rt::Face_handle g = f->neighbor(i);
        // f lies to the left of p -> q.
        Rt::Vertex_handle const vp = f->vertex(Rt::ccw(i)), vq = f->vertex(Rt::cw(i));
        double t0 = 0, t1 = 1, ox, oy, dx, dy;
        if (!rt.is_infinite(f) && !rt.is_infinite(g)) {
            K::Point_2 const& a = centre[f->info()];
            K::Point_2 const& b = centre[g->info()];
            ox = a.x(), oy = a.y(), dx = b.x() - a.x(), dy = b.y() - a.y();
        } else {
            bool const f_finite = !rt.is_infinite(f);
            K::Point_2 const& a = centre[f_finite ? f->info() : g->info()];
            double const ex = vq->point().point().x() - vp->point().point().x();
            double const ey = vq->point().point().y() - vp->point().point().y();
            // Away from the finite face: to the right of p -> q when it is f.
            ox = a.x(), oy = a.y();
            dx = f_finite ? ey : -ey;
            dy = f_finite ? -ex : ex;
            t1 = 1e300;
        }
        if (!clip_to_square(ox, oy, dx, dy, t0, t1)) continue;
        double const l = (t1 - t0) * std::sqrt(dx * dx + dy * dy);
        length[vp->info()] += l;
        length[vq->info()] += l;
    }
}

// The same per seed from the engine's cell: its edges between seeds.
template <class T>
void engine_lengths(test::Diagram const& d, std::vector<double>& length) {
    engine::EngineSeeds const seeds = d.seeds();
    test::StartPolygon const unit = test::box_polygon(0, 0, 1, 1, -1);
    engine::Local2Buffer<T> buf(64);
    for (long long i = 0; i < d.n(); ++i) {
        buf.assign(unit.xy.data(), unit.ids.data(), 4);
        engine::engine_run(buf.cell(), seeds, i);
        Local2<T> const& c = buf.cell();
        double s = 0;
        for (int k = 0; k < c.n; ++k) {
            if (c.cuts[k] < 0) continue;
            int const k1 = k + 1 == c.n ? 0 : k + 1;
            double const dx = double(c.x[k1]) - double(c.x[k]), dy = double(c.y[k1]) - double(c.y[k]);
            s += std::sqrt(dx * dx + dy * dy);
        }
        length[static_cast<std::size_t>(i)] = s;
    }
}

struct Agreement {
    double double_diff = -1, float_diff = -1;
};

// Once per seed count: the largest difference of the summed lengths.
Agreement const& agreement(long long n) {
    static std::map<long long, Agreement> cache;
    Agreement& a = cache[n];
    if (a.double_diff >= 0) return a;
    Problem const& P = problem(n);
    std::vector<double> cgal(static_cast<std::size_t>(n)), ours(static_cast<std::size_t>(n));
    {
        Rt rt;
        rt.insert(P.points.begin(), P.points.end());
        clipped_lengths(rt, cgal);
    }
    auto largest = [&] {
        double m = 0;
        for (long long i = 0; i < n; ++i) m = std::max(m, std::abs(cgal[i] - ours[i]));
        return m;
    };
    engine_lengths<double>(P.diagram, ours);
    a.double_diff = largest();
    engine_lengths<float>(P.diagram, ours);
    a.float_diff = largest();
    std::fprintf(stderr, "N = %lld: largest per-seed difference of clipped edge lengths, engine against the "
                         "triangulation: double %.3g, float %.3g\n", n, a.double_diff, a.float_diff);
    return a;
}

bool agrees(benchmark::State& state, long long n) {
    Agreement const& a = agreement(n);
    state.counters["length_diff_double"] = a.double_diff;
    state.counters["length_diff_float"] = a.float_diff;
    if (a.double_diff <= 1e-9) return true;
    state.SkipWithError("the engine's cells and the triangulation disagree");
    return false;
}

void BM_CgalCells(benchmark::State& state) {
    long long const n = state.range(0);
    if (!agrees(state, n)) return;
    Problem const& P = problem(n);
    std::vector<double> length(static_cast<std::size_t>(n));
    double insert_s = 0, lengths_s = 0, insert_cpu = 0, lengths_cpu = 0;
    for (auto _ : state) {
        auto rt = std::make_unique<Rt>();
        double a = 0, b = 0;
        Span const t0;
        rt->insert(P.points.begin(), P.points.end());
        t0.add_to(a, insert_cpu);
        Span const t1;
        clipped_lengths(*rt, length);
        t1.add_to(b, lengths_cpu);
        benchmark::DoNotOptimize(length.data());
        state.SetIterationTime(a + b);
        insert_s += a;
        lengths_s += b;
        rt.reset();
    }
    double const per = 1e9 / (static_cast<double>(n) * static_cast<double>(state.iterations()));
    state.counters["insert_ns"] = insert_s * per;
    state.counters["lengths_ns"] = lengths_s * per;
    state.counters["ns_per_seed"] = (insert_s + lengths_s) * per;
    state.counters["cpu_ns_per_seed"] = (insert_cpu + lengths_cpu) * per;
    state.counters["insert_cpu_ns"] = insert_cpu * per;
    state.counters["lengths_cpu_ns"] = lengths_cpu * per;
}

template <class T>
void BM_EngineCells(benchmark::State& state) {
    long long const n = state.range(0);
    if (!agrees(state, n)) return;
    test::Diagram const& d = problem(n).diagram;
    engine::EngineSeeds const seeds = d.seeds();
    test::StartPolygon const unit = test::box_polygon(0, 0, 1, 1, -1);
    engine::Local2Buffer<T> buf(64);
    long long vertices = 0;
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        double s = 0;
        Span const t0;
        for (long long i = 0; i < n; ++i) {
            buf.assign(unit.xy.data(), unit.ids.data(), 4);
            if (engine::engine_run(buf.cell(), seeds, i) != 0) state.SkipWithError("capacity");
            vertices += buf.cell().n;
        }
        t0.add_to(s, cpu);
        state.SetIterationTime(s);
        seconds += s;
    }
    benchmark::DoNotOptimize(vertices);
    double const per = 1e9 / (static_cast<double>(n) * static_cast<double>(state.iterations()));
    state.counters["ns_per_cell"] = seconds * per;
    state.counters["cpu_ns_per_cell"] = cpu * per;
}

void BM_EngineTree(benchmark::State& state) {
    long long const n = state.range(0);
    Problem const& P = problem(n);
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        double s = 0;
        Span const t0;
        test::Diagram const rebuilt = test::make_diagram(P.xy, P.w, test::Bound::fitted);
        t0.add_to(s, cpu);
        benchmark::DoNotOptimize(rebuilt.offset.data());
        state.SetIterationTime(s);
        seconds += s;
    }
    double const per = 1e9 / (static_cast<double>(n) * static_cast<double>(state.iterations()));
    state.counters["ns_per_seed"] = seconds * per;
    state.counters["cpu_ns_per_seed"] = cpu * per;
}

void sizes(benchmark::internal::Benchmark* b) {
    for (long long n : {100000LL, 1000000LL}) b->Arg(n);
    b->ArgNames({"N"})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
}

BENCHMARK(BM_CgalCells)->Apply(sizes);
BENCHMARK(BM_EngineCells<double>)->Apply(sizes);
BENCHMARK(BM_EngineCells<float>)->Apply(sizes);
BENCHMARK(BM_EngineTree)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
