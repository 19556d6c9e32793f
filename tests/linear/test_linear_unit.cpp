// The solvers as a caller in another object sees them: through the factory
// exported by libunit_linear.so and the virtual operations, against a dense
// reference solve. CTest runs this program once per build of the library.
#include "linear/linear_solver.hpp"
#include "platform/host/cpu_bsp.hpp"
#include "tests/linear/laplacian_graphs.hpp"
#include "tests/oracle/dense_laplacian.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace zelk::zelkplan;
using namespace linear_test;

// Wraps the factory's raw pointer so each test owns the solver and frees it. The factory is given
// n and dim as well as the kind, so the same kind can yield different solvers; in the banner
// table, kind 0 gives Cholesky at n = 100 but multigrid at n = 600001 in 2-D or at n = 10 in 3-D.
std::unique_ptr<LinearSolver> make(Lin kind, long long n, LinearOptions const& o = {}, int dim = 2) {
    return std::unique_ptr<LinearSolver>(linear_solver(kind, n, dim, o));
}

// The largest magnitude, 0 for an empty vector, used as the scale of the error bounds below so
// that they are relative to the size of the reference solution.
double max_abs(std::vector<double> const& v) {
    double m = 0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

// ‖b − A x‖ / ‖b‖ over rows 1..n-1 (the reduced system), dense and in long double.
double reduced_residual(Laplacian const& A, std::vector<double> const& b, std::vector<double> const& x) {
    // Sums in long double so that rounding in the check itself stays well below the 1e-12 bounds
    // it is compared with. Row 0, the gauge row whose unknown every solver sets to 0, takes no
    // part.
    long double rr = 0, bb = 0;
    for (long long i = 1; i < A.n; ++i) {
        // The diagonal times x_i minus the stored off-diagonal weights gives row i of A x, so the
        // weights are the positive edge weights and the matrix entries are their negatives.
        long double s = static_cast<long double>(A.diag[i]) * x[i];
        for (long long e = A.offsets[i]; e < A.offsets[i + 1]; ++e) s -= static_cast<long double>(A.weights[e]) * x[A.cols[e]];
        rr += (b[i] - s) * (b[i] - s);
        bb += static_cast<long double>(b[i]) * b[i];
    }
    return static_cast<double>(std::sqrt(rr / bb));
}

// dladdr names the shared object that actually holds linear_solver. The loaded build is read from
// whether that path lies in the x86-64-v3 hwcaps directory. The expected build comes from
// VORN_LINEAR_EXPECT when it is set, and otherwise from what the CPU supports. The path is printed
// so that the log shows which file ran.
TEST(LoadedBuild, IsTheOneThisRunExpects) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&linear_solver), &info), 0);
    std::string const path = info.dli_fname;
    std::string const loaded = path.find("/glibc-hwcaps/x86-64-v3/") != std::string::npos ? "x86-64-v3" : "baseline";
    char const* env = std::getenv("VORN_LINEAR_EXPECT");
    std::string const want = env ? env : (__builtin_cpu_supports("x86-64-v3") ? "x86-64-v3" : "baseline");
    EXPECT_EQ(loaded, want) << path;
    std::printf("unit_linear loaded from %s\n", path.c_str());
}

struct Banner {
    int kind;
    long long n;
    int dim;
    char const* name;
};

// EXPECT_STREQ compares with these strings, so each must equal name() character for character,
// spaces inside the brackets included.
char const* const mg_name = "in-house multigrid ( tree aggregation, smoothed prolongation, Chebyshev )";
char const* const cholesky_name = "sparse Cholesky ( Eigen LDLT, AMD )";
char const* const cg_name = "conjugate gradient ( Jacobi )";

class FactoryBanner : public testing::TestWithParam<Banner> {};

// A freshly built solver has run nothing: no setup, no pass and no solve time. In the table, kinds
// 2 and 4 give multigrid, kinds 3, 5 and -1 give CG, and kinds 0 and 1 choose by size and
// dimension.
TEST_P(FactoryBanner, BuildsTheKindOfItsRules) {
    Banner const c = GetParam();
    auto s = make(static_cast<Lin>(c.kind), c.n, {}, c.dim);
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->name(), c.name);
    EXPECT_EQ(s->setup_count, 0);
    EXPECT_EQ(s->iteration_count, 0);
    EXPECT_EQ(s->solve_seconds, 0.0);
}

// Small n: the estimate fits any machine this runs on.
INSTANTIATE_TEST_SUITE_P(Kinds, FactoryBanner,
                         testing::Values(Banner{0, 100, 2, cholesky_name}, Banner{0, 600001, 2, mg_name},
                                         Banner{0, 10, 3, mg_name}, Banner{1, 100, 2, cholesky_name},
                                         Banner{2, 100, 2, mg_name}, Banner{4, 100, 2, mg_name},
                                         Banner{3, 100, 2, cg_name}, Banner{5, 100, 2, cg_name},
                                         Banner{-1, 100, 2, cg_name}));

// The build function is stored instead of the graph, so each graph is built only when a test case
// asks for it.
struct Graph {
    char const* name;
    std::function<Laplacian()> build;
};

// Built once, on the first call. Both the test body and the name generator index this list, so its
// order and its five entries must match testing::Range(0, 5) below.
std::vector<Graph> const& graphs() {
    static std::vector<Graph> const g = {
        {"path60", [] { return path(60, 1.0); }},
        {"grid12x15", [] { return grid(12, 15, 1.0, 1.0); }},
        {"grid14x14_random", [] { return grid(14, 14, 0.1, 10.0, 7); }},
        {"random200", [] { return random_connected(200, 400, 0.01, 1.0, 3); }},
        {"knn180", [] { return knn_graph(random_points(180, 5), 6, 9); }},
    };
    return g;
}

struct SolverCase {
    Lin kind;
    LinearOptions options;
};

// Used only for test names. Every kind other than cholesky and cg is labelled "mg".
std::string solver_label(Lin k) { return k == Lin::cholesky ? "cholesky" : k == Lin::cg ? "cg" : "mg"; }

class AgainstDenseSolve : public testing::TestWithParam<std::tuple<int, int>> {};

// The parameter is (solver index, graph index), with solvers 0, 1 and 2 being Cholesky, CG and
// multigrid. The seed 11 + graph index gives each graph its own zero-mean right-hand side, and the
// reduced dense solve is the reference.
TEST_P(AgainstDenseSolve, MatchesTheReducedSystem) {
    auto [kind_index, graph_index] = GetParam();
    Graph const& g = graphs()[graph_index];
    Laplacian const A = g.build();
    std::vector<double> const b = centred_rhs(A.n, 11 + graph_index);
    std::vector<double> const ref = oracle::reduced_solve(oracle::dense_laplacian(A.n, A.offsets, A.cols, A.weights, A.diag), b);
    ASSERT_EQ(static_cast<long long>(ref.size()), A.n);

    LinearOptions o;
    Lin const kind = std::array{Lin::cholesky, Lin::cg, Lin::mg}[kind_index];
    if (kind == Lin::mg) {
        o.coarse_size = 16; // several levels even at these sizes
        // A tighter tolerance than the default, so that the residual check of 1e-9 below holds.
        o.tolerance = 1e-10;
    }
    auto s = make(kind, A.n, o);
    std::vector<double> x;
    ASSERT_TRUE(s->solve(A, b, x)) << g.name;
    ASSERT_EQ(static_cast<long long>(x.size()), A.n);
    // Exactly zero, not merely small: the gauge row is set, not solved.
    EXPECT_EQ(x[0], 0.0);
    double err = 0;
    for (long long i = 0; i < A.n; ++i) err = std::max(err, std::fabs(x[i] - ref[i]));
    double const scale = max_abs(ref);
    double const res = reduced_residual(A, b, x);
    // Each solver is held to its own bar. Cholesky must be within 1e-12 of the largest reference
    // entry. CG must meet its residual of 1e-12 and count at least one pass. Multigrid gets looser
    // residual and error bounds and must build its hierarchy exactly once for one solve.
    if (kind == Lin::cholesky) {
        EXPECT_LE(err, 1e-12 * scale) << g.name;
    } else if (kind == Lin::cg) {
        EXPECT_LE(res, 1e-12) << g.name;
        EXPECT_GT(s->iteration_count, 0);
        EXPECT_LE(s->worst_residual, 1e-12);
    } else {
        EXPECT_LE(res, 1e-9) << g.name;
        EXPECT_LE(err, 1e-7 * scale) << g.name;
        EXPECT_GT(s->iteration_count, 0);
        EXPECT_EQ(s->setup_count, 1);
    }
}

// 3 × 5 = 15 cases, named like "cg_grid12x15".
INSTANTIATE_TEST_SUITE_P(Table, AgainstDenseSolve, testing::Combine(testing::Range(0, 3), testing::Range(0, 5)),
                         [](auto const& info) {
                             return solver_label(std::array{Lin::cholesky, Lin::cg, Lin::mg}[std::get<0>(info.param)]) +
                                    "_" + graphs()[std::get<1>(info.param)].name;
                         });

class EverySolver : public testing::TestWithParam<Lin> {};

INSTANTIATE_TEST_SUITE_P(Kinds, EverySolver, testing::Values(Lin::cholesky, Lin::cg, Lin::mg),
                         [](auto const& info) { return solver_label(info.param); });

// With n = 1 only the gauge row exists, so the answer is the single 0. x starts with two entries
// so that the test can see it resized to one. There is nothing to iterate.
TEST_P(EverySolver, SingleVariableGivesZero) {
    Laplacian const A = from_edges(1, {});
    auto s = make(GetParam(), 1);
    std::vector<double> x = {5, 6};
    EXPECT_TRUE(s->solve(A, {3.0}, x));
    EXPECT_EQ(x, std::vector<double>{0.0});
    EXPECT_EQ(s->iteration_count, 0);
}

// Two components, {0, 1, 2} and {3, 4}, with unit weights: the block of the
// second is an exact Laplacian, singular in floating point too.
Laplacian two_components() { return from_edges(5, {{0, 1, 1}, {1, 2, 1}, {3, 4, 1}}); }

TEST_P(EverySolver, DisconnectedGraphKeepsTheContract) {
    Laplacian const A = two_components();
    std::vector<double> const b = {0, 0, 0, 1, 1}; // constant on the component without 0
    auto s = make(GetParam(), A.n);
    // Three entries of 7 can be told apart from any result the solver writes, so the test can see
    // whether a refused solve left x alone.
    std::vector<double> x = {7, 7, 7};
    bool const ok = s->solve(A, b, x);
    if (GetParam() == Lin::cholesky) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(x, (std::vector<double>{7, 7, 7}));
        return;
    }
    // CG and multigrid still return a full x with x[0] = 0 on this input. Only CG is also required
    // to fail.
    ASSERT_EQ(x.size(), 5u);
    EXPECT_EQ(x[0], 0.0);
    if (GetParam() == Lin::cg) {
        // p = D⁻¹r is constant on the component, so p·Ap = 0 on the first pass.
        EXPECT_FALSE(ok);
        EXPECT_GE(s->worst_residual, 1.0);
        EXPECT_EQ(s->iteration_count, 0);
    }
}

// Each case spoils one part of the valid 6-vertex path system. A fresh solver per case keeps one
// refusal from affecting the next. x = {4, 2} has the wrong length, so any write to it would show.
TEST_P(EverySolver, MalformedSystemsAreRefusedUntouched) {
    Laplacian const good = path(6);
    std::vector<double> const b(6, 1.0);
    // For path(6) the offsets are 0, 1, 3, 5, 7, 9, 10. Setting offsets[2] to offsets[3] + 1 = 6
    // puts it above offsets[3] = 5, and column 6 equals n, one past the last valid column.
    std::vector<std::pair<char const*, std::function<void(Laplacian&, std::vector<double>&)>>> const cases = {
        {"no variables", [](Laplacian& A, std::vector<double>&) { A = Laplacian{}; }},
        {"negative n", [](Laplacian& A, std::vector<double>&) { A.n = -3; }},
        {"no variables, one offset", [](Laplacian& A, std::vector<double>&) { A = Laplacian{0, {0}, {}, {}, {}}; }},
        {"short offsets", [](Laplacian& A, std::vector<double>&) { A.offsets.pop_back(); }},
        {"n beyond the rows", [](Laplacian& A, std::vector<double>&) { A.n = 1LL << 40; }},
        {"offsets not from 0", [](Laplacian& A, std::vector<double>&) { A.offsets[0] = 1; }},
        {"decreasing offsets", [](Laplacian& A, std::vector<double>&) { A.offsets[2] = A.offsets[3] + 1; }},
        {"column out of range", [](Laplacian& A, std::vector<double>&) { A.cols[3] = 6; }},
        {"negative column", [](Laplacian& A, std::vector<double>&) { A.cols[0] = -1; }},
        {"short columns", [](Laplacian& A, std::vector<double>&) { A.cols.pop_back(); }},
        {"short weights", [](Laplacian& A, std::vector<double>&) { A.weights.pop_back(); }},
        {"short diagonal", [](Laplacian& A, std::vector<double>&) { A.diag.pop_back(); }},
        {"short right-hand side", [](Laplacian&, std::vector<double>& rhs) { rhs.pop_back(); }},
    };
    for (auto const& [what, spoil] : cases) {
        Laplacian A = good;
        std::vector<double> rhs = b;
        spoil(A, rhs);
        auto s = make(GetParam(), 6);
        std::vector<double> x = {4, 2};
        EXPECT_FALSE(s->solve(A, rhs, x)) << what;
        EXPECT_EQ(x, (std::vector<double>{4, 2})) << what;
    }
}

// A system large enough for the multigrid to scan it on several threads,
// spoiled in the first, a middle and the last row or entry.
TEST_P(EverySolver, MalformedLargeSystemsAreRefusedUntouched) {
    // A 40 × 40 grid has n = 1600 and 2 · 3120 = 6240 entries. The spoils hit rows 1, 800 and 1599
    // and entries 0, 3120 and 6239. At row n - 1 the spoil raises offsets[1599] above
    // offsets[1600].
    Laplacian const good = grid(40, 40, 0.5, 1.5, 12);
    long long const n = good.n, entries = good.offsets[n];
    std::vector<double> const b = centred_rhs(n, 13);
    std::vector<std::pair<std::string, std::function<void(Laplacian&)>>> cases;
    for (long long i : {1LL, n / 2, n - 1})
        cases.emplace_back("decreasing offsets at " + std::to_string(i),
                           [i](Laplacian& A) { A.offsets[i] = A.offsets[i + 1] + 1; });
    for (long long e : {0LL, entries / 2, entries - 1}) {
        cases.emplace_back("column n at " + std::to_string(e), [e, n](Laplacian& A) { A.cols[e] = n; });
        cases.emplace_back("negative column at " + std::to_string(e), [e](Laplacian& A) { A.cols[e] = -1; });
    }
    for (auto const& [what, spoil] : cases) {
        Laplacian A = good;
        spoil(A);
        auto s = make(GetParam(), n);
        std::vector<double> x = {4, 2};
        EXPECT_FALSE(s->solve(A, b, x)) << what;
        EXPECT_EQ(x, (std::vector<double>{4, 2})) << what;
    }
}

// A NaN or an infinity in the right-hand side has no solution: every solver
// says so. The gauge row 0 is read only by the multigrid's mean removal.
TEST_P(EverySolver, NonFiniteRightHandSideFails) {
    // Each case builds b anew because it changes one entry of it. Cholesky must leave x untouched;
    // CG and multigrid may write a full x, but its gauge entry must still be 0.
    Laplacian const A = grid(40, 40, 0.5, 1.5, 12);
    double const inf = std::numeric_limits<double>::infinity();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<long long> rows = {1, 777, A.n - 1};
    if (GetParam() == Lin::mg) rows.push_back(0);
    for (double bad : {nan, inf, -inf})
        for (long long row : rows) {
            std::vector<double> b = centred_rhs(A.n, 13);
            b[row] = bad;
            auto s = make(GetParam(), A.n);
            std::vector<double> x = {4, 2};
            EXPECT_FALSE(s->solve(A, b, x)) << bad << " in row " << row;
            if (GetParam() == Lin::cholesky) {
                EXPECT_EQ(x, (std::vector<double>{4, 2}));
            } else {
                ASSERT_EQ(static_cast<long long>(x.size()), A.n);
                EXPECT_EQ(x[0], 0.0);
            }
        }
}

// Finite data whose solution is not finite: a row solved directly with a
// diagonal below 1/DBL_MAX.
TEST_P(EverySolver, NonFiniteSolutionFails) {
    // path(30) with one extra row, 30, which has no entries, gives n = 31. Its diagonal of 1e-310
    // and b[30] = 1 make x[30] = 1e310, beyond the largest double (about 1.8e308), so the result
    // overflows to infinity.
    LoneRows const L = with_lone_rows(path(30), {30}, false);
    Laplacian A = L.A;
    A.diag[30] = 1e-310;
    std::vector<double> b = centred_rhs(A.n, 14);
    b[30] = 1.0;
    auto s = make(GetParam(), A.n);
    std::vector<double> x;
    EXPECT_FALSE(s->solve(A, b, x));
}

// Rows of zero weight (the diagonal alone, as the Newton assembly makes for
// an empty cell) are solved exactly by every solver, and the multigrid needs
// about the iterations of the system without them.
struct LoneCase {
    // The name labels the test. The rows are the extra rows' indices in the combined system,
    // ascending. linked adds the zero-weight entries that with_lone_rows gives.
    char const* name;
    std::vector<long long> rows;
    bool linked;
};

// The grid has 1600 vertices, so one extra row makes n = 1601 with row 1600 last, and five extra
// rows make n = 1605 with row 1604 last.
std::vector<LoneCase> const& lone_cases() {
    static std::vector<LoneCase> const c = {
        {"one_last", {1600}, false},
        {"one_inside_linked", {700}, true},
        {"five_spread", {3, 411, 800, 1201, 1604}, false},
        {"five_spread_linked", {3, 411, 800, 1201, 1604}, true},
        {"five_together_linked", {900, 901, 902, 903, 904}, true},
    };
    return c;
}

struct LoneSystem {
    LoneRows rows;
    std::vector<double> b;     // centred over all rows, as a Newton step's
    std::vector<double> exact; // the reduced dense solve of b
    // Multigrid removes the mean of the right-hand side over the coupled
    // rows (over all rows when there are no decoupled ones): the dense solve
    // of b with that mean removed.
    std::vector<double> exact_mean_free;
};

// The dense solves of the 1600-vertex grid run once per case and are cached. The returned
// reference stays valid as later cases are added, because std::map does not move its nodes on
// insertion. The grid's seed, 15, must match the plain grid rebuilt in the test below.
LoneSystem const& lone_system(int c) {
    static std::map<int, LoneSystem> cache;
    auto it = cache.find(c);
    if (it != cache.end()) return it->second;
    LoneSystem S;
    S.rows = with_lone_rows(grid(40, 40, 0.5, 1.5, 15), lone_cases()[c].rows, lone_cases()[c].linked);
    Laplacian const& A = S.rows.A;
    S.b = centred_rhs(A.n, 16);
    auto const M = oracle::dense_laplacian(A.n, A.offsets, A.cols, A.weights, A.diag);
    S.exact = oracle::reduced_solve(M, S.b);
    std::vector<double> b = S.b;
    double mean = 0;
    // The mean is taken over the coupled rows and removed only from them. The extra rows keep
    // their entries of b.
    for (long long v : S.rows.place) mean += b[v];
    mean /= static_cast<double>(S.rows.place.size());
    for (long long v : S.rows.place) b[v] -= mean;
    S.exact_mean_free = oracle::reduced_solve(M, b);
    return cache.emplace(c, std::move(S)).first->second;
}

class LoneRowsSolve : public testing::TestWithParam<std::tuple<int, int>> {};

// Multigrid is compared with the mean-free reference and the other solvers with the plain one.
// Each extra row's diagonal is 1 (from_edges gives 1 when a row's weights sum to 0, even with
// linked zero-weight entries), so its unknown must equal its entry of b.
TEST_P(LoneRowsSolve, MatchesTheDenseSolve) {
    auto [kind_index, case_index] = GetParam();
    Lin const kind = std::array{Lin::cholesky, Lin::cg, Lin::mg}[kind_index];
    LoneSystem const& S = lone_system(case_index);
    Laplacian const& A = S.rows.A;
    ASSERT_EQ(static_cast<long long>(S.exact.size()), A.n);
    std::vector<double> const& want = kind == Lin::mg ? S.exact_mean_free : S.exact;
    LinearOptions o;
    o.tolerance = 1e-10;
    auto s = make(kind, A.n, o);
    std::vector<double> x;
    ASSERT_TRUE(s->solve(A, S.b, x));
    ASSERT_EQ(static_cast<long long>(x.size()), A.n);
    EXPECT_EQ(x[0], 0.0);
    double err = 0;
    for (long long i = 0; i < A.n; ++i) err = std::max(err, std::fabs(x[i] - want[i]));
    EXPECT_LE(err, 1e-7 * max_abs(want));
    // The multigrid solves these rows directly; the others to their tolerance.
    for (long long i : lone_cases()[case_index].rows) {
        if (kind == Lin::mg)
            EXPECT_EQ(x[i], S.b[i]) << "row " << i;
        else
            EXPECT_NEAR(x[i], S.b[i], 1e-8) << "row " << i;
    }

    // The remaining checks are for multigrid only.
    if (kind != Lin::mg) return;
    EXPECT_LE(s->worst_residual, 1e-10);
    // The same grid without the extra rows, its right-hand side the coupled
    // rows' entries.
    Laplacian const G = grid(40, 40, 0.5, 1.5, 15);
    std::vector<double> bg(static_cast<size_t>(G.n));
    for (long long v = 0; v < G.n; ++v) bg[v] = S.b[S.rows.place[v]];
    auto plain = make(kind, G.n, o);
    ASSERT_TRUE(plain->solve(G, bg, x));
    EXPECT_LE(s->iteration_count, plain->iteration_count + 2) << "without the rows " << plain->iteration_count;
}

// Fifteen cases, named like "mg_five_spread_linked".
INSTANTIATE_TEST_SUITE_P(Table, LoneRowsSolve, testing::Combine(testing::Range(0, 3), testing::Range(0, 5)),
                         [](auto const& info) {
                             return solver_label(std::array{Lin::cholesky, Lin::cg, Lin::mg}[std::get<0>(info.param)]) +
                                    "_" + lone_cases()[std::get<1>(info.param)].name;
                         });

// Nothing coupled at all: x_i = b_i / d_i below the gauge row.
TEST_P(EverySolver, RowsWithoutWeightsOnly) {
    // The only edge has weight 0, so no row is coupled. The given diagonal then replaces
    // from_edges's all-ones diagonal. Traced: 1 / 2 = 0.5, -2 / 4 = -0.5 and 0.25 / 0.5 = 0.5, all
    // exact in binary, while b[0] = 3 is ignored because row 0 is the gauge.
    Laplacian A = from_edges(4, {{0, 2, 0.0}});
    A.diag = {1.0, 2.0, 4.0, 0.5};
    auto s = make(GetParam(), A.n);
    std::vector<double> x;
    ASSERT_TRUE(s->solve(A, {3.0, 1.0, -2.0, 0.25}, x));
    EXPECT_EQ(x, (std::vector<double>{0.0, 0.5, -0.5, 0.5}));
}

// Statistics only grow; Cholesky counts an analysis per new pattern only.
TEST_P(EverySolver, StatisticsGrowAndCountAnalyses) {
    // A 20 × 20 grid (n = 400) with coarse size 30 and reuse 2. Each of the six solves has new
    // weights from seed 100 + k. From the fifth solve on, edge 1–399 is added, which changes the
    // pattern. Snap records every counter so that each solve can be checked to have raised none of
    // them downwards.
    Lin const kind = GetParam();
    LinearOptions o;
    o.coarse_size = 30;
    o.reuse_count = 2;
    auto s = make(kind, 400, o);
    struct Snap {
        double c, st, so, w;
        int sc, it;
    };
    auto snap = [&] { return Snap{s->convert_seconds, s->setup_seconds, s->solve_seconds, s->worst_residual, s->setup_count, s->iteration_count}; };
    Snap prev = snap();
    std::vector<int> cholesky_setups;
    for (int k = 0; k < 6; ++k) {
        // Same pattern, new values; the last two solves add one neighbour pair.
        Laplacian A = grid(20, 20, 0.5, 2.0, 100 + k);
        // The graph is rebuilt from the upper entries only, because from_edges adds both
        // directions of each edge itself.
        if (k >= 4) {
            std::vector<Edge> e;
            for (long long i = 0; i < A.n; ++i)
                for (long long q = A.offsets[i]; q < A.offsets[i + 1]; ++q)
                    if (A.cols[q] > i) e.push_back({i, A.cols[q], A.weights[q]});
            e.push_back({1, 399, 0.5}); // row and column 0 do not enter the factor
            A = from_edges(A.n, e);
        }
        std::vector<double> x;
        ASSERT_TRUE(s->solve(A, centred_rhs(A.n, k), x));
        Snap const now = snap();
        EXPECT_GE(now.c, prev.c);
        EXPECT_GE(now.st, prev.st);
        // Strictly greater: every solve adds some solve time.
        EXPECT_GT(now.so, prev.so);
        EXPECT_GE(now.w, prev.w);
        EXPECT_GE(now.sc, prev.sc);
        EXPECT_GE(now.it, prev.it);
        prev = now;
        cholesky_setups.push_back(now.sc);
    }
    if (kind == Lin::cholesky) {
        // One analysis for the first pattern and a second one when edge 1–399 appears at the fifth
        // solve.
        EXPECT_EQ(cholesky_setups, (std::vector<int>{1, 1, 1, 1, 2, 2}));
        EXPECT_GT(s->convert_seconds, 0.0);
        EXPECT_EQ(s->iteration_count, 0);
        EXPECT_EQ(s->worst_residual, 0.0);
    } else if (kind == Lin::cg) {
        EXPECT_EQ(s->setup_count, 0);
        EXPECT_EQ(s->convert_seconds, 0.0);
        EXPECT_EQ(s->setup_seconds, 0.0);
    } else {
        EXPECT_EQ(s->setup_count, 3); // solves 1, 3 and 5 build with reuse 2
        EXPECT_EQ(s->convert_seconds, 0.0);
    }
}

// Once the gauge row is dropped, the reduced right-hand side is all zero, so x = 0 with no pass.
TEST(CgSolve, RightHandSideOnlyInTheGaugeRowIsZero) {
    Laplacian const A = path(10);
    std::vector<double> b(10, 0.0);
    b[0] = 3;
    auto s = make(Lin::cg, 10);
    std::vector<double> x;
    EXPECT_TRUE(s->solve(A, b, x));
    EXPECT_EQ(x, std::vector<double>(10, 0.0));
    EXPECT_EQ(s->iteration_count, 0);
}

// The one reduced equation is 2 x_1 = 4, so x_1 = 2, found on a first pass that is not counted.
TEST(CgSolve, ConvergingPassIsNotCounted) {
    // One reduced unknown: the first pass is exact.
    Laplacian const A = path(2, 2.0);
    auto s = make(Lin::cg, 2);
    std::vector<double> x;
    EXPECT_TRUE(s->solve(A, {0.0, 4.0}, x));
    EXPECT_EQ(x, (std::vector<double>{0.0, 2.0}));
    EXPECT_EQ(s->iteration_count, 0);
}

// Multigrid behaviour a caller can observe.

TEST(MgSolve, OneLevelIsADirectSolveInOneIteration) {
    // 300 vertices are below the default coarse size of 1000, so the hierarchy has one level and
    // its direct solve gives the answer in one iteration. The second solve rebuilds even though
    // the default reuse is 4.
    Laplacian const A = random_connected(300, 600, 0.1, 1.0, 21);
    std::vector<double> const b = centred_rhs(A.n, 4);
    auto s = make(Lin::mg, A.n);
    std::vector<double> x;
    ASSERT_TRUE(s->solve(A, b, x));
    EXPECT_EQ(s->iteration_count, 1);
    EXPECT_LE(reduced_residual(A, b, x), 1e-12);
    ASSERT_TRUE(s->solve(A, centred_rhs(A.n, 5), x));
    EXPECT_EQ(s->setup_count, 2); // a single level is rebuilt for every matrix
}

TEST(MgSolve, ConstantRightHandSideNeedsNoIteration) {
    // A constant b loses its mean and becomes 0, so no iteration runs. The hierarchy is still
    // built once and its time recorded.
    Laplacian const A = grid(40, 40, 0.5, 1.5);
    auto s = make(Lin::mg, A.n);
    std::vector<double> x;
    EXPECT_TRUE(s->solve(A, std::vector<double>(A.n, 2.5), x));
    EXPECT_EQ(x, std::vector<double>(A.n, 0.0));
    EXPECT_EQ(s->iteration_count, 0);
    EXPECT_EQ(s->setup_count, 1);
    EXPECT_GT(s->setup_seconds, 0.0);
}

// With the default reuse of 4, the hierarchy is built at solves 1, 5 and 9.
TEST(MgSolve, HierarchyIsSharedByReuseCountSolves) {
    Laplacian const A = grid(40, 40, 0.5, 1.5, 2);
    auto s = make(Lin::mg, A.n);
    std::vector<int> counts;
    for (int k = 1; k <= 9; ++k) {
        std::vector<double> x;
        ASSERT_TRUE(s->solve(A, centred_rhs(A.n, k), x));
        counts.push_back(s->setup_count);
    }
    EXPECT_EQ(counts, (std::vector<int>{1, 1, 1, 1, 2, 2, 2, 2, 3}));
}

// iteration_count keeps growing across solves, so the difference is the second solve's own count.
// Starting from the recycled solution, the second solve needs at most one iteration.
TEST(MgSolve, IdenticalSecondSolveStartsFromTheRecycledSolution) {
    Laplacian const A = grid(50, 50, 0.5, 1.5, 3);
    std::vector<double> const b = centred_rhs(A.n, 8);
    auto s = make(Lin::mg, A.n);
    std::vector<double> x1, x2;
    ASSERT_TRUE(s->solve(A, b, x1));
    int const first = s->iteration_count;
    ASSERT_TRUE(s->solve(A, b, x2));
    EXPECT_GT(first, 1);
    EXPECT_LE(s->iteration_count - first, 1);
    EXPECT_LE(reduced_residual(A, b, x2), 1e-6);
}

// n goes from 1600 to 1640, so the hierarchy is rebuilt and x is resized to the new n.
TEST(MgSolve, SizeChangeRebuilds) {
    auto s = make(Lin::mg, 1600);
    std::vector<double> x;
    Laplacian const A = grid(40, 40, 0.5, 1.5);
    ASSERT_TRUE(s->solve(A, centred_rhs(A.n, 1), x));
    Laplacian const B = grid(41, 40, 0.5, 1.5);
    ASSERT_TRUE(s->solve(B, centred_rhs(B.n, 2), x));
    EXPECT_EQ(s->setup_count, 2);
    EXPECT_EQ(static_cast<long long>(x.size()), B.n);
    EXPECT_LE(reduced_residual(B, centred_rhs(B.n, 2), x), 1e-6);
}

// The aggregation follows the tree order, not the labels: the same graph
// under a shuffled labelling with the matching order takes the same number of
// iterations, and without the order clearly more.
TEST(MgSolve, TreeOrderMakesTheLabellingIrrelevant) {
    // 6000 random points joined as a 6-nearest-neighbour graph, with the tree's inverse as the
    // aggregation order.
    long long const n = 6000;
    std::vector<double> const pts = random_points(n, 17);
    Laplacian const A = knn_graph(pts, 6, 18);
    zelk::host::CpuBsp const tree = zelk::host::build_cpu_bsp(pts.data(), n);
    std::vector<double> const b = centred_rhs(n, 19);

    // A fresh solver each time, so no hierarchy or recycled solution carries over from one run to
    // the next.
    auto iterations = [&](Laplacian const& M, std::vector<double> const& rhs, std::vector<long long> const* order) {
        auto s = make(Lin::mg, n);
        if (order) s->set_order(*order);
        std::vector<double> x;
        EXPECT_TRUE(s->solve(M, rhs, x));
        return s->iteration_count;
    };
    int const ordered = iterations(A, b, &tree.inverse);

    std::vector<long long> const perm = random_permutation(n, 23);
    Laplacian const S = relabel(A, perm);
    std::vector<double> bs(n);
    std::vector<long long> order_s(n);
    // Vertex i becomes perm[i] and carries its right-hand side and its order entry with it, so the
    // shuffled system with order_s has the same tree order as the original.
    for (long long i = 0; i < n; ++i) {
        bs[perm[i]] = b[i];
        order_s[perm[i]] = tree.inverse[i];
    }
    int const shuffled = iterations(S, bs, &order_s);
    int const unordered = iterations(S, bs, nullptr);
    EXPECT_LE(std::abs(shuffled - ordered), 1);
    // For example, if the ordered run takes 10 iterations, the run without an order must take at
    // least 15.
    EXPECT_GE(unordered, ordered + ordered / 2) << "ordered " << ordered;
}

// The order has 1595 entries for 1600 unknowns. The solve must still succeed and reach a residual
// of 1e-6.
TEST(MgSolve, OrderOfAnotherLengthIsIgnored) {
    Laplacian const A = grid(40, 40, 0.5, 1.5, 5);
    std::vector<double> const b = centred_rhs(A.n, 6);
    auto s = make(Lin::mg, A.n);
    std::vector<long long> shorter(A.n - 5);
    for (long long i = 0; i < A.n - 5; ++i) shorter[i] = A.n - 6 - i;
    s->set_order(shorter);
    std::vector<double> x;
    ASSERT_TRUE(s->solve(A, b, x));
    EXPECT_LE(reduced_residual(A, b, x), 1e-6);
}

} // namespace
