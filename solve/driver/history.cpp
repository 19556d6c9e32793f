/*
 * Writes one row per Newton step into a fixed-size table. Each row holds the L2 and largest error
 * between masses and targets over their common length, the smallest mass, the evaluation counts
 * and the stage's blur scale. Iteration numbers carry on across stages from the last written row.
 */
#include "solve/driver/history.hpp"

#include <algorithm>
#include <cmath>

namespace zelk::zelkplan {

void HistoryRecorder::record_history(int iteration, double t, int evaluations, std::vector<double> const& masses,
                                     std::vector<double> const& targets, int diag_count) {
    // A full table drops the row without counting it, so later stages number on from the last row
    // that fitted.
    if (rows_ >= table_.template extent<0>()) return;
    std::size_t const n = std::min(masses.size(), targets.size());
    double squares = 0, smallest = n > 0 ? masses[0] : 0.0, worst = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double const e = masses[i] - targets[i];
        squares += e * e;
        smallest = std::min(smallest, masses[i]);
        if (std::abs(e) > worst) worst = std::abs(e);
    }
    double const row[history_columns] = {static_cast<double>(offset_ + iteration),
                                         t,
                                         std::sqrt(squares),
                                         smallest,
                                         worst,
                                         static_cast<double>(diag_count),
                                         static_cast<double>(evaluations),
                                         scale_};
    for (int c = 0; c < history_columns; ++c) table_(rows_, c) = row[c];
    last_iteration_ = row[0];
    ++rows_;
}

void HistoryRecorder::start_stage(double scale) {
    scale_ = scale;
    // If the last written row has iteration 7, the next stage's iteration 0 is written as 8.
    offset_ = rows_ > 0 ? static_cast<int>(last_iteration_) + 1 : 0;
}

} // namespace zelk::zelkplan
