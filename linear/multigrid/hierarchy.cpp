// Hierarchy build: tree aggregation, smoothed prolongation, R = Pᵀ, Galerkin
// coarse operators, smoother coefficients and the coarsest factorisation.
// Every phase builds its rows into per-task lists with a dense accumulator
// and byte marks, then gathers them once into compressed rows.
#include "linear/multigrid/mg.hpp"

#include "linear/parallel.hpp"
#include "linear/reduced_matrix.hpp"

#include <cmath>

namespace zelk::zelkplan {

namespace {

// Per-row records of one phase: where each row's entries sit in its task's lists.
struct RowRecords {
    std::vector<long long> counts, starts;
    std::vector<int> tasks;

    void resize(long long rows) {
        counts.assign(static_cast<size_t>(rows), 0);
        starts.assign(static_cast<size_t>(rows), 0);
        tasks.assign(static_cast<size_t>(rows), 0);
    }
    void record(long long row, int task, long long start, long long end) {
        starts[row] = start;
        counts[row] = end - start;
        tasks[row] = task;
    }
};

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

void point_at_own_storage(MgLevel& level) {
    level.offsets = level.own_offsets.data();
    level.cols = level.own_cols.data();
    level.weights = level.own_weights.data();
    level.diag = level.own_diag.data();
}

} // namespace

Mg::Mg() { levels.reserve(max_levels); }

int Mg::block_shift() const {
    for (int k = 1; k <= 16; ++k)
        if ((1LL << k) >= aggregate_size) return k;
    return 16;
}

void Mg::setup(Laplacian const& A) {
    levels.clear();
    aggregates.clear();
    prolongations.clear();
    restrictions.clear();
    // Coarse levels view their own vectors, so the level list must never move.
    levels.reserve(max_levels);

    MgLevel& top = levels.emplace_back();
    top.n = A.n;
    top.entry_count = A.offsets[A.n];
    top.offsets = A.offsets.data();
    top.cols = A.cols.data();
    top.weights = A.weights.data();
    top.diag = A.diag.data();
    top.lambda_max = 2.0;

    for (int l = 0; levels[l].n > coarse_size && l < max_levels - 1; ++l) coarsen(l);

    for (MgLevel& level : levels) {
        size_t const n = static_cast<size_t>(level.n);
        level.x.assign(n, 0.0);
        level.b.assign(n, 0.0);
        level.r.assign(n, 0.0);
        level.dir.assign(n, 0.0);
        level.next.assign(n, 0.0);
        relax_coefficients(level);
    }
    factor_coarsest();
}

void Mg::resize_scratch(int T, long long width, long long fine_width) {
    size_t const tasks = static_cast<size_t>(T > 1 ? T : 1);
    task_accumulators.resize(tasks);
    task_values.resize(tasks);
    task_columns.resize(tasks);
    task_candidates.resize(tasks);
    task_coarse_marks.resize(tasks);
    task_fine_marks.resize(tasks);
    for (size_t t = 0; t < tasks; ++t) {
        task_accumulators[t].assign(static_cast<size_t>(width), 0.0);
        task_values[t].clear();
        task_columns[t].clear();
        task_candidates[t].clear();
        task_coarse_marks[t].assign(static_cast<size_t>(width), 0);
        if (fine_width > 0) task_fine_marks[t].assign(static_cast<size_t>(fine_width), 0);
    }
}

void Mg::assemble_csr(long long rows, std::vector<long long> const& counts, std::vector<long long> const& starts,
                      std::vector<int> const& tasks, std::vector<long long>& offsets_out,
                      std::vector<long long>& columns_out, std::vector<double>& values_out) const {
    offsets_out.assign(static_cast<size_t>(rows) + 1, 0);
    for (long long i = 0; i < rows; ++i) offsets_out[i + 1] = offsets_out[i] + counts[i];
    columns_out.resize(static_cast<size_t>(offsets_out[rows]));
    values_out.resize(static_cast<size_t>(offsets_out[rows]));
    mg_for(rows, [&](long long i, int) {
        long long const c = counts[i];
        if (c <= 0) return;
        std::vector<long long> const& cols = task_columns[tasks[i]];
        std::vector<double> const& vals = task_values[tasks[i]];
        long long const from = starts[i], to = offsets_out[i];
        for (long long e = 0; e < c; ++e) {
            columns_out[to + e] = cols[from + e];
            values_out[to + e] = vals[from + e];
        }
    });
}

void Mg::coarsen(int l) {
    CpuThreadPool* pool = cpu_thread_pool();
    // One reading of the thread count sizes the scratch and every loop of this
    // coarsening, so no task index can pass the scratch.
    int const T = pool->thread_count;
    auto rows = [&](long long count, auto&& body) { detail::mg_for_on(pool, T, count, body); };
    auto builder = [&](int t) {
        return RowBuilder{task_accumulators[t], task_coarse_marks[t], task_columns[t], task_values[t]};
    };

    MgLevel const& fine = levels[l];
    long long const n = fine.n;
    int const k = block_shift();
    long long const h = 1LL << k;
    long long const nc = (n + h - 1) / h;
    bool const by_order = (l == 0 && order_applies(n));

    std::vector<long long>& agg = aggregates.emplace_back(static_cast<size_t>(n));
    rows(n, [&](long long i, int) { agg[i] = (by_order ? order[i] : i) >> k; });

    MgTransfer& P = prolongations.emplace_back();
    MgTransfer& R = restrictions.emplace_back();
    RowRecords rec;

    // P row i: one damped Jacobi step on the tentative (piecewise constant)
    // prolongation, small entries dropped and the row renormalised to sum 1.
    rec.resize(n);
    resize_scratch(T, nc, 0);
    rows(n, [&](long long i, int t) {
        RowBuilder row = builder(t);
        long long const e0 = fine.offsets[i], e1 = fine.offsets[i + 1];
        double s = 0;
        for (long long e = e0; e < e1; ++e) s += fine.weights[e];
        long long const own = agg[i];
        row.touch(own);
        row.acc[own] += 1 - damping;
        double const f = s > 0 ? damping / s : 0;
        for (long long e = e0; e < e1; ++e) row.add(agg[fine.cols[e]], f, fine.weights[e]);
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
        rec.record(i, t, row.start, kept);
    });
    assemble_csr(n, rec.counts, rec.starts, rec.tasks, P.offsets, P.cols, P.values);

    // R row j gathers P's column j. Only the members of aggregate j and their
    // neighbours can name j in their P row, because A's pattern is symmetric.
    rec.resize(nc);
    resize_scratch(T, nc, n);
    rows(nc, [&](long long j, int t) {
        std::vector<long long>& cand = task_candidates[t];
        std::vector<unsigned char>& mark = task_fine_marks[t];
        std::vector<long long>& cols = task_columns[t];
        std::vector<double>& vals = task_values[t];
        auto touch = [&](long long c) {
            if (!mark[c]) {
                mark[c] = 1;
                cand.push_back(c);
            }
        };
        cand.clear();
        for (long long m = 0; m < h; ++m) {
            long long p = j * h + m;
            if (p >= n) break;
            if (by_order) p = inverse_order[p];
            touch(p);
            for (long long e = fine.offsets[p]; e < fine.offsets[p + 1]; ++e) touch(fine.cols[e]);
        }
        long long const start = static_cast<long long>(cols.size());
        for (long long const c : cand) {
            mark[c] = 0;
            for (long long e = P.offsets[c]; e < P.offsets[c + 1]; ++e) {
                if (P.cols[e] == j) {
                    cols.push_back(c);
                    vals.push_back(P.values[e]);
                    break;
                }
            }
        }
        rec.record(j, t, start, static_cast<long long>(cols.size()));
    });
    assemble_csr(nc, rec.counts, rec.starts, rec.tasks, R.offsets, R.cols, R.values);

    // A·P by rows: the row of P scaled by d_i, minus w_ij times P's row j.
    MgTransfer AP;
    rec.resize(n);
    resize_scratch(T, nc, 0);
    rows(n, [&](long long i, int t) {
        RowBuilder row = builder(t);
        double const di = fine.diag[i];
        for (long long e = P.offsets[i]; e < P.offsets[i + 1]; ++e) row.add(P.cols[e], di, P.values[e]);
        for (long long e = fine.offsets[i]; e < fine.offsets[i + 1]; ++e) {
            long long const j = fine.cols[e];
            double const w = -fine.weights[e];
            for (long long f = P.offsets[j]; f < P.offsets[j + 1]; ++f) row.add(P.cols[f], w, P.values[f]);
        }
        long long const end = row.end();
        for (long long a = row.start; a < end; ++a) row.vals.push_back(row.take(row.cols[a]));
        rec.record(i, t, row.start, end);
    });
    assemble_csr(n, rec.counts, rec.starts, rec.tasks, AP.offsets, AP.cols, AP.values);

    // Galerkin row j of R·(A·P), stored as diagonal and negated off-diagonal
    // weights; nothing is dropped, so the coarse pattern stays symmetric.
    MgLevel coarse;
    coarse.n = nc;
    coarse.lambda_max = 2.0;
    std::vector<double> raw_diag(static_cast<size_t>(nc), 0.0);
    rec.resize(nc);
    resize_scratch(T, nc, 0);
    rows(nc, [&](long long j, int t) {
        RowBuilder row = builder(t);
        for (long long e = R.offsets[j]; e < R.offsets[j + 1]; ++e) {
            long long const i = R.cols[e];
            for (long long f = AP.offsets[i]; f < AP.offsets[i + 1]; ++f) row.add(AP.cols[f], R.values[e], AP.values[f]);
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
        rec.record(j, t, row.start, kept);
    });
    assemble_csr(nc, rec.counts, rec.starts, rec.tasks, coarse.own_offsets, coarse.own_cols, coarse.own_weights);
    coarse.entry_count = coarse.own_offsets[nc];
    coarse.own_diag.resize(static_cast<size_t>(nc));
    rows(nc, [&](long long j, int) { coarse.own_diag[j] = raw_diag[j] > 0 ? raw_diag[j] : 1.0; });
    point_at_own_storage(levels.emplace_back(std::move(coarse)));
}

void Mg::relax_coefficients(MgLevel& level) const {
    long long const n = level.n;
    level.relax.resize(static_cast<size_t>(n));
    // Weights d_i / (d_i² + Σ w_ij²): the diagonal M minimising ‖I − M·A‖_F
    // (SPAI-0, Bröker and Grote 2002), a Jacobi scaling that stays stable on
    // coarse rows whose diagonal does not dominate.
    mg_for(n, [&](long long i, int) {
        double const d = level.diag[i];
        double f = d * d;
        for (long long e = level.offsets[i]; e < level.offsets[i + 1]; ++e)
            f = std::fma(level.weights[e], level.weights[e], f);
        level.relax[i] = f > 0 ? d / f : 0;
    });
    // Gershgorin bound of diag(relax)·A.
    double const lambda = mg_reduce(
        n, 0.0,
        [&](long long i) {
            double s = level.diag[i];
            for (long long e = level.offsets[i]; e < level.offsets[i + 1]; ++e) s += std::fabs(level.weights[e]);
            return level.relax[i] * s;
        },
        true);
    level.lambda_max = lambda > 0 ? lambda : 2.0;
}

void Mg::factor_coarsest() {
    coarsest_usable = false;
    MgLevel const& last = levels.back();
    long long const N = last.n;
    if (N <= 1) return;
    // Past Eigen's int indices the V-cycle falls back to the long Chebyshev run.
    Eigen::SparseMatrix<double> M;
    if (!reduced_matrix(N, last.offsets, last.cols, last.weights, last.diag, false, M)) return;
    coarsest.compute(M);
    coarsest_usable = coarsest.info() == Eigen::Success;
    coarsest_rhs.resize(N - 1);
    coarsest_solution.resize(N - 1);
}

} // namespace zelk::zelkplan
