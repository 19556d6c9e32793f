// unit_gpu_cut whole on the block emulator: arguments packed as the host
// packs them, the result against the exact rational clipping of the float
// polygon by the float half-plane, and the shortfall and clamp rules.
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/tensor_arg.hpp"
#include "engine/cut.hpp"
#include "engine/local2_buffer.hpp"
#include "engine/push_out.hpp"
#include "gpu/flat/card_cell.hpp"
#include "gpu/support/fake_cuda_api.hpp"
#include "tests/oracle/exact_cell.hpp"

// The entry takes fourteen tensor arguments, seven scalar values and a call context; run treats a
// null return as a completed call.
extern "C" const char* vorn_body_0d745900d18e7b6a83b1(zelk::TensorArg const*, long long const*,
                                                      zelk::CallContext const*);

namespace {

using namespace zelk;
namespace fake = detail::fake_cuda;

// Written into every output before a call, so a word the entry never touches reads 77 rather than
// a plausible value, and zero_from can tell it apart from the entry's own zero fill.
constexpr int poison = 77;
// Rows given to the output coordinate and id tensors in every call, and the bound that zero_from
// scans to.
constexpr int out_capacity = 24;

// xy interleaves x and y, two doubles per vertex, and ids holds one id per vertex; size counts
// ids, so the two vectors must agree in length.
struct Polygon {
    std::vector<double> xy;
    std::vector<int> ids;
    int size() const { return static_cast<int>(ids.size()); }
};

// One call's tensors in host memory, the outputs poisoned.
struct CutCall {
    Polygon in;
    double a = 1.0, b = 0.0, c = 0.5;
    long long id = 7;
    // threads and words form the scratch shape {threads, words}; run always allocates at least one
    // int, so a zero-row shape still passes a valid pointer.
    long long threads = 1, words = 288;
    // A value of -1 is passed through as is; the rule cases set these to watch the counts get
    // clamped and the clamp recorded in the error buffer.
    long long vertex_limit = -1, cut_limit = -1, needed_limit = -1;

    std::vector<double> out_xy;
    std::vector<int> out_ids, scratch, errors;
    // Start poisoned so an entry that leaves a count unwritten fails every equality check.
    int vertex_count = poison, cut_count = poison, reserved = poison, needed = poison;

    void run() {
        double direction[2] = {a, b}, offset = c;
        // n and cuts both carry the vertex count, as two separate scalar tensors.
        int n = in.size(), cuts = in.size();
        // NAN makes any coordinate the entry fails to overwrite or zero fail comparison.
        out_xy.assign(2 * out_capacity, NAN);
        out_ids.assign(out_capacity, poison);
        scratch.assign(std::max(1LL, threads * words), poison);
        errors.assign(25, poison);
        // Empty shapes mark scalar tensors; the order of shapes must match the order of data
        // below, index by index, since args pairs them by k.
        std::vector<std::array<long long, 2>> shapes = {{2},  {}, {n, 2}, {n}, {}, {}, {out_capacity, 2},
                                                        {out_capacity}, {}, {}, {threads, words}, {}, {}, {25}};
        void* data[14] = {direction,      &offset,       in.xy.data(),   in.ids.data(), &n,
                          &cuts,          out_xy.data(), out_ids.data(), &vertex_count, &cut_count,
                          scratch.data(), &reserved,     &needed,        errors.data()};
        TensorArg args[14];
        for (int k = 0; k < 14; ++k) args[k] = {data[k], shapes[k].data(), 0};
        // Only the id and the three limits (positions 3, 4 and 6) vary between tests; the other
        // scalars stay -1.
        long long const scalars[7] = {id, -1, -1, vertex_limit, cut_limit, -1, needed_limit};
        // A made-up non-null stream pointer for the fake CUDA layer.
        CallContext const context{reinterpret_cast<CUstream_st*>(0x3), nullptr, nullptr};
        // Clears the fake call log so each run's log holds only that call, which
        // FillsAndLaunchesInTheEntrysOrder depends on.
        fake::reset();
        // ASSERT inside a void member only returns from run; the caller's later checks still
        // execute.
        ASSERT_EQ(vorn_body_0d745900d18e7b6a83b1(args, scalars, &context), nullptr);
    }

    // Reads the first vertex_count entries, so it relies on the count lying between 0 and
    // out_capacity.
    Polygon result() const {
        Polygon p;
        for (int k = 0; k < vertex_count; ++k) {
            p.xy.push_back(out_xy[2 * k]);
            p.xy.push_back(out_xy[2 * k + 1]);
            p.ids.push_back(out_ids[k]);
        }
        return p;
    }

    // Output entries from `from` on still hold the zero fill.
    bool zero_from(int from) const {
        // Checks both coordinates and the id; a NAN from the poison compares unequal to 0.0 and
        // fails as well.
        for (int k = from; k < out_capacity; ++k)
            if (out_xy[2 * k] != 0.0 || out_xy[2 * k + 1] != 0.0 || out_ids[k] != 0) return false;
        return true;
    }
};

// The polygon without its edges of length 0, removed as the oracle does.
Polygon without_repeats(oracle::ExactPolygon p) {
    // The oracle's own repeat removal is applied so the card's result and the oracle's are
    // normalised the same way before comparison.
    oracle::remove_repeated_vertices(p);
    Polygon out;
    for (int k = 0; k < p.size(); ++k) {
        out.xy.push_back(p.x[k].get_d());
        out.xy.push_back(p.y[k].get_d());
        out.ids.push_back(static_cast<int>(p.ids[k]));
    }
    return out;
}

// The exact clip of the polygon and the line as the card sees them: every
// input rounded to float.
Polygon exact_cut(CutCall const& call) {
    std::vector<double> xy;
    // Coordinates are rounded to float before the exact polygon is built, so the oracle clips the
    // same values the card receives.
    for (double v : call.in.xy) xy.push_back(static_cast<float>(v));
    oracle::ExactPolygon p = oracle::exact_polygon(xy.data(), call.in.ids.data(), call.in.size());
    // The line coefficients are rounded to float as well; the id is narrowed to int for the new
    // edge.
    oracle::exact_clip(p, mpq_class(static_cast<float>(call.a)), mpq_class(static_cast<float>(call.b)),
                       mpq_class(static_cast<float>(call.c)), static_cast<int>(call.id));
    return without_repeats(std::move(p));
}

// Same cycle of edge ids from the same start (the cut keeps the order of
// the kept vertices), vertices within tol.
::testing::AssertionResult same_polygon(Polygon got, Polygon const& want, double tol) {
    // got is sent through the exact polygon and repeat removal too, so a zero-length edge in the
    // card's output does not make the counts differ.
    got = without_repeats(oracle::exact_polygon(got.xy.data(), got.ids.data(), got.size()));
    auto fail = [&](char const* what) {
        auto r = ::testing::AssertionFailure() << what << "\n  got: ";
        for (int k = 0; k < got.size(); ++k) r << "(" << got.xy[2 * k] << ", " << got.xy[2 * k + 1] << ") " << got.ids[k] << " ";
        r << "\n  want: ";
        for (int k = 0; k < want.size(); ++k) r << "(" << want.xy[2 * k] << ", " << want.xy[2 * k + 1] << ") " << want.ids[k] << " ";
        return r;
    };
    if (got.size() != want.size()) return fail("vertex counts differ");
    int const n = got.size();
    // Tries every rotation of got against want; for example got ids {-3, -4, -1, -2} match want
    // {-1, -2, -3, -4} at shift 2, where g = (0 + 2) % 4 = 2 holds -1. With n = 0, max(n, 1) gives
    // one pass with no comparisons, so two empty polygons match.
    for (int shift = 0; shift < std::max(n, 1); ++shift) {
        bool same = true;
        for (int k = 0; k < n && same; ++k) {
            int const g = (k + shift) % n;
            same = got.ids[g] == want.ids[k] && std::fabs(got.xy[2 * g] - want.xy[2 * k]) <= tol &&
                   std::fabs(got.xy[2 * g + 1] - want.xy[2 * k + 1]) <= tol;
        }
        if (same) return ::testing::AssertionSuccess();
    }
    return fail("vertices or ids differ");
}

// Counter-clockwise from the origin, with ids -1 to -4 on the four edges.
Polygon unit_square() { return {{0, 0, 1, 0, 1, 1, 0, 1}, {-1, -2, -3, -4}}; }

// k vertices at sorted random angles on a circle: convex, counter-clockwise.
Polygon random_convex(int k, unsigned seed) {
    std::mt19937 rng(seed);
    // Centre (3, -1), radius 2; sorting the angles is what makes the vertex order
    // counter-clockwise.
    std::uniform_real_distribution<double> u(0.0, 2 * M_PI);
    std::vector<double> t(static_cast<std::size_t>(k));
    for (double& v : t) v = u(rng);
    std::sort(t.begin(), t.end());
    Polygon p;
    for (int v = 0; v < k; ++v) {
        p.xy.push_back(3.0 + 2.0 * std::cos(t[v]));
        p.xy.push_back(-1.0 + 2.0 * std::sin(t[v]));
        p.ids.push_back(-1 - v);
    }
    return p;
}

struct ExactCase {
    std::string name;
    Polygon polygon;
    double a, b, c;
    // Expected for both vertex_count and cut_count.
    int vertices; // of the result
};

void PrintTo(ExactCase const& c, std::ostream* os) { *os << c.name; }

class CutAgainstExactClip : public ::testing::TestWithParam<ExactCase> {};

// A successful cut sets both counts to the result size and leaves needed, reserved and all 25
// error words at 0.
TEST_P(CutAgainstExactClip, MatchesInFloatTolerance) {
    ExactCase const& e = GetParam();
    CutCall call;
    call.in = e.polygon;
    call.a = e.a, call.b = e.b, call.c = e.c;
    call.run();
    EXPECT_EQ(call.vertex_count, e.vertices);
    EXPECT_EQ(call.cut_count, e.vertices);
    EXPECT_TRUE(same_polygon(call.result(), exact_cut(call), 1e-5));
    EXPECT_TRUE(call.zero_from(call.vertex_count));
    EXPECT_EQ(call.errors, std::vector<int>(25, 0));
    EXPECT_EQ(call.needed, 0);
    EXPECT_EQ(call.reserved, 0);
}

std::vector<ExactCase> exact_cases() {
    std::vector<ExactCase> v = {
        {"square_cut_at_half", unit_square(), 1, 0, 0.5, 4},
        {"nothing_outside", unit_square(), 1, 0, 2, 4},
        {"everything_outside", unit_square(), 1, 0, -1, 0},
        {"touching_vertex_is_inside", unit_square(), 1, 1, 2, 4},
        {"through_two_vertices", unit_square(), 1, 1, 1, 5},
        {"one_vertex_off", unit_square(), 1, 1, 1.5, 5},
        {"run_wraps_past_the_end", unit_square(), -1, -0.25, -0.5, 4},
        {"unnormalised_direction", unit_square(), 0, -40, -12, 4},
        {"no_vertices", {}, 1, 0, 0.5, 0},
    };
    // Six random cases with 8 to 23 vertices; their expected size comes from the oracle itself, so
    // these check agreement with the exact clip rather than a hand count.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        double const a = u(rng), b = u(rng);
        Polygon const p = random_convex(5 + 3 * static_cast<int>(seed), seed);
        // a line through a point near the polygon's centre
        double const c = a * (3.0 + 0.8 * u(rng)) + b * (-1.0 + 0.8 * u(rng));
        CutCall probe;
        probe.in = p, probe.a = a, probe.b = b, probe.c = c;
        v.push_back({"random_" + std::to_string(seed), p, a, b, c, exact_cut(probe).size()});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutAgainstExactClip, ::testing::ValuesIn(exact_cases()),
                         [](auto const& info) { return info.param.name; });

// The result equals, bit for bit, the engine's cut in float of the input
// rounded to float (after the push-out and with the edge equations for a
// polygon with an edge at infinity), with the low 32 bits of the cut id.
TEST(CardCut, EqualsTheEngineCutOfTheFloatPolygon) {
    // A fixed seed keeps the 200 trials reproducible.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int cuts = 0;
    for (int trial = 0; trial < 200; ++trial) {
        // Every fourth trial (trial % 4 == 3) uses the wedge whose INT_MIN edge lies at infinity.
        bool const open = trial % 4 == 3;
        CutCall call;
        call.in = open ? Polygon{{0, 0, 1, 0, 0, 1}, {-1, INT_MIN, -2}}
                       : random_convex(3 + trial % 10, static_cast<unsigned>(trial + 100));
        // The 1e-3 jitter keeps vertices off exact float grid values.
        for (double& v : call.in.xy) v += 1e-3 * u(rng);
        if (!open)
            for (int k = 0; k < call.in.size(); ++k) call.in.ids[k] = trial % 2 ? -5 - k : 3 * k;
        call.a = u(rng), call.b = u(rng);
        // For the wedge, c lies between 1 and 3 so the line lands near the finite corner.
        call.c = open ? 2.0 + u(rng) : call.a * (3.0 + 0.8 * u(rng)) + call.b * (-1.0 + 0.8 * u(rng));
        // An id above 32 bits; the engine plane below is given 9, its low 32 bits, and the output
        // ids must match that exactly.
        call.id = (1LL << 32) + 9;
        call.run();

        zelk::engine::Local2Buffer<float> buffer(32);
        zelk::Local2<float>& cell = buffer.cell();
        for (int k = 0; k < call.in.size(); ++k) {
            cell.x[k] = static_cast<float>(call.in.xy[2 * k]);
            cell.y[k] = static_cast<float>(call.in.xy[2 * k + 1]);
            cell.cuts[k] = call.in.ids[k];
        }
        cell.n = call.in.size();
        cell.unbounded = open;
        zelk::engine::CutPlane<float> const plane{static_cast<float>(call.a), static_cast<float>(call.b),
                                                  static_cast<float>(call.c), 9};
        zelk::engine::CutResult r;
        // The wedge path runs the push-out first and then the edge-equation clip, in that order,
        // as the card does for a polygon with an edge at infinity.
        if (open) {
            zelk::engine::push_out_unbounded<zelk::CardArith>(cell, plane);
            r = zelk::engine::clip_half_plane_eq<zelk::CardArith>(cell, plane);
        } else {
            r = zelk::engine::clip_half_plane<zelk::CardArith>(cell, plane);
        }
        // The engine buffer must hold every result, or the comparison below would be against a
        // truncated cell.
        ASSERT_NE(r, zelk::engine::CutResult::over_capacity);
        cuts += r == zelk::engine::CutResult::cut;
        ASSERT_EQ(call.vertex_count, cell.n) << trial;
        ASSERT_EQ(call.cut_count, cell.n) << trial;
        // Coordinates are compared exactly, not within a tolerance: the card's float arithmetic
        // must reproduce the engine's bit for bit.
        for (int k = 0; k < cell.n; ++k) {
            EXPECT_EQ(call.out_xy[2 * k], static_cast<double>(cell.x[k])) << trial << " vertex " << k;
            EXPECT_EQ(call.out_xy[2 * k + 1], static_cast<double>(cell.y[k])) << trial << " vertex " << k;
            EXPECT_EQ(call.out_ids[k], cell.cuts[k]) << trial << " edge " << k;
        }
    }
    // More than half of the trials must actually cut, so untouched polygons cannot carry the test.
    EXPECT_GT(cuts, 100);
}

// Row 0 holds the result in its nine arrays of c entries: x, y and the cut
// ids at words 0, c and 2 c (c = 32 for 288 words).
TEST(CardCut, TheScratchRowHoldsThePolygonInItsArrays) {
    CutCall call;
    call.in = unit_square();
    call.run();
    ASSERT_EQ(call.vertex_count, 4);
    for (int k = 0; k < 4; ++k) {
        float x, y;
        // Scratch words are ints; memcpy reads their bits as the float the card stored.
        std::memcpy(&x, &call.scratch[k], 4);
        std::memcpy(&y, &call.scratch[32 + k], 4);
        EXPECT_EQ(double(x), call.out_xy[2 * k]) << k;
        EXPECT_EQ(double(y), call.out_xy[2 * k + 1]) << k;
        EXPECT_EQ(call.scratch[64 + k], call.out_ids[k]) << k;
    }
}

// What a call that does not complete the output leaves: nothing but the
// clamped count or the words needed, and its record.
struct RuleCase {
    std::string name;
    int polygon_vertices;    // a regular polygon, or the unit square for 4
    long long words, vertex_limit, cut_limit, needed_limit;
    int vertex_count, cut_count, needed;
    std::vector<int> record; // error buffer words 0 .. 3
    bool written = false;    // the result polygon is written
    double c = 0.99;         // the offset for a regular polygon (0.99 cuts off vertex 0 alone)
};

void PrintTo(RuleCase const& c, std::ostream* os) { *os << c.name; }

class CutRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CutRules, WriteOnlyWhatTheRuleSays) {
    RuleCase const& r = GetParam();
    CutCall call;
    // A polygon_vertices of 4 keeps the default line x = 0.5 on the unit square; any other count
    // gets a regular polygon on the unit circle with vertex 0 at (1, 0) and the case's offset.
    if (r.polygon_vertices == 4) {
        call.in = unit_square();
    } else {
        for (int v = 0; v < r.polygon_vertices; ++v) {
            double const t = 2 * M_PI * v / r.polygon_vertices;
            call.in.xy.push_back(std::cos(t));
            call.in.xy.push_back(std::sin(t));
            call.in.ids.push_back(-1 - v);
        }
        call.c = r.c;
    }
    call.words = r.words;
    // Three rows, so the check below can confirm that rows 1 and 2 stay zero.
    call.threads = 3;
    call.vertex_limit = r.vertex_limit;
    call.cut_limit = r.cut_limit;
    call.needed_limit = r.needed_limit;
    call.run();
    EXPECT_EQ(call.vertex_count, r.vertex_count);
    EXPECT_EQ(call.cut_count, r.cut_count);
    EXPECT_EQ(call.needed, r.needed);
    // When nothing is written, every output entry from 0 must hold the zero fill.
    EXPECT_TRUE(call.zero_from(r.written ? r.vertex_count : 0));
    if (r.written) {
        EXPECT_TRUE(same_polygon(call.result(), exact_cut(call), 1e-5));
    }
    EXPECT_EQ(std::vector<int>(call.errors.begin(), call.errors.begin() + 4), r.record);
    // Only words 0 to 3 carry a record; the other 21 must stay 0.
    EXPECT_EQ(std::count(call.errors.begin() + 4, call.errors.end(), 0), 21);
    // Rows beyond 0 read 0, not poison, so the entry fills the whole scratch tensor yet writes
    // only row 0.
    EXPECT_TRUE(std::all_of(call.scratch.begin() + call.words, call.scratch.end(), [](int w) { return w == 0; }))
        << "a scratch row other than row 0 was written";
}

// Over a limit, the count is clamped and word 3 of the record holds the value before clamping: 100
// replaces a need of 208, and a vertex limit of 3 gives count 3 with 4 recorded. Word 2 is 0, 1 or
// 3 for the vertex, cut and needed limits. A limit equal to the count records nothing, and one
// word separates the nonagon's shortfall of 350 at 143 words from success at 144.
INSTANTIATE_TEST_SUITE_P(
    Rules, CutRules,
    ::testing::Values(RuleCase{"octagon_to_nine_in_capacity_8", 8, 72, -1, -1, -1, 0, 0, 208, {0, 0, 0, 0}},
                      RuleCase{"words_needed_over_its_limit", 8, 72, -1, -1, 100, 0, 0, 100, {1, 1, 3, 208}},
                      RuleCase{"polygon_over_capacity_0", 4, 71, -1, -1, -1, 0, 0, 206, {0, 0, 0, 0}},
                      RuleCase{"vertex_count_over_its_limit", 4, 288, 3, -1, -1, 3, 0, 0, {1, 1, 0, 4}},
                      RuleCase{"cut_count_over_its_limit", 4, 288, 8, 3, -1, 4, 3, 0, {1, 1, 1, 4}},
                      RuleCase{"counts_at_their_limits", 4, 288, 4, 4, -1, 4, 4, 0, {0, 0, 0, 0}, true},
                      RuleCase{"vertex_limit_of_zero", 4, 288, 0, -1, -1, 0, 0, 0, {1, 1, 0, 4}},
                      RuleCase{"octagon_in_capacity_8", 8, 72, -1, -1, -1, 8, 8, 0, {0, 0, 0, 0}, true, 2.0},
                      RuleCase{"nonagon_in_143_words", 9, 143, -1, -1, -1, 0, 0, 350, {0, 0, 0, 0}},
                      RuleCase{"nonagon_in_144_words", 9, 144, -1, -1, -1, 10, 10, 0, {0, 0, 0, 0}, true}),
    [](auto const& info) { return info.param.name; });

// A scratch tensor without rows holds no polygon: the shortfall is
// reported and nothing is written.
TEST(CardCut, ScratchWithoutRowsHoldsNothing) {
    CutCall call;
    call.in = unit_square();
    call.threads = 0;
    call.run();
    // A zero-row scratch still reports the 640 words one call needs.
    EXPECT_EQ(call.needed, 2 * 288 + 64);
    EXPECT_EQ(call.vertex_count, 0);
    EXPECT_TRUE(call.zero_from(0));
    // run allocated one poisoned int for the empty tensor; it must stay untouched, so the entry
    // neither fills nor writes a tensor without rows.
    EXPECT_EQ(call.scratch, std::vector<int>(1, poison));
}

// The wedge x, y >= 0 with its far edge at infinity: the push-out carries the
// far edge beyond the line, so a cut that crosses the wedge leaves the
// triangle; a cut that only trims one side keeps the edge at infinity.
TEST(CardCut, UnboundedPolygonIsPushedOutBeforeTheCut) {
    CutCall call;
    call.in = {{0, 0, 1, 0, 0, 1}, {-1, INT_MIN, -2}};
    // The line x + y = 20 crosses both sides of the wedge, leaving the triangle with the new edge
    // id 7, the default call id.
    call.a = 1, call.b = 1, call.c = 20;
    call.run();
    Polygon const triangle = {{0, 0, 20, 0, 0, 20}, {-1, 7, -2}};
    EXPECT_TRUE(same_polygon(call.result(), triangle, 1e-4));

    // x <= 5 trims only the x side, so the result keeps four vertices and the INT_MIN edge.
    call.a = 1, call.b = 0, call.c = 5;
    call.run();
    Polygon const got = call.result();
    ASSERT_EQ(got.size(), 4);
    std::vector<int> ids = got.ids;
    // Rotates the ids to start at -1, since same_polygon's rotation search is not used here.
    std::rotate(ids.begin(), std::find(ids.begin(), ids.end(), -1), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{-1, 7, INT_MIN, -2}));
    for (int k = 0; k < 4; ++k) {
        EXPECT_LE(got.xy[2 * k], 5.0 + 1e-5);
        EXPECT_GE(got.xy[2 * k + 1], 0.0);
    }
}

TEST(CardCut, FillsAndLaunchesInTheEntrysOrder) {
    CutCall call;
    call.in = unit_square();
    call.threads = 2;
    // Two rows, so the order below includes a scratch tensor with more than one row.
    call.run();
    using fake::Call;
    std::vector<Call> calls;
    std::vector<const void*> filled;
    std::vector<fake::LogEntry> launches;
    // get_last_error entries interleave with the others and are dropped so the order check covers
    // only fills, launches and syncs.
    for (auto const& e : fake::log()) {
        if (e.call == Call::get_last_error) continue;
        calls.push_back(e.call);
        if (e.call == Call::fill_contiguous) filled.push_back(e.target);
        if (e.call == Call::launch_kernel) launches.push_back(e);
    }
    // Every fill and launch is followed by a stream sync; the scratch fill comes after the first
    // two launches.
    std::vector<Call> const want = {
        Call::fill_contiguous, Call::stream_synchronize, Call::fill_contiguous, Call::stream_synchronize,
        Call::fill_contiguous, Call::stream_synchronize, Call::launch_kernel,   Call::stream_synchronize,
        Call::launch_kernel,   Call::stream_synchronize, Call::fill_contiguous, Call::stream_synchronize,
        Call::launch_kernel,   Call::stream_synchronize, Call::launch_kernel,   Call::stream_synchronize,
        Call::launch_kernel,   Call::stream_synchronize};
    EXPECT_EQ(calls, want);
    // Fills hit the error buffer first, then the output coordinates and ids, and last the scratch
    // tensor.
    EXPECT_EQ(filled, (std::vector<const void*>{call.errors.data(), call.out_xy.data(), call.out_ids.data(),
                                                call.scratch.data()}));
    ASSERT_EQ(launches.size(), 5u);
    // The last of the five launches is logged with n0 1 and n1 128.
    EXPECT_EQ(launches.back().n0, 1);
    EXPECT_EQ(launches.back().n1, 128);
}

} // namespace
