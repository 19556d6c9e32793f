// The one-byte device objects that a card unit defines for each axis tag its
// records use, named after the tag without the leading underscore. In the
// test build they are plain inline objects, so that a test library holding
// several units' sources defines each once.
#pragma once

#include "common/tags.hpp"

#if defined(__CUDACC__)
#define VORN_DEVICE_OBJECT __device__
#else
#define VORN_DEVICE_OBJECT inline
#endif
