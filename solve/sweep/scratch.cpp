#include "solve/sweep/scratch.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zelk::zelkplan {
namespace {

long long round_up_32(long long bytes) { return (bytes + 31) / 32 * 32; }

constexpr long long saturated = LLONG_MAX;

// The smaller of two limits, 0 standing for none.
double least(double a, double b) { return a > 0 && (b <= 0 || a < b) ? a : b; }

// A cgroup's memory limit from its file: 0 when the file is missing or
// sets none ("max"; v1 writes 2^63 - 4096, and any figure from 2^62 on lies
// beyond every machine).
double read_cgroup_limit(std::string const& file) {
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return 0;
    char text[64] = {};
    bool const read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (!read || std::strncmp(text, "max", 3) == 0) return 0;
    char* end = nullptr;
    unsigned long long const v = std::strtoull(text, &end, 10);
    if (end == text || v >= (1ULL << 62)) return 0;
    return static_cast<double>(v);
}

// The least limit of the group at `path` in the hierarchy mounted at
// `mount` and of its parents up to the hierarchy's root.
double least_on_path(std::string const& mount, std::string path, char const* file) {
    double limit = 0;
    for (;;) {
        limit = least(limit, read_cgroup_limit(mount + path + "/" + file));
        if (path.empty() || path == "/") return limit;
        path.erase(path.rfind('/'));
    }
}

// Bytes of address space the process maps now (VmSize), 0 when unknown.
double mapped_bytes() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    double bytes = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmSize:", 7) == 0) bytes = 1024.0 * std::strtod(line + 7, nullptr);
    std::fclose(f);
    return bytes;
}

bool exists(std::string const& file) {
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (f) std::fclose(f);
    return f != nullptr;
}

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

double cgroup_memory_limit(char const* root, char const* self_cgroup) {
    std::string const base = root;
    double limit = 0;
    for (char const* line = self_cgroup; line && *line;) {
        char const* const eol = std::strchr(line, '\n');
        std::string const entry(line, eol ? eol : line + std::strlen(line));
        line = eol ? eol + 1 : nullptr;
        // "hierarchy-id:controllers:path"
        std::size_t const a = entry.find(':'), b = a == std::string::npos ? a : entry.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string const id = entry.substr(0, a), controllers = entry.substr(a + 1, b - a - 1),
                          path = entry.substr(b + 1);
        if (id == "0" && controllers.empty()) {
            std::string const mount = exists(base + "/cgroup.controllers") ? base : base + "/unified";
            limit = least(limit, least_on_path(mount, path, "memory.max"));
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            limit = least(limit, least_on_path(base + "/memory", path, "memory.limit_in_bytes"));
        }
    }
    return limit;
}

double process_memory_limit() {
    std::string self;
    if (std::FILE* f = std::fopen("/proc/self/cgroup", "r")) {
        char text[4096];
        for (std::size_t got; (got = std::fread(text, 1, sizeof text, f)) > 0;) self.append(text, got);
        std::fclose(f);
    }
    double limit = cgroup_memory_limit("/sys/fs/cgroup", self.c_str());
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
        limit = least(limit, std::max(static_cast<double>(as.rlim_cur) - mapped_bytes(), 1.0));
    return limit;
}

double usable_memory() { return least(sweep_physical_memory(), sweep_process_limit()); }

double sweep_scratch_bytes(long long words, int tasks) { return 4.0 * static_cast<double>(words) * tasks; }

CallMemory solve_call_memory(long long seeds, long long nodes, long long pixels) {
    // Per seed: the peak of a solve measured at 1e5 to 4e5 seeds with the
    // multigrid solver lies at 1.7 to 2.0 KiB (the kept cells, about 150
    // bytes, the Facet lists of the evaluations, the Laplacian, the solver's
    // hierarchy and the Newton vectors); per node the bounds and the node
    // boxes' copy; per pixel the blur's three images.
    CallMemory m;
    m.scratch_sets = 2; // the sweep's, and the step bound's built at the same capacity by every stage
    m.other_bytes = 2048.0 * static_cast<double>(std::max(seeds, 0LL)) +
                    64.0 * static_cast<double>(std::max(nodes, 0LL)) +
                    24.0 * static_cast<double>(std::max(pixels, 0LL));
    return m;
}

double call_memory_bytes(long long words, int tasks, CallMemory const& m) {
    return m.scratch_sets * sweep_scratch_bytes(words, tasks) + m.other_bytes;
}

bool sweep_scratch_fits(long long v, long long words, int tasks, CallMemory const& m) {
    double const usable = usable_memory();
    return v <= INT_MAX && !(usable > 0 && call_memory_bytes(words, tasks, m) > 0.5 * usable);
}

void check_scratch_limit(long long v, long long words, int tasks, CallMemory const& m) {
    if (sweep_scratch_fits(v, words, tasks, m)) return;
    double const bytes = sweep_scratch_bytes(words, tasks), physical = sweep_physical_memory();
    if (v > INT_MAX || (physical > 0 && bytes > 0.5 * physical))
        std::fprintf(stderr,
                     "zelkplan: the scratch of the cells reached %.1f GiB ( %lld vertices per cell ), more "
                     "than half of the memory of the machine, and a cell still does not fit -- giving up\n",
                     bytes / 1073741824.0, v);
    else
        std::fprintf(stderr,
                     "zelkplan: the scratch of the cells reached %.2f GiB ( %lld vertices per cell ), the call's "
                     "buffers with it %.2f GiB, more than half of the %.2f GiB this process may use ( the least of "
                     "the physical memory, the cgroup's limit and RLIMIT_AS ), and a cell still does not fit -- "
                     "giving up\n",
                     bytes / 1073741824.0, v, call_memory_bytes(words, tasks, m) / 1073741824.0,
                     usable_memory() / 1073741824.0);
    std::abort();
}

} // namespace zelk::zelkplan
