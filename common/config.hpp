// Qualifiers for code that the CPU units and the card units both compile.
#pragma once

#if defined(__CUDACC__)
#define ZELK_HD __host__ __device__
#else
#define ZELK_HD
#endif
