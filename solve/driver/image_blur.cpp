#include "solve/driver/image_blur.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace zelk::zelkplan {
namespace {

// sigma <= 0.001 pixels moves no measurable mass between pixels.
constexpr double smallest_sigma = 0.001;

long long extent(DensityImage const& image, int k) {
    return k == 0 ? image.pixels.template extent<0>() : image.pixels.template extent<1>();
}

// Kernel radius min(ceil(4 sigma), n) taken in double, so that a huge sigma
// cannot overflow the integer.
long long kernel_radius(double sigma, long long n) {
    double const r = std::ceil(4.0 * sigma);
    return r >= static_cast<double>(n) ? n : static_cast<long long>(r);
}

// o[v] += w s[v] for v in [0, n).
void add_one(double* __restrict o, double const* __restrict s, double w, long long n) {
    for (long long v = 0; v < n; ++v) o[v] += w * s[v];
}

// Four offsets fused: o[v] += w0 s0[v], then w1 s1[v], w2 s2[v], w3 s3[v], in
// this order, with s_k = s + k * step.
void add_four(double* __restrict o, double const* __restrict s, long long step, double w0, double w1, double w2,
              double w3, long long n) {
    double const* __restrict s1 = s + step;
    double const* __restrict s2 = s + 2 * step;
    double const* __restrict s3 = s + 3 * step;
    for (long long v = 0; v < n; ++v) {
        double t = o[v];
        t += w0 * s[v];
        t += w1 * s1[v];
        t += w2 * s2[v];
        t += w3 * s3[v];
        o[v] = t;
    }
}

} // namespace

double pixel_size(DensityImage const& image, int k) {
    double const ax = image.axes(k, 0), ay = image.axes(k, 1);
    long long const n = extent(image, k);
    return std::sqrt(ax * ax + ay * ay) * static_cast<double>(n) / static_cast<double>(std::max(n, 1LL));
}

void blur_axis(double const* in, double* out, long long rows, long long cols, int axis, double sigma,
               long long radius, CpuThreadPool* pool) {
    if (rows <= 0 || cols <= 0) return;
    long long const n = axis == 0 ? rows : cols;
    long long const R = std::clamp(radius, 0LL, n);
    std::vector<double> g(static_cast<std::size_t>(R) + 1);
    for (long long i = 0; i <= R; ++i) g[i] = std::exp(-0.5 * static_cast<double>(i * i) / (sigma * sigma));
    // The kernel's weight inside the image at each index, summed in the
    // order of the offsets, as every pixel's own sum runs.
    std::vector<double> norm(static_cast<std::size_t>(n));
    for (long long k = 0; k < n; ++k) {
        double s = 0;
        for (long long i = -std::min(R, k); i <= std::min(R, n - 1 - k); ++i) s += g[std::abs(i)];
        norm[k] = s;
    }

    // Every pixel gathers its offsets in increasing order, so neither the
    // blocking nor the fusion of four offsets below changes a bit. Along axis
    // 0, a block of output rows takes the input rows in increasing order, four
    // at a time, for a tile of columns: each input row is read from memory
    // once per block, and each output value is stored once per four offsets.
    constexpr long long block_rows = 8, tile_cols = 256;
    auto axis0_block = [&](long long u0) {
        long long const u1 = std::min(u0 + block_rows, rows);
        long long const k_first = std::max(0LL, u0 - R), k_last = std::min(rows - 1, u1 - 1 + R);
        for (long long v0 = 0; v0 < cols; v0 += tile_cols) {
            long long const width = std::min(tile_cols, cols - v0);
            for (long long u = u0; u < u1; ++u) std::fill_n(out + u * cols + v0, width, 0.0);
            for (long long k = k_first; k <= k_last; k += 4) {
                long long const k_end = std::min(k + 4, k_last + 1);
                for (long long u = u0; u < u1; ++u) {
                    long long const lo = std::max(k, u - R), hi = std::min(k_end, u + R + 1);
                    double* o = out + u * cols + v0;
                    if (lo == k && hi == k + 4) {
                        add_four(o, in + k * cols + v0, cols, g[std::abs(k - u)], g[std::abs(k + 1 - u)],
                                 g[std::abs(k + 2 - u)], g[std::abs(k + 3 - u)], width);
                        continue;
                    }
                    for (long long j = lo; j < hi; ++j) add_one(o, in + j * cols + v0, g[std::abs(j - u)], width);
                }
            }
            for (long long u = u0; u < u1; ++u) {
                double const d = norm[u];
                for (long long v = v0; v < v0 + width; ++v) out[u * cols + v] /= d;
            }
        }
    };
    // Along axis 1, the pixels of a row that all four offsets of a group
    // reach take them fused; the few that only some reach, one by one.
    auto axis1_row = [&](long long u) {
        double* o = out + u * cols;
        double const* src = in + u * cols;
        std::fill_n(o, cols, 0.0);
        for (long long i = -R; i <= R; i += 4) {
            long long const m = std::min(4LL, R + 1 - i);
            auto one_by_one = [&](long long a, long long b) {
                for (long long v = a; v < b; ++v)
                    for (long long j = i; j < i + m; ++j)
                        if (v >= -j && v < cols - j) o[v] += g[std::abs(j)] * src[v + j];
            };
            long long const first = std::max(0LL, -(i + m - 1)), last = std::min(cols, cols - i);
            long long const lo = std::max(0LL, -i), hi = m == 4 ? std::min(cols, cols - i - 3) : lo;
            if (hi <= lo) {
                one_by_one(first, last);
                continue;
            }
            add_four(o + lo, src + lo + i, 1, g[std::abs(i)], g[std::abs(i + 1)], g[std::abs(i + 2)], g[std::abs(i + 3)],
                     hi - lo);
            one_by_one(first, lo);
            one_by_one(hi, last);
        }
        for (long long v = 0; v < cols; ++v) o[v] /= norm[v];
    };
    // Work items: blocks of rows along axis 0, single rows along axis 1.
    long long const items = axis == 0 ? (rows + block_rows - 1) / block_rows : rows;
    auto item = [&](long long k) {
        if (axis == 0)
            axis0_block(k * block_rows);
        else
            axis1_row(k);
    };

    int const T = pool ? std::max(pool->thread_count, 1) : 1;
    if (T == 1) {
        for (long long k = 0; k < items; ++k) item(k);
        return;
    }
    pool->run_threads(T, std::function<void(int)>([&](int t) {
        for (long long k = items * t / T; k < items * (t + 1) / T; ++k) item(k);
    }));
}

ImageBlur::ImageBlur(DensityImage const& input, CpuThreadPool* pool)
    : input_(&input), pool_(pool), rows_(std::max(extent(input, 0), 0LL)), cols_(std::max(extent(input, 1), 0LL)),
      blurred_(input) {
    pixels_.resize(static_cast<std::size_t>(rows_ * cols_));
    for (long long u = 0; u < rows_; ++u)
        for (long long v = 0; v < cols_; ++v) pixels_[u * cols_ + v] = input.pixels(u, v);
}

DensityImage const* ImageBlur::at(double s) {
    if (s <= 0) return input_;
    work_ = pixels_;
    out_.resize(work_.size());
    long long const n[2] = {rows_, cols_};
    for (int k = 0; k < 2; ++k) {
        double const h = pixel_size(*input_, k);
        if (!(h > 0)) continue;
        double const sigma = s / h;
        if (!(sigma > smallest_sigma)) continue;
        blur_axis(work_.data(), out_.data(), rows_, cols_, k, sigma, kernel_radius(sigma, n[k]), pool_);
        std::swap(work_, out_);
    }
    blurred_ = *input_;
    blurred_.pixels.data = work_.data();
    blurred_.pixels.set_stride(0, static_cast<long long>(sizeof(double)) * cols_);
    return &blurred_;
}

} // namespace zelk::zelkplan
