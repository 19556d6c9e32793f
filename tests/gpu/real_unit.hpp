// A card unit as built for the card, loaded into the test, and what its entry
// must do on a machine without a card: throw the text of the first fill's
// CUDA error and leave the caller's buffers alone.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include <cuda_runtime_api.h>

#include "common/tensor_arg.hpp"

namespace zelk::testing {

inline bool card_present() {
    int devices = 0;
    return cudaGetDeviceCount(&devices) == cudaSuccess && devices > 0;
}

inline constexpr char const* card_present_reason = "a card is present: the host buffers here are no device memory";

// The unit at path, kept loaded for the scope; entry is null (with a test
// failure) when the unit or its entry symbol is missing.
class LoadedUnit {
public:
    LoadedUnit(char const* path, char const* symbol) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) {
            ADD_FAILURE() << path << ": " << dlerror();
            return;
        }
        entry = reinterpret_cast<UnitEntry>(dlsym(handle, symbol));
        if (entry == nullptr) ADD_FAILURE() << path << ": no " << symbol;
    }
    ~LoadedUnit() {
        if (handle != nullptr) dlclose(handle);
    }
    LoadedUnit(LoadedUnit const&) = delete;
    LoadedUnit& operator=(LoadedUnit const&) = delete;

    UnitEntry entry = nullptr;

private:
    void* handle;
};

// call() runs the entry; it must throw "CUDA: fill: " and the text of code.
template <class Call>
void expect_fill_failure(Call&& call, cudaError_t code, std::string const& where = {}) {
    try {
        call();
        ADD_FAILURE() << "no exception " << where;
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), std::string("CUDA: fill: ") + cudaGetErrorString(code)) << where;
    }
}

} // namespace zelk::testing
