// The card radix sort of all axis lists and the device-wide exclusive scan,
// on the block emulator: sorted lists against std::stable_sort by a
// comparison written from the ordering of the doubles, not from their bits;
// scans against std::exclusive_scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "gpu/bsp/radix_sort.hpp"
#include "gpu/bsp/scan.hpp"
#include "gpu/support/emulator.hpp"
#include "gpu/support/fake_cuda_api.hpp"

namespace fake = zelk::detail::fake_cuda;
using fake::Call;

namespace {

zelk::CudaQueue const queue{reinterpret_cast<cudaStream_t>(0x3)};
double const nan_value = std::numeric_limits<double>::quiet_NaN();
double const inf = std::numeric_limits<double>::infinity();

// Not-a-numbers go to the end of their sign: negative ones below -inf,
// positive ones above +inf; -0.0 and 0.0 are equal.
int order_class(double x) { return std::isnan(x) ? (std::signbit(x) ? 0 : 2) : 1; }
// Ranks each value by class first: negative NaN 0, every ordinary value 1, positive NaN 2. Within
// class 1 it compares with <, so -0.0 and 0.0 are never less than each other. NaNs of one sign
// also tie, which leaves stable_sort to keep their input order. For example, less(-nan, -inf)
// holds because 0 < 1, and less(nan, nan) is false.
bool less(double x, double y) {
    int const a = order_class(x), b = order_class(y);
    return a != b ? a < b : a == 1 && x < y;
}

// One parameter set: the case name shown in test output, the number of axes, the number of points,
// and the palette choice for the values.
struct SortCase {
    std::string name;
    int dims;
    long long n;
    int palette; // 0: uniform values; else draws from the first `palette` specials
};

// gtest calls this overload to print a parameter, so failures show the case name instead of raw
// bytes.
void PrintTo(SortCase const& c, std::ostream* os) { *os << c.name; }

// Builds c.n rows of `width` doubles and fills only the first c.dims columns; the extra column
// keeps 99.0. With palette 2 every value is 0.0 or -0.0, so every key ties.
std::vector<double> coordinates(SortCase const& c, int width) {
    double const specials[] = {0.0,       -0.0,       1.0,      -1.5,      -0.5,  2.0,    inf, -inf,
                               nan_value, -nan_value, 4.9e-324, -4.9e-324, 1e308, -1e308, 0.1};
    // The seed depends only on the case, so each run draws the same data; for three_tiles it is
    // 2100 * 7 + 2 = 14702.
    std::mt19937_64 rng(static_cast<unsigned>(c.n * 7 + c.dims));
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::vector<double> rows(static_cast<std::size_t>(c.n * width), 99.0);
    for (long long i = 0; i < c.n; ++i)
        for (int a = 0; a < c.dims; ++a)
            rows[static_cast<std::size_t>(i * width + a)] =
                c.palette ? specials[rng() % static_cast<unsigned>(c.palette)] : u(rng);
    return rows;
}

class CardSort : public ::testing::TestWithParam<SortCase> {};

TEST_P(CardSort, EveryAxisListIsStablySorted) {
    SortCase const& c = GetParam();
    int const width = c.dims + 1; // a column that must not be read
    std::vector<double> rows = coordinates(c, width);
    // l is the number of 1024-entry tiles per axis, rounded up: n = 2100 gives 3, and n = 1024
    // gives exactly 1.
    long long const entries = c.dims * c.n, l = (c.n + 1023) / 1024;
    std::vector<unsigned long long> keys0(entries), keys1(entries);
    std::vector<int> values0(entries, -1), values1(entries, -1);
    // 256 counters for each tile of each axis.
    std::vector<int> histogram(static_cast<std::size_t>(256 * c.dims * l));
    // One slot per 1024 entries of the larger of the key count and the histogram size, and never
    // fewer than 1. For three_tiles the key count 4200 beats 256 * 2 * 3 = 1536, giving (4200 +
    // 1023) / 1024 = 5.
    std::vector<int> sums(static_cast<std::size_t>(
        std::max<long long>((std::max(entries, 256 * c.dims * l) + 1023) / 1024, 1)));
    fake::reset();
    zelk::detail::emu::set_seed(static_cast<std::uint64_t>(c.n));
    // Strides are in bytes: one row is 8 * width and one axis value is 8, so the padding column is
    // stepped over.
    zelk::gpu2d::Strided<double, 2> const seeds{rows.data(), {8 * width, 8}};
    // Keys and values each get two buffers; the check below reads the result from values0, the
    // first value buffer.
    zelk::gpu2d::sort_axis_lists(queue, c.n, c.dims, seeds,
                                 {{keys0.data(), keys1.data()},
                                  {values0.data(), values1.data()},
                                  histogram.data(),
                                  sums.data()});
    // Each axis owns a block of c.n values holding row indices. The expected order is the row
    // indices stably sorted by less on that axis's column.
    for (int a = 0; a < c.dims; ++a) {
        std::vector<int> want(static_cast<std::size_t>(c.n));
        std::iota(want.begin(), want.end(), 0);
        std::stable_sort(want.begin(), want.end(), [&](int i, int j) {
            return less(rows[static_cast<std::size_t>(i * width + a)],
                        rows[static_cast<std::size_t>(j * width + a)]);
        });
        std::vector<int> const got(values0.begin() + a * c.n, values0.begin() + (a + 1) * c.n);
        EXPECT_EQ(got, want) << "axis " << a;
    }
}

// These cases cover a list spanning three tiles, a list filling exactly one tile, all-tied signed
// zeros, a list shorter than one tile, and all fifteen specials, NaNs and infinities included.
INSTANTIATE_TEST_SUITE_P(
    Lists, CardSort,
    ::testing::Values(SortCase{"three_tiles", 2, 2100, 0}, SortCase{"exact_tile", 2, 1024, 0},
                      SortCase{"signed_zeros_ties", 2, 1100, 2},
                      SortCase{"small_values", 3, 700, 6}, SortCase{"all_specials", 3, 1100, 15}),
    [](auto const& info) { return info.param.name; });

// The table is in ascending order under less, so each key must be strictly above the one before
// it. -0.0 is left out of the table and checked separately to map to the same key as 0.0.
TEST(OrderKey, OrdersTheDoublesAndMergesTheZeros) {
    using zelk::gpu2d::order_key;
    double const ascending[] = {-nan_value, -inf,     -1e308, -1.5,  -0.5, -4.9e-324,
                                0.0,        4.9e-324, 2.0,    1e308, inf,  nan_value};
    for (std::size_t k = 1; k < std::size(ascending); ++k)
        EXPECT_LT(order_key(ascending[k - 1]), order_key(ascending[k])) << ascending[k];
    EXPECT_EQ(order_key(-0.0), order_key(0.0));
}

struct ScanCase {
    long long m;
    int values; // inputs drawn from [0, values)
};

TEST(DeviceExclusiveScan, MatchesTheHostScanInPlace) {
    // One element; 1025 ones, which spill one element into a second tile; and 5000 mixed values
    // over five tiles.
    for (ScanCase c : {ScanCase{1, 5}, ScanCase{1025, 1}, ScanCase{5000, 100}}) {
        std::mt19937 rng(static_cast<unsigned>(c.m));
        std::vector<int> data(static_cast<std::size_t>(c.m));
        for (int& x : data)
            x = c.values == 1 ? 1 : static_cast<int>(rng() % static_cast<unsigned>(c.values));
        std::vector<int> want(data.size());
        std::exclusive_scan(data.begin(), data.end(), want.begin(), 0);
        long long const tiles = (c.m + 1023) / 1024;
        std::vector<int> sums(static_cast<std::size_t>(tiles), -1);
        fake::reset();
        // The same pointer is passed as input and output, so the scan is checked in place.
        zelk::gpu2d::device_exclusive_scan(queue, sums.data(), data.data(), data.data(), c.m);
        EXPECT_EQ(data, want) << c.m;
        // With all ones, element 1024 is the first of tile 1 and its prefix is 1024. The tile
        // total buffer ends up scanned too, so sums[1] holds tile 0's total, 1024.
        if (c.m == 1025) {
            EXPECT_EQ(data[1024], 1024);
            EXPECT_EQ(sums[1], 1024);
        }
    }
}

// Over more than 128 tile totals each thread of the one block takes a chunk.
TEST(DeviceExclusiveScan, TileTotalsInChunks) {
    // 0 and 127 totals fit under 128, while 300 does not, which makes threads take chunks. Values
    // up to 1024 match what one tile's total can reach.
    for (long long count : {0LL, 127LL, 300LL}) {
        std::vector<int> sums(static_cast<std::size_t>(count));
        std::mt19937 rng(static_cast<unsigned>(count));
        for (int& x : sums) x = static_cast<int>(rng() % 1025u);
        std::vector<int> want(sums.size());
        std::exclusive_scan(sums.begin(), sums.end(), want.begin(), 0);
        fake::reset();
        zelk::gpu2d::launch_scan_sums(queue, sums.data(), count);
        EXPECT_EQ(sums, want) << count;
    }
}

// With zero elements only one launch happens, a single block of 128 threads, and the buffer behind
// the sentinel is never written.
TEST(DeviceExclusiveScan, NothingToScanLaunchesOnlyTheSums) {
    fake::reset();
    int sentinel = 5;
    zelk::gpu2d::device_exclusive_scan(queue, &sentinel, &sentinel, &sentinel, 0);
    int launches = 0;
    for (auto const& e : fake::log())
        if (e.call == Call::launch_kernel) {
            ++launches;
            EXPECT_EQ(e.n0, 1);
            EXPECT_EQ(e.n1, 128);
        }
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(sentinel, 5);
}

} // namespace
