// Random mutations of valid packs, through the shipped unit: every slot's
// extents, null data and shape words, counts, node counts, seed counts that
// disagree, non-finite and extreme values, domains that are not convex,
// clockwise or degenerate, and images without extent or with sheared,
// flipped or singular axes or rows of 2^31 pixels and more, whole problems
// moved far from the origin, and values that describe no transport
// (densities without positive mass, negative or zero targets, tolerances
// of 0 or below, duplicates without a step), cell capacities just below what
// a cell record holds.
// Every input must end in a refusal text or a result, a result's text (if
// any) giving its status; a status 4 or 5 leaves finite statistics unless
// its text names those that are not; a result with status 1
// must have finite outputs whose masses add up to the density's mass over
// the domain, a bounded polygon. The seed and the number of inputs are
// fixed, so a failure names the input that reproduces it.
//
// Out of reach of any entry, and so not mutated: extents that claim more
// elements than the buffer holds, and a buffer of another element type than
// its slot's.
#include "tests/solve/solve_unit_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "solve/slots.hpp"
#include "tests/oracle/pixel_oracle.hpp"
#include "tests/solve/small_problem.hpp"

namespace zelk {
namespace {

namespace slot = zelkplan::slot;
namespace stat = zelkplan::stat;
using zelkplan::Axis;
using zelkplan::Element;
using zelkplan::slot_table;

constexpr unsigned long long fuzz_seed = 0x5eed17;
// About a minute in the AddressSanitizer tree, which the mutations are
// meant for; the ThreadSanitizer tree runs four times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr int input_count = 9000;
#else
constexpr int input_count = 3000;
#endif

double const nan = std::numeric_limits<double>::quiet_NaN();
double const inf = std::numeric_limits<double>::infinity();

using Rng = std::mt19937_64;

template <class T>
T pick(Rng& rng, std::vector<T> const& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
}

int below(Rng& rng, long long n) { return static_cast<int>(std::uniform_int_distribution<long long>(0, n - 1)(rng)); }

// -- valid starting packs --------------------------------------------------------

host::SolveProblem with_recommended(host::SolveProblem p) {
    double const mass = test_support::image_mass(p.image);
    p.options = strategy::staged_options(1e-9 * mass / static_cast<double>(p.targets.size()));
    p.options.lin = zelkplan::Lin::cholesky;
    return p;
}

std::vector<host::SolveProblem> const& bases() {
    static std::vector<host::SolveProblem> const b = [] {
        std::vector<host::SolveProblem> v;
        v.push_back(with_recommended(test_support::small_problem()));
        v.push_back(test_support::smooth_problem(12, 16, 12, 1.2, 1.0, 0.0, 1e-9, 5));
        // A hexagonal domain inside a sheared image, with two declared
        // duplicates at their representatives' points.
        host::SolveProblem h = test_support::smooth_problem(14, 10, 10, 1.0, 1.0, 0.2, 1e-9, 8);
        h.image.axes = {0.1, 0.0, 0.03, 0.1};
        h.domain = {0.2, 0.1, 0.8, 0.1, 1.0, 0.5, 0.8, 0.9, 0.2, 0.9, 0.1, 0.5};
        h.domain_ids = {-1, -2, -3, -4, -5, -6};
        for (int k = 0; k < 14; ++k) {
            h.positions[2 * k] = 0.25 + 0.55 * h.positions[2 * k];
            h.positions[2 * k + 1] = 0.2 + 0.6 * h.positions[2 * k + 1];
        }
        h.positions[2 * 12] = h.positions[2 * 3], h.positions[2 * 12 + 1] = h.positions[2 * 3 + 1];
        h.positions[2 * 13] = h.positions[2 * 5], h.positions[2 * 13 + 1] = h.positions[2 * 5 + 1];
        h.duplicates = {12, 3, 13, 5};
        v.push_back(with_recommended(h));
        v.back().options.duplicate_step = 1e-3;
        // One seed per leaf, lin residual, no stages.
        host::SolveProblem g = test_support::smooth_problem(9, 6, 6, 1.0, 1.0, 0.0, 1e-9, 3);
        g.leaf_capacity = 1;
        g.options.residual_mode = 0;
        g.options.stage_mode = 0;
        g.options.step_bound = 0;
        v.push_back(g);
        return v;
    }();
    return b;
}

// -- the pack as the entry will see it -----------------------------------------

// A mapping of zero pages for pixels that no buffer could hold.
class ZeroPages {
public:
    ZeroPages() = default;
    explicit ZeroPages(std::size_t bytes)
        : bytes_(bytes), data_(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                                    -1, 0)) {
        if (data_ == MAP_FAILED) data_ = nullptr;
    }
    ZeroPages(ZeroPages&& o) noexcept : bytes_(o.bytes_), data_(o.data_) { o.data_ = nullptr; }
    ZeroPages& operator=(ZeroPages&& o) noexcept {
        std::swap(bytes_, o.bytes_);
        std::swap(data_, o.data_);
        return *this;
    }
    ~ZeroPages() {
        if (data_) munmap(data_, bytes_);
    }
    void* data() const { return data_; }

private:
    std::size_t bytes_ = 0;
    void* data_ = nullptr;
};

struct Input {
    host::SolvePack pack;
    std::vector<int> null_data, null_shape; // slots whose pointers the call gets as null
    ZeroPages pixels;                       // when set, the pixels the call gets
    std::string log;                        // the mutations, for the failure message
};

// New extents for slot s; the first elements keep their bytes.
void resize(host::SolvePack& p, int s, std::vector<long long> shape) {
    std::vector<unsigned char> const old = p.tensors[s].bytes;
    p.reshape(s, std::move(shape));
    std::copy_n(old.begin(), std::min(old.size(), p.tensors[s].bytes.size()), p.tensors[s].bytes.begin());
}

long long element_count(host::SolvePack const& p, int s) { return std::max(p.elements(s), 0ll); }

template <class T>
void put(host::SolvePack& p, int s, long long i, T v) {
    std::memcpy(p.tensors[s].bytes.data() + sizeof(T) * i, &v, sizeof v);
}

template <class T>
T get(host::SolvePack const& p, int s, long long i) {
    T v;
    std::memcpy(&v, p.tensors[s].bytes.data() + sizeof(T) * i, sizeof v);
    return v;
}

std::vector<int> slots_of(Element e) {
    std::vector<int> v;
    for (int s = 0; s < slot::first_output; ++s)
        if (slot_table[s].element == e) v.push_back(s);
    return v;
}

std::vector<int> slots_with_run_time_axes() {
    std::vector<int> v;
    for (int s = 0; s < zelkplan::slot_count; ++s)
        for (int a = 0; a < slot_table[s].rank; ++a)
            if (slot_table[s].axes[a] != Axis::fixed) {
                v.push_back(s);
                break;
            }
    return v;
}

double extreme_double(Rng& rng, double original) {
    return pick<double>(rng, {nan, -nan, inf, -inf, 1e300, -1e300, 1e154, -1e154, 0.0, -0.0, 1e-300, 5e-324, -1.0,
                              2.0, original * (1 + 1e-15), original + 1, -original});
}

// Neighbours of a value, wrapping around at the ends of the type as the
// earlier mutation may have left it there.
template <class T>
T next_to(T v, int by) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(v) + static_cast<U>(by)));
}

long long extreme_int(Rng& rng, long long original, long long n, long long m) {
    return pick<long long>(rng, {-1, 0, 1, n - 1, n, n + 1, m, m + 1, 1ll << 31, 1ll << 62, LLONG_MIN, LLONG_MAX,
                                 next_to(original, -1), next_to(original, 1)});
}

// Vertex count, cut count and the two domain slots for k rows.
void set_domain(host::SolvePack& p, std::vector<double> const& xy, std::vector<int> const& ids) {
    long long const k = static_cast<long long>(ids.size());
    p.reshape(slot::domain_vertices, {k, 2});
    p.reshape(slot::domain_cuts, {k});
    std::memcpy(p.tensors[slot::domain_vertices].bytes.data(), xy.data(), xy.size() * sizeof(double));
    std::memcpy(p.tensors[slot::domain_cuts].bytes.data(), ids.data(), ids.size() * sizeof(int));
    put<int>(p, slot::domain_vertex_count, 0, static_cast<int>(k));
    put<int>(p, slot::domain_cut_count, 0, static_cast<int>(k));
}

void mutate_domain(Rng& rng, host::SolvePack& p, std::ostringstream& log) {
    long long const rows = std::min(p.tensors[slot::domain_vertices].shape[0], p.tensors[slot::domain_cuts].shape[0]);
    int const k = static_cast<int>(std::clamp<long long>(get<int>(p, slot::domain_vertex_count, 0), 0, rows));
    if (k < 3) return;
    std::vector<double> xy(p.data<double>(slot::domain_vertices), p.data<double>(slot::domain_vertices) + 2 * k);
    std::vector<int> ids(p.data<int>(slot::domain_cuts), p.data<int>(slot::domain_cuts) + k);
    int const kind = below(rng, 8);
    log << "domain kind " << kind << "; ";
    switch (kind) {
    case 0: // clockwise
        for (int i = 0, j = k - 1; i < j; ++i, --j) std::swap(xy[2 * i], xy[2 * j]), std::swap(xy[2 * i + 1], xy[2 * j + 1]);
        break;
    case 1: { // two vertices swapped: a bow tie
        int const a = below(rng, k), b = (a + 1) % k;
        std::swap(xy[2 * a], xy[2 * b]);
        std::swap(xy[2 * a + 1], xy[2 * b + 1]);
        break;
    }
    case 2: { // a reflex vertex: the centroid inserted between two vertices
        double cx = 0, cy = 0;
        for (int i = 0; i < k; ++i) cx += xy[2 * i] / k, cy += xy[2 * i + 1] / k;
        int const at = below(rng, k) + 1;
        xy.insert(xy.begin() + 2 * at, {cx, cy});
        ids.insert(ids.begin() + at, -9);
        break;
    }
    case 3: // every vertex at one point
        for (int i = 0; i < k; ++i) xy[2 * i] = xy[0], xy[2 * i + 1] = xy[1];
        break;
    case 4: // collinear
        for (int i = 0; i < k; ++i) xy[2 * i + 1] = xy[1];
        break;
    case 5: // fewer vertices
        xy.resize(2 * static_cast<std::size_t>(below(rng, 3)));
        ids.resize(xy.size() / 2);
        break;
    case 6: // a repeated vertex
        xy.insert(xy.begin() + 2, {xy[0], xy[1]});
        ids.insert(ids.begin() + 1, -7);
        break;
    case 7: // an edge at infinity, or one with the pixel lines' id
        ids[below(rng, k)] = pick<int>(rng, {INT_MIN, INT_MIN + 1});
        break;
    }
    set_domain(p, xy, ids);
}

void mutate_image(Rng& rng, host::SolvePack& p, std::ostringstream& log) {
    int const kind = below(rng, 7);
    log << "image kind " << kind << "; ";
    double* axes = p.data<double>(slot::image_axes);
    auto const shape = p.tensors[slot::pixels].shape;
    switch (kind) {
    case 0: resize(p, slot::pixels, {0, shape[1]}); break;
    case 1: resize(p, slot::pixels, {shape[0], 0}); break;
    case 2: axes[1] = 0.4 * axes[0]; break;                     // sheared
    case 3: axes[0] = -axes[0]; break;                          // flipped
    case 4: axes[2] = axes[0], axes[3] = axes[1]; break;        // singular
    case 5: for (int i = 0; i < 4; ++i) axes[i] *= 1e200; break;
    case 6: resize(p, slot::pixels, {shape[0] + 3, std::max<long long>(shape[1] - 2, 1)}); break;
    }
}

// After the other mutations, as they would write into the pack's own
// pixels: rows of 2^31 pixels or more, a non-finite one among the first.
void map_a_huge_image(Rng& rng, Input& in) {
    long long const cols = pick<long long>(rng, {1ll << 31, 1ll << 32, (1ll << 32) + 3});
    long long const at = below(rng, 64);
    double const v = pick<double>(rng, {nan, inf, -inf});
#if !defined(__SANITIZE_THREAD__)
    in.pixels = ZeroPages(8 * static_cast<std::size_t>(cols));
    if (!in.pixels.data()) return;
    static_cast<double*>(in.pixels.data())[at] = v;
    in.pack.tensors[slot::pixels].shape = {1, cols};
    in.log += "1 x " + std::to_string(cols) + " pixels, pixel " + std::to_string(at) + " not finite; ";
#endif
}

void mutate(Rng& rng, Input& in) {
    host::SolvePack& p = in.pack;
    std::ostringstream log;
    long long const n = p.tensors[slot::positions].shape[0], m = p.tensors[slot::bsp_first].shape[0];
    int const kind = below(rng, 20);
    switch (kind) {
    case 0:
    case 1: { // a double element: inputs or options
        int const s = pick(rng, slots_of(Element::f64));
        long long const count = element_count(p, s);
        if (count == 0) break;
        long long const i = below(rng, count);
        double const v = extreme_double(rng, get<double>(p, s, i));
        put(p, s, i, v);
        log << "slot " << s << "[" << i << "] = " << v << "; ";
        break;
    }
    case 2: { // an int64 element
        int const s = pick(rng, slots_of(Element::i64));
        long long const count = element_count(p, s);
        if (count == 0) break;
        long long const i = below(rng, count);
        long long const v = s == 48 ? pick<long long>(rng, {-5, 0, 1, 8, 9, 64, 1ll << 31, 1ll << 40, 1ll << 62, LLONG_MAX})
                                    : extreme_int(rng, get<std::int64_t>(p, s, i), n, m);
        put<std::int64_t>(p, s, i, v);
        log << "slot " << s << "[" << i << "] = " << v << "; ";
        break;
    }
    case 3: { // an int32 element: counts, ids, options
        int const s = pick(rng, slots_of(Element::i32));
        long long const count = element_count(p, s);
        if (count == 0) break;
        long long const i = below(rng, count);
        int const v = pick<int>(rng, {INT_MIN, INT_MIN + 1, -1, 0, 1, 2, 3, 4, 5, 7, 100, INT_MAX,
                                      next_to(get<int>(p, s, i), -1), next_to(get<int>(p, s, i), 1)});
        put<int>(p, s, i, v);
        log << "slot " << s << "[" << i << "] = " << v << "; ";
        break;
    }
    case 4: { // a flag's eight bytes
        int const s = pick<int>(rng, {46, 52});
        std::uint64_t const v = pick<std::uint64_t>(rng, {0, 1, 1ull << 63, 0x3ff0000000000000ull});
        put(p, s, 0, v);
        log << "flag " << s << " = " << v << "; ";
        break;
    }
    case 5: { // one run-time extent
        int const s = pick(rng, slots_with_run_time_axes());
        auto shape = p.tensors[s].shape;
        int a = below(rng, slot_table[s].rank);
        while (slot_table[s].axes[a] == Axis::fixed) a = (a + 1) % slot_table[s].rank;
        long long const e = shape[a];
        shape[a] = pick<long long>(rng, {0, 1, e - 1, e + 1, 2 * e, 2 * e + 1, 4 * e});
        if (shape[a] < 0) shape[a] = 0;
        log << "slot " << s << " extent " << a << " = " << shape[a] << "; ";
        resize(p, s, shape);
        break;
    }
    case 6: { // every node slot to another node count
        long long const to = pick<long long>(rng, {1, 2, (m + 1) / 2 - 1, 2 * m + 1, m + 1, 0});
        for (int s : {3, 4, 5, 6, 7, 8, 9, 68, 69}) {
            auto shape = p.tensors[s].shape;
            shape[0] = std::max(to, 0ll);
            resize(p, s, shape);
        }
        log << "node count " << to << "; ";
        break;
    }
    case 7: { // every seed slot to another seed count
        long long const to = pick<long long>(rng, {n - 1, n + 1, 1});
        for (int s : {2, 10, 11, 16, 17, 59, 63, 64, 66, 67}) {
            auto shape = p.tensors[s].shape;
            shape[0] = to;
            resize(p, s, shape);
        }
        log << "seed count " << to << "; ";
        break;
    }
    case 8: {
        int const s = below(rng, zelkplan::slot_count);
        in.null_data.push_back(s);
        log << "slot " << s << " data null; ";
        break;
    }
    case 9: {
        int const s = pick(rng, slots_with_run_time_axes());
        in.null_shape.push_back(s);
        log << "slot " << s << " shape null; ";
        break;
    }
    case 10: mutate_domain(rng, p, log); break;
    case 11: mutate_image(rng, p, log); break;
    case 12: { // a scalar
        int const k = below(rng, zelkplan::scalar_count);
        p.scalars[k] = pick<long long>(rng, {-1, 0, 1, 5, 1ll << 40, LLONG_MIN, LLONG_MAX});
        log << "scalar " << k << " = " << p.scalars[k] << "; ";
        break;
    }
    case 13: { // two seeds at one point, declared or not
        if (n < 1 || element_count(p, slot::seed_order) < n) break;
        int const a = below(rng, n), b = below(rng, n);
        double* xy = p.data<double>(slot::positions);
        xy[2 * a] = xy[2 * b], xy[2 * a + 1] = xy[2 * b + 1];
        log << "tree positions " << a << " and " << b << " at one point; ";
        long long const pairs = get<std::int64_t>(p, 51, 0);
        if (below(rng, 2) && pairs >= 0 && pairs <= element_count(p, slot::duplicates) / 2) {
            long long const* order = p.data<long long>(slot::seed_order);
            resize(p, slot::duplicates, {2 * pairs + 2});
            put<std::int64_t>(p, slot::duplicates, 2 * pairs, order[a]);
            put<std::int64_t>(p, slot::duplicates, 2 * pairs + 1, order[b]);
            put<std::int64_t>(p, 51, 0, pairs + 1);
            log << "declared; ";
        }
        break;
    }
    case 14: { // a short history, a limit below it
        resize(p, slot::history, {pick<long long>(rng, {0, 1, 2, 3}), p.tensors[slot::history].shape[1]});
        p.scalars[zelkplan::scalar::step_count_limit] = pick<long long>(rng, {-1, 0, 1, 2});
        log << "history " << p.tensors[slot::history].shape[0] << " rows, limit "
            << p.scalars[zelkplan::scalar::step_count_limit] << "; ";
        break;
    }
    case 15: { // the iteration's limits that shape its run
        std::int32_t const iterations = pick<std::int32_t>(rng, {0, 1, 2, 1000});
        std::int32_t const trials = pick<std::int32_t>(rng, {0, 1, 1000000});
        put<std::int32_t>(p, 35, 0, iterations);
        put<std::int32_t>(p, 36, 0, trials);
        put<double>(p, 22, 0, pick<double>(rng, {0.0, -1.0, 1e-300, 0.5, 2.0}));
        log << "max_iterations " << iterations << ", max_trials " << trials << ", min_step "
            << get<double>(p, 22, 0) << "; ";
        break;
    }
    case 16: { // a seed far away, the boxes of its nodes grown to hold it, so that the tree stays sound
        long long const nodes = element_count(p, slot::bsp_first);
        if (n < 1 || element_count(p, slot::positions) < 2 * n || element_count(p, slot::bsp_end) < nodes ||
            element_count(p, slot::bsp_box) < 4 * nodes)
            break;
        long long const at = below(rng, n);
        int const axes = below(rng, 3); // x, y or both
        double const v = pick<double>(rng, {1e154, -1e154, 1e200, 1e300, -1e300, 1e6, -1e6});
        double* xy = p.data<double>(slot::positions);
        if (axes != 1) xy[2 * at] = v;
        if (axes != 0) xy[2 * at + 1] = v;
        long long const* first = p.data<long long>(slot::bsp_first);
        long long const* end = p.data<long long>(slot::bsp_end);
        double* box = p.data<double>(slot::bsp_box);
        for (long long k = 0; k < nodes; ++k) {
            if (!(first[k] <= at && at < end[k])) continue;
            for (int a = 0; a < 2; ++a) {
                box[4 * k + a] = std::min(box[4 * k + a], xy[2 * at + a]);
                box[4 * k + 2 + a] = std::max(box[4 * k + 2 + a], xy[2 * at + a]);
            }
        }
        log << "tree position " << at << " at " << v << " on axes " << axes << "; ";
        break;
    }
    case 17: { // the whole problem moved far from the origin: seeds, node boxes, domain, image, boxes
        double const t = pick<double>(rng, {1e4 + 0.3, -1e6 - 0.7, 1e8 + 0.1, 1e9 + 0.9});
        int const axes = below(rng, 3); // x, y or both
        double const d[2] = {axes != 1 ? t : 0.0, axes != 0 ? t : 0.0};
        auto move = [&](int s, long long first, long long count, long long stride) {
            double* v = p.data<double>(s);
            for (long long i = first; i < count; i += stride) v[i] += d[(i - first) % 2];
        };
        for (int s : {slot::box_lo, slot::box_hi, slot::positions, slot::bsp_box, slot::domain_vertices,
                      slot::image_origin})
            move(s, 0, element_count(p, s), 1);
        move(slot::start_box, 1, std::min<long long>(element_count(p, slot::start_box), 5), 1);
        log << "moved by " << t << " on axes " << axes << "; ";
        break;
    }
    case 18: { // values that describe no transport, or one no solve meets
        int const what = below(rng, 6);
        long long const pixels = element_count(p, slot::pixels), targets = element_count(p, slot::targets);
        if (what == 0) { // no positive pixel
            double* px = p.data<double>(slot::pixels);
            double const v = pick<double>(rng, {0.0, -1.0, -1e-300});
            for (long long i = 0; i < pixels; ++i) px[i] = below(rng, 2) ? v : -px[i];
            log << "no positive pixel (" << v << "); ";
        } else if (what == 1 && targets > 0) { // a negative or zero target
            long long const i = below(rng, targets);
            put<double>(p, slot::targets, i, pick<double>(rng, {0.0, -0.0, -1e-300, -0.01}));
            log << "target " << i << " = " << get<double>(p, slot::targets, i) << "; ";
        } else if (what == 2) { // every target 0
            for (long long i = 0; i < targets; ++i) put<double>(p, slot::targets, i, 0.0);
            log << "every target 0; ";
        } else if (what == 3) { // tolerances of 0 or below
            put<double>(p, 20, 0, pick<double>(rng, {0.0, -0.0, -1e-9, -1.0}));
            put<double>(p, 21, 0, pick<double>(rng, {0.0, -1e-3, 1e-6}));
            log << "abs_tol " << get<double>(p, 20, 0) << ", rel_tol " << get<double>(p, 21, 0) << "; ";
        } else if (what == 4) { // no step for duplicates (with case 13, at one point)
            put<double>(p, 50, 0, 0.0);
            log << "duplicate_step 0; ";
        } else if (what == 5) { // a density of mixed sign with little net mass
            double* px = p.data<double>(slot::pixels);
            for (long long i = 0; i < pixels; ++i) px[i] = i % 2 ? -px[i] : px[i] * (1 + 1e-6);
            log << "pixels of alternating sign; ";
        }
        break;
    }
    case 19: { // a cell capacity that a record holds but no memory does beside the call's other buffers
        long long const v = pick<long long>(rng, {INT32_MAX, INT32_MAX - 7, 1ll << 30, 1ll << 28});
        put<std::int64_t>(p, 48, 0, v);
        log << "vertices_per_cell " << v << "; ";
        break;
    }
    }
    in.log += log.str();
}

// -- what a status 1 must hold -------------------------------------------------

struct DomainShape {
    bool unbounded = false;   // an edge at infinity
    bool degenerate = false;  // fewer than three vertices or no area
    bool convex_ccw = false;
    double area = 0;
};

DomainShape domain_shape(host::SolvePack const& p) {
    DomainShape d;
    int const k = get<int>(p, slot::domain_vertex_count, 0);
    double const* xy = p.data<double>(slot::domain_vertices);
    int const* ids = p.data<int>(slot::domain_cuts);
    for (int i = 0; i < k; ++i) d.unbounded = d.unbounded || ids[i] == INT_MIN;
    double area = 0;
    bool left_turns = true;
    // Relative to vertex 0, so that a domain far from the origin keeps the
    // digits of its area.
    auto rx = [&](int i) { return xy[2 * i] - xy[0]; };
    auto ry = [&](int i) { return xy[2 * i + 1] - xy[1]; };
    for (int i = 0; i < k; ++i) {
        int const j = (i + 1) % k, l = (i + 2) % k;
        area += rx(i) * ry(j) - rx(j) * ry(i);
        double const turn = (xy[2 * j] - xy[2 * i]) * (xy[2 * l + 1] - xy[2 * j + 1]) -
                            (xy[2 * j + 1] - xy[2 * i + 1]) * (xy[2 * l] - xy[2 * j]);
        left_turns = left_turns && turn >= 0;
    }
    d.area = area / 2;
    d.degenerate = k < 3 || area == 0;
    d.convex_ccw = !d.degenerate && area > 0 && left_turns;
    return d;
}

// The density's mass over the domain, or that of its absolute value.
double oracle_domain_mass(host::SolvePack const& p, bool absolute) {
    double const* a = p.data<double>(slot::image_axes);
    if (a[0] * a[3] - a[1] * a[2] == 0) return 0;
    auto const& shape = p.tensors[slot::pixels].shape;
    if (shape[0] == 0 || shape[1] == 0) return 0;
    oracle::PixelImage im;
    im.rows = static_cast<int>(shape[0]);
    im.cols = static_cast<int>(shape[1]);
    im.values.assign(p.data<double>(slot::pixels), p.data<double>(slot::pixels) + shape[0] * shape[1]);
    if (absolute)
        for (double& v : im.values) v = std::abs(v);
    double const* o = p.data<double>(slot::image_origin);
    im.origin[0] = o[0], im.origin[1] = o[1];
    im.axes[0][0] = a[0], im.axes[0][1] = a[1], im.axes[1][0] = a[2], im.axes[1][1] = a[3];
    int const k = get<int>(p, slot::domain_vertex_count, 0);
    std::vector<double> x(k), y(k);
    for (int i = 0; i < k; ++i) x[i] = p.data<double>(slot::domain_vertices)[2 * i], y[i] = p.data<double>(slot::domain_vertices)[2 * i + 1];
    return oracle::pixel_integrals(im, x, y).mass;
}

bool all_finite(host::SolvePack const& p, int s) {
    double const* v = p.data<double>(s);
    return std::all_of(v, v + element_count(p, s), [](double x) { return std::isfinite(x); });
}

// Standard output off around the calls: a mutated verbose flag prints the
// solve's progress lines.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int const null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

TEST(EntryFuzz, EveryInputEndsInATextOrASoundResult) {
    Rng rng(fuzz_seed);
    int refused = 0, converged = 0, other = 0;
    double slowest = 0;
    std::string slowest_log;
    for (int k = 0; k < input_count; ++k) {
        host::SolveProblem const& base = bases()[below(rng, static_cast<long long>(bases().size()))];
        Input in{host::pack_solve(base), {}, {}, {}, "base " + std::to_string(&base - bases().data()) + ": "};
        int const mutations = 1 + below(rng, 3);
        for (int j = 0; j < mutations; ++j) mutate(rng, in);
        if (below(rng, 50) == 0) map_a_huge_image(rng, in);
        in.pack.poison_outputs(0xab);
        std::vector<TensorArg> args = in.pack.args();
        if (in.pixels.data()) args[slot::pixels].data = in.pixels.data();
        for (int s : in.null_data) args[s].data = nullptr;
        for (int s : in.null_shape) args[s].shape = nullptr;
        SCOPED_TRACE("input " + std::to_string(k) + ": " + in.log);

        auto const start = std::chrono::steady_clock::now();
        char const* text;
        {
            QuietStdout quiet;
            text = test_support::solve_unit().entry()(args.data(), in.pack.scalars.data(), nullptr);
        }
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds > slowest) slowest = seconds, slowest_log = in.log;

        // A status text belongs to a result: "unit_solve: status N: ...".
        int text_status = 0;
        if (text) {
            ASSERT_EQ(std::string(text).rfind("unit_solve: ", 0), 0u) << text;
            if (std::sscanf(text, "unit_solve: status %d: ", &text_status) != 1) {
                ++refused;
                continue;
            }
        }
        ASSERT_TRUE(in.null_shape.empty()) << "null shape words were accepted";
        for (int s : in.null_data) ASSERT_EQ(element_count(in.pack, s), 0) << "null data of slot " << s << " accepted";
        double const* statistics = in.pack.data<double>(slot::statistics);
        double const status = statistics[stat::status];
        if (text) {
            ASSERT_EQ(status, text_status) << text;
        }
        if (status == 4 || status == 5) {
            ASSERT_TRUE(status == 4 || text) << "a status 5 without its text";
            // The statistics that are not finite, and the ones the text names.
            std::string unfinite, named;
            for (int k = 0; k < stat::count; ++k)
                if (!std::isfinite(statistics[k])) unfinite += (unfinite.empty() ? "" : ", ") + std::to_string(k);
            if (char const* at = text ? std::strstr(text, "not finite: statistics ") : nullptr)
                named = at + std::strlen("not finite: statistics ");
            else if (char const* either = text ? std::strstr(text, "not finite either: statistics ") : nullptr)
                named = either + std::strlen("not finite either: statistics ");
            ASSERT_EQ(unfinite, named) << "statistics not finite, and the ones the text names";
        }
        if (status != 1) {
            ++other;
            continue;
        }
        ASSERT_EQ(text, nullptr) << "a status 1 with a text: " << text;
        ++converged;
        for (int s : {slot::weights, slot::statistics, slot::masses, slot::barycentres, slot::cost, slot::tree_weights,
                      slot::weight_slope, slot::weight_offset})
            ASSERT_TRUE(all_finite(in.pack, s)) << "slot " << s << " is not finite";
        double const* masses = in.pack.data<double>(slot::masses);
        double const sum = std::accumulate(masses, masses + element_count(in.pack, slot::masses), 0.0);
        DomainShape const d = domain_shape(in.pack);
        ASSERT_FALSE(d.unbounded) << "a domain with an edge at infinity";
        ASSERT_TRUE(d.convex_ccw || d.degenerate) << "a domain that is not convex and counter-clockwise";
        double const* px = in.pack.data<double>(slot::pixels);
        double largest = 0;
        for (long long i = 0; i < element_count(in.pack, slot::pixels); ++i) largest = std::max(largest, std::abs(px[i]));
        if (d.degenerate) {
            // No area: what the fused shoelace terms of a piece whose corners
            // all coincide leave, far below the mass of any sliver of a pixel
            // (a point domain on a sheared image with every target 0 gives
            // -1.7e-18 for pixels of 0.01 and values near 1).
            double const* a = in.pack.data<double>(slot::image_axes);
            ASSERT_LE(std::abs(sum), 1e-12 * largest * std::abs(a[0] * a[3] - a[1] * a[2]));
        } else {
            // Relative to the mass, and to what rounding of the cells'
            // corners at the domain's scale can move (the image may cover a
            // sliver of the domain only).
            double const tolerance = 1e-9 * oracle_domain_mass(in.pack, true) + 1e-12 * d.area * largest;
            ASSERT_NEAR(sum, oracle_domain_mass(in.pack, false), tolerance);
        }
    }
    std::printf("%d inputs: %d refused, %d converged, %d other statuses; slowest %.2f s (%s)\n", input_count, refused,
                converged, other, slowest, slowest_log.c_str());
    EXPECT_GT(converged, input_count / 20) << "the mutations leave too few valid packs";
}

} // namespace
} // namespace zelk
