#include "solve/sweep/pixel_grid.hpp"

#include <cmath>

namespace zelk::zelkplan {

InverseAxes inverse_axes(double const axes[2][2], double const origin[2]) {
    bool const second = std::fabs(axes[1][0]) > std::fabs(axes[0][0]);
    double const* piv = second ? axes[1] : axes[0];
    double const* oth = second ? axes[0] : axes[1];
    double r[2][2];
    for (int d = 0; d < 2; ++d) {
        double piv_rhs = second ? (d == 1) : (d == 0);
        double oth_rhs = second ? (d == 0) : (d == 1);
        double oth2 = oth[1];
        if (piv[0] != 0) {
            double const t = (-1 / piv[0]) * oth[0];
            oth2 = std::fma(t, piv[1], oth[1]);
            oth_rhs = std::fma(t, piv_rhs, oth_rhs);
        }
        double const r1 = oth2 != 0 ? oth_rhs / oth2 : 0.0;
        double const r0 = piv[0] != 0 ? (piv_rhs - r1 * piv[1]) / piv[0] : 0.0;
        r[d][0] = r0;
        r[d][1] = r1;
    }
    InverseAxes inv{r[0][0], r[0][1], r[1][0], r[1][1], 0, 0};
    inv.p0 = std::fma(inv.r0y, origin[1], std::fma(inv.r0x, origin[0], 0.0));
    inv.p1 = std::fma(inv.r1y, origin[1], std::fma(inv.r1x, origin[0], 0.0));
    return inv;
}

// The bisection's result in closed form: every integer below 2^53 is a
// double, so for u in [1, n - 1) the largest k <= u is floor(u); u below 1
// (or NaN, which no comparison admits) gives 0, u from n - 1 on gives n - 1.
long long bisect(double u, long long n) {
    if (n <= 1 || !(u >= 1)) return 0;
    if (u >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<long long>(std::floor(u));
}

IndexRange pixel_range(double lo, double hi, long long n) {
    if (n < 1 || hi < 0 || lo > static_cast<double>(n)) return {0, 0};
    return {bisect(lo, n), bisect(hi, n) + 1};
}

} // namespace zelk::zelkplan
