#include "solve/entry/checks.hpp"

#include "solve/records.hpp"
#include "solve/slots.hpp"
#include "solve/sweep/scratch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace zelk::zelkplan {

void Refusal::fail(int s, char const* format, ...) {
    if (failed()) return;
    char buffer[320];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    text_ = "unit_solve: slot " + std::to_string(s) + " (" + slot_table[s].name + "): " + buffer;
}

namespace {

template <class T>
T const* values(TensorArg const* t, int s) {
    return static_cast<T const*>(t[s].data);
}

template <class T>
T value(TensorArg const* t, int s) {
    T v;
    std::memcpy(&v, t[s].data, sizeof v);
    return v;
}

// Elements [0, count) of a double slot whose rows hold `width` values; the
// first non-finite one is named by its indices.
void check_finite(TensorArg const* t, int s, long long count, long long width, Refusal& r) {
    double const* v = values<double>(t, s);
    for (long long k = 0; k < count; ++k) {
        if (std::isfinite(v[k])) continue;
        if (width == 1)
            r.fail(s, "element (%lld) is %g, every value must be finite", k, v[k]);
        else
            r.fail(s, "element (%lld, %lld) is %g, every value must be finite", k / width, k % width, v[k]);
        return;
    }
}

// a0 a3 = a1 a2 exactly: each product as its rounded value and the exact
// error of the rounding, which together are unique.
bool spans_no_area(double const* a) {
    double const p = a[0] * a[3], q = a[1] * a[2];
    return p == q && std::fma(a[0], a[3], -p) == std::fma(a[1], a[2], -q);
}

// Sign changes of the non-zero values v(0) ... v(k - 1), taken cyclically.
template <class Value>
long long sign_changes(long long k, Value const& v) {
    long long changes = 0;
    int first = 0, last = 0;
    for (long long i = 0; i < k; ++i) {
        double const x = v(i);
        int const s = x > 0 ? 1 : x < 0 ? -1 : 0;
        if (s == 0) continue;
        if (first == 0) first = s;
        else if (s != last) ++changes;
        last = s;
    }
    return changes + (first != 0 && last != first ? 1 : 0);
}

// Node boxes: [node][lo, hi][x, y].
struct Box {
    double lo[2], hi[2];
};

Box node_box(double const* boxes, long long k) {
    double const* b = boxes + 4 * k;
    return {{b[0], b[1]}, {b[2], b[3]}};
}

bool holds(Box const& outer, Box const& inner) {
    return outer.lo[0] <= inner.lo[0] && outer.lo[1] <= inner.lo[1] && inner.hi[0] <= outer.hi[0] &&
           inner.hi[1] <= outer.hi[1];
}

void extend(Box& b, Box const& c) {
    b.lo[0] = std::min(b.lo[0], c.lo[0]);
    b.lo[1] = std::min(b.lo[1], c.lo[1]);
    b.hi[0] = std::max(b.hi[0], c.hi[0]);
    b.hi[1] = std::max(b.hi[1], c.hi[1]);
}

// Whether [f, e) is split by the children's ranges: an empty node has empty
// children; otherwise one child is empty and the other holds [f, e), or the
// two are adjacent and together hold [f, e).
bool split_by(long long f, long long e, long long f1, long long e1, long long f2, long long e2) {
    bool const empty1 = f1 >= e1, empty2 = f2 >= e2;
    if (f >= e) return empty1 && empty2;
    if (empty1 && empty2) return false;
    if (empty1) return f2 == f && e2 == e;
    if (empty2) return f1 == f && e1 == e;
    return (f1 == f && e1 == f2 && e2 == e) || (f2 == f && e2 == f1 && e1 == e);
}

// Classes of the seeds that the duplicate pairs link, with the aggregation's
// rule: pairs with an index outside [0, n) or a seed paired with itself are
// skipped.
class DuplicateGroups {
public:
    DuplicateGroups(long long n, std::int64_t const* pairs, long long count) {
        if (count <= 0) return;
        parent_.resize(static_cast<std::size_t>(n));
        for (long long i = 0; i < n; ++i) parent_[i] = i;
        for (long long j = 0; j < count; ++j) {
            long long const d = pairs[2 * j], s = pairs[2 * j + 1];
            if (d < 0 || d >= n || s < 0 || s >= n || d == s) continue;
            long long const a = find(d), b = find(s);
            parent_[std::max(a, b)] = std::min(a, b);
        }
    }
    long long find(long long x) {
        if (parent_.empty()) return x;
        while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
        return x;
    }

private:
    std::vector<long long> parent_;
};

} // namespace

void check_finite_inputs(TensorArg const* t, CheckedSizes const& z, Refusal& r) {
    check_finite(t, slot::box_lo, 2, 1, r);
    check_finite(t, slot::box_hi, 2, 1, r);
    check_finite(t, slot::positions, 2 * z.n, 2, r);
    check_finite(t, slot::targets, z.n, 1, r);
    check_finite(t, slot::start_weights, z.n, 1, r);
    check_finite(t, slot::domain_vertices, 2 * z.vertices, 2, r);
    long long const cols = t[slot::pixels].shape[1];
    check_finite(t, slot::pixels, t[slot::pixels].shape[0] * cols, std::max(cols, 1LL), r);
    check_finite(t, slot::image_origin, 2, 1, r);
    check_finite(t, slot::image_axes, 4, 2, r);
    // Singular axes would put every point of the plane into pixel (0, 0)
    // (the pixel walk maps them so instead of dividing by zero), a density
    // that the image, whose pixels have no area, does not have.
    double const* a = values<double>(t, slot::image_axes);
    if (spans_no_area(a))
        r.fail(slot::image_axes, "the axes (%g, %g) and (%g, %g) span no area", a[0], a[1], a[2], a[3]);
}

void check_domain_polygon(TensorArg const* t, CheckedSizes const& z, Refusal& r) {
    long long const k = z.vertices;
    if (k < 3) return;
    double const* xy = values<double>(t, slot::domain_vertices);
    auto d = [&](long long i, int axis) { return xy[2 * ((i + 1) % k) + axis] - xy[2 * i + axis]; };
    for (long long i = 0; i < k; ++i) {
        // A relative margin lets vertices that lie on a straight edge pass
        // whatever the rounding of their differences.
        long long const j = (i + 1) % k;
        double const left = d(i, 0) * d(j, 1), right = d(i, 1) * d(j, 0);
        if (left - right < -1e-12 * (std::abs(left) + std::abs(right))) {
            r.fail(slot::domain_vertices,
                   "the polygon turns clockwise at vertex %lld, it must be convex and counter-clockwise", j);
            return;
        }
    }
    // With left turns only, the edge directions of a convex polygon go round
    // once: their x and their y components each change sign twice.
    for (int axis : {0, 1})
        if (sign_changes(k, [&](long long i) { return d(i, axis); }) > 2) {
            r.fail(slot::domain_vertices,
                   "the polygon winds around more than once, it must be convex and counter-clockwise");
            return;
        }
}

void check_options(TensorArg const* t, Refusal& r) {
    for (OptionSlot const& o : option_slots) {
        if (o.element != Element::f64) continue;
        double const v = value<double>(t, o.slot);
        if (!std::isfinite(v)) r.fail(o.slot, "%g, the option must be a finite number", v);
    }
}

void check_transport_values(TensorArg const* t, CheckedSizes const& z, Refusal& r) {
    double const* nu = values<double>(t, slot::targets);
    for (long long i = 0; i < z.n; ++i)
        if (nu[i] < 0) {
            r.fail(slot::targets, "element (%lld) is %g, a target mass must not be negative", i, nu[i]);
            break;
        }
    double const abs_tol = value<double>(t, 20), rel_tol = value<double>(t, 21);
    if (abs_tol < 0 && !(rel_tol > 0))
        r.fail(20, "%g with rel_tol (slot 21) %g, no masses meet a negative tolerance", abs_tol, rel_tol);
}

void check_start_box(TensorArg const* t, CheckedSizes const& z, Refusal& r) {
    bool const keep = value<std::uint64_t>(t, 52) != 0;
    double const* w = values<double>(t, slot::start_weights);
    bool const nonzero = std::any_of(w, w + z.n, [](double v) { return !(v == 0); });
    if (nonzero && keep) return;
    if (long long const b = t[slot::start_box].shape[0]; b < start_box_values) {
        r.fail(slot::start_box, "%lld values, %d needed", b, start_box_values);
        return;
    }
    check_finite(t, slot::start_box, start_box_values, 1, r);
}

void check_tree_structure(TensorArg const* t, CheckedSizes const& z, Refusal& r) {
    auto const* first = values<std::int64_t>(t, slot::bsp_first);
    auto const* end = values<std::int64_t>(t, slot::bsp_end);
    double const* boxes = values<double>(t, slot::bsp_box);
    double const* xy = values<double>(t, slot::positions);
    long long const n = z.n, m = z.m;

    if (first[0] != 0 || end[0] != n) {
        r.fail(slot::bsp_first, "node 0 (the root) has the range [%lld, %lld), it must hold the %lld tree positions",
               static_cast<long long>(first[0]), static_cast<long long>(end[0]), n);
        return;
    }
    // Pre-order: a node's children come after it, so one pass in index order
    // sets every height before it is read.
    int levels = 0;
    while ((1LL << levels) - 1 < m) ++levels;
    std::vector<std::int8_t> height(static_cast<std::size_t>(m), 0);
    height[0] = static_cast<std::int8_t>(levels);
    for (long long k = 0; k < m; ++k) {
        int const h = height[k];
        if (h < 2) continue;
        long long const a = k + 1, b = k + (1LL << (h - 1));
        height[a] = height[b] = static_cast<std::int8_t>(h - 1);
        if (!split_by(first[k], end[k], first[a], end[a], first[b], end[b])) {
            r.fail(slot::bsp_first,
                   "node %lld has the range [%lld, %lld), which its children %lld and %lld, holding [%lld, %lld) "
                   "and [%lld, %lld), do not split",
                   k, static_cast<long long>(first[k]), static_cast<long long>(end[k]), a, b,
                   static_cast<long long>(first[a]), static_cast<long long>(end[a]),
                   static_cast<long long>(first[b]), static_cast<long long>(end[b]));
            return;
        }
    }
    for (long long k = 0; k < m; ++k) {
        Box const b = node_box(boxes, k);
        if (std::isfinite(b.lo[0]) && std::isfinite(b.lo[1]) && std::isfinite(b.hi[0]) && std::isfinite(b.hi[1]))
            continue;
        r.fail(slot::bsp_box, "node %lld has the box [%g, %g] x [%g, %g], every value must be finite", k, b.lo[0],
               b.hi[0], b.lo[1], b.hi[1]);
        return;
    }
    // The seeds' own box of every non-empty node, children before parents;
    // the failing node named is the one of smallest index.
    std::vector<Box> tight(static_cast<std::size_t>(m));
    long long bad = -1;
    for (long long k = m - 1; k >= 0; --k) {
        if (first[k] >= end[k]) continue;
        Box& s = tight[k];
        int const h = height[k];
        if (h < 2) {
            s = {{xy[2 * first[k]], xy[2 * first[k] + 1]}, {xy[2 * first[k]], xy[2 * first[k] + 1]}};
            for (long long p = first[k] + 1; p < end[k]; ++p) extend(s, {{xy[2 * p], xy[2 * p + 1]}, {xy[2 * p], xy[2 * p + 1]}});
        } else {
            long long const a = k + 1, c = k + (1LL << (h - 1));
            bool started = false;
            for (long long child : {a, c}) {
                if (first[child] >= end[child]) continue;
                if (started)
                    extend(s, tight[child]);
                else
                    s = tight[child];
                started = true;
            }
        }
        if (!holds(node_box(boxes, k), s)) bad = k;
    }
    if (bad >= 0) {
        Box const b = node_box(boxes, bad), s = tight[bad];
        r.fail(slot::bsp_box, "node %lld has the box [%g, %g] x [%g, %g], which does not hold its seeds in [%g, %g] x [%g, %g]",
               bad, b.lo[0], b.hi[0], b.lo[1], b.hi[1], s.lo[0], s.hi[0], s.lo[1], s.hi[1]);
    }
}

namespace {

// A seed's point; adding 0.0 makes -0.0 and 0.0 one key, as they are one
// point.
struct Point {
    double x, y;
    long long seed;
};

bool same_point(Point const& a, Point const& b) { return a.x == b.x && a.y == b.y; }

void sort_points(Point* first, Point* last) {
    std::sort(first, last, [](Point const& a, Point const& b) {
        if (a.x != b.x) return a.x < b.x;
        if (a.y != b.y) return a.y < b.y;
        return a.seed < b.seed;
    });
}

// Runs [b, e) of at least two equal points in sorted points [first, last).
void append_runs(Point const* points, long long first, long long last, std::vector<std::pair<long long, long long>>& runs) {
    for (long long b = first, e; b < last; b = e) {
        for (e = b + 1; e < last && same_point(points[e], points[b]); ++e) {}
        if (e - b >= 2) runs.emplace_back(b, e);
    }
}

// Equal points share a bucket: the bucket of a point is a hash of its bits.
std::size_t point_bucket(double x, double y, int buckets) {
    std::uint64_t a, b;
    std::memcpy(&a, &x, sizeof a);
    std::memcpy(&b, &y, sizeof b);
    std::uint64_t h = a * 0x9e3779b97f4a7c15ull ^ (b + 0x632be59bd9b4e019ull);
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
    return static_cast<std::size_t>((h >> 32) % static_cast<std::uint64_t>(buckets));
}

// The points sorted, whole (one task) or bucket by bucket (one task per
// bucket), and the runs of equal points found in them.
std::vector<Point> sorted_points(TensorArg const* t, long long n, CpuThreadPool* pool,
                                 std::vector<std::pair<long long, long long>>& runs) {
    double const* xy = values<double>(t, slot::positions);
    auto const* order = values<std::int64_t>(t, slot::seed_order);
    auto point = [&](long long p) { return Point{xy[2 * p] + 0.0, xy[2 * p + 1] + 0.0, order[p]}; };
    std::vector<Point> points(static_cast<std::size_t>(n));
    int const T = pool && n >= coincident_parallel_seeds ? pool->thread_count : 1;
    if (T < 2) {
        for (long long p = 0; p < n; ++p) points[p] = point(p);
        sort_points(points.data(), points.data() + n);
        append_runs(points.data(), 0, n, runs);
        return points;
    }
    // Bucket b of task t counted in count[t·T + b], then placed from
    // start[t·T + b], the buckets one after another.
    auto const range = [&](int k) { return static_cast<long long>(k) * n / T; };
    std::vector<long long> count(static_cast<std::size_t>(T) * T, 0), start(count.size(), 0);
    pool->run_threads(T, [&](int k) {
        long long* c = count.data() + static_cast<std::size_t>(k) * T;
        for (long long p = range(k); p < range(k + 1); ++p) ++c[point_bucket(xy[2 * p] + 0.0, xy[2 * p + 1] + 0.0, T)];
    });
    std::vector<long long> bucket_start(static_cast<std::size_t>(T) + 1, 0);
    long long at = 0;
    for (int b = 0; b < T; ++b) {
        bucket_start[b] = at;
        for (int k = 0; k < T; ++k) {
            start[static_cast<std::size_t>(k) * T + b] = at;
            at += count[static_cast<std::size_t>(k) * T + b];
        }
    }
    bucket_start[T] = at;
    std::vector<std::vector<std::pair<long long, long long>>> bucket_runs(static_cast<std::size_t>(T));
    pool->run_threads(T, [&](int k) {
        long long* next = start.data() + static_cast<std::size_t>(k) * T;
        for (long long p = range(k); p < range(k + 1); ++p) {
            Point const q = point(p);
            points[next[point_bucket(q.x, q.y, T)]++] = q;
        }
    });
    pool->run_threads(T, [&](int b) {
        sort_points(points.data() + bucket_start[b], points.data() + bucket_start[b + 1]);
        append_runs(points.data(), bucket_start[b], bucket_start[b + 1], bucket_runs[b]);
    });
    for (auto const& r : bucket_runs) runs.insert(runs.end(), r.begin(), r.end());
    return points;
}

} // namespace

void check_coincident_seeds(TensorArg const* t, CheckedSizes const& z, Refusal& r, CpuThreadPool* pool) {
    long long const n = z.n;
    std::vector<std::pair<long long, long long>> runs;
    std::vector<Point> const points = sorted_points(t, n, pool, runs);
    long long const pairs = std::max<long long>(value<std::int64_t>(t, 51), 0);
    DuplicateGroups groups(n, values<std::int64_t>(t, slot::duplicates), pairs);
    // Per point, its first seed and the first later one outside its group;
    // the pair named is the one whose second seed comes first (one pair per
    // point at most, so the runs may come in any order).
    long long best_i = -1, best_j = -1;
    double at_x = 0, at_y = 0;
    for (auto const& [b, e] : runs) {
        long long const i = points[b].seed, g = groups.find(i);
        for (long long k = b + 1; k < e; ++k) {
            long long const j = points[k].seed;
            if (groups.find(j) == g) continue;
            if (best_j < 0 || j < best_j) best_i = i, best_j = j, at_x = points[b].x, at_y = points[b].y;
            break;
        }
    }
    if (best_j >= 0) {
        r.fail(slot::positions,
               "the seeds %lld and %lld (input order) both lie at (%g, %g), and the duplicate list (slot 18) "
               "does not pair them",
               best_i, best_j, at_x, at_y);
        return;
    }
    // Paired seeds at one point need the step that holds the duplicate
    // below its representative.
    double const step = value<double>(t, 50);
    if (step != 0) return;
    for (auto const& [b, e] : runs) {
        long long const i = points[b].seed;
        if (e - b < 2 || (best_j >= 0 && points[b + 1].seed >= best_j)) continue;
        best_i = i, best_j = points[b + 1].seed, at_x = points[b].x, at_y = points[b].y;
    }
    if (best_j >= 0)
        r.fail(50, "%g, and the seeds %lld and %lld (input order), paired by the duplicate list (slot 18), both lie at "
                   "(%g, %g): a duplicate needs a nonzero step, or its cell is its representative's",
               step, best_i, best_j, at_x, at_y);
}

void check_cell_capacity(TensorArg const* t, int tasks, Refusal& r) {
    long long const requested = value<std::int64_t>(t, 48);
    long long const v = std::max(requested, 8LL);
    long long const words = sweep_scratch_words(v);
    CallMemory const call = solve_call_memory(t[slot::positions].shape[0], t[slot::bsp_first].shape[0],
                                              t[slot::pixels].shape[0] * t[slot::pixels].shape[1]);
    if (sweep_scratch_fits(v, words, tasks, call)) return;
    double const physical = sweep_physical_memory(), scratch = sweep_scratch_bytes(words, tasks);
    if (v > INT32_MAX)
        r.fail(48, "%lld vertices per cell, a cell record holds at most 2147483647", requested);
    else if (physical > 0 && scratch > 0.5 * physical)
        r.fail(48, "%lld vertices per cell need %.1f GiB of cell scratch for %d tasks, more than half of the memory "
                   "of the machine",
               requested, scratch / 1073741824.0, tasks);
    else
        r.fail(48, "%lld vertices per cell: the call needs %.2f GiB (%.2f GiB of cell scratch for %d tasks, twice "
                   "over with the step bound's, and %.2f GiB for its seeds, nodes and pixels), more than half of the "
                   "%.2f GiB this process may use (the least of the physical memory, the cgroup's limit and "
                   "RLIMIT_AS)",
               requested, call_memory_bytes(words, tasks, call) / 1073741824.0, scratch / 1073741824.0, tasks,
               call.other_bytes / 1073741824.0, usable_memory() / 1073741824.0);
}

} // namespace zelk::zelkplan
