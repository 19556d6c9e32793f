// Clipped cells kept from one sweep pass for a later pass at the same
// weights: the moments at the end of a solve are taken at the weights of the
// last evaluation, whose cells the engine has just made, so they are read
// back instead of being clipped a second time. A cell is kept whole (count,
// flags, vertices, cut ids and, when they are current, its edge equations),
// so the copy read back is the record the engine left, bit for bit.
#pragma once

#include "engine/local2.hpp"
#include "solve/sweep/large_pages.hpp"

#include <cstdint>
#include <vector>

namespace zelk::zelkplan {

// The cells one task kept, in the order it made them.
struct StoredCells {
    // Grown without zeroing: every entry is written as its cell is put.
    LargePageVector<double> values;       // per cell: x, y, then nx, ny, off when eq_valid
    LargePageVector<std::int32_t> words;  // per cell: n, flags, then the cut ids

    // Where a run of cells begins: the cursor of the first one.
    struct Cursor {
        long long value = 0, word = 0;
    };

    void clear() {
        values.clear();
        words.clear();
    }

    Cursor end() const { return {static_cast<long long>(values.size()), static_cast<long long>(words.size())}; }

    void put(Local2<double> const& cell) {
        int const n = cell.n > 0 ? cell.n : 0;
        std::size_t const w = words.size(), v = values.size();
        words.resize(w + 2 + static_cast<std::size_t>(n));
        values.resize(v + static_cast<std::size_t>((cell.eq_valid ? 5 : 2) * n));
        std::int32_t* const ids = words.data() + w;
        double* const out = values.data() + v;
        ids[0] = n;
        ids[1] = (cell.unbounded ? 1 : 0) | (cell.eq_valid ? 2 : 0);
        for (int k = 0; k < n; ++k) {
            ids[2 + k] = cell.cuts[k];
            out[k] = cell.x[k];
            out[n + k] = cell.y[k];
        }
        if (cell.eq_valid)
            for (int k = 0; k < n; ++k) {
                out[2 * n + k] = cell.nx[k];
                out[3 * n + k] = cell.ny[k];
                out[4 * n + k] = cell.off[k];
            }
    }

    // The cell at c into `cell`, whose capacity holds it (the capacity of the
    // records only grows during a solve); c moves on to the next cell. The
    // scratch arrays of `cell` are not touched.
    void get(Cursor& c, Local2<double>& cell) const {
        int const n = words[c.word];
        int const flags = words[c.word + 1];
        std::int32_t const* const ids = words.data() + c.word + 2;
        double const* v = values.data() + c.value;
        cell.n = n;
        cell.unbounded = (flags & 1) != 0;
        cell.eq_valid = (flags & 2) != 0;
        for (int k = 0; k < n; ++k) {
            cell.cuts[k] = ids[k];
            cell.x[k] = v[k];
            cell.y[k] = v[n + k];
        }
        v += 2 * n;
        if (cell.eq_valid) {
            for (int k = 0; k < n; ++k) {
                cell.nx[k] = v[k];
                cell.ny[k] = v[n + k];
                cell.off[k] = v[2 * n + k];
            }
            v += 3 * n;
        }
        c.word += 2 + n;
        c.value = v - values.data();
    }
};

}  // namespace zelk::zelkplan
