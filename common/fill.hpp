// Fill functors: each call stores one value into one element of a view.
// The card's flat kernel passes its task index as a second argument.
#pragma once

#include "common/config.hpp"

namespace zelk::detail {

struct TensorViewFill {
    // data[i], i counted in elements from the view's data pointer.
    struct Contiguous {
        template <class I, class View, class Value>
        ZELK_HD void operator()(I i, View const& v, Value const& x) const {
            v.data[i] = x;
        }
        template <class I, class View, class Value>
        ZELK_HD void operator()(I i, int, View const& v, Value const& x) const {
            (*this)(i, v, x);
        }
    };

    // Element (i / extent1, i mod extent1) of a two-dimensional view.
    struct Strided {
        template <class I, class View, class Value>
        ZELK_HD void operator()(I i, View const& v, Value const& x) const {
            long long const cols = v.template extent<1>();
            long long const k = static_cast<long long>(i);
            v(k / cols, k % cols) = x;
        }
        template <class I, class View, class Value>
        ZELK_HD void operator()(I i, int, View const& v, Value const& x) const {
            (*this)(i, v, x);
        }
    };

    // The single element of a 0-D view.
    struct Scalar {
        template <class I, class View, class Value>
        ZELK_HD void operator()(I, View const& v, Value const& x) const {
            *v.data = x;
        }
        template <class I, class View, class Value>
        ZELK_HD void operator()(I i, int, View const& v, Value const& x) const {
            (*this)(i, v, x);
        }
    };
};

} // namespace zelk::detail
