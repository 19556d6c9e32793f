// The CPU entry: zero-fill the outputs, bind the records and the options,
// run the solve. A packing that the shape words show to be broken, or values
// that no solve can use (solve/entry/checks.hpp), are answered with a text
// instead, after the fills; so is an exception from the solve.
#include "solve/unit_solve.hpp"

#include "common/bind.hpp"
#include "common/cpu_queue.hpp"
#include "engine/local2.hpp"
#include "solve/driver/driver.hpp"
#include "solve/driver_statistics.hpp"
#include "solve/entry/checks.hpp"
#include "solve/newton/newton.hpp"
#include "solve/slots.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace zelk::zelkplan {
namespace {

constexpr long long below_2_31 = 1ll << 31;

CpuQueue const& process_queue() {
    // Concurrent first calls wait for one initialiser; a throw leaves it for the next call.
    static CpuQueue* const queue = new CpuQueue{cpu_thread_pool()};
    return *queue;
}

thread_local std::string refusal_text;

long long extent(TensorArg const* t, int s, int axis) { return t[s].shape[axis]; }

bool has_run_time_extent(int s) {
    TensorSlot const& row = slot_table[s];
    for (int a = 0; a < row.rank; ++a)
        if (row.axes[a] != Axis::fixed) return true;
    return false;
}

// Elements of slot s: fixed extents from the table, run-time ones from the
// shape words; -1 when the shape words are missing, an extent is negative or
// the product passes 2^63.
long long element_count(TensorArg const* t, int s) {
    TensorSlot const& row = slot_table[s];
    if (has_run_time_extent(s) && t[s].shape == nullptr) return -1;
    long long n = 1;
    for (int a = 0; a < row.rank; ++a) {
        long long const e = row.axes[a] == Axis::fixed ? row.fixed[a] : extent(t, s, a);
        if (e < 0 || __builtin_mul_overflow(n, e, &n)) return -1;
    }
    return n;
}

template <class T>
T read(TensorArg const& a) {
    T v;
    std::memcpy(&v, a.data, sizeof v);
    return v;
}

// The tree's index arrays are used as indices into per-seed arrays, so their
// values are checked too: the seed order must be a permutation of the seeds
// and every node range must lie within the tree positions.
void check_tree_contents(TensorArg const* t, long long n, long long m, Refusal& r) {
    auto const* order = static_cast<std::int64_t const*>(t[slot::seed_order].data);
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    for (long long p = 0; p < n; ++p) {
        long long const g = order[p];
        if (g < 0 || g >= n || seen[static_cast<std::size_t>(g)]) {
            r.fail(slot::seed_order, "entry %lld is %lld, the seed order must be a permutation of 0 to %lld", p, g,
                   n - 1);
            return;
        }
        seen[static_cast<std::size_t>(g)] = true;
    }
    auto const* first = static_cast<std::int64_t const*>(t[slot::bsp_first].data);
    auto const* end = static_cast<std::int64_t const*>(t[slot::bsp_end].data);
    for (long long k = 0; k < m; ++k)
        if (first[k] < 0 || end[k] > n) {
            r.fail(first[k] < 0 ? slot::bsp_first : slot::bsp_end,
                   "node %lld has the range [%lld, %lld), outside the %lld tree positions", k,
                   static_cast<long long>(first[k]), static_cast<long long>(end[k]), n);
            return;
        }
}

// The caller's obligations that the shape words and the counts show, then
// the values that would make a solve meaningless or endless.
void check(TensorArg const* t, CpuThreadPool* pool, Refusal& r) {
    int const tasks = pool ? std::max(pool->thread_count, 1) : 1;
    for (int s = 0; s < slot_count; ++s) {
        long long const count = element_count(t, s);
        if (count < 0)
            r.fail(s, "no shape words, a negative extent, or an element count beyond 64 bits");
        else if (count > 0 && t[s].data == nullptr)
            r.fail(s, "no data for %lld elements", count);
    }
    if (r.failed()) return;

    long long const n = extent(t, slot::positions, 0);
    if (n < 1) r.fail(slot::positions, "%lld seeds, at least 1 needed", n);
    if (n >= below_2_31) r.fail(slot::positions, "%lld seeds, fewer than 2^31 needed", n);
    for (int s : {slot::seed_order, slot::targets, slot::start_weights, slot::weights, slot::masses,
                  slot::barycentres, slot::group_ids, slot::tree_weights})
        if (extent(t, s, 0) != n) r.fail(s, "extent 0 is %lld, the seed count of slot 10 is %lld", extent(t, s, 0), n);

    long long const m = extent(t, slot::bsp_first, 0);
    // Unsigned, so that a shape word of 2^63 - 1 does not overflow.
    auto const um = static_cast<unsigned long long>(m);
    if (m < 1 || (um & (um + 1)) != 0) r.fail(slot::bsp_first, "%lld nodes, a tree of L levels has 2^L - 1", m);
    if (m >= below_2_31) r.fail(slot::bsp_first, "%lld nodes, fewer than 2^31 needed", m);
    for (int s : {slot::bsp_left, slot::bsp_right, slot::bsp_end, slot::bsp_box, slot::weight_slope_in,
                  slot::weight_offset_in, slot::weight_slope, slot::weight_offset})
        if (extent(t, s, 0) != m) r.fail(s, "extent 0 is %lld, the node count of slot 5 is %lld", extent(t, s, 0), m);

    if (long long const k = extent(t, slot::statistics, 0); k < statistic_count)
        r.fail(slot::statistics, "%lld values, at least %d needed", k, statistic_count);
    if (long long const c = extent(t, slot::history, 1); c < history_columns)
        r.fail(slot::history, "%lld columns, at least %d needed", c, history_columns);
    if (long long const w = extent(t, slot::error_buffer, 0); w < error_buffer_words)
        r.fail(slot::error_buffer, "%lld int32, at least %lld needed", w, error_buffer_words);
    for (int s = slot::first_output; s <= slot::last_output; ++s)
        if (element_count(t, s) >= below_2_31)
            r.fail(s, "%lld elements, fewer than 2^31 needed", element_count(t, s));

    long long const pairs = read<std::int64_t>(t[51]);
    long long const listed = extent(t, slot::duplicates, 0);
    if (pairs > 0 && pairs > listed / 2)
        r.fail(slot::duplicates, "%lld values, num_duplicates (slot 51) = %lld pairs need twice as many", listed,
               pairs);

    long long const vertices = extent(t, slot::domain_vertices, 0), cuts = extent(t, slot::domain_cuts, 0);
    int const vertex_count = read<std::int32_t>(t[slot::domain_vertex_count]);
    int const cut_count = read<std::int32_t>(t[slot::domain_cut_count]);
    if (vertex_count < 0 || vertex_count > vertices || vertex_count > cuts)
        r.fail(slot::domain_vertex_count, "%d vertices, slot 12 holds %lld vertices and slot 13 %lld cut ids",
               vertex_count, vertices, cuts);
    if (cut_count < 0 || cut_count > cuts)
        r.fail(slot::domain_cut_count, "%d cut ids, slot 13 holds %lld", cut_count, cuts);
    if (r.failed()) return;
    check_tree_contents(t, n, m, r);
    if (r.failed()) return;
    // A domain edge id >= 0 names the seed that made it, by tree position.
    // The two smallest ids are the cells' own marks: an edge at infinity
    // would make every cell reach past the domain (its finite vertices
    // notwithstanding), and a pixel line is no edge of a domain.
    auto const* ids = static_cast<std::int32_t const*>(t[slot::domain_cuts].data);
    for (int k = 0; k < vertex_count; ++k) {
        if (ids[k] >= n) {
            r.fail(slot::domain_cuts, "edge %d has the id %d, beyond the %lld tree positions", k, ids[k], n);
            return;
        }
        if (ids[k] == engine::cut_at_infinity || ids[k] == engine::cut_pixel_line) {
            r.fail(slot::domain_cuts, "edge %d has the id %d, which marks %s; the domain is a bounded polygon", k,
                   ids[k], ids[k] == engine::cut_at_infinity ? "an edge at infinity" : "a pixel line");
            return;
        }
    }
    CheckedSizes const z{n, m, vertex_count};
    check_finite_inputs(t, z, r);
    if (r.failed()) return;
    check_domain_polygon(t, z, r);
    check_options(t, r);
    check_transport_values(t, z, r);
    check_start_box(t, z, r);
    check_cell_capacity(t, tasks, r);
    if (r.failed()) return;
    check_tree_structure(t, z, r);
    if (r.failed()) return;
    check_coincident_seeds(t, z, r, pool);
}

template <class View>
View bound(TensorArg const* t, int s) {
    return bind_view<View>(t[s]);
}

template <class View>
void bind(View& member, TensorArg const* t, int s) {
    member = bind_view<View>(t[s]);
}

ValueShape value_shape(long long v) { return {ScalarValue<long long>{v}, -1, {}, -1}; }

// Each output is set to zero through one task per element, in slot order
// after the error buffer. Only a refused call has a slot that is not filled:
// one without data or shape words, or with 2^31 elements or more, whose item
// count as an int32 would be cut short.
void zero_outputs(CpuQueue const& q, TensorArg const* t) {
    auto zero = [&]<class View>(int s) {
        long long const count = element_count(t, s);
        if (count < 0 || count >= below_2_31 || (count > 0 && t[s].data == nullptr)) return;
        fill_view(q, bound<View>(t, s), typename View::TF{0});
    };
    zero.operator()<ErrorBufferView<Space>>(slot::error_buffer);
    zero.operator()<SeedValues>(slot::weights);
    zero.operator()<HistoryTable>(slot::history);
    zero.operator()<View0<int, Space>>(slot::history_step_count);
    zero.operator()<Statistics>(slot::statistics);
    zero.operator()<SeedValues>(slot::masses);
    zero.operator()<Barycentres>(slot::barycentres);
    zero.operator()<Cost>(slot::cost);
    zero.operator()<GroupIds>(slot::group_ids);
    zero.operator()<SeedValues>(slot::tree_weights);
    zero.operator()<NodeSlopes>(slot::weight_slope);
    zero.operator()<NodeValues>(slot::weight_offset);
}

Diagram bind_input_diagram(TensorArg const* t, long long const* scalars) {
    Diagram d{};
    bind(d.box_lo, t, slot::box_lo);
    bind(d.box_hi, t, slot::box_hi);
    d.value_shape = value_shape(scalars[scalar::diagram_value]);
    auto& b = d.bsp;
    bind(b.seed_order, t, slot::seed_order);
    bind(b.left, t, slot::bsp_left);
    bind(b.right, t, slot::bsp_right);
    bind(b.first, t, slot::bsp_first);
    bind(b.end, t, slot::bsp_end);
    bind(b.box, t, slot::bsp_box);
    bind(b.weight_slope, t, slot::weight_slope_in);
    bind(b.weight_offset, t, slot::weight_offset_in);
    b.seed_shape = value_shape(scalars[scalar::bsp_seed_value]);
    b.node_shape = value_shape(scalars[scalar::bsp_node_value]);
    bind(d.positions, t, slot::positions);
    bind(d.weights, t, slot::weights_in);
    d.last_shape = value_shape(scalars[scalar::diagram_last_value]);
    return d;
}

Domain bind_domain(TensorArg const* t, long long const* scalars) {
    Domain c{};
    bind(c.vertices, t, slot::domain_vertices);
    bind(c.cuts, t, slot::domain_cuts);
    bind(c.vertex_count.storage, t, slot::domain_vertex_count);
    c.vertex_count.limit = scalars[scalar::vertex_count_limit];
    bind(c.cut_count.storage, t, slot::domain_cut_count);
    c.cut_count.limit = scalars[scalar::cut_count_limit];
    return c;
}

DensityImage bind_image(TensorArg const* t, long long const* scalars) {
    DensityImage im{};
    bind(im.value_1, t, slot::image_value_1);
    bind(im.count_shape.storage, t, slot::image_count);
    im.count_shape.limit = scalars[scalar::image_count_limit];
    bind(im.pixels, t, slot::pixels);
    bind(im.origin, t, slot::image_origin);
    bind(im.axes, t, slot::image_axes);
    bind(im.value_8, t, slot::image_value_8);
    return im;
}

History bind_history(TensorArg const* t, long long const* scalars) {
    History h{};
    bind(h.table, t, slot::history);
    bind(h.step_count.storage, t, slot::history_step_count);
    h.step_count.limit = scalars[scalar::step_count_limit];
    bind(h.step_count.policy.view, t, slot::error_buffer);
    h.step_count.policy.capacity = error_buffer_capacity;
    h.step_count.id = 0;
    h.shape_3 = value_shape(scalars[scalar::history_value_3]);
    h.shape_4 = value_shape(scalars[scalar::history_value_4]);
    return h;
}

// A double, int32 or int64 option is copied bit for bit into its member,
// whose type the table ties to the element; a flag is any nonzero byte.
SolverOptions bind_options(TensorArg const* t) {
    SolverOptions o;
    for (OptionSlot const& s : option_slots) {
        void* member = s.member(o);
        if (s.element == Element::flag)
            *static_cast<bool*>(member) = read<std::uint64_t>(t[s.slot]) != 0;
        else
            std::memcpy(member, t[s.slot].data, static_cast<std::size_t>(element_bytes(s.element)));
    }
    return o;
}

// After a solve that ran: the reason, when its inputs explain it, why it
// ended without converging, after its status (status 5 always, status 4 when
// statistics are not finite, naming them); empty otherwise. The outputs stay
// as the solve wrote them. A status 2 of a call that asked for no iteration
// needs none.
std::string status_reason(TensorArg const* t) {
    double const* st = static_cast<double const*>(t[slot::statistics].data);
    int const status = static_cast<int>(st[stat::status]);
    char text[400];
    // The statistics that are not finite, by their positions: only the
    // statistics of a solve whose sums left the range of doubles.
    std::string unfinite;
    for (int k = 0; k < stat::count; ++k)
        if (!std::isfinite(st[k])) unfinite += (unfinite.empty() ? "" : ", ") + std::to_string(k);
    if (status == static_cast<int>(SolveStatus::masses_unsound)) {
        double const limit = st[stat::mass_limit], sum = st[stat::unsound_mass];
        if (!std::isfinite(sum))
            std::snprintf(text, sizeof text,
                          "unit_solve: status 5: the masses of the cells at the start of a stage are not finite "
                          "(they add up to %g, statistic 25): power distances or areas beyond the range of doubles%s%s",
                          sum, unfinite.empty() ? "" : "; not finite either: statistics ", unfinite.c_str());
        else
            std::snprintf(text, sizeof text,
                          "unit_solve: status 5: the masses of the cells at the start of a stage add up to %.17g, "
                          "more than the %.17g that the density holds over the domain with the margin of rounding "
                          "(statistics 25 and 24): the cells overlap, as when the power distances of seeds far from "
                          "the domain overflow%s%s",
                          sum, limit, unfinite.empty() ? "" : "; not finite: statistics ", unfinite.c_str());
        return text;
    }
    if (status == static_cast<int>(SolveStatus::linear_failed) && !unfinite.empty()) {
        std::snprintf(text, sizeof text,
                      "unit_solve: status 4: the linear solve of a Newton step failed, its values beyond the range of "
                      "doubles; not finite: statistics %s",
                      unfinite.c_str());
        return text;
    }
    bool const iterated = read<std::int32_t>(t[35]) > 0;
    if (!iterated || (status != static_cast<int>(SolveStatus::iterations_exhausted) &&
                      status != static_cast<int>(SolveStatus::step_refused)))
        return {};
    double const abs_tol = read<double>(t[20]), rel_tol = read<double>(t[21]);
    long long const n = extent(t, slot::positions, 0);
    double const* nu = static_cast<double const*>(t[slot::targets].data);
    long long const zero = std::find(nu, nu + n, 0.0) - nu;
    if (!(st[stat::domain_mass] > 0))
        std::snprintf(text, sizeof text,
                      "unit_solve: status %d: the density holds %g over the domain (statistic 12), no mass to send",
                      status, st[stat::domain_mass]);
    else if (abs_tol == 0 && !(rel_tol > 0))
        std::snprintf(text, sizeof text,
                      "unit_solve: status %d: abs_tol (slot 20) is 0 and rel_tol (slot 21) %g, a tolerance that "
                      "only masses equal to their targets meet",
                      status, rel_tol);
    else if (std::all_of(nu, nu + n, [](double v) { return v == 0; }))
        std::snprintf(text, sizeof text,
                      "unit_solve: status %d: every target (slot 16) is 0, and the density holds %g over the domain "
                      "(statistic 12): its mass must go to some seed",
                      status, st[stat::domain_mass]);
    else if (zero < n)
        std::snprintf(text, sizeof text,
                      "unit_solve: status %d: the target of seed %lld (slot 16) is 0, and the Newton steps do not "
                      "shrink a cell to nothing: its mass and its boundary vanish together",
                      status, zero);
    else
        return {};
    return text;
}

void run_solve(CpuQueue const& queue, TensorArg const* t, long long const* scalars) {
    Diagram const in = bind_input_diagram(t, scalars);
    Diagram out = in;
    bind(out.weights, t, slot::tree_weights);
    bind(out.bsp.weight_slope, t, slot::weight_slope);
    bind(out.bsp.weight_offset, t, slot::weight_offset);
    Domain const domain = bind_domain(t, scalars);
    DensityImage const image = bind_image(t, scalars);
    History history = bind_history(t, scalars);
    auto const targets = bound<SeedValues>(t, slot::targets);
    auto const start_weights = bound<SeedValues>(t, slot::start_weights);
    auto const duplicates = bound<DuplicateList>(t, slot::duplicates);
    auto const start_box = bound<StartBox>(t, slot::start_box);
    auto weights = bound<SeedValues>(t, slot::weights);
    auto statistics = bound<Statistics>(t, slot::statistics);
    auto masses = bound<SeedValues>(t, slot::masses);
    auto barycentres = bound<Barycentres>(t, slot::barycentres);
    auto cost = bound<Cost>(t, slot::cost);
    auto group_ids = bound<GroupIds>(t, slot::group_ids);
    SolverOptions const options = bind_options(t);

    solve(queue, out, in, domain, image, targets, start_weights, duplicates, start_box, options, weights, history,
          statistics, masses, barycentres, cost, group_ids);
}

} // namespace
} // namespace zelk::zelkplan

extern "C" char const* vorn_body_7d87f1376a71a5d9b1ea(zelk::TensorArg const* t, long long const* scalars,
                                                      zelk::CallContext const*) {
    using namespace zelk;
    using namespace zelk::zelkplan;
    // Nothing leaves the entry as an exception (an allocation failure in the
    // driver or in one of its parallel tasks): its text is the answer, with
    // the outputs set to zero again.
    CpuQueue const* queue = nullptr;
    try {
        queue = &process_queue();
        Refusal refusal;
        check(t, queue->pool, refusal);
        zero_outputs(*queue, t);
        if (refusal.failed()) {
            refusal_text = refusal.text();
            return refusal_text.c_str();
        }
        run_solve(*queue, t, scalars);
        std::string const reason = status_reason(t);
        if (reason.empty()) return nullptr;
        refusal_text = reason;
        return refusal_text.c_str();
    } catch (std::exception const& e) {
        refusal_text = std::string("unit_solve: ") + e.what();
    } catch (...) {
        refusal_text = "unit_solve: an exception that is not a std::exception";
    }
    try {
        if (queue) zero_outputs(*queue, t);
    } catch (...) {
    }
    return refusal_text.c_str();
}
