// Views over packed arguments. The tensors of an entry are dense and
// row-major, so every run-time byte stride follows from the extents and the
// element size; only the run-time extents are read from the shape words.
#pragma once

#include "common/tensor_arg.hpp"
#include "common/tensor_view.hpp"

#include <utility>

namespace zelk {

template <class View>
View bind_view(TensorArg const& arg) {
    View v{};
    v.data = static_cast<typename View::TF*>(arg.data);
    [&]<int... K>(std::integer_sequence<int, K...>) {
        ((tuple_runtime_v<K, typename View::extents_type> ? v.set_extent(K, arg.shape[K]) : void()), ...);
    }(std::make_integer_sequence<int, View::rank>{});
    long long inner = static_cast<long long>(sizeof(typename View::TF));
    [&]<int... K>(std::integer_sequence<int, K...>) {
        // innermost axis first
        ((v.set_stride(View::rank - 1 - K, inner),
          __builtin_mul_overflow(inner, v.template extent<View::rank - 1 - K>(), &inner)),
         ...);
    }(std::make_integer_sequence<int, View::rank>{});
    return v;
}

} // namespace zelk
