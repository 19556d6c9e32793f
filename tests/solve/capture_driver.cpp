/*
 * Test version of zelkplan::solve that copies every argument into capture::captured, keeping a
 * copy of the options and whether their step_hook was empty. If capture::before_return is set, it
 * fills each output view with 0xab bytes and then calls that hook.
 */
#include "tests/solve/capture_driver.hpp"

#include <cstring>

namespace zelk::zelkplan {

void solve(CpuQueue const& queue, Diagram& out, Diagram const& in, Domain const& domain, DensityImage const& image,
           SeedValues const& targets, SeedValues const& start_weights, DuplicateList const& duplicates,
           StartBox const& start_box, SolverOptions const& options, SeedValues& weights, History& history,
           Statistics& statistics, SeedValues& masses, Barycentres& barycentres, Cost& cost, GroupIds& group_ids) {
    SolverOptions copy = options;
    // The options copy is kept in the capture, and only this flag records whether a step hook was
    // given.
    bool const hook_empty = !options.step_hook;
    capture::captured = capture::Captured{&queue,     out,        in,         domain,   image,       targets,
                                          start_weights, duplicates, start_box, copy,   hook_empty,  weights,
                                          history,    statistics, masses,     barycentres, cost,     group_ids};
    // With no hook set, the outputs are left exactly as the caller passed them.
    if (!capture::before_return) return;
    auto poison = [](auto const& view) {
        // Views with null data are skipped. Otherwise size() elements times the element width are
        // filled byte by byte.
        if (view.data) std::memset(view.data, 0xab, static_cast<std::size_t>(view.size()) * sizeof *view.data);
    };
    poison(weights);
    poison(history.table);
    poison(history.step_count.storage);
    poison(statistics);
    poison(masses);
    poison(barycentres);
    poison(cost);
    poison(group_ids);
    poison(out.weights);
    poison(out.bsp.weight_slope);
    poison(out.bsp.weight_offset);
    poison(history.step_count.policy.view);
    capture::before_return();
}

} // namespace zelk::zelkplan
