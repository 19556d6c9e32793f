/*
 * Groups seeds in a union-find forest whose root is always the lowest index of its set, so that
 * declared duplicates and seeds coupled too tightly to resolve in doubles are handled together.
 * add_duplicates and merge_stuck_seeds record unions and then call rebuild_members, which lists
 * every set of two or more seeds as a cluster; split_masses, solve_groups and group_id read those
 * lists. Duplicates have their weights tied to their representative and their targets folded onto
 * a root seed. fold_targets caches the folded targets, and max_errors and solve_groups fold on the
 * spot when the cache does not match.
 */
#include "solve/newton/aggregation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelk::zelkplan {

namespace {

// A NaN term leaves the maximum unchanged.
void raise(double& max, double v) {
    if (v > max) max = v;
}

double ulp_above(double h) {
    return std::nextafter(h, std::numeric_limits<double>::infinity()) - h;
}

double tolerance_at(double mass, double abs_tol, double rel_tol) {
    // The 1e-12 relative floor keeps the tolerance positive for a positive mass even when both
    // given tolerances are zero. Mass 2, abs_tol 1e-9 and rel_tol 1e-6 give 2e-6.
    return std::max(1e-12 * mass, std::max(rel_tol * mass, abs_tol));
}

} // namespace

long long Aggregation::find(long long x) {
    // With no parent array no union has happened and each seed is its own root. Otherwise each
    // step points x at its grandparent, which shortens later searches.
    if (parent.empty()) return x;
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

void Aggregation::unite(long long a, long long b) {
    if (parent.empty()) {
        parent.resize(static_cast<std::size_t>(n));
        for (long long i = 0; i < n; ++i) parent[i] = i;
    }
    long long const ra = find(a), rb = find(b);
    if (ra == rb) return;
    // The lower root wins, so each set's root stays its smallest index.
    if (ra < rb)
        parent[rb] = ra;
    else
        parent[ra] = rb;
}

void Aggregation::add_duplicates(std::vector<long long> const& duplicate,
                                 std::vector<long long> const& representative_of) {
    std::size_t const pairs = std::min(duplicate.size(), representative_of.size());
    if (pairs == 0) return;
    representative.assign(static_cast<std::size_t>(n), -1);
    std::vector<long long> count(static_cast<std::size_t>(n), 0);
    for (std::size_t j = 0; j < pairs; ++j) {
        long long const d = duplicate[j], r = representative_of[j];
        if (d < 0 || d >= n || r < 0 || r >= n || d == r) continue;
        representative[d] = r;
        duplicates.push_back(d);
        // Each representative counts its own duplicates, so seeds 4 and 7 both naming 2 get
        // offsets step and 2 step, and apply_offsets gives them w[2] - step and w[2] - 2 step.
        offsets.push_back(static_cast<double>(++count[r]) * duplicate_step);
        unite(d, r);
    }
    rebuild_members();
}

void Aggregation::apply_offsets(std::vector<double>& w) const {
    for (std::size_t j = 0; j < duplicates.size(); ++j) {
        long long const d = duplicates[j];
        w[d] = w[representative[d]] - offsets[j];
    }
}

void Aggregation::rebuild_members() {
    cluster_offsets.clear();
    members.clear();
    cluster_of.assign(static_cast<std::size_t>(n), -1);
    if (parent.empty()) return;
    std::vector<long long> size(static_cast<std::size_t>(n), 0);
    std::vector<long long> root(static_cast<std::size_t>(n));
    for (long long i = 0; i < n; ++i) ++size[root[i] = find(i)];
    std::vector<long long> number(static_cast<std::size_t>(n), -1);
    cluster_offsets.push_back(0);
    for (long long i = 0; i < n; ++i) {
        if (root[i] != i || size[i] < 2) continue;
        number[i] = static_cast<long long>(cluster_offsets.size()) - 1;
        cluster_offsets.push_back(cluster_offsets.back() + size[i]);
    }
    members.resize(static_cast<std::size_t>(cluster_offsets.back()));
    std::vector<long long> next(cluster_offsets.begin(), cluster_offsets.end() - 1);
    // Filling in increasing i leaves each cluster's members sorted, which free_members keeps and
    // the binary search in solve_groups needs.
    for (long long i = 0; i < n; ++i) {
        long long const k = number[root[i]];
        if (k < 0) continue;
        cluster_of[i] = k;
        members[next[k]++] = i;
    }
}

bool Aggregation::merge_stuck_seeds(Laplacian const& L, std::vector<double> const& w,
                                    std::vector<double> const& targets) {
    if (!(merge_factor > 0) || !(scale > 0)) return false;
    double c = 0.0;
    for (double v : w) raise(c, std::abs(v));
    double const u = ulp_above(c);
    long long const rows = std::min({L.n, n, static_cast<long long>(w.size()), static_cast<long long>(targets.size())});
    if (rows <= 0) return false;
    // Every |w| is at most c, so ulp_above(h) is at most u. An edge with g no larger than b
    // therefore gives ulp_above(h) * g * merge_factor at most scale, and b screens rows and edges
    // before the exact test.
    double const b = scale / (u * merge_factor);
    double largest = 0.0;
    for (long long k = 0; k < rows; ++k) raise(largest, L.diag[k]);
    if (!(largest > b)) return false;
    bool merged = false;
    for (long long k = 0; k < rows; ++k) {
        if (!(L.diag[k] > b)) continue;
        for (long long e = L.offsets[k]; e < L.offsets[k + 1]; ++e) {
            long long const j = L.cols[e];
            double const g = L.weights[e];
            if (j <= k || j >= rows || !(g > b)) continue;
            double const h = std::max(std::abs(w[j]), std::abs(w[k]));
            double const mass = std::min(targets[j], targets[k]);
            // The pair is merged when the spacing of doubles at the larger weight, times the
            // coupling and merge_factor, exceeds the tolerance for the smaller target. Only pairs
            // with j > k are tested, because the Laplacian lists each pair from both sides.
            if (ulp_above(h) * g * merge_factor > tolerance_at(mass, abs_tol, rel_tol)) {
                unite(k, j);
                merged = true;
            }
        }
    }
    if (merged) rebuild_members();
    return merged;
}

void Aggregation::link_members(std::vector<Facet> const& in, std::vector<Facet>& out) const {
    // Each duplicate is linked both ways to its representative, weighted by the representative's
    // total facet weight in the input (1 when that total is not positive). Facets of 0.3 and 0.5
    // on r give a link of 0.8.
    out = in;
    std::vector<double> sum(static_cast<std::size_t>(n), 0.0);
    for (Facet const& f : in)
        if (f.i >= 0 && f.i < n) sum[f.i] += f.value;
    for (long long d : duplicates) {
        long long const r = representative[d];
        double const c = sum[r] > 0 ? sum[r] : 1.0;
        out.push_back({d, r, c});
        out.push_back({r, d, c});
    }
}

namespace {

// A representative may itself be a duplicate (a chain 5 -> 3 -> 1): the
// target then goes to the root seed at the end of the chain, whatever the
// pair order, since a target left on a duplicate is zeroed or never judged
// and the stage could not balance. A chain that closes on itself has no root
// seed and keeps its direct representative. A seed declared a duplicate more
// than once is folded once: its target is counted once.
void fold(std::vector<long long> const& duplicates, std::vector<long long> const& representative,
          std::vector<double> const& targets, std::vector<double>& out) {
    out = targets;
    std::size_t const links = duplicates.size();
    std::vector<bool> folded(targets.size(), false);
    // Example: a chain 5 -> 3 -> 1 with targets 0.2, 0.3, 0.5 folds both 5 and 3 onto seed 1,
    // which ends with 1.0, while 5 and 3 end with 0.
    for (long long d : duplicates) {
        if (folded[d]) continue;
        folded[d] = true;
        long long r = representative[d];
        for (std::size_t hop = 0; hop < links && representative[r] >= 0; ++hop) r = representative[r];
        if (representative[r] >= 0) r = representative[d];
        out[r] += targets[d];
        out[d] = 0.0;
    }
}

// nu' when there are duplicates (folded on the spot if the stage has not
// folded them yet), else nu.
std::vector<double> const& error_targets(Aggregation const& a, std::vector<double> const& targets,
                                         std::vector<double>& scratch) {
    if (a.duplicates.empty()) return targets;
    if (a.folded_targets.size() == targets.size()) return a.folded_targets;
    fold(a.duplicates, a.representative, targets, scratch);
    return scratch;
}

} // namespace

void Aggregation::fold_targets(std::vector<double> const& targets) {
    folded_targets.clear();
    if (!duplicates.empty()) fold(duplicates, representative, targets, folded_targets);
}

void Aggregation::max_errors(std::vector<double> const& masses, std::vector<double> const& targets,
                             double& max_abs, double& max_rel) const {
    max_abs = 0.0;
    max_rel = 0.0;
    std::vector<double> scratch;
    std::vector<double> const& nu = error_targets(*this, targets, scratch);
    std::size_t const count = std::min(masses.size(), nu.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_root(static_cast<long long>(i))) continue;
        double const e = std::abs(masses[i] - nu[i]);
        raise(max_abs, e);
        // A zero target makes e / 0 infinite when e is nonzero, which raise takes, or NaN when e
        // is zero, which raise ignores.
        raise(max_rel, e / nu[i]);
    }
}

std::vector<long long> Aggregation::free_members(long long k) const {
    std::vector<long long> out;
    for (long long p = cluster_offsets[k]; p < cluster_offsets[k + 1]; ++p)
        if (is_root(members[p])) out.push_back(members[p]);
    return out;
}

double Aggregation::solve_groups(Laplacian const& L, std::vector<double> const& masses,
                                 std::vector<double> const& targets, std::vector<double>& dw,
                                 long long limit) const {
    dw.assign(static_cast<std::size_t>(n), 0.0);
    std::vector<double> scratch;
    std::vector<double> const& nu = error_targets(*this, targets, scratch);
    double before = 0.0;
    std::vector<double> M, b;
    for (long long k = 0; k + 1 < static_cast<long long>(cluster_offsets.size()); ++k) {
        std::vector<long long> const F = free_members(k);
        // The returned value is the largest error over the free cluster members before any update,
        // and it counts clusters that are then skipped.
        for (long long i : F) raise(before, std::abs(masses[i] - nu[i]));
        long long const size = static_cast<long long>(F.size());
        if (size < 2 || size > limit) continue;
        // M is the Laplacian restricted to F: L.diag on the diagonal, minus each facet weight
        // between two members, with repeated pairs adding up. A seed beyond L.n leaves a zero row,
        // so the factorisation fails and dw stays zero for that cluster.
        M.assign(static_cast<std::size_t>(size * size), 0.0);
        b.assign(static_cast<std::size_t>(size), 0.0);
        for (long long a = 0; a < size; ++a) {
            long long const i = F[a];
            if (i >= L.n) continue;
            M[a * size + a] = L.diag[i];
            b[a] = nu[i] - masses[i];
            for (long long e = L.offsets[i]; e < L.offsets[i + 1]; ++e) {
                auto const at = std::lower_bound(F.begin(), F.end(), L.cols[e]);
                if (at == F.end() || *at != L.cols[e]) continue;
                M[a * size + (at - F.begin())] -= L.weights[e];
            }
        }
        if (!group_cholesky(size, M.data(), b.data())) continue;
        for (long long a = 0; a < size; ++a) dw[F[a]] = b[a];
    }
    return before;
}

void Aggregation::split_masses(std::vector<double> const& masses, std::vector<double> const& targets,
                               std::vector<double>& split) const {
    split = masses;
    // Each cluster's total mass is shared out in proportion to the targets. Masses 0.1 and 0.5
    // with targets 0.2 and 0.2 give 0.3 each. A cluster whose target total is not positive gets 0
    // everywhere, and unclustered seeds keep their own mass.
    for (long long k = 0; k + 1 < static_cast<long long>(cluster_offsets.size()); ++k) {
        double M = 0.0, V = 0.0;
        for (long long p = cluster_offsets[k]; p < cluster_offsets[k + 1]; ++p) {
            M += masses[members[p]];
            V += targets[members[p]];
        }
        for (long long p = cluster_offsets[k]; p < cluster_offsets[k + 1]; ++p) {
            long long const i = members[p];
            split[i] = V > 0 ? (M / V) * targets[i] : 0.0;
        }
    }
}

double Aggregation::min_root_mass(std::vector<double> const& masses) const {
    // If no index passes is_root, the starting value 1e300 comes back.
    if (representative.empty() && masses.empty()) return 0.0;
    double h = 1e300;
    for (std::size_t i = 0; i < masses.size(); ++i)
        if (is_root(static_cast<long long>(i)) && masses[i] < h) h = masses[i];
    return h;
}

long long Aggregation::group_id(long long k) const {
    if (!has_clusters() || k < 0 || k >= static_cast<long long>(cluster_of.size()) || cluster_of[k] < 0) return k;
    // A clustered seed maps to its cluster's first member, which is its smallest index and its
    // union-find root. Any other index maps to itself.
    return members[cluster_offsets[cluster_of[k]]];
}

// Solves M x = b in place by Cholesky, reading only the lower triangle of the row-major k by k
// matrix, storing the factor there and returning x in b. A pivot that is not positive, or is NaN,
// returns false with M and b partly overwritten. Example: M = [4, -2; -2, 2] and b = [2, 0] give
// the factor [2; -1, 1], then y = [1, 1] and x = [1, 1].
bool group_cholesky(long long k, double* M, double* b) {
    if (k <= 0) return true;
    auto at = [M, k](long long r, long long c) -> double& { return M[r * k + c]; };
    for (long long i = 0; i < k; ++i) {
        double d = at(i, i);
        for (long long p = 0; p < i; ++p) d -= at(i, p) * at(i, p);
        if (!(d > 0)) return false;
        double const lii = std::sqrt(d);
        at(i, i) = lii;
        for (long long j = i + 1; j < k; ++j) {
            double s = at(j, i);
            for (long long p = 0; p < i; ++p) s -= at(j, p) * at(i, p);
            at(j, i) = s / lii;
        }
    }
    for (long long i = 0; i < k; ++i) {
        double s = b[i];
        for (long long p = 0; p < i; ++p) s -= at(i, p) * b[p];
        b[i] = s / at(i, i);
    }
    for (long long i = k - 1; i >= 0; --i) {
        double s = b[i];
        for (long long p = i + 1; p < k; ++p) s -= at(p, i) * b[p];
        b[i] = s / at(i, i);
    }
    return true;
}

} // namespace zelk::zelkplan
