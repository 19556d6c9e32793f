// The 31 statistics of a solve (the statistics output, integers as doubles),
// by index, with the short names that reports print.
#pragma once

#include <array>

namespace zelk::zelkplan::stat {

inline constexpr int status = 0;             // final SolveStatus
inline constexpr int final_error = 1;        // max |m - nu| at the end of the last stage run
inline constexpr int first_error = 2;        // max |m - nu| at iteration 0 of the first stage
inline constexpr int iterations = 3;         // Newton iterations, all stages
inline constexpr int evaluations = 4;        // sweep measures before the final moments
inline constexpr int halvings = 5;           // step halvings, all stages
inline constexpr int majorant_seconds = 6;
inline constexpr int diag_seconds = 7;       // including the final moments
inline constexpr int assembly_seconds = 8;
inline constexpr int linear_seconds = 9;     // convert + setup + solve
inline constexpr int bound_seconds = 10;
inline constexpr int first_eps = 11;         // mass floor of the first stage
inline constexpr int domain_mass = 12;       // of the last stage run
inline constexpr int regrowths = 13;
inline constexpr int bound_cells = 14;
inline constexpr int bound_calls = 15;
inline constexpr int linear_setups = 16;
inline constexpr int linear_iterations = 17;
inline constexpr int linear_worst_residual = 18;
inline constexpr int start_mode = 19;        // 0 given, 1 zero, 2 box
inline constexpr int wall_seconds = 20;
inline constexpr int stages = 21;            // stage scales planned
inline constexpr int start_min_mass = 22;    // smallest root mass after the start
inline constexpr int switch_iteration = 23;  // of the first stage, -1 for none
inline constexpr int mass_limit = 24;        // status 5 only: the stage's domain mass with its margin
inline constexpr int unsound_mass = 25;      // status 5 only: the stage start's sum of masses
inline constexpr int clusters = 26;
inline constexpr int cluster_seeds = 27;
inline constexpr int duplicates = 28;
inline constexpr int split_error = 29;       // de-aggregated max |m - nu|
inline constexpr int resplit_evaluations = 30;
inline constexpr int count = 31;

inline constexpr std::array<char const*, count> names{
    "status",           "final max|m-nu|",  "first max|m-nu|",   "newton iterations", "evaluations",
    "step halvings",    "majorant s",       "diag s",            "assembly s",        "linear s",
    "bound s",          "first eps",        "domain mass",       "regrowths",         "bound cells",
    "bound calls",      "linear setups",    "linear iterations", "linear worst res.", "start mode",
    "wall s",           "stages",           "start min mass",    "switch iteration",  "mass limit",
    "unsound mass sum", "clusters",         "cluster seeds",     "duplicates",        "split max|m-nu|",
    "resplit evaluations"};

} // namespace zelk::zelkplan::stat
