// Helpers of the card BSP tests: point sets, a call of either emulated
// entry, and the node-for-node comparison with the host builder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gpu/support/emulator.hpp"
#include "gpu/support/fake_cuda_api.hpp"
#include "platform/host/cpu_bsp.hpp"
#include "platform/host/take_arena.hpp"
#include "tests/gpu/bsp_call.hpp"

extern "C" const char* vorn_body_e4849248b219d70da2bc(zelk::TensorArg const*, long long const*,
                                                      zelk::CallContext const*);
extern "C" const char* vorn_body_d3b799db7ddb4ad074c0(zelk::TensorArg const*, long long const*,
                                                      zelk::CallContext const*);

namespace zelk::testing::bsp {

namespace fake = zelk::detail::fake_cuda;
using fake::Call;
using zelk::host::CpuBsp;
using zelk::host::TakeArena;

inline double const nan_value = std::numeric_limits<double>::quiet_NaN();
inline double const inf = std::numeric_limits<double>::infinity();

inline zelk::UnitEntry entry_of(int dims) {
    return dims == 2 ? &vorn_body_e4849248b219d70da2bc : &vorn_body_d3b799db7ddb4ad074c0;
}

inline std::vector<double> uniform(long long n, int dims, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(static_cast<std::size_t>(n * dims));
    for (double& x : v) x = u(rng);
    return v;
}

// n rows drawn from `points` distinct random points.
inline std::vector<double> duplicates(long long n, int dims, int points, unsigned seed) {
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
inline std::vector<double> rows_of(long long n, int dims, F f) {
    std::vector<double> v(static_cast<std::size_t>(n * dims));
    for (long long i = 0; i < n; ++i)
        for (int a = 0; a < dims; ++a) v[static_cast<std::size_t>(i * dims + a)] = f(i, a);
    return v;
}

// Zeros of both signs, infinities, not-a-numbers of both signs and subnormals
// among ordinary values.
inline std::vector<double> special(long long n, int dims, unsigned seed) {
    double const values[] = {0.0,      -0.0,      inf, -inf, nan_value, -nan_value,
                             4.9e-324, -4.9e-324, 1.0, -1.0, 0.5};
    std::mt19937_64 rng(seed);
    std::vector<double> v = uniform(n, dims, seed);
    for (double& x : v)
        if (rng() % 3 == 0) x = values[rng() % std::size(values)];
    return v;
}

inline std::vector<double> widen(std::vector<double> const& rows, int dims, int width,
                                 double filler) {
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

inline void PrintTo(TreeCase const& c, std::ostream* os) { *os << c.name; }

inline CpuBsp host_tree(TreeCase const& c) {
    long long const n = static_cast<long long>(c.rows.size()) / c.dims;
    int const levels = c.levels ? c.levels : zelk::host::cpu_bsp_levels(n, 10);
    return c.dims == 2 ? zelk::host::build_cpu_bsp_levels(c.rows.data(), n, levels)
                       : zelk::host::build_cpu_bsp3_levels(c.rows.data(), n, levels);
}

// Index of the first element whose bits differ, -1 when none.
inline long long first_bit_difference(std::vector<double> const& a, std::vector<double> const& b) {
    if (a.size() != b.size()) return 0;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0) return static_cast<long long>(k);
    return -1;
}

inline void expect_same_tree(BspCall const& call, CpuBsp const& want) {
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
inline void check_structure(CpuBsp const& t, std::vector<double> const& rows, int dims,
                            long long cap) {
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

// Runs the case's entry on the emulator and compares with the host builder.
inline void check_card_tree(TreeCase const& c) {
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

// The launches and memory sets of the log, in order.
inline std::vector<std::pair<Call, fake::LogEntry>> work_of(
    std::vector<fake::LogEntry> const& log) {
    std::vector<std::pair<Call, fake::LogEntry>> out;
    for (auto const& e : log)
        if (e.call == Call::launch_kernel || e.call == Call::memset_async)
            out.push_back({e.call, e});
    return out;
}

} // namespace zelk::testing::bsp
