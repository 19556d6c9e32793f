// Callgrind's client requests where valgrind's header is installed, no-ops
// elsewhere, so the profiling drivers count only their passes under
// valgrind --instr-atstart=no and run unchanged without it.
#pragma once

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif
