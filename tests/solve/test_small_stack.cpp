// The shipped unit called from a host thread with a small stack, as the worker
// threads of other runtimes have: the pool runs tasks on the calling thread
// too, so nothing on the solve's path may keep large per-task scratch on the
// stack. The pool has one thread here, so every task runs on the caller.
#include "platform/host/solve_pack.hpp"
#include "platform/host/unit_loader.hpp"
#include "solve/driver_statistics.hpp"
#include "strategy/recommended.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace zelk;

host::Unit const& unit() {
    static host::Unit const u(UNIT_SOLVE_PATH, host::solve_entry_name);
    return u;
}

// 400 seeds on a 48 x 48 smooth density over the unit square: cells several
// pixels wide, blurred stages and the step bound, to the recommended tolerance.
host::SolveProblem problem(zelkplan::Lin lin) {
    host::SolveProblem p;
    long long const side = 48, n = 400;
    p.image.rows = p.image.cols = side;
    double const h = 1.0 / side;
    p.image.axes = {h, 0, 0, h};
    double mass = 0;
    for (long long i = 0; i < side; ++i)
        for (long long j = 0; j < side; ++j) {
            double const x = (i + 0.5) * h - 0.4, y = (j + 0.5) * h - 0.6;
            double const v = 0.01 + 4 * std::exp(-(x * x + y * y) / 0.02);
            p.image.pixels.push_back(v);
            mass += v * h * h;
        }
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    for (long long k = 0; k < 2 * n; ++k) p.positions.push_back(U(rng));
    p.targets.assign(n, mass / n);
    p.options = strategy::staged_options(1e-9 * mass / n);
    p.options.lin = lin;
    return p;
}

struct Call {
    host::SolvePack const* pack;
    char const* text;
};

void* call(void* arg) {
    auto* c = static_cast<Call*>(arg);
    c->text = host::call_solve_text(unit().entry(), *c->pack);
    return nullptr;
}

// The solve on a fresh thread whose whole stack is `bytes`.
char const* solve_on_stack(host::SolvePack const& pack, std::size_t bytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    EXPECT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    Call c{&pack, "not run"};
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attr, call, &c), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return c.text;
}

TEST(SmallStack, ASolveOnA64KiBStackMatchesOneOnTheMainThread) {
    for (zelkplan::Lin lin : {zelkplan::Lin::automatic, zelkplan::Lin::mg, zelkplan::Lin::cg}) {
        SCOPED_TRACE(static_cast<int>(lin));
        host::SolveProblem const p = problem(lin);
        host::SolvePack const reference = host::pack_solve(p);
        ASSERT_EQ(host::call_solve_text(unit().entry(), reference), nullptr);
        host::SolveResult const want = host::unpack_solve(reference);
        ASSERT_EQ(want.statistics[zelkplan::stat::status], 1);
        ASSERT_GT(want.statistics[zelkplan::stat::bound_calls], 0);

        host::SolvePack const pack = host::pack_solve(p);
        ASSERT_EQ(solve_on_stack(pack, 64 * 1024), nullptr);
        host::SolveResult const got = host::unpack_solve(pack);
        EXPECT_EQ(got.statistics[zelkplan::stat::status], 1);
        ASSERT_EQ(got.weights.size(), want.weights.size());
        EXPECT_EQ(std::memcmp(got.weights.data(), want.weights.data(), 8 * want.weights.size()), 0);
        EXPECT_EQ(std::memcmp(got.masses.data(), want.masses.data(), 8 * want.masses.size()), 0);
        EXPECT_EQ(std::memcmp(got.barycentres.data(), want.barycentres.data(), 8 * want.barycentres.size()), 0);
    }
}

} // namespace
