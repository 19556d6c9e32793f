/*
 * Evaluates the residual transforms of the damped Newton iteration and the quantities built on
 * them. residual_norm measures how far the masses are from the targets, right_hand_side forms the
 * linearised correction, and centre removes a mean from it. The per-entry transforms may run in
 * slices on a thread pool. Every reduction is a serial loop in index order on the calling thread,
 * so results are the same with or without a pool.
 */
#include "solve/newton/residual.hpp"

#include "solve/newton/pool_slices.hpp"

#include <algorithm>
#include <cmath>

namespace zelk::zelkplan {

namespace {

// Box-Cox with power 0 is the limit of (rho^p - 1)/p, so it is routed to log instead of dividing
// by zero.
bool is_log(std::int32_t mode, double power) {
    return mode == 1 || (mode == 2 && power == 0.0);
}

// Below this many entries a vector's transforms stay on the calling thread.
constexpr std::size_t pooled_entries = 32768;

// body(b, e) over the entries [0, n): in static slices on the pool's
// threads for a large n, else once on the calling thread.
template <class Body>
void for_slices(CpuThreadPool* pool, std::size_t n, Body const& body) {
    // A pool of one thread is treated like no pool.
    if (!pool || pool->thread_count < 2 || n < pooled_entries)
        body(std::size_t{0}, n);
    else
        run_slices(*pool, n, body);
}

// max(1e-300, a / b) with the floor first, so that 0/0 and other NaN ratios
// fall to the floor as well.
double ratio(double a, double b) {
    return std::max(1e-300, a / b);
}

} // namespace

double residual_value(std::int32_t mode, double power, double rho) {
    if (is_log(mode, power)) return std::log(rho);
    if (mode == 2) return (std::pow(rho, power) - 1.0) / power;
    // Every mode other than 1 and 2 (mode 3 and any unknown value) is the ratio residual rho - 1.
    return rho - 1.0;
}

double residual_slope(std::int32_t mode, double power, double rho) {
    if (is_log(mode, power)) return 1.0 / rho;
    if (mode == 2) return std::pow(rho, power - 1.0);
    return 1.0;
}

double residual_norm(std::int32_t mode, double power, std::vector<double> const& targets,
                     std::vector<double> const& split_masses, CpuThreadPool* pool) {
    std::size_t const n = std::min(split_masses.size(), targets.size());
    if (n == 0) return 0.0;
    double sum = 0.0;
    // The lin norm is a serial loop whatever the pool, and it uses no ratio, so a zero target is
    // harmless here.
    if (mode == 0) {
        for (std::size_t i = 0; i < n; ++i) {
            double const d = targets[i] - split_masses[i];
            sum += d * d;
        }
        return std::sqrt(sum);
    }
    std::vector<double> f(n);
    for_slices(pool, n, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) f[i] = residual_value(mode, power, ratio(split_masses[i], targets[i]));
    });
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += f[i];
    // Subtracting the mean makes a common scale of all masses cost nothing: in log mode, masses at
    // twice their targets give f = log 2 everywhere, a mean of log 2 and a norm of 0.
    double const mean = total / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
        double const d = f[i] - mean;
        sum += d * d;
    }
    return std::sqrt(sum);
}

void right_hand_side(std::int32_t mode, double power, std::vector<double> const& masses,
                     std::vector<double> const& targets, std::vector<double>& b, CpuThreadPool* pool) {
    std::size_t const n = masses.size();
    // Entries from m to n stay 0 when targets is shorter than masses.
    b.assign(n, 0.0);
    std::size_t const m = std::min(n, targets.size());
    if (mode == 0) {
        for (std::size_t i = 0; i < m; ++i)
            if (targets[i] > 0) b[i] = targets[i] - masses[i];
        return;
    }
    // b temporarily holds f(rho_i); c holds the weights nu'_i / f'(rho_i).
    std::vector<double> c(n, 0.0);
    for_slices(pool, m, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            // Entries whose target is not > 0, NaN included, stay 0 in both b and c and are left
            // out of the weighted mean.
            if (!(targets[i] > 0)) continue;
            double const rho = ratio(masses[i], targets[i]);
            b[i] = residual_value(mode, power, rho);
            c[i] = targets[i] / residual_slope(mode, power, rho);
        }
    });
    double weighted = 0.0, weight = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        if (!(targets[i] > 0)) continue;
        weighted += c[i] * b[i];
        weight += c[i];
    }
    // Ratio mode example: targets 1, 1 and masses 2, 0.5 give f = 1, -0.5 and c = 1, 1. Then mu =
    // 0.25 and b = -0.75, 0.75.
    double const mean = weighted / weight;
    for_slices(pool, m, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (targets[i] > 0) b[i] = c[i] * (mean - b[i]);
    });
}

// The mean includes the zero entries left by non-positive targets.
void centre(std::vector<double>& b) {
    if (b.empty()) return;
    double sum = 0.0;
    for (double v : b) sum += v;
    double const mean = sum / static_cast<double>(b.size());
    for (double& v : b) v -= mean;
}

} // namespace zelk::zelkplan
