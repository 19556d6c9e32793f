// One complete CPU transport solve: start weights, blurred continuation
// stages, a damped Newton iteration per stage, and the outputs.
#pragma once

#include "common/cpu_queue.hpp"
#include "solve/options.hpp"
#include "solve/records.hpp"

namespace zelk::zelkplan {

// `out` is `in` with its weights, weight slopes and weight offsets replaced by
// the output tensors. Targets, start weights, weights, masses and group ids
// are in seed input order.
void solve(CpuQueue const& queue, Diagram& out, Diagram const& in, Domain const& domain,
           DensityImage const& image, SeedValues const& targets, SeedValues const& start_weights,
           DuplicateList const& duplicates, StartBox const& start_box, SolverOptions const& options,
           SeedValues& weights, History& history, Statistics& statistics, SeedValues& masses,
           Barycentres& barycentres, Cost& cost, GroupIds& group_ids);

} // namespace zelk::zelkplan
