// Non-owning typed views. Element (i0, i1, ...) lies at data + i0*s0 + i1*s1
// + ... bytes; each extent and byte stride is a run-time long long or a `Ct`.
#pragma once

#include "common/config.hpp"
#include "common/tags.hpp"
#include "common/tuple.hpp"

#include <type_traits>

namespace zelk {

namespace detail {

// The memory space and the axis tags share one aligned word before the data
// pointer: the layout that the card kernels' by-value argument blocks use.
template <class Space, class Axes>
struct alignas(8) ViewTags {
    Space space;
    Axes axes;
};

} // namespace detail

template <class T, class Extents, class Space, class Axes, class Strides>
struct TensorView;

template <class T, class... E, class Space, class... A, class... S>
struct TensorView<T, Tuple<E...>, Space, Tuple<A...>, Tuple<S...>> {
    static_assert(sizeof...(E) == sizeof...(A) && sizeof...(S) == sizeof...(E),
                  "one extent, one axis tag and one stride per axis");

    using TF = T;
    using memory_space = Space;
    using extents_type = Tuple<E...>;
    using strides_type = Tuple<S...>;
    using axes_type = Tuple<A...>;
    static constexpr int rank = sizeof...(E);
    static constexpr bool present = true;

    Tuple<S...> strides;
    Tuple<E...> extents;
    detail::ViewTags<Space, Tuple<A...>> tags;
    T* data;

    template <int K>
    ZELK_HD constexpr long long extent() const {
        return tuple_value<K>(extents);
    }
    template <int K>
    ZELK_HD constexpr long long stride() const {
        return tuple_value<K>(strides);
    }

    // Product of the extents (1 for a 0-D view).
    ZELK_HD constexpr long long size() const { return size_from<0>(); }

    // Dense row-major: innermost stride = element size, each outer stride =
    // the next inner stride times the next inner extent.
    ZELK_HD constexpr bool is_dense() const { return dense_from<rank - 1>(sizeof(T)); }

    ZELK_HD void set_extent(int k, long long v) { tuple_set(extents, k, v); }
    ZELK_HD void set_stride(int k, long long v) { tuple_set(strides, k, v); }

    template <class... I>
    ZELK_HD T& operator()(I... i) const {
        static_assert(sizeof...(I) == rank, "one index per axis");
        using Byte = std::conditional_t<std::is_const_v<T>, char const, char>;
        return *reinterpret_cast<T*>(reinterpret_cast<Byte*>(data) +
                                     offset_from<0>(static_cast<long long>(i)...));
    }

private:
    template <int K>
    ZELK_HD constexpr long long size_from() const {
        if constexpr (K == rank)
            return 1;
        else
            return extent<K>() * size_from<K + 1>();
    }
    template <int K>
    ZELK_HD constexpr bool dense_from(long long expected) const {
        if constexpr (K < 0)
            return true;
        else
            return stride<K>() == expected && dense_from<K - 1>(expected * extent<K>());
    }
    template <int K, class... I>
    ZELK_HD constexpr long long offset_from(long long i, I... rest) const {
        if constexpr (sizeof...(I) == 0)
            return i * stride<K>();
        else
            return i * stride<K>() + offset_from<K + 1>(rest...);
    }
    template <int K>
    ZELK_HD constexpr long long offset_from() const {
        return 0;
    }
};

// An optional member that is absent: no data, no argument slot.
template <class T, class Extents, class Axes>
struct NoneTensor {
    using TF = T;
    static constexpr bool present = false;
};

template <class V>
struct is_none_tensor : std::false_type {};
template <class T, class E, class A>
struct is_none_tensor<NoneTensor<T, E, A>> : std::true_type {};
template <class V>
inline constexpr bool is_none_tensor_v = is_none_tensor<V>::value;

// Views used across the records; the element stride is a constant.
template <class T, class Space>
using View0 = TensorView<T, Tuple<>, Space, Tuple<>, Tuple<>>;

template <class T, class Space, class Axis>
using View1 = TensorView<T, Tuple<long long>, Space, Tuple<Axis>, Tuple<Ct<int, sizeof(T)>>>;

template <class T, long long N, class Space, class Axis>
using FixedView1 =
    TensorView<T, Tuple<Ct<long long, N>>, Space, Tuple<Axis>, Tuple<Ct<int, sizeof(T)>>>;

// [rows][N], dense.
template <class T, long long N, class Space, class A0, class A1>
using RowsView = TensorView<T, Tuple<long long, Ct<long long, N>>, Space, Tuple<A0, A1>,
                            Tuple<Ct<int, N * sizeof(T)>, Ct<int, sizeof(T)>>>;

// [N][M], dense, all constant.
template <class T, long long N, long long M, class Space, class A0, class A1>
using FixedView2 = TensorView<T, Tuple<Ct<long long, N>, Ct<long long, M>>, Space, Tuple<A0, A1>,
                              Tuple<Ct<int, M * sizeof(T)>, Ct<int, sizeof(T)>>>;

// [rows][columns] with a run-time row byte stride.
template <class T, class Space, class A0, class A1>
using PitchView = TensorView<T, Tuple<long long, long long>, Space, Tuple<A0, A1>,
                             Tuple<long long, Ct<int, sizeof(T)>>>;

} // namespace zelk
