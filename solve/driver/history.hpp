// The per-step history of a solve: one row per recorded Newton step, written
// by the hook that the driver installs in the Newton record.
#pragma once

#include "solve/records.hpp"

#include <vector>

namespace zelk::zelkplan {

// Columns: iteration (stage offset + the iteration's own number), accepted
// step (0 at a stage start), |m - nu|_2, smallest mass, max |m - nu|, the
// sweep's evaluation count, evaluations of the step, blur scale.
class HistoryRecorder {
public:
    explicit HistoryRecorder(HistoryTable const& table) : table_(table) {}

    // Reads the current masses and stage targets; a row beyond the table is
    // neither written nor counted.
    void record_history(int iteration, double t, int evaluations, std::vector<double> const& masses,
                        std::vector<double> const& targets, int diag_count);

    // Called before each stage: its blur scale, and its iterations numbered
    // on from the last written row.
    void start_stage(double scale);

    long long rows() const { return rows_; }

private:
    HistoryTable table_;
    long long rows_ = 0;
    int offset_ = 0;
    double scale_ = 0;
    double last_iteration_ = 0;
};

} // namespace zelk::zelkplan
