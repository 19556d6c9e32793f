// The blur of one continuation stage: a 2-D image blurred at plane scale s
// along both pixel axes, on the process pool; pixels per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "common/cpu_thread_pool.hpp"
#include "solve/driver/image_blur.hpp"
#include "tests/solve/sweep_fixture.hpp"

namespace zelk::zelkplan {
namespace {

// range(0): image side; range(1): s in thousandths of the image width.
void BM_ImageBlur(benchmark::State& state) {
    long long const side = state.range(0);
    double const s = static_cast<double>(state.range(1)) / 1000.0;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    std::vector<double> values(static_cast<std::size_t>(side * side));
    for (double& v : values) v = U(rng);
    double origin[2] = {0, 0}, axes[2][2] = {{1.0 / static_cast<double>(side), 0}, {0, 1.0 / static_cast<double>(side)}};
    DensityImage image{};
    testing::point(image.pixels, values.data(), {side, side});
    image.origin.data = origin;
    image.axes.data = &axes[0][0];
    ImageBlur blur(image, cpu_thread_pool());
    for (auto _ : state) benchmark::DoNotOptimize(blur.at(s)->pixels.data);
    state.SetItemsProcessed(state.iterations() * side * side);
}

BENCHMARK(BM_ImageBlur)
    ->ArgsProduct({{512, 1024}, {707, 88, 5}})
    ->ArgNames({"side", "s_milli"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace zelk::zelkplan

BENCHMARK_MAIN();
