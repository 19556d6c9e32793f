/*
 * Turns a SolveProblem into the flat tensors and scalars that a unit entry reads and writes, then
 * reads the results back. pack_solve first sizes every slot from the slot table's axis kinds and
 * the problem's counts, zero-filled, and then copies each input in with a size check; the seed
 * tree sets the order of positions and weights. call_solve_text passes the unit pointers into
 * those same buffers, so its outputs land in the pack, where unpack_solve copies them into a
 * SolveResult. refused and error_records read the text and the error buffer that the unit leaves
 * behind.
 */
#include "platform/host/solve_pack.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zelk::host {
namespace {

using zelkplan::Axis;
using zelkplan::Element;
using zelkplan::slot_table;
namespace slot = zelkplan::slot;
namespace scalar = zelkplan::scalar;

struct Sizes {
    long long n, nodes, vertices, duplicates, history_rows, history_columns, statistics, error_words;
    long long rows, cols;
};

long long axis_extent(Sizes const& z, int s, int a) {
    auto const& row = slot_table[s];
    switch (row.axes[a]) {
    case Axis::fixed: return row.fixed[a];
    case Axis::num_point:
    case Axis::num_bsp_seed: return z.n;
    case Axis::num_bsp_node: return z.nodes;
    case Axis::num_vertex:
    case Axis::num_cut: return z.vertices;
    case Axis::num_dup: return z.duplicates;
    case Axis::num_start_box: return 5;
    // Only the error buffer takes its length from the problem; every other len axis holds one
    // element.
    case Axis::len: return s == slot::error_buffer ? z.error_words : 1;
    case Axis::img_pos_0: return z.rows;
    case Axis::img_pos_1: return z.cols;
    case Axis::num_step: return z.history_rows;
    case Axis::num_hist: return z.history_columns;
    case Axis::num_stat: return z.statistics;
    }
    return 0;
}

template <class T>
void put(SolvePack& pack, int s, std::vector<T> const& values) {
    auto& bytes = pack.tensors[s].bytes;
    // Sizes are compared in bytes, so the values must fill the slot exactly as reshape sized it; a
    // mismatch throws with the slot's name and both counts.
    if (values.size() * sizeof(T) != bytes.size())
        throw std::invalid_argument(std::string("pack_solve: ") + slot_table[s].name + " has " +
                                    std::to_string(values.size()) + " values, the slot holds " +
                                    std::to_string(bytes.size() / sizeof(T)));
    // An empty vector is skipped, so memcpy never receives its data pointer, which may be null.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
}

template <class T>
void put_scalar(SolvePack& pack, int s, T value) {
    put(pack, s, std::vector<T>{value});
}

void put_options(SolvePack& pack, zelkplan::SolverOptions options, long long pairs) {
    // options is a copy, so setting the duplicate pair count here leaves the caller's options
    // unchanged.
    options.num_duplicates = pairs;
    for (zelkplan::OptionSlot const& o : zelkplan::option_slots) {
        void* member = o.member(options);
        unsigned char* out = pack.tensors[o.slot].bytes.data();
        if (o.element == Element::flag) {
            // A flag is stored as a 64-bit 0 or 1, not as the bytes of a bool; other options are
            // copied with the byte width of their element type.
            std::int64_t const v = *static_cast<bool*>(member) ? 1 : 0;
            std::memcpy(out, &v, sizeof v);
        } else {
            std::memcpy(out, member, static_cast<size_t>(zelkplan::element_bytes(o.element)));
        }
    }
}

} // namespace

std::vector<TensorArg> SolvePack::args() const {
    std::vector<TensorArg> a(zelkplan::slot_count);
    for (int s = 0; s < zelkplan::slot_count; ++s)
        a[s] = {const_cast<unsigned char*>(tensors[s].bytes.data()), tensors[s].shape.data(), 0};
    return a;
}

long long SolvePack::elements(int s) const {
    long long count = 1;
    for (long long e : tensors[s].shape) count *= e;
    return count;
}

void SolvePack::reshape(int s, std::vector<long long> shape) {
    tensors[s].shape = std::move(shape);
    // A negative extent gives zero bytes instead of a huge unsigned size; the new bytes are all
    // zero.
    long long const count = std::max(elements(s), 0ll);
    tensors[s].bytes.assign(static_cast<size_t>(count) * zelkplan::element_bytes(slot_table[s].element), 0);
}

void SolvePack::poison_outputs(unsigned char byte) {
    // An output that the unit does not write keeps this byte after the call.
    for (int s = slot::first_output; s <= slot::last_output; ++s)
        std::fill(tensors[s].bytes.begin(), tensors[s].bytes.end(), byte);
}

SolvePack pack_solve(SolveProblem const& p) {
    long long const n = static_cast<long long>(p.positions.size() / 2);
    return pack_solve(p, build_cpu_bsp(p.positions.data(), n, p.leaf_capacity));
}

SolvePack pack_solve(SolveProblem const& p, CpuBsp tree) {
    long long const n = static_cast<long long>(p.positions.size() / 2);
    std::vector<double> domain = p.domain;
    std::vector<int> ids = p.domain_ids;
    // With no domain given, the domain is the box's four corners, counterclockwise from box_lo.
    // Cut ids -1 to -4 are added only when none were given, so a given domain with no ids keeps an
    // empty id list.
    if (domain.empty()) {
        domain = {p.box_lo[0], p.box_lo[1], p.box_hi[0], p.box_lo[1],
                  p.box_hi[0], p.box_hi[1], p.box_lo[0], p.box_hi[1]};
        if (ids.empty()) ids = {-1, -2, -3, -4};
    }
    Sizes const z{n,
                  tree.node_count(),
                  static_cast<long long>(domain.size() / 2),
                  static_cast<long long>(p.duplicates.size()),
                  p.history_rows,
                  p.history_columns,
                  p.statistic_count,
                  p.error_words,
                  p.image.rows,
                  p.image.cols};

    SolvePack pack;
    // Every slot is sized and zeroed before any put, because each put checks its values against
    // the slot's byte count.
    for (int s = 0; s < zelkplan::slot_count; ++s) {
        std::vector<long long> shape(static_cast<size_t>(slot_table[s].rank));
        for (int a = 0; a < slot_table[s].rank; ++a) shape[a] = axis_extent(z, s, a);
        pack.reshape(s, std::move(shape));
    }

    std::vector<double> start = p.start_weights;
    // Without start weights every seed starts from 0. The same vector goes to weights_in in tree
    // order and to start_weights in input order.
    if (start.empty()) start.assign(static_cast<size_t>(n), 0.0);
    long long const m = z.nodes;
    put(pack, slot::box_lo, std::vector<double>(p.box_lo.begin(), p.box_lo.end()));
    put(pack, slot::box_hi, std::vector<double>(p.box_hi.begin(), p.box_hi.end()));
    put(pack, slot::seed_order, tree.seed_order);
    put(pack, slot::bsp_left, tree.left);
    put(pack, slot::bsp_right, tree.right);
    put(pack, slot::bsp_first, tree.first);
    put(pack, slot::bsp_end, tree.end);
    put(pack, slot::bsp_box, tree.box);
    // The per-node slope and offset inputs start at zero, with two slopes and one offset per tree
    // node.
    put(pack, slot::weight_slope_in, std::vector<double>(static_cast<size_t>(2 * m), 0.0));
    put(pack, slot::weight_offset_in, std::vector<double>(static_cast<size_t>(m), 0.0));
    put(pack, slot::positions, to_tree_order(tree, p.positions.data(), 2));
    put(pack, slot::weights_in, to_tree_order(tree, start.data(), 1));
    put(pack, slot::domain_vertices, domain);
    put(pack, slot::domain_cuts, ids);
    put_scalar<int>(pack, slot::domain_vertex_count, static_cast<int>(z.vertices));
    put_scalar<int>(pack, slot::domain_cut_count, static_cast<int>(ids.size()));
    put(pack, slot::targets, p.targets);
    put(pack, slot::start_weights, start);
    put(pack, slot::duplicates, p.duplicates);
    put(pack, slot::start_box, std::vector<double>(p.start_box.begin(), p.start_box.end()));
    // duplicates holds two entries per pair, so the option gets half its length.
    put_options(pack, p.options, static_cast<long long>(p.duplicates.size() / 2));
    put(pack, slot::pixels, p.image.pixels);
    put(pack, slot::image_origin, std::vector<double>(p.image.origin.begin(), p.image.origin.end()));
    put(pack, slot::image_axes, std::vector<double>(p.image.axes.begin(), p.image.axes.end()));

    pack.scalars[scalar::diagram_value] = n;
    pack.scalars[scalar::bsp_seed_value] = n;
    pack.scalars[scalar::bsp_node_value] = m;
    pack.scalars[scalar::vertex_count_limit] = -1;
    pack.scalars[scalar::cut_count_limit] = -1;
    pack.scalars[scalar::image_count_limit] = -1;
    // Any history_limit below -1 falls back to the number of history rows; -1 and above pass
    // through unchanged.
    pack.scalars[scalar::step_count_limit] = p.history_limit < -1 ? p.history_rows : p.history_limit;
    pack.tree = std::move(tree);
    return pack;
}

char const* call_solve_text(UnitEntry entry, SolvePack const& pack) {
    std::vector<TensorArg> const args = pack.args();
    return entry(args.data(), pack.scalars.data(), nullptr);
}

char const* call_solve(UnitEntry entry, SolvePack const& pack) {
    char const* const text = call_solve_text(entry, pack);
    // A status text is not a refusal, so call_solve returns null for it and returns only refusal
    // texts.
    return refused(text) ? text : nullptr;
}

bool refused(char const* text) {
    // 19 is the length of "unit_solve: status ". A null text, or any text that starts with it, is
    // not a refusal.
    return text != nullptr && std::strncmp(text, "unit_solve: status ", 19) != 0;
}

std::vector<ErrorRecord> error_records(int const* buffer, long long words) {
    std::vector<ErrorRecord> out;
    if (buffer == nullptr || words < 1) return out;
    // buffer[0] is the count the unit recorded. At most error_buffer_capacity records are read,
    // and only as many whole 3-word records as fit after the count word: 10 words allow 3. A count
    // of zero or below gives none.
    long long const stored = std::min<long long>({buffer[0], error_buffer_capacity, (words - 1) / 3});
    for (long long r = 0; r < stored; ++r) out.push_back({buffer[1 + 3 * r], buffer[2 + 3 * r], buffer[3 + 3 * r]});
    return out;
}

SolveResult unpack_solve(SolvePack const& pack) {
    auto doubles = [&](int s) {
        double const* d = pack.data<double>(s);
        return std::vector<double>(d, d + std::max(pack.elements(s), 0ll));
    };
    SolveResult r;
    r.weights = doubles(slot::weights);
    r.masses = doubles(slot::masses);
    r.barycentres = doubles(slot::barycentres);
    r.cost = *pack.data<double>(slot::cost);
    long long const* g = pack.data<long long>(slot::group_ids);
    r.group_ids.assign(g, g + std::max(pack.elements(slot::group_ids), 0ll));
    r.tree_weights = doubles(slot::tree_weights);
    r.weight_slope = doubles(slot::weight_slope);
    r.weight_offset = doubles(slot::weight_offset);
    r.statistics = doubles(slot::statistics);
    r.step_count = *pack.data<int>(slot::history_step_count);
    auto const& hs = pack.tensors[slot::history].shape;
    // History keeps the recorded step count clamped to the table's rows, and at most the first 8
    // columns of each row, zero-padded: 5 steps in a 3 x 6 table give 3 rows of 6 values and 2
    // zeros.
    long long const rows = std::clamp<long long>(r.step_count, 0, hs[0]);
    long long const used = std::min<long long>(hs[1], 8);
    double const* table = pack.data<double>(slot::history);
    for (long long i = 0; i < rows; ++i) {
        std::array<double, 8> row{};
        std::copy(table + i * hs[1], table + i * hs[1] + used, row.begin());
        r.history.push_back(row);
    }
    int const* words = pack.data<int>(slot::error_buffer);
    long long const word_count = pack.elements(slot::error_buffer);
    // error_count is the unit's own count, so it can exceed the number of records returned when
    // the buffer had no room left.
    r.error_count = word_count > 0 ? words[0] : 0;
    r.errors = error_records(words, word_count);
    return r;
}

} // namespace zelk::host
