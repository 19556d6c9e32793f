#include "platform/host/coarse_start.hpp"

#include "common/cpu_thread_pool.hpp"
#include "platform/host/cpu_bsp.hpp"
#include "platform/host/solve_settings.hpp"
#include "solve/driver_statistics.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace zelk::host {
namespace {

// The potentials of the coarse solve need not be exact: the fit smooths
// them over 24 coarse seeds, and the fine seeds' own response to their
// neighbours leaves larger errors. A tenth of the mean target gives the
// fine solve of 250 000 seeds the same start (its largest error 2.41e-6
// against 2.34e-6 from a thousandth) and the same three iterations, and
// each coarse level converges one iteration earlier than at a hundredth
// (the levels of 65 536 and 262 144 seeds after one). Coarse solves take
// the multigrid whatever their size: 16 384 seeds on eight threads in
// 0.10 s against the sparse Cholesky's 0.23 to 0.34 s.
constexpr double coarse_tolerance = 1e-1;

// Relative residual at which the multigrid stops in a coarse solve. A
// twentieth takes the levels of a million seeds from 30, 9 and 9
// conjugate-gradient iterations to 22, 7 and 7 (measured at a coarse
// tolerance of a hundredth) at the same Newton iterations; a tenth costs
// the levels of 65 536 and 262 144 seeds a Newton iteration each.
constexpr double coarse_linear_tolerance = 5e-2;

// Nearest coarse seeds of each fit, and fits blended at each fine seed.
constexpr int fit_neighbours = 24;
constexpr int fit_blend = 6;

// Pixels per seed that the image of a coarse problem keeps at least (a
// million seeds on eight threads: 7.1 to 7.5 s against 7.7 to 7.8 s with
// the full image; two pixels per seed: 7.5 to 7.6 s).
constexpr double coarse_pixels_per_seed = 1;

// A coarse solve whose smallest start cell holds less than this share of the
// smallest target started from a fit that missed (or from zero weights far
// from the solution): its own fit would leave cells empty.
constexpr double coarse_start_floor = 0.1;

// Largest ratio of the brightest to the darkest pixel for which the
// potential is smooth enough to fit (the bump of the table: 12.6; its fits
// leave no cell below a third of its target, while a floor of 5 instead of
// 20, a ratio of 48.6, leaves cells empty near the boundary).
constexpr double coarse_contrast = 20;

// Seeds that lie regularly (a jittered or an exact grid: seed_dispersion 0
// to 0.16) take a coarse start. 250 000 of them on eight threads, from the
// coarse start against zero weights: over the table's bump 1.6 s against
// 4.2 s; over bumps 10 to 80 pixels wide 1.3 to 1.9 s against 1.7 to 28 s
// (the narrow ones fall back to blurred stages); over a bump on a brighter
// floor (contrast 1.3 to 4) 1.3 to 1.4 s against 1.4 to 1.9 s; over a
// uniform image 1.4 s either way. Seeds drawn at random from a density
// (0.94 to 0.97) start close to their solution at large scales, and a fit
// of coarse potentials cannot foresee the response of their clumps: the
// fine solve then takes as many iterations as from zero weights (drawn from
// the bump: 2.6 s against 2.0 s; from a uniform image 3.2 s against 2.0 s).
constexpr double coarse_seed_dispersion = 0.5;

// Squared distances and indices of the nearest points, nearest first.
using Neighbours = std::vector<std::pair<double, long long>>;

// Points bucketed on a uniform grid over their bounding box, about two per
// bucket, for nearest-point queries.
class Buckets {
public:
    // Points that are not finite are left out.
    explicit Buckets(std::vector<double> const& xy) {
        long long const m = static_cast<long long>(xy.size() / 2);
        std::array<double, 2> hi{0, 0};
        bool any = false;
        for (long long j = 0; j < m; ++j) {
            if (!std::isfinite(xy[2 * j]) || !std::isfinite(xy[2 * j + 1])) continue;
            for (int a = 0; a < 2; ++a) {
                lo_[a] = any ? std::min(lo_[a], xy[2 * j + a]) : xy[2 * j + a];
                hi[a] = any ? std::max(hi[a], xy[2 * j + a]) : xy[2 * j + a];
            }
            any = true;
        }
        double wx = hi[0] - lo_[0], wy = hi[1] - lo_[1];
        if (!(wx < 1e300)) wx = 1e300;
        if (!(wy < 1e300)) wy = 1e300;
        wx = std::max(wx, 1e-300);
        wy = std::max(wy, 1e-300);
        double const cells = std::max(1.0, static_cast<double>(m) / 2);
        size_ = std::sqrt(wx / cells) * std::sqrt(wy);
        if (!(size_ > 0) || !std::isfinite(size_)) size_ = std::max(wx, wy);
        auto count = [](double f) -> long long { return f >= 1 ? (f < 32767 ? static_cast<long long>(f) + 1 : 32768) : 1; };
        nx_ = count(wx / size_);
        ny_ = count(wy / size_);
        size_ = std::max(wx / static_cast<double>(nx_), wy / static_cast<double>(ny_)) * (1 + 1e-12);
        start_.assign(static_cast<std::size_t>(nx_ * ny_ + 1), 0);
        std::vector<long long> cell(static_cast<std::size_t>(m), -1);
        for (long long j = 0; j < m; ++j) {
            if (!std::isfinite(xy[2 * j]) || !std::isfinite(xy[2 * j + 1])) continue;
            cell[j] = bucket(0, xy[2 * j]) * ny_ + bucket(1, xy[2 * j + 1]);
            ++start_[cell[j] + 1];
        }
        for (std::size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
        items_.resize(static_cast<std::size_t>(start_.back()));
        std::vector<long long> fill(start_.begin(), start_.end() - 1);
        for (long long j = 0; j < m; ++j)
            if (cell[j] >= 0) items_[fill[cell[j]]++] = {xy[2 * j], xy[2 * j + 1], j};
    }

    // The k nearest points to (x, y) (fewer when there are fewer), nearest
    // first, equal distances by index; none for a query that is not finite.
    // The square of buckets around the query's grows ring by ring until the
    // k-th nearest point seen is strictly nearer than anything outside it.
    void nearest(double x, double y, int k, Neighbours& out) const {
        out.clear();
        if (k < 1 || !std::isfinite(x) || !std::isfinite(y)) return;
        long long const bx = bucket(0, x), by = bucket(1, y);
        long long const reach = std::max(nx_, ny_);
        auto const keep = static_cast<std::size_t>(k);
        // The k best so far in order; a point no nearer than the k-th is
        // passed over at one comparison.
        double worst = INFINITY;
        auto consider = [&](double d2, long long p) {
            if (d2 > worst) return;
            std::pair<double, long long> const e{d2, p};
            if (out.size() == keep) {
                if (!(e < out.back())) return;
                out.pop_back();
            }
            auto at = out.end();
            while (at != out.begin() && e < *(at - 1)) --at;
            out.insert(at, e);
            if (out.size() == keep) worst = out.back().first;
        };
        for (long long r = 0; r <= reach; ++r) {
            for (long long i = bx - r; i <= bx + r; ++i) {
                if (i < 0 || i >= nx_) continue;
                bool const edge = i == bx - r || i == bx + r;
                for (long long j = by - r; j <= by + r; j += edge ? 1 : 2 * r) {
                    if (j >= 0 && j < ny_)
                        for (long long s = start_[i * ny_ + j]; s < start_[i * ny_ + j + 1]; ++s) {
                            Item const& it = items_[s];
                            double const dx = it.x - x, dy = it.y - y;
                            consider(dx * dx + dy * dy, it.p);
                        }
                    if (r == 0) break;
                }
            }
            bool const all = bx - r <= 0 && by - r <= 0 && bx + r >= nx_ - 1 && by + r >= ny_ - 1;
            if (all) break;
            if (out.size() < keep) continue;
            // Distance from the query to the outside of the square, less a
            // hair for points whose bucket was rounded at its side.
            double const rx = static_cast<double>(r), hx = lo_[0] + static_cast<double>(bx) * size_,
                         hy = lo_[1] + static_cast<double>(by) * size_;
            double gap = std::min({x - (hx - rx * size_), (hx + (rx + 1) * size_) - x, y - (hy - rx * size_),
                                   (hy + (rx + 1) * size_) - y}) -
                         1e-9 * size_;
            gap = std::max(gap, 0.0);
            if (out.back().first < gap * gap) break;
        }
    }

private:
    long long bucket(int axis, double v) const {
        long long const n = axis == 0 ? nx_ : ny_;
        double const f = (v - lo_[axis]) / size_;
        if (!(f > 0)) return 0;
        if (!(f < static_cast<double>(n))) return n - 1;
        return static_cast<long long>(f);
    }

    std::array<double, 2> lo_{};
    double size_ = 1;
    long long nx_ = 1, ny_ = 1;
    struct Item {
        double x, y;
        long long p;
    };
    std::vector<long long> start_;
    std::vector<Item> items_;  // bucket by bucket
};

// Calls body(i, near) for every i in [0, count) on the pool's threads, each
// task with one neighbour buffer for all its calls.
template <class Body>
void for_each_on_pool(long long count, Body const& body) {
    CpuThreadPool* pool = cpu_thread_pool();
    int const T = std::max(1, pool->thread_count);
    pool->run_threads(T, [&](int t) {
        Neighbours near;
        for (long long i = t * count / T; i < (t + 1) * count / T; ++i) body(i, near);
    });
}

// a0 + a1 u + a2 v + a3 u^2 + a4 u v + a5 v^2 in the scaled offsets
// (u, v) = (y - centre) / scale.
struct Quadratic {
    std::array<double, 6> a{};
    double cx = 0, cy = 0, scale = 1;
    double at(double x, double y) const {
        double const u = (x - cx) / scale, v = (y - cy) / scale;
        return a[0] + a[1] * u + a[2] * v + a[3] * u * u + a[4] * u * v + a[5] * v * v;
    }
};

// Least squares over the first K terms (K = 6: the quadratic, K = 3: a
// plane); false when the points do not determine them.
template <int K>
bool least_squares(Neighbours const& near, std::vector<double> const& xy,
                   std::vector<double> const& values, Quadratic& q) {
    Eigen::Matrix<double, K, K> M = Eigen::Matrix<double, K, K>::Zero();
    Eigen::Matrix<double, K, 1> b = Eigen::Matrix<double, K, 1>::Zero();
    for (auto const& [d2, p] : near) {
        double const u = (xy[2 * p] - q.cx) / q.scale, v = (xy[2 * p + 1] - q.cy) / q.scale;
        double const basis[6] = {1, u, v, u * u, u * v, v * v};
        Eigen::Matrix<double, K, 1> row;
        for (int k = 0; k < K; ++k) row[k] = basis[k];
        M += row * row.transpose();
        b += row * values[p];
    }
    Eigen::LDLT<Eigen::Matrix<double, K, K>> ldlt(M);
    auto const D = ldlt.vectorD();
    if (ldlt.info() != Eigen::Success || !(D.minCoeff() > 1e-9 * D.maxCoeff())) return false;
    Eigen::Matrix<double, K, 1> const s = ldlt.solve(b);
    if (!s.allFinite()) return false;
    q.a = {};
    for (int k = 0; k < K; ++k) q.a[k] = s[k];
    return true;
}

Quadratic fit_at(double x, double y, std::vector<double> const& xy, std::vector<double> const& values,
                 Neighbours const& near) {
    Quadratic q;
    q.cx = x;
    q.cy = y;
    q.scale = near.empty() ? 1 : std::sqrt(near.back().first);
    if (!(q.scale > 0)) q.scale = 1;
    if (near.size() >= 6 && least_squares<6>(near, xy, values, q)) return q;
    if (near.size() >= 3 && least_squares<3>(near, xy, values, q)) return q;
    q.a = {};
    q.a[0] = near.empty() ? 0 : values[near.front().second];
    return q;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// How clumped the seeds lie: the squared deviations of the seed counts of
// squares of the box of about four seeds from a sixteenth of the count of
// their block of 4 x 4 squares, over the sum of those sixteenths. About 1
// for seeds drawn at random from a smooth density, far below for a grid.
double seed_dispersion(SolveProblem const& problem) {
    long long const n = static_cast<long long>(problem.positions.size() / 2);
    double const wx = problem.box_hi[0] - problem.box_lo[0], wy = problem.box_hi[1] - problem.box_lo[1];
    if (n == 0 || !(wx > 0) || !(wy > 0) || !std::isfinite(wx * wy)) return 0;
    double const block_side = 4 * std::sqrt(wx * wy * 4 / static_cast<double>(n));
    long long const bx = 4 * std::clamp<long long>(static_cast<long long>(wx / block_side), 1, 1024);
    long long const by = 4 * std::clamp<long long>(static_cast<long long>(wy / block_side), 1, 1024);
    std::vector<double> count(static_cast<std::size_t>(bx * by), 0.0);
    for (long long i = 0; i < n; ++i) {
        double const fx = (problem.positions[2 * i] - problem.box_lo[0]) / wx * static_cast<double>(bx);
        double const fy = (problem.positions[2 * i + 1] - problem.box_lo[1]) / wy * static_cast<double>(by);
        if (!(fx >= 0) || !(fx < static_cast<double>(bx)) || !(fy >= 0) || !(fy < static_cast<double>(by))) continue;
        count[static_cast<std::size_t>(static_cast<long long>(fx) * by + static_cast<long long>(fy))] += 1;
    }
    auto square = [&](long long I, long long J, long long a, long long b) {
        return count[static_cast<std::size_t>((4 * I + a) * by + 4 * J + b)];
    };
    double dev = 0, all = 0;
    for (long long I = 0; I < bx / 4; ++I)
        for (long long J = 0; J < by / 4; ++J) {
            double block = 0;
            for (long long a = 0; a < 4; ++a)
                for (long long b = 0; b < 4; ++b) block += square(I, J, a, b);
            for (long long a = 0; a < 4; ++a)
                for (long long b = 0; b < 4; ++b) {
                    double const d = square(I, J, a, b) - block / 16;
                    dev += d * d;
                }
            all += block;
        }
    return all > 0 ? dev / all : 0;
}

} // namespace

bool coarse_start_pays(SolveProblem const& problem) {
    // Inputs the unit would refuse or fail on go to the plain solve, which
    // reports them.
    std::vector<double> const& pixels = problem.image.pixels;
    if (pixels.empty() || problem.targets.empty() || problem.positions.size() != 2 * problem.targets.size())
        return false;
    for (double v : pixels)
        if (!(v > 0) || !std::isfinite(v)) return false;
    for (double v : problem.positions)
        if (!std::isfinite(v)) return false;
    for (double v : problem.targets)
        if (!(v > 0) || !std::isfinite(v)) return false;
    auto const [lo, hi] = std::minmax_element(pixels.begin(), pixels.end());
    if (!(*hi <= coarse_contrast * *lo)) return false;
    return seed_dispersion(problem) < coarse_seed_dispersion;
}

PixelImage coarse_image(PixelImage const& image, long long seeds) {
    PixelImage im = image;
    while (im.rows % 2 == 0 && im.cols % 2 == 0 && im.rows >= 2 && im.cols >= 2 &&
           static_cast<double>(im.rows / 2) * static_cast<double>(im.cols / 2) >=
               coarse_pixels_per_seed * static_cast<double>(seeds)) {
        PixelImage half;
        half.rows = im.rows / 2;
        half.cols = im.cols / 2;
        half.origin = im.origin;
        for (int k = 0; k < 4; ++k) half.axes[k] = 2 * im.axes[k];
        half.pixels.resize(static_cast<std::size_t>(half.rows * half.cols));
        auto at = [&](long long r, long long c) { return im.pixels[static_cast<std::size_t>(r * im.cols + c)]; };
        for (long long i = 0; i < half.rows; ++i)
            for (long long j = 0; j < half.cols; ++j) {
                long long const r = 2 * i, c = 2 * j;
                half.pixels[static_cast<std::size_t>(i * half.cols + j)] =
                    0.25 * ((at(r, c) + at(r, c + 1)) + (at(r + 1, c) + at(r + 1, c + 1)));
            }
        im = std::move(half);
    }
    return im;
}

std::vector<long long> nearest_points(std::vector<double> const& points, std::vector<double> const& queries, int k) {
    long long const q = static_cast<long long>(queries.size() / 2);
    int const width = std::max(k, 0);
    std::vector<long long> out(static_cast<std::size_t>(q * width), -1);
    Buckets const buckets(points);
    for_each_on_pool(q, [&](long long i, Neighbours& near) {
        buckets.nearest(queries[2 * i], queries[2 * i + 1], width, near);
        for (std::size_t r = 0; r < near.size(); ++r) out[static_cast<std::size_t>(i * width) + r] = near[r].second;
    });
    return out;
}

std::vector<double> fit_quadratics(std::vector<double> const& points, std::vector<double> const& values,
                                   std::vector<double> const& queries, int neighbours) {
    long long const m = static_cast<long long>(values.size()), q = static_cast<long long>(queries.size() / 2);
    std::vector<double> out(static_cast<std::size_t>(q));
    Buckets const buckets(points);
    std::vector<Quadratic> fits(static_cast<std::size_t>(m));
    for_each_on_pool(m, [&](long long c, Neighbours& near) {
        buckets.nearest(points[2 * c], points[2 * c + 1], neighbours, near);
        fits[c] = fit_at(points[2 * c], points[2 * c + 1], points, values, near);
    });
    // Weights (1 - d^2 / R^2)^2 with R the distance of the (fit_blend + 1)-th
    // nearest point: a point that enters or leaves the blend does so at
    // weight 0, so the blended field has no steps.
    for_each_on_pool(q, [&](long long i, Neighbours& near) {
        double const x = queries[2 * i], y = queries[2 * i + 1];
        buckets.nearest(x, y, fit_blend + 1, near);
        if (near.empty()) {
            out[i] = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        if (static_cast<int>(near.size()) <= fit_blend) {
            out[i] = fits[near.front().second].at(x, y);
            return;
        }
        double const R2 = near.back().first;
        double sw = 0, sv = 0;
        for (int k = 0; k < fit_blend; ++k) {
            double const f = 1 - near[k].first / R2, l = f * f;
            sw += l;
            sv += l * fits[near[k].second].at(x, y);
        }
        out[i] = sw > 0 ? sv / sw : fits[near.front().second].at(x, y);
    });
    return out;
}

std::vector<double> coarse_start_weights(UnitEntry entry, SolveProblem const& problem) {
    long long const n = static_cast<long long>(problem.positions.size() / 2);
    if (n < 1 || !problem.start_weights.empty() || !problem.duplicates.empty()) return {};
    // Clusters: the leaves of a tree of at most four seeds per leaf.
    CpuBsp const tree = build_cpu_bsp(problem.positions.data(), n, 4);
    SolveProblem coarse = problem;
    coarse.positions.clear();
    coarse.targets.clear();
    coarse.history_rows = 256;
    for (long long node = 0; node < tree.node_count(); ++node) {
        if (tree.left[node] >= 0 || tree.first[node] >= tree.end[node]) continue;
        double x = 0, y = 0, target = 0;
        for (long long p = tree.first[node]; p < tree.end[node]; ++p) {
            long long const i = tree.seed_order[p];
            x += problem.positions[2 * i];
            y += problem.positions[2 * i + 1];
            target += problem.targets[i];
        }
        double const k = static_cast<double>(tree.end[node] - tree.first[node]);
        coarse.positions.push_back(x / k);
        coarse.positions.push_back(y / k);
        coarse.targets.push_back(target);
    }
    long long const m = static_cast<long long>(coarse.targets.size());
    coarse.image = coarse_image(problem.image, m);
    double total = 0;
    for (double t : coarse.targets) total += t;
    coarse.options = recommended_options(coarse_tolerance * total / static_cast<double>(m), m,
                                         cpu_thread_pool()->thread_count);
    coarse.options.lin = zelkplan::Lin::mg;
    coarse.options.linear.tolerance = coarse_linear_tolerance;
    SolvePack pack = pack_solve(coarse);
    SolveResult r;
    double s = 0;
    int const calls =
        solve_with_coarse_start(entry, coarse, pack, staged_options(coarse.options), r, s, coarse_level_from);
    // Only a solve that converged in one stage from a start with no cell far
    // below its target is smooth enough to fit.
    namespace stat = zelkplan::stat;
    double const smallest = *std::min_element(coarse.targets.begin(), coarse.targets.end());
    if (calls != 1 || r.statistics[stat::status] != 1 || r.statistics[stat::stages] != 1 ||
        !(r.statistics[stat::start_min_mass] >= coarse_start_floor * smallest))
        return {};

    std::vector<double> phi(static_cast<std::size_t>(m));
    for (long long c = 0; c < m; ++c) {
        double const x = coarse.positions[2 * c], y = coarse.positions[2 * c + 1];
        phi[c] = 0.5 * (x * x + y * y - r.weights[c]);
    }
    std::vector<double> w = fit_quadratics(coarse.positions, phi, problem.positions, fit_neighbours);
    for (long long i = 0; i < n; ++i) {
        double const x = problem.positions[2 * i], y = problem.positions[2 * i + 1];
        w[i] = x * x + y * y - 2 * w[i];
    }
    if (problem.options.verbose) {
        std::printf("coarse start: %lld seeds from the solve of %lld\n", n, m);
        std::fflush(stdout);
    }
    return w;
}

int solve_with_coarse_start(UnitEntry entry, SolveProblem const& problem, SolvePack& pack,
                            zelkplan::SolverOptions const& staged, SolveResult& result, double& seconds,
                            long long from) {
    long long const n = static_cast<long long>(problem.positions.size() / 2);
    seconds = 0;
    // Everything the coarse start adds counts: the test whether it pays,
    // clusters, coarse packs and solves, fits and the fine problem's pack.
    double const t0 = now();
    if (n >= from && problem.start_weights.empty() && problem.duplicates.empty() && coarse_start_pays(problem)) {
        SolveProblem fine = problem;
        fine.start_weights = coarse_start_weights(entry, problem);
        if (!fine.start_weights.empty()) {
            fine.options.alpha_start = 1;
            // The plain mass error: from the coarse start every cell holds
            // a third to twice its target, and the log residual's first step
            // leaves a few small cells squeezed by close neighbours at a
            // fifth of their targets, which costs a fourth iteration at
            // 250 000 seeds (the plain error: three, every cell within 1e-5
            // of its target at the third).
            fine.options.residual_mode = 0;
            SolvePack fine_pack = pack_solve(fine, pack.tree);
            if (call_solve(entry, fine_pack) == nullptr) {
                result = unpack_solve(fine_pack);
                if (result.statistics[zelkplan::stat::status] == 1) {
                    pack = std::move(fine_pack);
                    seconds = now() - t0;
                    return 1;
                }
                if (problem.options.verbose) {
                    std::printf("the solve from the coarse start did not converge (status %g): solving again from "
                                "the problem's start\n",
                                result.statistics[zelkplan::stat::status]);
                    std::fflush(stdout);
                }
            }
        }
    }
    if (n >= from) seconds = now() - t0;
    double rest = 0;
    int const calls = solve_with_fallback(entry, problem, pack, staged, result, rest);
    seconds += rest;
    return calls;
}

} // namespace zelk::host
