#include "solve/driver/stages.hpp"

namespace zelk::zelkplan {

std::vector<double> stage_scales(double s0, double ratio, double s_min) {
    // The slack admits a smallest scale that is the last term up to rounding.
    double const c = s_min * 0.999999999999;
    std::vector<double> scales;
    if (s0 > 0 && ratio > 1 && s0 >= c) {
        scales.push_back(s0);
        for (double s = s0 / ratio; s >= c && s > 0 && scales.size() < max_blurred_stages; s /= ratio)
            scales.push_back(s);
    }
    scales.push_back(0.0);
    return scales;
}

} // namespace zelk::zelkplan
