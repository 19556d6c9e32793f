// Aggregation multigrid along the BSP tree order as the preconditioner of a
// conjugate gradient: blocks of 2^k consecutive tree positions form the
// aggregates, the tentative prolongation is smoothed by one damped Jacobi step
// (Vanek, Mandel and Brezina 1996), coarse operators are Galerkin products and
// every level is smoothed by Chebyshev polynomials (Adams, Brezina, Hu and
// Tuminaro 2003). Earlier solutions seed the initial guess by an A-norm
// projection onto their span.
//
// Internally every level is numbered in tree order: level 0 holds the
// caller's matrix renumbered by tree position, so an aggregate's rows and
// most of their neighbours sit together in memory, and coarse variable j
// stands for block j on every level. All vectors of the solve live in that
// numbering; only the right-hand side and the solution are translated.
//
// A row without any non-zero weight (an empty cell: the diagonal alone) is
// decoupled from the graph and solved directly, x_i = b_i / d_i. Level 0
// holds only the other rows, the rest: the constant vector is the null
// space of the rest, not of the whole matrix, so the mean-removal gauge,
// the hierarchy and the recycled solutions act on the rest alone.
#pragma once

#include "common/overwrite.hpp"
#include "linear/linear_solver.hpp"

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <climits>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace zelk::zelkplan {

// Column indices of a sparse matrix in 32 bits while the system's variables
// fit, so every gather streams a third less memory; in 64 bits beyond that.
// One of the two lists is in use for a whole hierarchy.
struct MgColumns {
    OverwriteVector<std::int32_t> narrow;
    OverwriteVector<long long> wide;

    template <class I>
    OverwriteVector<I>& as() {
        if constexpr (std::is_same_v<I, std::int32_t>)
            return narrow;
        else
            return wide;
    }
    template <class I>
    OverwriteVector<I> const& as() const {
        if constexpr (std::is_same_v<I, std::int32_t>)
            return narrow;
        else
            return wide;
    }
    // Entry e of whichever list is in use (for inspection, not for row loops).
    long long operator[](size_t e) const { return wide.empty() ? narrow[e] : wide[e]; }
};

// A level's or a transfer's rows in groups of four, the entries of a group
// interleaved: entry k of row 4g + l at start[g] + 4k + l, each row padded
// to the group's longest with column 0 and a zero value whose product adds
// nothing to the row's sum. Only the full groups are held; the last n mod 4
// rows are read from the compressed rows.
struct MgSlices {
    std::vector<long long> start; // per group, and the end
    OverwriteVector<std::int32_t> cols;
    OverwriteVector<double> weights;
    OverwriteVector<std::int32_t> lengths; // entries of each row of the full groups
};

// A level's rows cut for sweeps that run two or three consecutive passes of
// the V-cycle together: each task's slice of rows in blocks, pass p + 1 one
// block behind pass p, so a block's matrix rows and vectors are read again
// while they are still in cache. A row may run pass p + 1 once pass p is done
// for every row it reads; in tree order that holds for a row whose columns
// all lie in its own slice and within a block of it. The groups of four that
// hold any other row (far groups) run the first pass before the sweep and the
// last pass after it, so every row still sees exactly the values it would in
// pass-by-pass order.
struct MgWave {
    int tasks = 0;          // the thread count it was cut for; 0 when not in use
    long long block = 0;    // rows per block, a multiple of four
    std::vector<long long> slice; // tasks + 1 boundaries, multiples of four but the last (n)
    std::vector<unsigned char> far; // per group of four rows
    std::vector<std::vector<long long>> far_runs; // per task, [begin, end) rows of far groups, flattened
};

// One level; the operator is (A x)_i = diag_i·x_i − Σ weights_e·x_cols_e, in
// the level's own compressed rows.
struct MgLevel {
    long long n = 0;
    long long entry_count = 0;
    std::vector<long long> offsets; // n + 1
    MgColumns cols;
    OverwriteVector<double> weights;
    std::vector<double> diag;
    // The same rows for products four rows at a time in vector lanes (the
    // x86-64-v3 build with 32-bit columns; empty otherwise).
    MgSlices slices;
    MgWave wave;
    std::vector<double> relax; // relaxation weights of the Chebyshev smoother
    double lambda_max = 2.0;   // bound on the spectrum of diag(relax)·A
    // Level 0 reads its right-hand side from the conjugate gradient's residual
    // and keeps b empty.
    std::vector<double> x, b, r, dir, next;
};

// A prolongation or restriction in compressed rows.
struct MgTransfer {
    std::vector<long long> offsets;
    MgColumns cols;
    OverwriteVector<double> values;
    MgSlices slices; // as a level's (the V-cycle's transfers only)
};

// Solves G y = c for a small symmetric positive definite G (m×m by rows) in
// place in c, after a ridge of 1e-12 times the mean diagonal; G is
// overwritten. False when m <= 0, the trace or a pivot is not positive.
bool dense_cholesky_solve(std::vector<double>& G, std::vector<double>& c, int m);

class Mg final : public LinearSolver {
public:
    using CoarseFactor = Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>>;

    static constexpr int max_levels = 25;

    Mg();

    bool solve(Laplacian const& A, std::vector<double> const& b, std::vector<double>& x) override;
    char const* name() const override {
        return "in-house multigrid ( tree aggregation, smoothed prolongation, Chebyshev )";
    }
    void set_order(std::vector<long long> const& order) override;

    // Builds the whole hierarchy for A, level 0 included, over every row
    // (the solve builds it over the rest).
    void setup(Laplacian const& A);
    // The rows of A without a non-zero weight, ascending.
    static void find_isolated(Laplacian const& A, std::vector<long long>& rows);
    // Level 0 becomes A renumbered into tree order (every solve renews it).
    void load_top(Laplacian const& A);
    void coarsen(int l);
    void relax_coefficients(MgLevel& level) const;
    // The level's slices from its compressed rows, where lanes are built in.
    void build_slices(MgLevel& level) const;
    void build_slices(MgTransfer& transfer, long long rows) const;
    // The level's blocks and far groups for the sweeps (none below wave_rows).
    void build_wave(MgLevel& level) const;
    void factor_coarsest();
    void resize_scratch(int T, long long width, long long fine_width);
    template <class I>
    void assemble_csr(long long rows, std::vector<long long> const& counts, std::vector<long long> const& starts,
                      std::vector<int> const& tasks, std::vector<long long>& offsets_out,
                      OverwriteVector<I>& columns_out, OverwriteVector<double>& values_out) const;

    // The solve proper on level 0; b and x in the caller's numbering.
    bool cg(std::vector<double> const& b, std::vector<double>& x);
    // One V-cycle from level l down towards the right-hand side b (level 0's
    // comes from the conjugate gradient, the others' from their b); leaves
    // the correction in level l's x and returns the sum of its entries when
    // asked (taken in the last pass that writes x where there is one).
    double cycle(int l, double const* b, bool want_sum);
    void matvec(MgLevel const& level, std::vector<double> const& x, std::vector<double>& y) const;
    void center(std::vector<double>& v) const;
    double dot(std::vector<double> const& a, std::vector<double> const& c) const;

    // log2 of the aggregate block: the smallest k in [1, 16] with 2^k >= aggregate_size.
    int block_shift() const;
    // The order is used only while its length matches the system.
    bool order_applies(long long n) const { return !order.empty() && static_cast<long long>(order.size()) == n; }

    // Level-0 row q holds the caller's variable var[q], and variable i sits
    // in level-0 row pos[i] (−1 when it is solved directly); a null map is
    // the identity.
    struct TopMap {
        long long const* var;
        long long const* pos;
    };
    TopMap top_map() const;

    std::int32_t aggregate_size = 8;
    std::int32_t smoothing_degree = 3;
    double eigenvalue_ratio = 10.0;
    std::int32_t recycled_count = 2;
    double damping = 0.7;
    double drop_tolerance = 0.2;
    std::int32_t coarse_size = 1000;
    std::int32_t coarsest_degree = 120;
    std::int32_t reuse_count = 4;
    double tolerance = 1e-6;
    std::int32_t max_iterations = 20000;
    std::vector<long long> inverse_order;
    std::vector<long long> order;
    long long system_n = 0;              // A.n of the current hierarchy
    std::vector<long long> isolated;     // rows solved directly, ascending
    std::vector<long long> found_isolated; // those of the system being solved
    // With isolated rows only: level-0 row → variable, variable → level-0
    // row (−1 when isolated), and the variable whose value the gauge sets to
    // 0 (the first of the rest).
    std::vector<long long> rest_variable;
    std::vector<long long> rest_position;
    long long rest_first = 0;
    Laplacian const* system = nullptr; // the caller's matrix, during one solve
    std::vector<MgLevel> levels;
    std::vector<std::vector<long long>> aggregates; // in each level's tree numbering
    std::vector<MgTransfer> prolongations;
    std::vector<MgTransfer> restrictions;
    std::vector<double> r, z, p, q;
    std::vector<double> solution; // the iterate in tree order
    std::vector<std::vector<double>> recycled; // in tree order
    std::vector<std::vector<double>> recycled_images;
    std::int32_t solves_since_setup = 0;
    // One build task's row scratch, on cache lines of its own: a task
    // writes its lists' headers at every entry it appends, and headers of
    // two tasks on one line would send that line from core to core.
    struct alignas(64) TaskRows {
        std::vector<double> accumulator;
        std::vector<double> values;
        std::vector<long long> columns;
        std::vector<long long> candidates;
        std::vector<unsigned char> coarse_marks;
        std::vector<unsigned char> fine_marks;
    };
    std::vector<TaskRows> task_rows;
    // Per-row records of a build phase: entries, start in the task's lists, task.
    std::vector<long long> row_counts, row_starts;
    std::vector<int> row_tasks;
    MgTransfer product; // A·P of the coarsening in progress
    CoarseFactor coarsest;
    bool coarsest_usable = false;
    Eigen::VectorXd coarsest_rhs;
    Eigen::VectorXd coarsest_solution;
    // Systems of at least this many variables use 64-bit columns (a test
    // lowers it to run the wide path on small systems); fixed per hierarchy.
    long long wide_from = INT32_MAX;
    bool wide = false;
    // Levels of at least this many rows run their smoothing in sweeps of
    // blocks of about wave_entries stored entries (tests lower both).
    long long wave_rows = 131072;
    long long wave_entries = 16384;

private:
    // setup once isolated holds the rows of A to solve directly.
    void build(Laplacian const& A);
    template <class I>
    void load_top_as(Laplacian const& A);
    template <class I>
    void coarsen_as(int l);
    template <class I>
    void matvec_as(MgLevel const& level, double const* x, double* y) const;
    template <class I>
    bool cg_as(std::vector<double> const& b, std::vector<double>& x);
    template <class I>
    double cycle_as(int l, double const* b, bool started, bool want_sum);
    template <class I>
    double chebyshev_as(MgLevel& level, int degree, bool zero_start, double const* b, bool started,
                        bool want_sum) const;
    // Pre-smoothing from zero followed by the residual, and post-smoothing
    // from the corrected x, in sweeps (the level's wave must be in use).
    template <class I>
    void pre_smooth_swept(MgLevel& level, double const* b, bool started) const;
    template <class I>
    double post_smooth_swept(MgLevel& level, double const* b, bool want_sum) const;
    bool swept(MgLevel const& level) const;
    // Whether level l's V-cycle opens with a Chebyshev run from zero whose
    // first pass the producer of its right-hand side can take over.
    int opening_degree(int l) const;
};

} // namespace zelk::zelkplan
