// One call of a card BSP entry over host memory (the test build's device
// memory): the seed rows and every output, poisoned before the call.
#pragma once

#include <vector>

#include "common/tensor_arg.hpp"
#include "platform/host/take_arena.hpp"

namespace zelk::testing {

// Each output is filled with a nonzero poison before the entry runs, so an output the entry leaves
// unwritten makes all_zero return false.
inline constexpr long long poison_index = 77;
inline constexpr double poison_box = 7.25;
inline constexpr int poison_word = 77;

// The pointers in args refer to the vectors below, so they hold only until the next run reassigns
// them.
struct BspCall {
    // rows: n rows of `width` doubles; the build reads the first `dims`.
    BspCall(int dims_, std::vector<double> rows_, long long width_, long long nodes_)
        : dims(dims_),
          rows(std::move(rows_)),
          shape_seeds{width_ ? static_cast<long long>(rows.size()) / width_ : 0, width_},
          shape_order{shape_seeds[0]},
          shape_inverse{shape_seeds[0]},
          shape_first{nodes_},
          shape_end{nodes_},
          shape_left{nodes_},
          shape_right{nodes_},
          shape_box{nodes_, 2, dims_},
          shape_errors{25} {}

    long long n() const { return shape_seeds[0]; }

    const char* run(zelk::UnitEntry entry, zelk::host::TakeArena& arena,
                    CUstream_st* stream = reinterpret_cast<CUstream_st*>(0x7)) {
        // Product of the extents, with negative extents counted as 0, so a negative shape yields
        // an empty vector instead of a huge size. For example, shape_box {5, 2, 3} gives 30.
        auto sized = [](long long const* shape, int rank) {
            long long c = 1;
            for (int k = 0; k < rank; ++k) c *= shape[k] > 0 ? shape[k] : 0;
            return static_cast<std::size_t>(c);
        };
        order.assign(sized(&shape_order, 1), poison_index);
        inverse.assign(sized(&shape_inverse, 1), poison_index);
        first.assign(sized(&shape_first, 1), poison_index);
        end.assign(sized(&shape_end, 1), poison_index);
        left.assign(sized(&shape_left, 1), poison_index);
        right.assign(sized(&shape_right, 1), poison_index);
        box.assign(sized(shape_box, 3), poison_box);
        errors.assign(sized(&shape_errors, 1), poison_word);
        // Built only after every assign, since assign can reallocate and move the data pointers.
        args = {{rows.data(), shape_seeds, 0},       {order.data(), &shape_order, 0},
                {inverse.data(), &shape_inverse, 0}, {first.data(), &shape_first, 0},
                {end.data(), &shape_end, 0},         {left.data(), &shape_left, 0},
                {right.data(), &shape_right, 0},     {box.data(), shape_box, 0},
                {errors.data(), &shape_errors, 0}};
        zelk::CallContext const context = arena.context(stream);
        return entry(args.data(), nullptr, &context);
    }

    // Every output holds its zero fill.
    bool all_zero() const {
        // Compares each element with 0, so a single poison value left in any output fails the
        // check.
        auto zero = [](auto const& v) {
            for (auto x : v)
                if (x != 0) return false;
            return true;
        };
        return zero(order) && zero(inverse) && zero(first) && zero(end) && zero(left) &&
               zero(right) && zero(box) && zero(errors);
    }

    int dims;
    std::vector<double> rows;
    long long shape_seeds[2];
    long long shape_order, shape_inverse, shape_first, shape_end, shape_left, shape_right;
    long long shape_box[3];
    long long shape_errors;
    // Resized and poisoned on each run from the shapes above.
    std::vector<long long> order, inverse, first, end, left, right;
    std::vector<double> box;
    std::vector<int> errors;
    std::vector<zelk::TensorArg> args;
};

} // namespace zelk::testing
