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

// ZELK_CARD_DEFER_CAP: a base-10 integer, taken when positive; 1048576 when
// unset or not positive. Every card call reads it (once per process), but no
// unit's work depends on it.
inline constexpr long long default_defer_cap = 1048576;
long long card_defer_cap_rule(const char* value);
long long card_defer_cap();

} // namespace zelk::detail
