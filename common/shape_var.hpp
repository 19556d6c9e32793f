// Shape variables (the run-time value of a variable axis) and the error
// buffer through which an output variable over its limit is reported.
#pragma once

#include "common/config.hpp"
#include "common/tensor_view.hpp"

#include <type_traits>

namespace zelk {

template <class T>
struct ScalarValue {
    T value;
};

struct ErrorRecord {
    int kind;  // 1: shape variable over its limit; 2: a cell that failed
    int id;    // the variable's id (kind 1), 1 (kind 2)
    int value; // needed value (kind 1), seed input index (kind 2)
};

inline constexpr int error_kind_shape = 1;
inline constexpr int error_kind_cell = 2;

struct NoErrorBuffer {};

// Word 0 counts appended records; record r sits at int32 index 1 + 3r while
// r < capacity. The host reads this layout.
template <class View>
struct ErrorBuffer {
    View view;
    long long capacity = 8;

    // Any thread may append; records beyond the capacity are only counted.
    ZELK_HD void append(int kind, int id, int value) const {
        int* words = view.data;
#if defined(__CUDA_ARCH__)
        int const r = atomicAdd(words, 1);
#else
        int const r = __atomic_fetch_add(words, 1, __ATOMIC_ACQ_REL);
#endif
        if (r >= 0 && r < capacity) {
            words[1 + 3 * r] = kind;
            words[2 + 3 * r] = id;
            words[3 + 3 * r] = value;
        }
    }
};

template <class Space>
using ErrorBufferView =
    TensorView<int, Tuple<long long>, Space, Tuple<UnnamedAxis>, Tuple<Ct<int, 4>>>;

// Records of an error buffer and the words it must hold.
inline constexpr int error_buffer_capacity = 8;
inline constexpr long long error_buffer_words = 1 + 3 * error_buffer_capacity;

template <class T>
struct is_scalar_value : std::false_type {};
template <class T>
struct is_scalar_value<ScalarValue<T>> : std::true_type {};

template <class P>
struct is_error_buffer : std::false_type {};
template <class V>
struct is_error_buffer<ErrorBuffer<V>> : std::true_type {};

// Storage: a ScalarValue, an int32 view (0-D, or 1-D with one value per
// index), or a NoneTensor. Policy: NoErrorBuffer or an ErrorBuffer.
template <class Storage, class Policy>
struct ShapeVarView {
    Storage storage;
    long long limit = -1; // negative: no limit
    Policy policy;
    long long id = -1;    // -1: does not report

    static constexpr bool has_storage = !is_none_tensor_v<Storage>;
    static constexpr bool reports = is_error_buffer<Policy>::value;

    ZELK_HD long long value(long long i = 0) const {
        if constexpr (is_scalar_value<Storage>::value) {
            return static_cast<long long>(storage.value);
        } else if constexpr (is_none_tensor_v<Storage>) {
            return 0;
        } else if constexpr (Storage::rank == 0) {
            return *storage.data;
        } else {
            return storage(i);
        }
    }

    // Stores the needed value m, or the limit when m is over a non-negative
    // limit, reporting {1, id, m} then. Returns what was stored.
    ZELK_HD long long store(long long m, long long i = 0) const {
        static_assert(!is_scalar_value<Storage>::value, "a value passed by value cannot be stored");
        long long stored = m;
        if (limit >= 0 && m > limit) {
            if constexpr (reports) policy.append(error_kind_shape, static_cast<int>(id), static_cast<int>(m));
            stored = limit;
        }
        if constexpr (!is_none_tensor_v<Storage>) {
            if constexpr (Storage::rank == 0)
                *storage.data = static_cast<typename Storage::TF>(stored);
            else
                storage(i) = static_cast<typename Storage::TF>(stored);
        }
        return stored;
    }
};

// A value among the entry's scalars, and a variable whose storage is absent.
using ValueShape = ShapeVarView<ScalarValue<long long>, NoErrorBuffer>;

using AbsentShape = ShapeVarView<NoneTensor<int, Tuple<>, Tuple<>>, NoErrorBuffer>;

} // namespace zelk
