// An entry that logs the options and outcome of every call the strategy
// makes to the shipped unit, read from the packed slots, so that tests see
// which solves a rule chose and with which options.
#pragma once

#include "common/tensor_arg.hpp"
#include "solve/driver_statistics.hpp"
#include "solve/slots.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace zelk::test_support {

struct LoggedCall {
    long long seeds = 0;
    int max_iterations = 0, stage_mode = 0, residual_mode = 0;
    bool keep_start_weights = false;
    double alpha_start = 0, abs_tol = 0;
    std::vector<double> start_weights, statistics;
};

inline UnitEntry logged_entry = nullptr;
inline std::vector<LoggedCall> logged_calls;

inline char const* logging_entry(TensorArg const* tensors, long long const* scalars, CallContext const* context) {
    auto int32 = [&](int slot) {
        std::int32_t v = 0;
        std::memcpy(&v, tensors[slot].data, sizeof v);
        return static_cast<int>(v);
    };
    LoggedCall c;
    c.seeds = tensors[zelkplan::slot::positions].shape[0];
    c.max_iterations = int32(35);
    c.residual_mode = int32(45);
    c.stage_mode = int32(47);
    std::memcpy(&c.alpha_start, tensors[25].data, sizeof c.alpha_start);
    std::memcpy(&c.abs_tol, tensors[20].data, sizeof c.abs_tol);
    auto const* w = static_cast<double const*>(tensors[zelkplan::slot::start_weights].data);
    c.start_weights.assign(w, w + c.seeds);
    unsigned char flag[8] = {};
    std::memcpy(flag, tensors[52].data, sizeof flag);
    for (unsigned char b : flag) c.keep_start_weights = c.keep_start_weights || b != 0;
    char const* const refused = logged_entry(tensors, scalars, context);
    TensorArg const& st = tensors[zelkplan::slot::statistics];
    auto const* values = static_cast<double const*>(st.data);
    c.statistics.assign(values, values + st.shape[0]);
    logged_calls.push_back(c);
    return refused;
}

// The entry that logs every call to `unit`, the log cleared.
inline UnitEntry logging(UnitEntry unit) {
    logged_entry = unit;
    logged_calls.clear();
    return logging_entry;
}

} // namespace zelk::test_support
