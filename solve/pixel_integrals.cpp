#include "solve/pixel_integrals.hpp"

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

long long bisect(double u, long long n) {
    long long lo = 0, hi = n;
    while (hi - lo > 1) {
        long long const mid = lo + (hi - lo) / 2;
        if (u >= static_cast<double>(mid))
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

IndexRange pixel_range(double lo, double hi, long long n) {
    if (n < 1 || !(hi > 0) || !(lo < static_cast<double>(n))) return {0, 0};
    long long const begin = bisect(lo, n);
    long long last = bisect(hi, n);
    if (hi == static_cast<double>(last) && last > begin) --last;
    return {begin, last + 1};
}

} // namespace zelk::zelkplan
