// Compile-time constants and the tuples that hold a view's extents and byte
// strides. A `Ct` member is an empty object: its value lives in the type.
#pragma once

#include "common/config.hpp"

#include <type_traits>

namespace zelk {

template <class T, T V>
struct Ct {
    using type = T;
    static constexpr T value = V;
};

template <class T>
struct is_ct : std::false_type {};
template <class T, T V>
struct is_ct<Ct<T, V>> : std::true_type {};
template <class T>
inline constexpr bool is_ct_v = is_ct<T>::value;

// A recursive list: head, then the tail as a member, ending in an empty
// Tuple<>. Run-time entries are long long; `Ct` entries and tags are empty.
template <class... E>
struct Tuple;

template <>
struct Tuple<> {
    static constexpr int size = 0;
};

template <class H, class... R>
struct Tuple<H, R...> {
    static constexpr int size = 1 + sizeof...(R);
    H head;
    Tuple<R...> tail;
};

namespace detail {

template <int K, class Tup>
struct TupleElement;
template <class H, class... R>
struct TupleElement<0, Tuple<H, R...>> {
    using type = H;
};
template <int K, class H, class... R>
struct TupleElement<K, Tuple<H, R...>> : TupleElement<K - 1, Tuple<R...>> {};

} // namespace detail

template <int K, class Tup>
using tuple_element_t = typename detail::TupleElement<K, Tup>::type;

// Value of entry K: the constant of a `Ct`, else the stored value.
template <int K, class H, class... R>
ZELK_HD constexpr long long tuple_value(Tuple<H, R...> const& t) {
    if constexpr (K == 0) {
        if constexpr (is_ct_v<H>)
            return static_cast<long long>(H::value);
        else
            return static_cast<long long>(t.head);
    } else {
        return tuple_value<K - 1>(t.tail);
    }
}

// Sets run-time entry k to v; `Ct` entries and k out of range are left alone.
template <class... E>
ZELK_HD constexpr void tuple_set(Tuple<E...>& t, int k, long long v) {
    if constexpr (sizeof...(E) > 0) {
        if (k == 0) {
            if constexpr (!is_ct_v<decltype(t.head)>) t.head = v;
        } else {
            tuple_set(t.tail, k - 1, v);
        }
    }
}

// Whether entry K is a run-time value.
template <int K, class Tup>
inline constexpr bool tuple_runtime_v = !is_ct_v<tuple_element_t<K, Tup>>;

} // namespace zelk
