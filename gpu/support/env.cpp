/*
 * Turns the card units' environment variables into switches and a cap, each read once per process.
 * The *_rule functions do the parsing; the accessors run them on getenv's result inside
 * function-local statics. card_switch keeps one once_flag per CardSwitch value, indexed by the
 * enum's value, so the enum's order must match names.
 */
#include "gpu/support/env.hpp"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <mutex>

namespace zelk::detail {

bool kernel_timing_rule(const char* value) {
    if (value == nullptr || value[0] == '\0') return false;
    for (const char* off : {"0", "false", "no", "off"})
        if (std::strcmp(value, off) == 0) return false;
    return true;
}

bool card_switch_rule(const char* value) { return value != nullptr && value[0] != '0'; }

long long card_defer_cap_rule(const char* value) {
    // strtoll yields 0 when no digits parse, so "abc" gives the default, while "12kb" gives 12.
    long long const v = value == nullptr ? 0 : std::strtoll(value, nullptr, 10);
    return v > 0 ? v : default_defer_cap;
}

long long card_defer_cap() {
    static const long long cap = card_defer_cap_rule(std::getenv("ZELK_CARD_DEFER_CAP"));
    return cap;
}

bool kernel_timing_switch() {
    static const bool on = kernel_timing_rule(std::getenv("VORN_KERNEL_TIMING"));
    return on;
}

bool card_switch(CardSwitch which) {
    struct Cached {
        std::once_flag once;
        bool on = false;
    };
    static const char* const names[] = {"ZELK_CARD_TAKES", "ZELK_CARD_POISON", "ZELK_CARD_STATS",
                                        "ZELK_CARD_GLOBAL_ONLY"};
    static Cached cached[std::size(names)];
    auto const k = static_cast<std::size_t>(which);
    std::call_once(cached[k].once, [k] { cached[k].on = card_switch_rule(std::getenv(names[k])); });
    return cached[k].on;
}

} // namespace zelk::detail
