// Residual functionals of the damped Newton iteration: the plain mass error
// and the ratio transforms (log, Box-Cox, ratio) that weigh small cells up.
#pragma once

#include <cstdint>
#include <vector>

namespace zelk {
class CpuThreadPool;
}

namespace zelk::zelkplan {

// Any value other than 0, 1 and 2 selects the ratio residual.
enum class ResidualMode : std::int32_t {
    lin = 0,
    log = 1,
    box_cox = 2,
    ratio = 3,
};

// f(rho) and f'(rho) of a nonlinear mode; mode 0 is not a ratio transform and
// must not be passed. Box-Cox with power 0 is the log transform exactly.
double residual_value(std::int32_t mode, double power, double rho);
double residual_slope(std::int32_t mode, double power, double rho);

// lin: |nu - Y|_2. Other modes: the 2-norm of f(max(1e-300, Y_i / nu_i)) about
// its mean, so that a common scale factor of all masses costs nothing. With a
// pool the transforms of large vectors are evaluated on its threads; every
// sum still runs on the calling thread in index order, so the result does
// not depend on the pool.
double residual_norm(std::int32_t mode, double power, std::vector<double> const& targets,
                     std::vector<double> const& split_masses, CpuThreadPool* pool = nullptr);

// b (resized to the mass count) gets the linearised correction of the mode:
// nu'_i - m_i (lin), or c_i (mu - f(rho_i)) with c_i = nu'_i / f'(rho_i) and
// mu the c-weighted mean of f; 0 where nu'_i is not > 0. Not centred. The
// pool as for residual_norm.
void right_hand_side(std::int32_t mode, double power, std::vector<double> const& masses,
                     std::vector<double> const& targets, std::vector<double>& b, CpuThreadPool* pool = nullptr);

// Subtracts the plain mean of all entries from every entry.
void centre(std::vector<double>& b);

} // namespace zelk::zelkplan
