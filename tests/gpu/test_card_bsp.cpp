// The card BSP units run whole on the block emulator: the tree equals the
// host builder's node for node, the entry's fills, takes and launches come in
// their order, and refusals, bad shapes and CUDA failures stop the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <cuda_runtime_api.h>

#include "gpu/support/emulator.hpp"
#include "gpu/support/fake_cuda_api.hpp"
#include "gpu/support/kernel_timing.hpp"
#include "platform/host/cpu_bsp.hpp"
#include "platform/host/take_arena.hpp"
#include "tests/gpu/bsp_call.hpp"
#include "tests/gpu/card_testing.hpp"

extern "C" const char* vorn_body_e4849248b219d70da2bc(zelk::TensorArg const*, long long const*,
                                                      zelk::CallContext const*);
extern "C" const char* vorn_body_d3b799db7ddb4ad074c0(zelk::TensorArg const*, long long const*,
                                                      zelk::CallContext const*);

namespace fake = zelk::detail::fake_cuda;
using fake::Call;
using zelk::host::CpuBsp;
using zelk::host::TakeArena;
using zelk::testing::BspCall;

namespace {

zelk::UnitEntry entry_of(int dims) {
    return dims == 2 ? &vorn_body_e4849248b219d70da2bc : &vorn_body_d3b799db7ddb4ad074c0;
}

double const nan_value = std::numeric_limits<double>::quiet_NaN();
double const inf = std::numeric_limits<double>::infinity();

std::vector<double> uniform(long long n, int dims, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(static_cast<std::size_t>(n * dims));
    for (double& x : v) x = u(rng);
    return v;
}

// n rows drawn from `points` distinct random points.
std::vector<double> duplicates(long long n, int dims, int points, unsigned seed) {
    std::vector<double> const distinct = uniform(points, dims, seed);
    std::mt19937_64 rng(seed + 1);
    std::vector<double> v;
    for (long long i = 0; i < n; ++i) {
        int const k = static_cast<int>(rng() % static_cast<unsigned>(points));
        v.insert(v.end(), distinct.begin() + k * dims, distinct.begin() + (k + 1) * dims);
    }
    return v;
}

// Rows of `dims` values with column a replaced by f(i, a) where f is given.
template <class F>
std::vector<double> rows_of(long long n, int dims, F f) {
    std::vector<double> v(static_cast<std::size_t>(n * dims));
    for (long long i = 0; i < n; ++i)
        for (int a = 0; a < dims; ++a) v[static_cast<std::size_t>(i * dims + a)] = f(i, a);
    return v;
}

// Zeros of both signs, infinities, not-a-numbers of both signs and subnormals
// among ordinary values.
std::vector<double> special(long long n, int dims, unsigned seed) {
    double const values[] = {0.0,      -0.0,      inf, -inf, nan_value, -nan_value,
                             4.9e-324, -4.9e-324, 1.0, -1.0, 0.5};
    std::mt19937_64 rng(seed);
    std::vector<double> v = uniform(n, dims, seed);
    for (double& x : v)
        if (rng() % 3 == 0) x = values[rng() % std::size(values)];
    return v;
}

std::vector<double> widen(std::vector<double> const& rows, int dims, int width, double filler) {
    std::vector<double> out;
    for (std::size_t i = 0; i < rows.size() / static_cast<std::size_t>(dims); ++i) {
        out.insert(out.end(), rows.begin() + static_cast<long>(i) * dims,
                   rows.begin() + static_cast<long>(i + 1) * dims);
        out.insert(out.end(), static_cast<std::size_t>(width - dims), filler);
    }
    return out;
}

struct TreeCase {
    std::string name;
    int dims;
    std::vector<double> rows; // dims values per seed
    int levels = 0;           // 0: the host's choice for a leaf capacity of 10
    int width = 0;            // row length of the seed tensor; 0: dims
};

void PrintTo(TreeCase const& c, std::ostream* os) { *os << c.name; }

CpuBsp host_tree(TreeCase const& c) {
    long long const n = static_cast<long long>(c.rows.size()) / c.dims;
    int const levels = c.levels ? c.levels : zelk::host::cpu_bsp_levels(n, 10);
    return c.dims == 2 ? zelk::host::build_cpu_bsp_levels(c.rows.data(), n, levels)
                       : zelk::host::build_cpu_bsp3_levels(c.rows.data(), n, levels);
}

// Index of the first element whose bits differ, -1 when none.
long long first_bit_difference(std::vector<double> const& a, std::vector<double> const& b) {
    if (a.size() != b.size()) return 0;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0) return static_cast<long long>(k);
    return -1;
}

void expect_same_tree(BspCall const& call, CpuBsp const& want) {
    EXPECT_EQ(call.order, want.seed_order);
    EXPECT_EQ(call.inverse, want.inverse);
    EXPECT_EQ(call.first, want.first);
    EXPECT_EQ(call.end, want.end);
    EXPECT_EQ(call.left, want.left);
    EXPECT_EQ(call.right, want.right);
    long long const k = first_bit_difference(call.box, want.box);
    EXPECT_EQ(k, -1) << "box entry " << k << ": card " << call.box[static_cast<std::size_t>(k)]
                     << ", host " << want.box[static_cast<std::size_t>(k)];
    EXPECT_EQ(call.errors, std::vector<int>(25, 0));
}

// The split rule restated on a finished tree, for the host builder in three
// dimensions (the two-dimensional one has its own test): a permutation with
// its inverse; tight boxes; children ranges; the median split along the
// widest axis; leaves in the order of their parent's split axis.
void check_structure(CpuBsp const& t, std::vector<double> const& rows, int dims, long long cap) {
    long long const n = static_cast<long long>(rows.size()) / dims;
    std::vector<int> seen(static_cast<std::size_t>(n), 0);
    for (long long k = 0; k < n; ++k) {
        ++seen[static_cast<std::size_t>(t.seed_order[k])];
        ASSERT_EQ(t.inverse[t.seed_order[k]], k);
    }
    ASSERT_EQ(std::count(seen.begin(), seen.end(), 1), n);
    auto coord = [&](long long k, int a) { return rows[t.seed_order[k] * dims + a]; };
    auto before = [&](long long u, long long v, int c) { // tree positions u, v on axis c
        double const x = coord(u, c), y = coord(v, c);
        return x != y ? x < y : t.seed_order[u] < t.seed_order[v];
    };
    std::vector<std::pair<long long, int>> stack{{0, t.levels}};
    while (!stack.empty()) {
        auto const [p, h] = stack.back();
        stack.pop_back();
        long long const b = t.first[p], e = t.end[p];
        double const* lo = &t.box[2 * dims * p];
        double const* hi = lo + dims;
        int c = 0;
        for (int a = 0; a < dims; ++a) {
            double mn = 0.0, mx = 0.0;
            for (long long k = b; k < e; ++k) {
                mn = k == b ? coord(k, a) : std::min(mn, coord(k, a));
                mx = k == b ? coord(k, a) : std::max(mx, coord(k, a));
            }
            EXPECT_EQ(lo[a], mn) << "node " << p;
            EXPECT_EQ(hi[a], mx) << "node " << p;
            if (hi[a] - lo[a] > hi[c] - lo[c]) c = a;
        }
        if (h <= 1) {
            EXPECT_EQ(t.left[p], -1);
            EXPECT_EQ(t.right[p], -1);
            continue;
        }
        long long const l = p + 1, r = p + (1LL << (h - 1));
        ASSERT_EQ(t.left[p], l);
        ASSERT_EQ(t.right[p], r);
        long long const s = e - b > cap && hi[c] > lo[c] ? b + (e - b) / 2 : e;
        EXPECT_EQ(t.first[l], b);
        EXPECT_EQ(t.end[l], std::max(s, b));
        EXPECT_EQ(t.first[r], std::max(s, b));
        EXPECT_EQ(t.end[r], std::max(e, b));
        for (long long u = b; u < s; ++u)
            for (long long v = s; v < e; ++v) EXPECT_TRUE(before(u, v, c)) << "node " << p;
        if (h == 2) {
            for (long long k = b + 1; k < e; ++k)
                EXPECT_TRUE(before(k - 1, k, c)) << "leaf order below " << p;
        }
        stack.push_back({r, h - 1});
        stack.push_back({l, h - 1});
    }
}

std::vector<TreeCase> tree_cases() {
    std::vector<TreeCase> v;
    for (int d : {2, 3}) {
        std::string const D = std::to_string(d) + "d_";
        v.push_back({D + "uniform_1500", d, uniform(1500, d, 1)});
        v.push_back({D + "uniform_3000", d, uniform(3000, d, 2)});
        v.push_back({D + "duplicates", d, duplicates(300, d, 7, 3)});
        v.push_back(
            {D + "one_point", d, std::vector<double>(static_cast<std::size_t>(100 * d), 0.375), 4});
        v.push_back({D + "collinear_on_last_axis", d, rows_of(200, d, [d](long long i, int a) {
                         return a == d - 1 ? std::sin(0.37 * static_cast<double>(i)) : 0.5;
                     })});
        v.push_back({D + "diagonal_equal_extents", d, rows_of(150, d, [](long long i, int) {
                         return std::cos(0.1 * static_cast<double>(i));
                     })});
        v.push_back({D + "fewer_than_leaf", d, uniform(7, d, 4), 3});
        v.push_back({D + "single_seed", d, uniform(1, d, 5), 3});
        v.push_back({D + "root_only", d, uniform(40, d, 6), 1});
        v.push_back({D + "unsplit_root", d, uniform(10, d, 7), 2});
        v.push_back({D + "deeper_than_needed", d, uniform(30, d, 8), 6});
        v.push_back({D + "grid_ties", d, rows_of(216, d, [d](long long i, int a) {
                         long long const side = d == 2 ? 15 : 6;
                         long long k = i;
                         for (int b = 0; b < a; ++b) k /= side;
                         return 0.25 * static_cast<double>(k % side);
                     })});
        v.push_back({D + "signed_zeros", d,
                     rows_of(64, d,
                             [](long long i, int a) {
                                 return (i + a) % 3 == 0   ? -0.0
                                        : (i + a) % 3 == 1 ? 0.0
                                                           : 0.5 * static_cast<double>(i % 5);
                             }),
                     4});
        v.push_back({D + "special_values", d, special(120, d, 9), 5});
        v.push_back({D + "wide_rows", d, uniform(500, d, 10), 0, d + 2});
    }
    return v;
}

class CardTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(CardTree, EqualsTheHostBuilderNodeForNode) {
    TreeCase const& c = GetParam();
    CpuBsp const want = host_tree(c);
    if (c.dims == 3 && c.name.find("special") == std::string::npos)
        check_structure(want, c.rows, 3, 10);
    int const width = c.width ? c.width : c.dims;
    fake::reset();
    zelk::detail::emu::set_seed(std::hash<std::string>{}(c.name));
    BspCall call(c.dims, width == c.dims ? c.rows : widen(c.rows, c.dims, width, nan_value), width,
                 want.node_count());
    TakeArena arena;
    ASSERT_EQ(call.run(entry_of(c.dims), arena), nullptr);
    expect_same_tree(call, want);
}

INSTANTIATE_TEST_SUITE_P(Sets, CardTree, ::testing::ValuesIn(tree_cases()),
                         [](auto const& info) { return info.param.name; });

std::vector<std::pair<Call, fake::LogEntry>> work_of(std::vector<fake::LogEntry> const& log) {
    std::vector<std::pair<Call, fake::LogEntry>> out;
    for (auto const& e : log)
        if (e.call == Call::launch_kernel || e.call == Call::memset_async)
            out.push_back({e.call, e});
    return out;
}

// The scratch table: byte counts before padding, in the order of the takes.
std::vector<long long> scratch_table(int dims, long long n, long long nodes) {
    long long const h = (nodes + 1) / 2, l = (n + 1023) / 1024;
    long long const scanned = std::max(dims * n, 256 * dims * l);
    std::vector<long long> b;
    for (int k = 0; k < 2; ++k)
        for (long long x : {8 * dims * n, 4 * dims * n, 4 * h, 4 * h}) b.push_back(x);
    for (long long x : {4 * n, 4 * h, 1024 * dims * l, std::max(4 * ((scanned + 1023) / 1024), 4LL),
                        h, h, 4 * ((n + 31) / 32)})
        b.push_back(x);
    return b;
}

TEST(CardBsp, TakesTheScratchTableInOrder) {
    for (int dims : {2, 3}) {
        fake::reset();
        BspCall call(dims, uniform(1500, dims, 11), dims, 511);
        TakeArena arena;
        ASSERT_EQ(call.run(entry_of(dims), arena), nullptr);
        std::vector<long long> asked;
        for (auto const& t : arena.takes()) {
            asked.push_back(t.bytes);
            EXPECT_EQ(t.alignment, 4);
        }
        std::vector<long long> want;
        for (long long b : scratch_table(dims, 1500, 511)) want.push_back((b + 19) & ~3LL);
        EXPECT_EQ(asked, want) << dims;
    }
}

TEST(CardBsp, LaunchesOneLevelPerStepWithTheStatedGrids) {
    // n = 1500, M = 7 in three dimensions: two tiles per axis list, two
    // partitioned levels.
    fake::reset();
    BspCall call(3, uniform(1500, 3, 12), 3, 7);
    TakeArena arena;
    ASSERT_EQ(call.run(entry_of(3), arena), nullptr);
    struct Step {
        Call call;
        long long a, b; // launch: grid, block; memset: byte value, bytes
    };
    std::vector<Step> want{{Call::launch_kernel, 36, 128}};
    for (int p = 0; p < 8; ++p)
        for (Step s : {Step{Call::launch_kernel, 6, 256}, Step{Call::launch_kernel, 2, 128},
                       Step{Call::launch_kernel, 1, 128}, Step{Call::launch_kernel, 12, 128},
                       Step{Call::launch_kernel, 6, 256}})
            want.push_back(s);
    want.push_back({Call::memset_async, 0, 4 * 1500});
    want.push_back({Call::launch_kernel, 1, 1});
    for (int level = 0; level < 2; ++level)
        for (Step s : {Step{Call::launch_kernel, 1, 128}, Step{Call::memset_async, 0, 4 * 47},
                       Step{Call::launch_kernel, 12, 128}, Step{Call::launch_kernel, 3, 128},
                       Step{Call::launch_kernel, 1, 128}, Step{Call::launch_kernel, 24, 128}})
            want.push_back(s);
    want.push_back({Call::launch_kernel, 1, 128});
    want.push_back({Call::launch_kernel, 12, 128});
    auto const got = work_of(fake::log());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].first, want[k].call) << k;
        EXPECT_EQ(got[k].second.n0, want[k].a) << k;
        EXPECT_EQ(got[k].second.n1, want[k].b) << k;
    }
}

TEST(CardBsp, FillsEveryOutputBeforeTheWork) {
    zelk::testing::in_fresh_process([] {
        std::string failures;
        fake::reset();
        BspCall call(2, uniform(300, 2, 13), 2, 63);
        TakeArena arena;
        call.run(entry_of(2), arena);
        std::vector<fake::LogEntry> seen;
        for (auto const& e : fake::log())
            if (e.call == Call::fill_contiguous || e.call == Call::stream_synchronize ||
                e.call == Call::get_device || e.call == Call::device_get_attribute ||
                e.call == Call::launch_kernel || e.call == Call::memset_async)
                seen.push_back(e);
        struct Fill {
            const void* target;
            long long count, bytes;
        };
        Fill const fills[] = {{call.errors.data(), 25, 4},   {call.order.data(), 300, 8},
                              {call.inverse.data(), 300, 8}, {call.first.data(), 63, 8},
                              {call.end.data(), 63, 8},      {call.left.data(), 63, 8},
                              {call.right.data(), 63, 8},    {call.box.data(), 63 * 4, 8}};
        if (seen.size() < 21) return std::string("too few calls\n");
        for (std::size_t k = 0; k < std::size(fills); ++k) {
            auto const& f = seen[2 * k];
            zelk::testing::expect_equal(failures, static_cast<int>(f.call),
                                        static_cast<int>(Call::fill_contiguous), "fill kind");
            zelk::testing::expect_equal(failures, f.target, fills[k].target, "fill target");
            zelk::testing::expect_equal(failures, f.n0, fills[k].count, "fill count");
            zelk::testing::expect_equal(failures, f.n1, fills[k].bytes, "fill element bytes");
            zelk::testing::expect_equal(failures, static_cast<int>(seen[2 * k + 1].call),
                                        static_cast<int>(Call::stream_synchronize), "fill waited");
        }
        zelk::testing::expect_equal(failures, static_cast<int>(seen[16].call),
                                    static_cast<int>(Call::get_device), "device query");
        for (std::size_t k = 17; k < 21; ++k)
            zelk::testing::expect_equal(failures, static_cast<int>(seen[k].call),
                                        static_cast<int>(Call::device_get_attribute),
                                        "device attribute");
        // (The timing registry queries the device again at each new kernel.)
        for (std::size_t k = 21; k < seen.size(); ++k)
            if (seen[k].call == Call::fill_contiguous || seen[k].call == Call::stream_synchronize)
                failures += "a fill or a wait after the work began\n";
        return failures;
    });
}

// M = 0 or n = 0: only the fills run; a refusal at any of the fifteen takes:
// the refusal text, the later takes never reach the host, nothing launched.
TEST(CardBsp, EmptyInputsAndRefusalsLaunchNothing) {
    auto nothing_launched = [] { return work_of(fake::log()).empty(); };
    for (auto [n, nodes] : {std::pair{0LL, 7LL}, std::pair{25LL, 0LL}}) {
        fake::reset();
        BspCall call(2, uniform(n, 2, 14), 2, nodes);
        TakeArena arena;
        EXPECT_EQ(call.run(entry_of(2), arena), nullptr);
        EXPECT_TRUE(arena.takes().empty());
        EXPECT_TRUE(nothing_launched());
        EXPECT_TRUE(call.all_zero());
    }
    std::vector<long long> const table = scratch_table(3, 2000, 255);
    for (int k = 1; k <= 15; ++k) {
        fake::reset();
        BspCall call(3, uniform(2000, 3, 15), 3, 255);
        TakeArena arena(TakeArena::Options{.refuse_take = k});
        const char* text = call.run(entry_of(3), arena);
        ASSERT_NE(text, nullptr) << k;
        long long granted = 0;
        for (int j = 0; j + 1 < k; ++j) granted += (table[static_cast<std::size_t>(j)] + 19) & ~3LL;
        long long const refused = (table[static_cast<std::size_t>(k - 1)] + 19) & ~3LL;
        std::string const want =
            "vorn: the scratch pool refused " + std::to_string((refused + 524288) >> 20) +
            " MB ( " + std::to_string(refused) + " bytes ), after " +
            std::to_string((granted + 524288) >> 20) + " MB taken by this call";
        EXPECT_EQ(std::string(text).substr(0, want.size()), want) << k;
        EXPECT_EQ(arena.takes().size(), static_cast<std::size_t>(k));
        EXPECT_TRUE(nothing_launched()) << k;
        EXPECT_TRUE(call.all_zero()) << k;
    }
}

struct ShapeCase {
    std::string name;
    int dims;
    void (*spoil)(BspCall&);
    std::string words;
};

TEST(CardBsp, TensorsThatCannotHoldTheTreeAreLeftZero) {
    ShapeCase const cases[] = {
        {"node count", 2, [](BspCall& c) { c.shape_first = 4; }, "the node count 4 is not 2^L - 1"},
        {"short order", 3, [](BspCall& c) { c.shape_order = 24; },
         "the seed order holds 24 entries, fewer than 25"},
        {"short inverse", 2, [](BspCall& c) { c.shape_inverse = 3; }, "the inverse order holds 3"},
        {"short right", 3, [](BspCall& c) { c.shape_right = 6; }, "the right children holds 6"},
        {"narrow rows", 3,
         [](BspCall& c) {
             c.shape_seeds[1] = 2;
             c.shape_seeds[0] = 25;
         },
         "the seed rows hold 2 coordinates, fewer than 3"},
        {"box axes", 3, [](BspCall& c) { c.shape_box[2] = 2; },
         "the node boxes have the extents (7, 2, 2), not (7, 2, 3)"},
    };
    for (ShapeCase const& s : cases) {
        fake::reset();
        BspCall call(s.dims, uniform(25, s.dims, 16), s.dims, 7);
        s.spoil(call);
        TakeArena arena;
        const char* text = call.run(entry_of(s.dims), arena);
        ASSERT_NE(text, nullptr) << s.name;
        std::string const prefix =
            "vorn: the card BSP build (" + std::to_string(s.dims) + "-D) was not run: ";
        EXPECT_EQ(std::string(text).substr(0, prefix.size()), prefix) << s.name;
        EXPECT_NE(std::string(text).find(s.words), std::string::npos) << s.name << ": " << text;
        EXPECT_TRUE(arena.takes().empty()) << s.name;
        EXPECT_TRUE(work_of(fake::log()).empty()) << s.name;
        EXPECT_TRUE(call.all_zero()) << s.name;
    }
}

TEST(CardBsp, CudaFailuresLeaveTheEntryWithTheirStep) {
    struct Failure {
        Call call;
        int ordinal;
        const char* step;
        int launches; // launches that reached the layer, the failed one included
    };
    for (Failure f : {Failure{Call::get_last_error, 1, "launch (custom kernel)", 1},
                      Failure{Call::get_last_error, 30, "launch (custom kernel)", 30},
                      Failure{Call::memset_async, 2, "memset (zero fill)", 43}}) {
        fake::reset();
        fake::fail(f.call, cudaErrorLaunchFailure, f.ordinal);
        BspCall call(2, uniform(500, 2, 17), 2, 15);
        TakeArena arena;
        EXPECT_EQ(
            zelk::testing::what_of([&] { call.run(entry_of(2), arena); }),
            std::string("CUDA: ") + f.step + ": " + cudaGetErrorString(cudaErrorLaunchFailure));
        EXPECT_EQ(fake::count(Call::launch_kernel), f.launches) << f.step;
    }
}

TEST(CardBsp, WithoutContextNothingIsDone) {
    fake::reset();
    BspCall call(3, uniform(10, 3, 18), 3, 3);
    TakeArena arena;
    call.run(entry_of(3), arena);
    fake::reset();
    const char* text = entry_of(3)(call.args.data(), nullptr, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("CallContext"), std::string::npos);
    EXPECT_TRUE(fake::log().empty());
}

TEST(CardBsp, EveryKernelHasOneTimingRecord) {
    zelk::testing::in_fresh_process([] {
        std::string failures;
        fake::reset();
        double ms = 0;
        zelk::detail::KernelTimingStats stats{};
        BspCall two(2, uniform(100, 2, 19), 2, 15);
        TakeArena arena;
        two.run(entry_of(2), arena);
        zelk::testing::expect_equal(failures, vorn_kernel_timing_read(-1, &ms, &stats), 12,
                                    "records after the 2-D build");
        BspCall three(3, uniform(100, 3, 20), 3, 15);
        three.run(entry_of(3), arena);
        zelk::testing::expect_equal(failures, vorn_kernel_timing_read(-1, &ms, &stats), 15,
                                    "records after the 3-D build too");
        return failures;
    });
}

} // namespace
