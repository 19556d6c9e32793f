// Packing a transport problem into the CPU entry's 71 tensors and 10 scalars,
// and reading the results back. The tensors are owned by the pack and
// allocated to their exact byte size, so a write past a tensor's extent is
// caught by AddressSanitizer.
#pragma once

#include "common/shape_var.hpp"
#include "common/tensor_arg.hpp"
#include "platform/host/cpu_bsp.hpp"
#include "solve/options.hpp"
#include "solve/slots.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace zelk::host {

struct PixelImage {
    long long rows = 0, cols = 0;
    std::vector<double> pixels;                 // rows x cols, row-major
    std::array<double, 2> origin{0, 0};
    std::array<double, 4> axes{1, 0, 0, 1};     // row k: step between neighbouring pixels along axis k
};

struct SolveProblem {
    std::vector<double> positions;      // n rows (x, y), input order
    std::vector<double> targets;        // n
    std::vector<double> start_weights;  // n; empty: all zero
    std::vector<long long> duplicates;  // pairs (duplicate, representative); sets num_duplicates
    std::array<double, 5> start_box{};  // {enable, lo x, lo y, hi x, hi y}
    std::array<double, 2> box_lo{0, 0}, box_hi{1, 1};
    std::vector<double> domain;         // k rows (x, y), counter-clockwise; empty: the box
    std::vector<int> domain_ids;        // k edge ids; empty with the box: -1 bottom, -2 right, -3 top, -4 left
    PixelImage image;
    zelkplan::SolverOptions options;
    long long leaf_capacity = 10;
    long long history_rows = 256, history_columns = 8;
    long long history_limit = -2;       // < -1: the number of rows
    long long statistic_count = 31;
    long long error_words = 25;
};

struct HostTensor {
    std::vector<long long> shape;
    std::vector<unsigned char> bytes;
};

class SolvePack {
public:
    std::array<HostTensor, zelkplan::slot_count> tensors;
    std::array<long long, zelkplan::scalar_count> scalars{};
    CpuBsp tree;

    // The packed records, pointing into `tensors`; valid until a tensor changes.
    std::vector<TensorArg> args() const;

    template <class T>
    T* data(int slot) {
        return reinterpret_cast<T*>(tensors[slot].bytes.data());
    }
    template <class T>
    T const* data(int slot) const {
        return reinterpret_cast<T const*>(tensors[slot].bytes.data());
    }
    long long elements(int slot) const;

    // New extents for a slot, its storage reallocated to exactly that size and zeroed.
    void reshape(int slot, std::vector<long long> shape);
    // Every byte of every output slot set to `byte`.
    void poison_outputs(unsigned char byte);
};

SolvePack pack_solve(SolveProblem const& problem);
// With a tree the caller built for the problem's positions.
SolvePack pack_solve(SolveProblem const& problem, CpuBsp tree);

// The unit's text of a call: null, a refusal ("unit_solve: slot ...", the
// outputs all zero) or the reason a solve that ran ended without converging
// ("unit_solve: status ...", the outputs the solve's).
char const* call_solve_text(UnitEntry entry, SolvePack const& pack);
// The refusal's text, or null when the unit solved whatever its status: the
// test its callers make of a call (null: the outputs hold a solve).
char const* call_solve(UnitEntry entry, SolvePack const& pack);
// True when the text of a call says the unit refused the pack (its outputs
// all zero); false for null and for a text that gives a solve's status
// ("unit_solve: status ..."), whose outputs hold the solve.
bool refused(char const* text);

struct SolveResult {
    std::vector<double> weights, masses, barycentres; // input order; barycentres n x 2
    double cost = 0;
    std::vector<long long> group_ids;
    std::vector<double> tree_weights, weight_slope, weight_offset; // tree order; slopes M x 2
    std::vector<double> statistics;
    int step_count = 0;
    std::vector<std::array<double, 8>> history; // the rows written, at most the table's rows
    int error_count = 0;                         // records appended, stored or not
    std::vector<ErrorRecord> errors;             // the stored records
};

SolveResult unpack_solve(SolvePack const& pack);

// Records of an int32 error buffer of `words` words: word 0 counts them.
std::vector<ErrorRecord> error_records(int const* buffer, long long words);

} // namespace zelk::host
