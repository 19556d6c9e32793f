#include "solve/sweep/scratch.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace zelk::zelkplan {
namespace {

long long round_up_32(long long bytes) { return (bytes + 31) / 32 * 32; }

constexpr long long saturated = LLONG_MAX;

} // namespace

long long sweep_scratch_words(long long v) {
    // The two records take about 136 v bytes, so from 2^55 vertices on the
    // count saturates instead of wrapping: the guard then sees a figure
    // beyond any memory.
    if (v >= saturated / 256) return saturated;
    long long const r = round_up_32(8 * v), q = round_up_32(4 * v);
    return 2 * (8 * r + q) / 4;
}

CellRecords carve_cell_records(std::vector<std::int32_t>& buffer, long long v) {
    long long const r = round_up_32(8 * v), q = round_up_32(4 * v);
    char* at = reinterpret_cast<char*>(buffer.data());
    auto doubles = [&] {
        auto* p = reinterpret_cast<double*>(at);
        at += r;
        return p;
    };
    auto record = [&] {
        Local2<double> c{};
        c.n = 0;
        c.capacity = static_cast<std::int32_t>(v);
        c.x = doubles();
        c.y = doubles();
        c.cuts = reinterpret_cast<std::int32_t*>(at);
        at += q;
        c.nx = doubles();
        c.ny = doubles();
        c.off = doubles();
        c.sd = doubles();
        c.ux = doubles();
        c.uy = doubles();
        return c;
    };
    CellRecords out;
    out.cell = record();
    out.clip = record();
    return out;
}

double system_physical_memory() {
    long const pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size) : 0.0;
}

double sweep_scratch_bytes(long long words, int tasks) { return 4.0 * static_cast<double>(words) * tasks; }

bool sweep_scratch_fits(long long v, long long words, int tasks) {
    double const physical = sweep_physical_memory();
    return v <= INT_MAX && !(physical > 0 && sweep_scratch_bytes(words, tasks) > 0.5 * physical);
}

void check_scratch_limit(long long v, long long words, int tasks) {
    if (sweep_scratch_fits(v, words, tasks)) return;
    double const bytes = sweep_scratch_bytes(words, tasks);
    std::fprintf(stderr,
                 "zelkplan: the scratch of the cells reached %.1f GiB ( %lld vertices per cell ), more "
                 "than half of the memory of the machine, and a cell still does not fit -- giving up\n",
                 bytes / 1073741824.0, v);
    std::abort();
}

} // namespace zelk::zelkplan
