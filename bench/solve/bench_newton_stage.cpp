// One lin-mode Newton stage from zero weights to 1e-10 of the image mass
// through the real sweep and the sparse Cholesky: seconds per stage, and the
// figure a user compares, seconds per Newton step.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "common/cpu_thread_pool.hpp"
#include "solve/newton/newton.hpp"
#include "tests/solve/sweep_fixture.hpp"

namespace zelk::zelkplan {
namespace {

// Each timed iteration builds a fresh sweep, solver and Newton object, so no factorisation or
// weights carry over between stages; only the step count accumulates across them.
void BM_NewtonStage(benchmark::State& state) {
    long long const n = state.range(0);
    std::mt19937_64 rng(7);
    testing::PixelSetup im = testing::random_image(256, 256, rng);
    double image_mass = 0;
    // Each pixel weighs 1 / (256 * 256), so image_mass is the mean pixel value.
    for (double v : im.values) image_mass += v / (256.0 * 256.0);
    testing::SweepProblem P(testing::random_points(n, rng), testing::unit_square(), testing::square_ids(), im,
                            cpu_thread_pool());
    // Equal targets sum to image_mass, so each seed gets image_mass / n.
    std::vector<double> nu(n, image_mass / static_cast<double>(n));
    long long iterations = 0;
    for (auto _ : state) {
        testing::SweepT sweep = P.sweep();
        std::unique_ptr<LinearSolver> solver(linear_solver(Lin::cholesky, n, 2, LinearOptions{}));
        // The solver receives the sweep's tree positions before the first system reaches it.
        solver->set_order(sweep.tree_position);
        Newton<testing::SweepT> newton;
        newton.sweep = &sweep;
        newton.solver = solver.get();
        newton.options.abs_tol = 1e-10 * image_mass;
        newton.options.max_iterations = 100;
        newton.options.max_trials = 40;
        newton.options.min_step = 1e-12;
        newton.options.step_growth = 2;
        newton.targets = nu;
        newton.aggregation.n = n;
        // A stage that does not converge marks the case with an error.
        if (!newton.run(std::vector<double>(n, 0.0), false)) state.SkipWithError("not converged");
        iterations += newton.iterations;
    }
    state.counters["newton_steps"] = benchmark::Counter(static_cast<double>(iterations), benchmark::Counter::kAvgIterations);
    // kIsRate with kInvert divides elapsed seconds by the total steps: for example, 30 steps in
    // 1.5 s report 0.05 s per step.
    state.counters["seconds_per_step"] =
        benchmark::Counter(static_cast<double>(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_NewtonStage)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace zelk::zelkplan

BENCHMARK_MAIN();
