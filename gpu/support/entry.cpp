/*
 * Holds the per-thread result text that card entries return, and builds the text for a refused
 * pool or a missing context.
 */
#include "gpu/support/entry.hpp"

#include <utility>

namespace zelk::detail {

const char* unit_result(std::string text) {
    thread_local std::string result;
    // Overwriting replaces the pointer handed out by this thread's previous call.
    result = std::move(text);
    return result.c_str();
}

const char* CardCall::finish() const {
    return pool_.refused ? unit_result(scratch_refusal_message(pool_)) : nullptr;
}

const char* CardCall::without_context() {
    return unit_result("vorn: a card unit was called without its CallContext; nothing was done");
}

} // namespace zelk::detail
