// Records the linear systems of a complete solve of the bump problem of
// bench_solve_bump, as the host runs it with the recommended options (from
// a coarse start, multigrid, step bound), into a file for the linear-solver
// comparisons:
//
//   newton_systems [N] [path]     (N = 1000000, path = build/newton_systems_N.bin)
//
// The program defines the unit's solver factory itself, so that the solve
// unit, which links unit_linear, binds to this definition: it builds the
// real solver (the next definition, unit_linear's) and, for systems of N
// unknowns (not the coarse problems of the start), wraps it in a recorder
// that writes every Laplacian and right-hand side before handing them on.
// The solve is the one the host would run; only the file is added. Runs on
// the process pool (VORN_CPU_THREADS); the systems do not depend on it.
#include "bench/linear/newton_systems.hpp"
#include "bench/solve/solve_problems.hpp"
#include "platform/host/unit_loader.hpp"
#include "strategy/solve.hpp"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace zelk::zelkplan {
namespace {

long long recorded_n = 0;
std::unique_ptr<bench::NewtonSystemsWriter> writer;
int systems_written = 0;

class Recorder final : public LinearSolver {
public:
    explicit Recorder(LinearSolver* inner) : inner_(inner) {}
    ~Recorder() override { delete inner_; }
    bool solve(Laplacian const& A, std::vector<double> const& b, std::vector<double>& x) override {
        if (writer && writer->good()) {
            writer->add(A, b);
            ++systems_written;
        }
        bool const ok = inner_->solve(A, b, x);
        convert_seconds = inner_->convert_seconds;
        setup_seconds = inner_->setup_seconds;
        solve_seconds = inner_->solve_seconds;
        setup_count = inner_->setup_count;
        iteration_count = inner_->iteration_count;
        worst_residual = inner_->worst_residual;
        std::printf("system %d: %s, %s, %d iterations so far\n", systems_written, inner_->name(),
                    ok ? "solved" : "failed", iteration_count);
        return ok;
    }
    char const* name() const override { return inner_->name(); }
    void set_order(std::vector<long long> const& order) override {
        if (writer && writer->good()) writer->order(order);
        inner_->set_order(order);
    }

private:
    LinearSolver* inner_;
};

} // namespace

LinearSolver* linear_solver(Lin kind, long long n, int dim, LinearOptions const& options) {
    using Factory = LinearSolver* (*)(Lin, long long, int, LinearOptions const&);
    static Factory const real = reinterpret_cast<Factory>(
        dlsym(RTLD_NEXT, "_ZN4zelk8zelkplan13linear_solverENS0_3LinExiRKNS0_13LinearOptionsE"));
    if (real == nullptr) {
        std::fprintf(stderr, "newton_systems: unit_linear's factory not found\n");
        std::abort();
    }
    LinearSolver* const s = real(kind, n, dim, options);
    if (s == nullptr || n != recorded_n) return s;
    return new Recorder(s);
}

} // namespace zelk::zelkplan

int main(int argc, char** argv) {
    using namespace zelk;
    long long const n = argc > 1 ? std::atoll(argv[1]) : 1000000;
    std::string const path =
        argc > 2 ? argv[2] : std::string(VORN_BUILD_DIR) + "/newton_systems_" + std::to_string(n) + ".bin";
    host::SolveProblem const p = bench::table_problem(bench::Density::bump, bench::SeedLayout::grid, n);
    zelkplan::recorded_n = static_cast<long long>(p.targets.size());
    zelkplan::writer = std::make_unique<bench::NewtonSystemsWriter>(path, zelkplan::recorded_n);
    if (!zelkplan::writer->good()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    host::Unit const unit(UNIT_SOLVE_PATH, host::solve_entry_name);
    host::SolvePack pack = host::pack_solve(p);
    strategy::Outcome const o = strategy::solve(unit.entry(), p, pack);
    host::SolveResult const& r = o.result;
    double const seconds = o.seconds;
    int const solves = o.solves;
    zelkplan::writer.reset();
    double const err = bench::max_mass_error(r.masses, p.targets);
    std::printf("%lld seeds, %d threads: %d solve(s) in %.1f s, status %g, max |m - nu| / tol %.3g; "
                "%d systems written to %s\n",
                zelkplan::recorded_n, cpu_thread_pool()->thread_count, solves, seconds,
                r.statistics.empty() ? -1.0 : r.statistics[zelkplan::stat::status], err / p.options.abs_tol,
                zelkplan::systems_written, path.c_str());
    return solves > 0 ? 0 : 1;
}
