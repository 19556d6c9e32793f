// Monotonic seconds for the solvers' timing statistics.
#pragma once

#include <chrono>

namespace zelk::zelkplan {

using SteadyTime = std::chrono::steady_clock::time_point;

inline SteadyTime clock_now() { return std::chrono::steady_clock::now(); }

// Nanoseconds between two readings, divided by 1e9.
inline double seconds_since(SteadyTime t0) {
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_now() - t0).count();
    return static_cast<double>(ns) / 1e9;
}

} // namespace zelk::zelkplan
