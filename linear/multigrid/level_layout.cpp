// The layouts of a level's rows for the V-cycle: groups of four rows with
// their entries interleaved, for products in vector lanes, and the blocks
// and far groups of the sweeps that run consecutive smoothing passes
// together.
#include "common/overwrite.hpp"
#include "linear/multigrid/level_rows.hpp"
#include "linear/multigrid/mg.hpp"
#include "linear/parallel.hpp"

#include <algorithm>

namespace zelk::zelkplan {

namespace {

// Slices of n compressed rows; pad is the value of a padded entry, chosen
// so that the lane's multiply-add with the +0 it gathers adds −0.
void fill_slices(MgSlices& S, long long n, long long const* offsets, std::int32_t const* cols, double const* values,
                 double pad) {
    S.start.clear();
#if VORN_MG_LANES
    long long const groups = n / 4;
    S.start.resize(static_cast<size_t>(groups) + 1);
    mg_offsets(groups, S.start.data(), [&](long long g) {
        long long width = 0;
        for (long long i = 4 * g; i < 4 * g + 4; ++i) width = std::max(width, offsets[i + 1] - offsets[i]);
        return 4 * width;
    });
    size_t const total = static_cast<size_t>(S.start[groups]);
    size_for_overwrite(S.cols, total);
    size_for_overwrite(S.weights, total);
    S.lengths.resize(static_cast<size_t>(4 * groups));
    mg_for(groups, [&](long long g, int) {
        long long const s0 = S.start[g];
        long long const width = (S.start[g + 1] - s0) / 4;
        for (long long l = 0; l < 4; ++l) {
            long long const i = 4 * g + l;
            long long const e0 = offsets[i], len = offsets[i + 1] - e0;
            S.lengths[i] = static_cast<std::int32_t>(len);
            for (long long k = 0; k < width; ++k) {
                long long const at = s0 + 4 * k + l;
                S.cols[at] = k < len ? cols[e0 + k] : 0;
                S.weights[at] = k < len ? values[e0 + k] : pad;
            }
        }
    });
#else
    (void)n;
    (void)offsets;
    (void)cols;
    (void)values;
    (void)pad;
#endif
}

} // namespace

void Mg::build_slices(MgLevel& L) const {
    // The level's lanes subtract w·x: fma(−0, +0, s) adds −0.
    if (wide)
        L.slices.start.clear();
    else
        fill_slices(L.slices, L.n, L.offsets.data(), L.cols.narrow.data(), L.weights.data(), 0.0);
}

void Mg::build_slices(MgTransfer& T, long long rows) const {
    // A transfer's lanes add v·x: fma(−0, +0, s) adds −0.
    if (wide)
        T.slices.start.clear();
    else
        fill_slices(T.slices, rows, T.offsets.data(), T.cols.narrow.data(), T.values.data(), -0.0);
}

void Mg::build_wave(MgLevel& L) const {
    MgWave& W = L.wave;
    W.tasks = 0;
    long long const n = L.n;
    int const T = std::max(cpu_thread_pool()->thread_count, 1);
    if (n < wave_rows || n == 0) return;
    // Blocks of about wave_entries entries: three passes in flight then hold
    // three blocks' matrix rows and vectors, well inside a core's cache.
    double const per_row = static_cast<double>(L.entry_count) / static_cast<double>(n) + 1;
    long long const block = std::max<long long>(16, static_cast<long long>(wave_entries / per_row) & ~3LL);
    long long const groups = (n + 3) / 4;
    // Every slice holds a few blocks, or the far groups would be most rows.
    if (groups / T < 4 * (block / 4)) return;
    W.block = block;
    W.slice.resize(static_cast<size_t>(T) + 1);
    for (int t = 0; t <= T; ++t) W.slice[t] = std::min(n, 4 * (static_cast<long long>(t) * groups / T));
    W.far.assign(static_cast<size_t>(groups), 0);
    long long const* offsets = L.offsets.data();
    auto far_row = [&](long long i, long long lo, long long hi, auto const* cols) {
        for (long long e = offsets[i]; e < offsets[i + 1]; ++e) {
            long long const j = cols[e];
            if (j < lo || j >= hi || j > i + block || j < i - block) return true;
        }
        return false;
    };
    W.far_runs.assign(static_cast<size_t>(T), {});
    mg_tasks(T, [&](int t) {
        long long const lo = W.slice[t], hi = W.slice[t + 1];
        std::vector<long long>& runs = W.far_runs[t];
        runs.clear();
        for (long long g = lo / 4; 4 * g < hi; ++g) {
            bool far = false;
            for (long long i = 4 * g; i < std::min(hi, 4 * g + 4) && !far; ++i)
                far = wide ? far_row(i, lo, hi, L.cols.wide.data()) : far_row(i, lo, hi, L.cols.narrow.data());
            if (!far) continue;
            W.far[g] = 1;
            long long const b = 4 * g, e = std::min(hi, 4 * g + 4);
            if (!runs.empty() && runs.back() == b)
                runs.back() = e;
            else {
                runs.push_back(b);
                runs.push_back(e);
            }
        }
    });
    W.tasks = T;
}

} // namespace zelk::zelkplan
