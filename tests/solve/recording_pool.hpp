// A stand-in for the runtime's pool in the entry tests: tasks run in order
// on the calling thread, and a hook sees every call after its tasks ran.
#pragma once

#include <functional>

namespace zelk::testing_pool {

// Called after each run_threads(T, ...) with T.
inline std::function<void(int)> after_run;

} // namespace zelk::testing_pool
