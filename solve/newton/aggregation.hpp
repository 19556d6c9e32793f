// Aggregation of numerically stuck seeds and of declared duplicates into
// clusters (union-find with path halving, Tarjan 1975), judged by their total
// mass, and the small dense re-splitting solves at convergence.
#pragma once

#include <vector>

#include "linear/linear_solver.hpp"
#include "solve/facet.hpp"

namespace zelk::zelkplan {

struct Aggregation {
    double merge_factor = 0;   // no merging unless > 0
    double duplicate_step = 0; // weight offset between successive duplicates of a seed
    double abs_tol = 0;
    double rel_tol = 0;
    long long n = 0;
    std::vector<long long> parent;          // empty until the first union
    std::vector<long long> representative;  // per seed, -1 for a root seed; empty without duplicates
    std::vector<long long> duplicates;      // in the caller's pair order
    std::vector<double> offsets;            // per entry of duplicates
    std::vector<long long> cluster_offsets; // c + 1 entries for c clusters
    std::vector<long long> members;         // cluster by cluster, ascending within one
    std::vector<long long> cluster_of;      // per seed, -1 outside clusters
    std::vector<double> folded_targets;     // nu', empty without duplicates
    double scale = 0;                       // merge scale of the current stage

    // Root of x's class; halves the path on the way.
    long long find(long long x);
    // The larger root gets the smaller as parent: a class's root is its smallest seed.
    void unite(long long a, long long b);

    // Pairs whose indices are outside [0, n), or that name a seed as its own
    // duplicate, are skipped.
    void add_duplicates(std::vector<long long> const& duplicate, std::vector<long long> const& representative_of);
    // w[d_j] := w[representative[d_j]] - offsets[j], in list order.
    void apply_offsets(std::vector<double>& w) const;
    void rebuild_members();
    // Merges neighbours whose coupling moves more than the tolerance of mass
    // per unit in the last place of their weights; true when any pair merged.
    bool merge_stuck_seeds(Laplacian const& L, std::vector<double> const& w, std::vector<double> const& targets);
    // The Facets plus a coupling {d, r, c}, {r, d, c} per duplicate, c the
    // representative's row sum (1 when not > 0).
    void link_members(std::vector<Facet> const& in, std::vector<Facet>& out) const;
    // De-aggregated errors against nu (nu' with duplicates, root seeds only).
    void max_errors(std::vector<double> const& masses, std::vector<double> const& targets, double& max_abs,
                    double& max_rel) const;
    // Per cluster with 2 to limit free members, the Newton correction of the
    // free members with everything else held fixed; returns the largest
    // member error before the correction.
    double solve_groups(Laplacian const& L, std::vector<double> const& masses, std::vector<double> const& targets,
                        std::vector<double>& dw, long long limit = 64) const;
    std::vector<long long> free_members(long long k) const;

    // nu' from nu: each duplicate's target is counted with the root seed that
    // its chain of representatives ends at (its representative, unless that
    // is a duplicate too).
    void fold_targets(std::vector<double> const& targets);
    // Masses with every cluster's total shared out in proportion to the targets.
    void split_masses(std::vector<double> const& masses, std::vector<double> const& targets,
                      std::vector<double>& split) const;
    // Smallest mass over root seeds from 1e300; over all seeds without
    // duplicates, 0 when there are no seeds.
    double min_root_mass(std::vector<double> const& masses) const;

    bool is_root(long long i) const { return representative.empty() || representative[i] < 0; }
    bool has_clusters() const { return cluster_offsets.size() >= 2; }
    long long cluster_count() const { return has_clusters() ? static_cast<long long>(cluster_offsets.size()) - 1 : 0; }
    long long member_count() const { return static_cast<long long>(members.size()); }
    // The smallest seed of k's cluster, or k itself outside clusters.
    long long group_id(long long k) const;
};

// Dense Cholesky solve of the k x k row-major system M x = b in place (the
// factor overwrites the lower triangle of M, x overwrites b); false on a
// pivot that is not > 0.
bool group_cholesky(long long k, double* M, double* b);

} // namespace zelk::zelkplan
