#include "tests/solve/capture_driver.hpp"

namespace zelk::zelkplan {

void solve(CpuQueue const& queue, Diagram& out, Diagram const& in, Domain const& domain, DensityImage const& image,
           SeedValues const& targets, SeedValues const& start_weights, DuplicateList const& duplicates,
           StartBox const& start_box, SolverOptions const& options, SeedValues& weights, History& history,
           Statistics& statistics, SeedValues& masses, Barycentres& barycentres, Cost& cost, GroupIds& group_ids) {
    SolverOptions copy = options;
    bool const hook_empty = !options.step_hook;
    capture::captured = capture::Captured{&queue,     out,        in,         domain,   image,       targets,
                                          start_weights, duplicates, start_box, copy,   hook_empty,  weights,
                                          history,    statistics, masses,     barycentres, cost,     group_ids};
}

} // namespace zelk::zelkplan
