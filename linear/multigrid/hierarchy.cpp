// Hierarchy build: the rows solved directly set apart, level 0 renumbered
// into tree order, then every coarsening (coarsening.cpp), the levels' row
// layouts (level_layout.cpp), their smoother coefficients and the coarsest
// factorisation (level_solvers.cpp).
#include "common/overwrite.hpp"
#include "linear/multigrid/mg.hpp"
#include "linear/parallel.hpp"

#include <algorithm>

namespace zelk::zelkplan {

Mg::Mg() { levels.reserve(max_levels); }

int Mg::block_shift() const {
    for (int k = 1; k <= 16; ++k)
        if ((1LL << k) >= aggregate_size) return k;
    return 16;
}

void Mg::find_isolated(Laplacian const& A, std::vector<long long>& rows) {
    rows.clear();
    long long const* offsets = A.offsets.data();
    double const* w = A.weights.data();
    // A row stops at its first non-zero weight, so the common case reads one
    // weight per row.
    auto lone = [&](long long i) {
        for (long long e = offsets[i]; e < offsets[i + 1]; ++e)
            if (w[e] != 0) return 0.0;
        return 1.0;
    };
    if (mg_reduce(A.n, 0.0, lone, true) == 0) return;
    for (long long i = 0; i < A.n; ++i)
        if (lone(i) != 0) rows.push_back(i);
}

Mg::TopMap Mg::top_map() const {
    if (!isolated.empty()) return {rest_variable.data(), rest_position.data()};
    if (order_applies(system_n)) return {inverse_order.data(), order.data()};
    return {nullptr, nullptr};
}

void Mg::setup(Laplacian const& A) {
    // Every row of A enters the hierarchy; only the solve sets rows apart.
    isolated.clear();
    build(A);
}

void Mg::build(Laplacian const& A) {
    // Levels, aggregates and transfers of the previous build are overwritten
    // in place, so their storage is reused; the lists are cut to the new
    // depth at the end. The level list must never move (references to a
    // level are held across the append of the next).
    bool const w = A.n >= wide_from;
    if (w != wide) {
        levels.clear();
        prolongations.clear();
        restrictions.clear();
        product = MgTransfer{};
        wide = w;
    }
    levels.reserve(max_levels);
    if (levels.empty()) levels.emplace_back();
    system_n = A.n;
    rest_variable.clear();
    rest_position.clear();
    rest_first = 0;
    if (!isolated.empty()) {
        // The rest in tree order (in index order without a usable order).
        bool const by_order = order_applies(A.n);
        rest_position.assign(static_cast<size_t>(A.n), 0);
        for (long long const i : isolated) rest_position[i] = -1;
        rest_variable.reserve(static_cast<size_t>(A.n) - isolated.size());
        for (long long p = 0; p < A.n; ++p) {
            long long const i = by_order ? inverse_order[p] : p;
            if (rest_position[i] < 0) continue;
            rest_position[i] = static_cast<long long>(rest_variable.size());
            rest_variable.push_back(i);
        }
        while (rest_first < A.n && rest_position[rest_first] < 0) ++rest_first;
    }
    load_top(A);

    int l = 0;
    for (; levels[l].n > coarse_size && l < max_levels - 1; ++l) coarsen(l);
    size_t const depth = static_cast<size_t>(l) + 1;
    levels.resize(depth);
    aggregates.resize(depth - 1);
    prolongations.resize(depth - 1);
    restrictions.resize(depth - 1);

    for (size_t k = 0; k < depth; ++k) {
        MgLevel& level = levels[k];
        size_t const n = static_cast<size_t>(level.n);
        for (std::vector<double>* v : {&level.x, &level.r, &level.dir, &level.next}) {
            mg_reserve(*v, n);
            v->assign(n, 0.0);
        }
        if (k == 0) {
            level.b.clear();
        } else {
            mg_reserve(level.b, n);
            level.b.assign(n, 0.0);
        }
        relax_coefficients(level);
        if (k > 0) {
            build_slices(level);
            build_wave(level);
        }
    }
    factor_coarsest();
}

void Mg::load_top(Laplacian const& A) {
    if (wide)
        load_top_as<long long>(A);
    else
        load_top_as<std::int32_t>(A);
}

template <class I>
void Mg::load_top_as(Laplacian const& A) {
    MgLevel& top = levels[0];
    long long const n = A.n - static_cast<long long>(isolated.size());
    TopMap const map = top_map();
    long long const* var = map.var;
    long long const* pos = map.pos;
    long long const* from = A.offsets.data();
    long long const* cols = A.cols.data();
    double const* weights = A.weights.data();
    bool const drops = !isolated.empty();
    system = &A;

    // Level-0 row q holds variable var[q]; its entries keep their stored
    // order, so every row sum is the caller's row sum. The entries of a
    // variable solved directly leave the rows (the solve moves them to the
    // right-hand side).
    auto count = [&](long long q) {
        long long const i = var ? var[q] : q;
        if (!drops) return from[i + 1] - from[i];
        long long c = 0;
        for (long long e = from[i]; e < from[i + 1]; ++e) c += pos[cols[e]] >= 0;
        return c;
    };
    top.n = n;
    top.lambda_max = 2.0;
    mg_size_for_overwrite(top.offsets, static_cast<size_t>(n) + 1);
    long long* offsets = top.offsets.data();
    mg_offsets(n, offsets, count);
    long long const entries = offsets[n];
    top.entry_count = entries;
    OverwriteVector<I>& to_cols = top.cols.as<I>();
    size_for_overwrite(to_cols, static_cast<size_t>(entries));
    size_for_overwrite(top.weights, static_cast<size_t>(entries));
    mg_size_for_overwrite(top.diag, static_cast<size_t>(n));
    I* out_cols = to_cols.data();
    double* out_weights = top.weights.data();
    double* out_diag = top.diag.data();
    mg_for(n, [&](long long q, int) {
        long long const i = var ? var[q] : q;
        long long o = offsets[q];
        for (long long e = from[i]; e < from[i + 1]; ++e) {
            long long const c = pos ? pos[cols[e]] : cols[e];
            if (c < 0) continue;
            out_cols[o] = static_cast<I>(c);
            out_weights[o] = weights[e];
            ++o;
        }
        out_diag[q] = A.diag[i];
    });
    build_slices(top);
    build_wave(top);
}

} // namespace zelk::zelkplan
