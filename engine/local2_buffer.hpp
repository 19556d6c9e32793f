// Owning storage of one Local2 record for host callers (tests, benchmarks,
// tools): nine value-initialised arrays of one capacity.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/local2.hpp"

namespace zelk::engine {

template <class T>
class Local2Buffer {
public:
    explicit Local2Buffer(int capacity)
        : x_(capacity), y_(capacity), cuts_(capacity), nx_(capacity), ny_(capacity), off_(capacity),
          sd_(capacity), ux_(capacity), uy_(capacity) {
        cell_ = Local2<T>{0, capacity, false, false, x_.data(), y_.data(), cuts_.data(), nx_.data(),
                          ny_.data(), off_.data(), sd_.data(), ux_.data(), uy_.data()};
    }
    Local2Buffer(Local2Buffer const&) = delete;
    Local2Buffer& operator=(Local2Buffer const&) = delete;

    Local2<T>& cell() { return cell_; }
    Local2<T> const& cell() const { return cell_; }

    // Loads a start polygon of n vertices (xy interleaved, one id per edge):
    // unbounded when some id is cut_at_infinity, equations not valid.
    template <class S>
    void assign(S const* xy, std::int32_t const* ids, int n) {
        cell_.n = n;
        cell_.unbounded = false;
        cell_.eq_valid = false;
        for (int k = 0; k < n; ++k) {
            cell_.x[k] = static_cast<T>(xy[2 * k]);
            cell_.y[k] = static_cast<T>(xy[2 * k + 1]);
            cell_.cuts[k] = ids[k];
            cell_.unbounded = cell_.unbounded || ids[k] == cut_at_infinity;
        }
    }

private:
    std::vector<T> x_, y_;
    std::vector<std::int32_t> cuts_;
    std::vector<T> nx_, ny_, off_, sd_, ux_, uy_;
    Local2<T> cell_;
};

}  // namespace zelk::engine
