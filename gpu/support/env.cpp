#include "gpu/support/env.hpp"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace zelk::detail {

bool kernel_timing_rule(const char* value) {
    if (value == nullptr || value[0] == '\0') return false;
    for (const char* off : {"0", "false", "no", "off"})
        if (std::strcmp(value, off) == 0) return false;
    return true;
}

bool card_switch_rule(const char* value) { return value != nullptr && value[0] != '0'; }

bool kernel_timing_switch() {
    static const bool on = kernel_timing_rule(std::getenv("VORN_KERNEL_TIMING"));
    return on;
}

bool card_switch(CardSwitch which) {
    switch (which) {
    case CardSwitch::takes: {
        static const bool on = card_switch_rule(std::getenv("ZELK_CARD_TAKES"));
        return on;
    }
    case CardSwitch::poison: {
        static const bool on = card_switch_rule(std::getenv("ZELK_CARD_POISON"));
        return on;
    }
    case CardSwitch::stats: {
        static const bool on = card_switch_rule(std::getenv("ZELK_CARD_STATS"));
        return on;
    }
    case CardSwitch::global_only: {
        static const bool on = card_switch_rule(std::getenv("ZELK_CARD_GLOBAL_ONLY"));
        return on;
    }
    }
    return false;
}

} // namespace zelk::detail
