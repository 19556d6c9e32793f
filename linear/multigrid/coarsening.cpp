// Coarsening of one level: aggregates of 2^k consecutive tree positions,
// the tentative prolongation smoothed by one damped Jacobi step (Vanek,
// Mandel and Brezina 1996), R = Pᵀ and the Galerkin operator R·(A·P). Every
// phase builds its rows into per-task lists with a dense accumulator and
// byte marks, then gathers them once into compressed rows.
#include "common/overwrite.hpp"
#include "linear/multigrid/level_rows.hpp"
#include "linear/multigrid/mg.hpp"
#include "linear/parallel.hpp"

#include <algorithm>
#include <cmath>

namespace zelk::zelkplan {

namespace {

// One task's scratch while it builds one sparse row: touched columns in order
// of first touch, values in the dense accumulator until taken.
struct RowBuilder {
    std::vector<double>& acc;
    std::vector<unsigned char>& mark;
    std::vector<long long>& cols;
    std::vector<double>& vals;
    long long const start = static_cast<long long>(cols.size());

    void touch(long long c) {
        if (!mark[c]) {
            mark[c] = 1;
            cols.push_back(c);
        }
    }
    void add(long long c, double a, double v) {
        touch(c);
        acc[c] = std::fma(a, v, acc[c]);
    }
    long long end() const { return static_cast<long long>(cols.size()); }
    // The value of column c, leaving its accumulator and mark clear.
    double take(long long c) {
        double const v = acc[c];
        acc[c] = 0;
        mark[c] = 0;
        return v;
    }
};

} // namespace

// Each task clears its own rows, so that their pages are first written by
// the thread that works in them.
void Mg::resize_scratch(int T, long long width, long long fine_width) {
    int const tasks = T > 1 ? T : 1;
    task_rows.resize(static_cast<size_t>(tasks));
    mg_tasks(tasks, [&](int t) {
        TaskRows& s = task_rows[static_cast<size_t>(t)];
        s.accumulator.assign(static_cast<size_t>(width), 0.0);
        s.values.clear();
        s.columns.clear();
        s.candidates.clear();
        s.coarse_marks.assign(static_cast<size_t>(width), 0);
        if (fine_width > 0) s.fine_marks.assign(static_cast<size_t>(fine_width), 0);
    });
}

template <class I>
void Mg::assemble_csr(long long rows, std::vector<long long> const& counts, std::vector<long long> const& starts,
                      std::vector<int> const& tasks, std::vector<long long>& offsets_out,
                      OverwriteVector<I>& columns_out, OverwriteVector<double>& values_out) const {
    mg_size_for_overwrite(offsets_out, static_cast<size_t>(rows) + 1);
    mg_offsets(rows, offsets_out.data(), [&](long long i) { return counts[i]; });
    size_for_overwrite(columns_out, static_cast<size_t>(offsets_out[rows]));
    size_for_overwrite(values_out, static_cast<size_t>(offsets_out[rows]));
    mg_for(rows, [&](long long i, int) {
        long long const c = counts[i];
        if (c <= 0) return;
        long long const* cols = task_rows[tasks[i]].columns.data() + starts[i];
        double const* vals = task_rows[tasks[i]].values.data() + starts[i];
        long long const to = offsets_out[i];
        for (long long e = 0; e < c; ++e) {
            columns_out[to + e] = static_cast<I>(cols[e]);
            values_out[to + e] = vals[e];
        }
    });
}

void Mg::coarsen(int l) {
    if (wide)
        coarsen_as<long long>(l);
    else
        coarsen_as<std::int32_t>(l);
}

template <class I>
void Mg::coarsen_as(int l) {
    CpuThreadPool* pool = cpu_thread_pool();
    // One reading of the thread count sizes the scratch and every loop of this
    // coarsening, so no task index can pass the scratch.
    int const T = pool->thread_count;
    auto rows = [&](long long count, auto&& body) { detail::mg_for_on(pool, T, count, body); };
    auto builder = [&](int t) {
        TaskRows& s = task_rows[t];
        return RowBuilder{s.accumulator, s.coarse_marks, s.columns, s.values};
    };
    auto records = [&](long long count) {
        size_t const c = static_cast<size_t>(count);
        mg_size_for_overwrite(row_counts, c);
        mg_size_for_overwrite(row_starts, c);
        mg_size_for_overwrite(row_tasks, c);
    };
    auto record = [&](long long row, int task, long long start, long long end) {
        row_starts[row] = start;
        row_counts[row] = end - start;
        row_tasks[row] = task;
    };

    if (static_cast<int>(levels.size()) < l + 2) levels.emplace_back();
    if (static_cast<int>(aggregates.size()) < l + 1) aggregates.emplace_back();
    if (static_cast<int>(prolongations.size()) < l + 1) prolongations.emplace_back();
    if (static_cast<int>(restrictions.size()) < l + 1) restrictions.emplace_back();
    MgLevel const& fine = levels[l];
    LevelRows<I> const F(fine);
    long long const n = fine.n;
    int const k = block_shift();
    long long const h = 1LL << k;
    long long const nc = (n + h - 1) / h;

    // Every level is numbered in tree order, so aggregate i >> k is the block
    // of 2^k consecutive tree positions (on level 0, order[i] >> k of the
    // caller's variable i).
    std::vector<long long>& agg = aggregates[l];
    mg_size_for_overwrite(agg, static_cast<size_t>(n));
    rows(n, [&](long long i, int) { agg[i] = i >> k; });

    MgTransfer& P = prolongations[l];
    MgTransfer& R = restrictions[l];

    // P row i: one damped Jacobi step on the tentative (piecewise constant)
    // prolongation, small entries dropped and the row renormalised to sum 1.
    records(n);
    resize_scratch(T, nc, 0);
    rows(n, [&](long long i, int t) {
        RowBuilder row = builder(t);
        long long const e0 = F.offsets[i], e1 = F.offsets[i + 1];
        double s = 0;
        for (long long e = e0; e < e1; ++e) s += F.weights[e];
        long long const own = agg[i];
        row.touch(own);
        row.acc[own] += 1 - damping;
        double const f = s > 0 ? damping / s : 0;
        for (long long e = e0; e < e1; ++e) row.add(agg[F.cols[e]], f, F.weights[e]);
        long long const end = row.end();
        double mu = 0;
        for (long long a = row.start; a < end; ++a) {
            double const v = std::fabs(row.acc[row.cols[a]]);
            if (v > mu) mu = v;
        }
        double const tau = drop_tolerance * mu;
        long long kept = row.start;
        double S = 0;
        for (long long a = row.start; a < end; ++a) {
            long long const c = row.cols[a];
            double const v = row.take(c);
            if (std::fabs(v) >= tau && v != 0) {
                row.cols[kept++] = c;
                row.vals.push_back(v);
                S += v;
            }
        }
        row.cols.resize(static_cast<size_t>(kept));
        if (S > 0)
            for (long long a = row.start; a < kept; ++a) row.vals[a] /= S;
        record(i, t, row.start, kept);
    });
    assemble_csr(n, row_counts, row_starts, row_tasks, P.offsets, P.cols.as<I>(), P.values);
    build_slices(P, n);
    TransferRows<I> const PR(P);

    // R row j gathers P's column j. Only the members of aggregate j and their
    // neighbours can name j in their P row, because A's pattern is symmetric.
    records(nc);
    resize_scratch(T, nc, n);
    rows(nc, [&](long long j, int t) {
        std::vector<long long>& cand = task_rows[t].candidates;
        std::vector<unsigned char>& mark = task_rows[t].fine_marks;
        std::vector<long long>& cols = task_rows[t].columns;
        std::vector<double>& vals = task_rows[t].values;
        auto touch = [&](long long c) {
            if (!mark[c]) {
                mark[c] = 1;
                cand.push_back(c);
            }
        };
        cand.clear();
        for (long long m = 0; m < h; ++m) {
            long long const p = j * h + m;
            if (p >= n) break;
            touch(p);
            for (long long e = F.offsets[p]; e < F.offsets[p + 1]; ++e) touch(F.cols[e]);
        }
        long long const start = static_cast<long long>(cols.size());
        for (long long const c : cand) {
            mark[c] = 0;
            for (long long e = PR.offsets[c]; e < PR.offsets[c + 1]; ++e) {
                if (PR.cols[e] == j) {
                    cols.push_back(c);
                    vals.push_back(PR.values[e]);
                    break;
                }
            }
        }
        record(j, t, start, static_cast<long long>(cols.size()));
    });
    assemble_csr(nc, row_counts, row_starts, row_tasks, R.offsets, R.cols.as<I>(), R.values);
    build_slices(R, nc);

    // A·P by rows: the row of P scaled by d_i, minus w_ij times P's row j.
    MgTransfer& AP = product;
    records(n);
    resize_scratch(T, nc, 0);
    rows(n, [&](long long i, int t) {
        RowBuilder row = builder(t);
        double const di = F.diag[i];
        for (long long e = PR.offsets[i]; e < PR.offsets[i + 1]; ++e) row.add(PR.cols[e], di, PR.values[e]);
        for (long long e = F.offsets[i]; e < F.offsets[i + 1]; ++e) {
            long long const j = F.cols[e];
            double const w = -F.weights[e];
            for (long long f = PR.offsets[j]; f < PR.offsets[j + 1]; ++f) row.add(PR.cols[f], w, PR.values[f]);
        }
        long long const end = row.end();
        for (long long a = row.start; a < end; ++a) row.vals.push_back(row.take(row.cols[a]));
        record(i, t, row.start, end);
    });
    assemble_csr(n, row_counts, row_starts, row_tasks, AP.offsets, AP.cols.as<I>(), AP.values);
    TransferRows<I> const APR(AP);
    TransferRows<I> const RR(R);

    // Galerkin row j of R·(A·P), stored as diagonal and negated off-diagonal
    // weights; nothing is dropped, so the coarse pattern stays symmetric.
    MgLevel& coarse = levels[l + 1];
    coarse.n = nc;
    coarse.lambda_max = 2.0;
    coarse.diag.assign(static_cast<size_t>(nc), 0.0); // the raw Galerkin diagonal first
    double* raw_diag = coarse.diag.data();
    records(nc);
    resize_scratch(T, nc, 0);
    rows(nc, [&](long long j, int t) {
        RowBuilder row = builder(t);
        for (long long e = RR.offsets[j]; e < RR.offsets[j + 1]; ++e) {
            long long const i = RR.cols[e];
            for (long long f = APR.offsets[i]; f < APR.offsets[i + 1]; ++f)
                row.add(APR.cols[f], RR.values[e], APR.values[f]);
        }
        long long const end = row.end();
        long long kept = row.start;
        for (long long a = row.start; a < end; ++a) {
            long long const c = row.cols[a];
            double const v = row.take(c);
            if (c == j) {
                raw_diag[j] = v;
            } else {
                row.cols[kept++] = c;
                row.vals.push_back(-v);
            }
        }
        row.cols.resize(static_cast<size_t>(kept));
        record(j, t, row.start, kept);
    });
    assemble_csr(nc, row_counts, row_starts, row_tasks, coarse.offsets, coarse.cols.as<I>(), coarse.weights);
    coarse.entry_count = coarse.offsets[nc];
    rows(nc, [&](long long j, int) { raw_diag[j] = raw_diag[j] > 0 ? raw_diag[j] : 1.0; });
}

} // namespace zelk::zelkplan
