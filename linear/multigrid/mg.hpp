// Aggregation multigrid along the BSP tree order as the preconditioner of a
// conjugate gradient: blocks of 2^k consecutive tree positions form the
// aggregates, the tentative prolongation is smoothed by one damped Jacobi step
// (Vanek, Mandel and Brezina 1996), coarse operators are Galerkin products and
// every level is smoothed by Chebyshev polynomials (Adams, Brezina, Hu and
// Tuminaro 2003). Earlier solutions seed the initial guess by an A-norm
// projection onto their span.
#pragma once

#include "linear/linear_solver.hpp"

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <cstdint>
#include <vector>

namespace zelk::zelkplan {

// One level; the operator is (A x)_i = diag_i·x_i − Σ weights_e·x_cols_e.
struct MgLevel {
    long long n = 0;
    long long entry_count = 0;
    // Level 0 views the caller's matrix during a solve; coarse levels view
    // their own storage below.
    long long const* offsets = nullptr;
    long long const* cols = nullptr;
    double const* weights = nullptr;
    double const* diag = nullptr;
    std::vector<long long> own_offsets;
    std::vector<long long> own_cols;
    std::vector<double> own_weights;
    std::vector<double> own_diag;
    std::vector<double> relax; // relaxation weights of the Chebyshev smoother
    double lambda_max = 2.0;   // bound on the spectrum of diag(relax)·A
    std::vector<double> x, b, r, dir, next;
};

// A prolongation or restriction in compressed rows.
struct MgTransfer {
    std::vector<long long> offsets;
    std::vector<long long> cols;
    std::vector<double> values;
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

    void setup(Laplacian const& A);
    void coarsen(int l);
    void relax_coefficients(MgLevel& level) const;
    void factor_coarsest();
    void resize_scratch(int T, long long width, long long fine_width);
    void assemble_csr(long long rows, std::vector<long long> const& counts, std::vector<long long> const& starts,
                      std::vector<int> const& tasks, std::vector<long long>& offsets_out,
                      std::vector<long long>& columns_out, std::vector<double>& values_out) const;

    bool cg(std::vector<double> const& b, std::vector<double>& x);
    void cycle(int l);
    void chebyshev(MgLevel& level, int degree, bool zero_start) const;
    void residual(MgLevel& level) const;
    void matvec(MgLevel const& level, std::vector<double> const& x, std::vector<double>& y) const;
    void center(std::vector<double>& v) const;
    double dot(std::vector<double> const& a, std::vector<double> const& c) const;

    // log2 of the aggregate block: the smallest k in [1, 16] with 2^k >= aggregate_size.
    int block_shift() const;
    // The order is used only while its length matches level 0.
    bool order_applies(long long n) const { return !order.empty() && static_cast<long long>(order.size()) == n; }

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
    std::vector<MgLevel> levels;
    std::vector<std::vector<long long>> aggregates;
    std::vector<MgTransfer> prolongations;
    std::vector<MgTransfer> restrictions;
    std::vector<double> r, z, p, q;
    std::vector<std::vector<double>> recycled;
    std::vector<std::vector<double>> recycled_images;
    std::int32_t solves_since_setup = 0;
    std::vector<std::vector<double>> task_accumulators;
    std::vector<std::vector<double>> task_values;
    std::vector<std::vector<long long>> task_columns;
    std::vector<std::vector<long long>> task_candidates;
    std::vector<std::vector<unsigned char>> task_coarse_marks;
    std::vector<std::vector<unsigned char>> task_fine_marks;
    CoarseFactor coarsest;
    bool coarsest_usable = false;
    Eigen::VectorXd coarsest_rhs;
    Eigen::VectorXd coarsest_solution;
};

} // namespace zelk::zelkplan
