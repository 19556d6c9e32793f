// The card units' environment switches. Each is read with getenv once per
// process, at its first use, and kept: later changes of the environment have
// no effect.
#pragma once

namespace zelk::detail {

// VORN_KERNEL_TIMING: on unless unset, empty, or exactly "0", "false", "no"
// or "off" (case-sensitive, whole value).
bool kernel_timing_rule(const char* value);

// ZELK_CARD_*: on when set and its first character is not '0'; an empty
// value switches it on.
bool card_switch_rule(const char* value);

enum class CardSwitch { takes, poison, stats, global_only };

bool kernel_timing_switch();
bool card_switch(CardSwitch which);

} // namespace zelk::detail
