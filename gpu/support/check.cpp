/*
 * Turns a failed CUDA runtime code into a std::runtime_error that names the step and the runtime's
 * error text.
 */
#include "gpu/support/check.hpp"

#include <stdexcept>
#include <string>

#include "gpu/support/cuda_api.hpp"

namespace zelk {

void cuda_check(cudaError_t code, const char* step) {
    if (code == cudaSuccess) return;
    const char* text = detail::cuda_api::get_error_string(code);
    throw std::runtime_error(std::string("CUDA: ") + step + ": " + (text ? text : ""));
}

} // namespace zelk
