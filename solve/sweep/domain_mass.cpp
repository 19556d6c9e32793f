#include "solve/sweep/domain_mass.hpp"

#include "solve/sweep/scratch.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <memory>

namespace zelk::zelkplan {

namespace {

// A cell record of capacity v holding the domain polygon, with its clip
// record.
struct DomainRecords {
    std::vector<std::int32_t> buffer;
    CellRecords rec;

    DomainRecords(double const* xy, std::int32_t const* cuts, long long count, long long v)
        : buffer(static_cast<std::size_t>(sweep_scratch_words(v) + 16), 0), rec(carve_cell_records(buffer, v)) {
        Local2<double>& cell = rec.cell;
        cell.n = static_cast<std::int32_t>(count);
        for (long long k = 0; k < count; ++k) {
            cell.x[k] = xy[2 * k];
            cell.y[k] = xy[2 * k + 1];
            cell.cuts[k] = cuts[k];
            cell.unbounded = cell.unbounded || cuts[k] == engine::cut_at_infinity;
        }
    }
};

// The terms of the walk over the columns [b, e), added to the sums in order.
void add_terms(std::vector<MassTerm> const& terms, DomainMass& sums) {
    for (MassTerm const& k : terms) {
        sums.mass = std::fma(k.value, k.area, sums.mass);
        sums.magnitude += std::abs(k.value * k.area);
    }
}

DomainMass serial_domain_mass(PixelGrid const& grid, double const* xy, std::int32_t const* cuts, long long count) {
    // A piece of the polygon cut by the four lines of a pixel has at most
    // count + 4 vertices, so the first capacity fits; the doubling is a
    // safeguard only.
    for (long long v = std::max(count + 8, 8LL); v <= INT_MAX; v *= 2) {
        DomainRecords d(xy, cuts, count, v);
        ClipScratch clip{&d.rec.clip, false};
        if (d.rec.cell.unbounded) {
            double mass = 0;
            cell_mass(grid, d.rec.cell, clip, mass);
            if (!clip.failed) return {mass, DBL_MAX};
            continue;
        }
        // Column blocks in the walk's order: the sums of one walk, without
        // holding a term per pixel of the domain.
        IndexRange const cols = cell_columns(grid, d.rec.cell);
        DomainMass sums{0, 0};
        std::vector<MassTerm> terms;
        bool fits = true;
        for (long long b = cols.begin; fits && b < cols.end; b += domain_parallel_columns) {
            terms.clear();
            fits = cell_mass_terms(grid, d.rec.cell, clip, {b, std::min(b + domain_parallel_columns, cols.end)}, terms);
            add_terms(terms, sums);
        }
        if (fits) return sums;
    }
    return {INFINITY, INFINITY};
}

} // namespace

double domain_mass(PixelGrid const& grid, double const* xy, std::int32_t const* cuts, long long count,
                   CpuThreadPool* pool) {
    return domain_mass_and_magnitude(grid, xy, cuts, count, pool).mass;
}

DomainMass domain_mass_and_magnitude(PixelGrid const& grid, double const* xy, std::int32_t const* cuts,
                                     long long count, CpuThreadPool* pool) {
    int const T = pool ? pool->thread_count : 1;
    long long const v = std::max(count + 8, 8LL);
    if (T < 2 || count < 3 || count > domain_parallel_vertices) return serial_domain_mass(grid, xy, cuts, count);
    std::vector<std::unique_ptr<DomainRecords>> records;
    records.push_back(std::make_unique<DomainRecords>(xy, cuts, count, v));
    Local2<double> const& whole = records[0]->rec.cell;
    if (whole.unbounded) return serial_domain_mass(grid, xy, cuts, count);
    IndexRange const cols = cell_columns(grid, whole);
    if (cols.end - cols.begin < domain_parallel_columns) return serial_domain_mass(grid, xy, cuts, count);
    // The other tasks' copies only once the pool is to walk the domain.
    for (int t = 1; t < T; ++t) records.push_back(std::make_unique<DomainRecords>(xy, cuts, count, v));
    // Blocks of columns, each split among the tasks in column order; the
    // terms are then added in the walk's order, block by block, so that the
    // sum is the serial walk's to the bit.
    long long const block = 8LL * T;
    std::vector<std::vector<MassTerm>> terms(static_cast<std::size_t>(T));
    std::vector<char> failed(static_cast<std::size_t>(T), 0);
    DomainMass sums{0, 0};
    for (long long b = cols.begin; b < cols.end; b += block) {
        long long const e = std::min(b + block, cols.end);
        pool->run_threads(T, [&](int t) {
            IndexRange const mine{b + (e - b) * t / T, b + (e - b) * (t + 1) / T};
            DomainRecords& d = *records[static_cast<std::size_t>(t)];
            ClipScratch clip{&d.rec.clip, false};
            terms[t].clear();
            if (!cell_mass_terms(grid, d.rec.cell, clip, mine, terms[t])) failed[t] = 1;
        });
        if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return serial_domain_mass(grid, xy, cuts, count);
        for (auto const& task_terms : terms) add_terms(task_terms, sums);
    }
    return sums;
}

} // namespace zelk::zelkplan
