// The density's mass over the whole domain polygon: what the masses of the
// cells, which partition the domain, add up to but for rounding.
#pragma once

#include "common/cpu_thread_pool.hpp"
#include "solve/sweep/pixel_integrals.hpp"

#include <cstdint>
#include <vector>

namespace zelk::zelkplan {

// count vertices (x, y) and their edge ids; DBL_MAX as the pixel integrals
// give it when a piece keeps an edge at infinity, +inf when the clip record
// cannot be made large enough. A bounded domain over domain_parallel_columns
// pixel columns or more is walked on the pool, column blocks split among its
// tasks; the terms are added in the serial walk's order, so the mass is the
// same to the bit. Every task holds its own copy of the domain's records, so
// a domain of more than domain_parallel_vertices vertices is walked serially.
inline constexpr long long domain_parallel_columns = 64;
inline constexpr long long domain_parallel_vertices = 1LL << 16;
double domain_mass(PixelGrid const& grid, double const* xy, std::int32_t const* cuts, long long count,
                   CpuThreadPool* pool = nullptr);

// The mass, and the magnitude: the sum of |value * area| over the same
// pieces, the mass of |rho|, which is what the rounding of any sum of the
// domain's pieces (the cells' masses among them) scales with. The mass is
// domain_mass's to the bit.
struct DomainMass {
    double mass, magnitude;
};
DomainMass domain_mass_and_magnitude(PixelGrid const& grid, double const* xy, std::int32_t const* cuts,
                                     long long count, CpuThreadPool* pool = nullptr);

template <class Image, class Domain>
DomainMass domain_mass_and_magnitude(Image const& image, Domain const& domain, CpuThreadPool* pool = nullptr) {
    long long const count = domain.vertex_count.value() > 0 ? domain.vertex_count.value() : 0;
    std::vector<double> xy(static_cast<std::size_t>(2 * count));
    std::vector<std::int32_t> cuts(static_cast<std::size_t>(count));
    for (long long k = 0; k < count; ++k) {
        xy[2 * k] = domain.vertices(k, 0);
        xy[2 * k + 1] = domain.vertices(k, 1);
        cuts[k] = domain.cuts(k);
    }
    return domain_mass_and_magnitude(pixel_grid(image), xy.data(), cuts.data(), count, pool);
}

template <class Image, class Domain>
double domain_mass(Image const& image, Domain const& domain, CpuThreadPool* pool = nullptr) {
    return domain_mass_and_magnitude(image, domain, pool).mass;
}

} // namespace zelk::zelkplan
