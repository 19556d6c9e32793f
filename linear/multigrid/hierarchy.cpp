// Hierarchy build: level 0 renumbered into tree order, tree aggregation,
// smoothed prolongation, R = Pᵀ, Galerkin coarse operators, smoother
// coefficients and the coarsest factorisation. Every phase builds its rows
// into per-task lists with a dense accumulator and byte marks, then gathers
// them once into compressed rows.
#include "common/overwrite.hpp"
#include "linear/multigrid/level_rows.hpp"
#include "linear/multigrid/mg.hpp"
#include "linear/parallel.hpp"
#include "linear/reduced_matrix.hpp"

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

Mg::Mg() { levels.reserve(max_levels); }

int Mg::block_shift() const {
    for (int k = 1; k <= 16; ++k)
        if ((1LL << k) >= aggregate_size) return k;
    return 16;
}

void Mg::find_isolated(Laplacian const& A, std::vector<long long>& rows) {
    rows.clear();
    long long const* offsets = A.offsets.data();
    double const* w = A.weights.data();
    // A row stops at its first non-zero weight, so the common case reads one
    // weight per row.
    auto lone = [&](long long i) {
        for (long long e = offsets[i]; e < offsets[i + 1]; ++e)
            if (w[e] != 0) return 0.0;
        return 1.0;
    };
    if (mg_reduce(A.n, 0.0, lone, true) == 0) return;
    for (long long i = 0; i < A.n; ++i)
        if (lone(i) != 0) rows.push_back(i);
}

Mg::TopMap Mg::top_map() const {
    if (!isolated.empty()) return {rest_variable.data(), rest_position.data()};
    if (order_applies(system_n)) return {inverse_order.data(), order.data()};
    return {nullptr, nullptr};
}

void Mg::setup(Laplacian const& A) {
    // Every row of A enters the hierarchy; only the solve sets rows apart.
    isolated.clear();
    build(A);
}

void Mg::build(Laplacian const& A) {
    // Levels, aggregates and transfers of the previous build are overwritten
    // in place, so their storage is reused; the lists are cut to the new
    // depth at the end. The level list must never move (references to a
    // level are held across the append of the next).
    bool const w = A.n >= wide_from;
    if (w != wide) {
        levels.clear();
        prolongations.clear();
        restrictions.clear();
        product = MgTransfer{};
        wide = w;
    }
    levels.reserve(max_levels);
    if (levels.empty()) levels.emplace_back();
    system_n = A.n;
    rest_variable.clear();
    rest_position.clear();
    rest_first = 0;
    if (!isolated.empty()) {
        // The rest in tree order (in index order without a usable order).
        bool const by_order = order_applies(A.n);
        rest_position.assign(static_cast<size_t>(A.n), 0);
        for (long long const i : isolated) rest_position[i] = -1;
        rest_variable.reserve(static_cast<size_t>(A.n) - isolated.size());
        for (long long p = 0; p < A.n; ++p) {
            long long const i = by_order ? inverse_order[p] : p;
            if (rest_position[i] < 0) continue;
            rest_position[i] = static_cast<long long>(rest_variable.size());
            rest_variable.push_back(i);
        }
        while (rest_first < A.n && rest_position[rest_first] < 0) ++rest_first;
    }
    load_top(A);

    int l = 0;
    for (; levels[l].n > coarse_size && l < max_levels - 1; ++l) coarsen(l);
    size_t const depth = static_cast<size_t>(l) + 1;
    levels.resize(depth);
    aggregates.resize(depth - 1);
    prolongations.resize(depth - 1);
    restrictions.resize(depth - 1);

    for (size_t k = 0; k < depth; ++k) {
        MgLevel& level = levels[k];
        size_t const n = static_cast<size_t>(level.n);
        for (std::vector<double>* v : {&level.x, &level.r, &level.dir, &level.next}) {
            mg_reserve(*v, n);
            v->assign(n, 0.0);
        }
        if (k == 0) {
            level.b.clear();
        } else {
            mg_reserve(level.b, n);
            level.b.assign(n, 0.0);
        }
        relax_coefficients(level);
        if (k > 0) {
            build_slices(level);
            build_wave(level);
        }
    }
    factor_coarsest();
}

void Mg::load_top(Laplacian const& A) {
    if (wide)
        load_top_as<long long>(A);
    else
        load_top_as<std::int32_t>(A);
}

template <class I>
void Mg::load_top_as(Laplacian const& A) {
    MgLevel& top = levels[0];
    long long const n = A.n - static_cast<long long>(isolated.size());
    TopMap const map = top_map();
    long long const* var = map.var;
    long long const* pos = map.pos;
    long long const* from = A.offsets.data();
    long long const* cols = A.cols.data();
    double const* weights = A.weights.data();
    bool const drops = !isolated.empty();
    system = &A;

    // Level-0 row q holds variable var[q]; its entries keep their stored
    // order, so every row sum is the caller's row sum. The entries of a
    // variable solved directly leave the rows (the solve moves them to the
    // right-hand side).
    auto count = [&](long long q) {
        long long const i = var ? var[q] : q;
        if (!drops) return from[i + 1] - from[i];
        long long c = 0;
        for (long long e = from[i]; e < from[i + 1]; ++e) c += pos[cols[e]] >= 0;
        return c;
    };
    top.n = n;
    top.lambda_max = 2.0;
    mg_size_for_overwrite(top.offsets, static_cast<size_t>(n) + 1);
    long long* offsets = top.offsets.data();
    mg_offsets(n, offsets, count);
    long long const entries = offsets[n];
    top.entry_count = entries;
    OverwriteVector<I>& to_cols = top.cols.as<I>();
    size_for_overwrite(to_cols, static_cast<size_t>(entries));
    size_for_overwrite(top.weights, static_cast<size_t>(entries));
    mg_size_for_overwrite(top.diag, static_cast<size_t>(n));
    I* out_cols = to_cols.data();
    double* out_weights = top.weights.data();
    double* out_diag = top.diag.data();
    mg_for(n, [&](long long q, int) {
        long long const i = var ? var[q] : q;
        long long o = offsets[q];
        for (long long e = from[i]; e < from[i + 1]; ++e) {
            long long const c = pos ? pos[cols[e]] : cols[e];
            if (c < 0) continue;
            out_cols[o] = static_cast<I>(c);
            out_weights[o] = weights[e];
            ++o;
        }
        out_diag[q] = A.diag[i];
    });
    build_slices(top);
    build_wave(top);
}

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

void Mg::relax_coefficients(MgLevel& level) const {
    long long const n = level.n;
    level.relax.resize(static_cast<size_t>(n));
    long long const* offsets = level.offsets.data();
    double const* w = level.weights.data();
    double const* diag = level.diag.data();
    double* relax = level.relax.data();
    // Weights d_i / (d_i² + Σ w_ij²): the diagonal M minimising ‖I − M·A‖_F
    // (SPAI-0, Bröker and Grote 2002), a Jacobi scaling that stays stable on
    // coarse rows whose diagonal does not dominate. The same pass bounds the
    // spectrum of diag(relax)·A by Gershgorin's circles; a maximum does not
    // depend on the order of its terms.
    double const lambda = mg_reduce(
        n, 0.0,
        [&](long long i) {
            double const d = diag[i];
            double f = d * d;
            double s = d;
            for (long long e = offsets[i]; e < offsets[i + 1]; ++e) {
                f = std::fma(w[e], w[e], f);
                s += std::fabs(w[e]);
            }
            double const m = f > 0 ? d / f : 0;
            relax[i] = m;
            return m * s;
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
    bool const built = wide ? reduced_matrix(N, last.offsets.data(), last.cols.wide.data(), last.weights.data(),
                                             last.diag.data(), false, M)
                            : reduced_matrix(N, last.offsets.data(), last.cols.narrow.data(), last.weights.data(),
                                             last.diag.data(), false, M);
    if (!built) return;
    coarsest.compute(M);
    coarsest_usable = coarsest.info() == Eigen::Success;
    coarsest_rhs.resize(N - 1);
    coarsest_solution.resize(N - 1);
}

} // namespace zelk::zelkplan
