/*
 * Blurs a density image with a separable Gaussian whose width s is in physical units and is turned
 * into pixels per axis. ImageBlur copies the input once into a dense row-major buffer. Each call
 * to at copies that buffer to a work array, blurs along axis 0 and then axis 1, and swaps the work
 * and output arrays after each pass. The image it returns copies the input's metadata and points
 * into the work array, so the next call to at rewrites its pixels.
 */
#include "solve/image_blur.hpp"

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

} // namespace

double pixel_size(DensityImage const& image, int k) {
    double const ax = image.axes(k, 0), ay = image.axes(k, 1);
    long long const n = extent(image, k);
    // For n of at least 1 the factor is 1 and the result is the length of axis vector k. An empty
    // axis gives 0, and at skips such an axis.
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
    // Each output is divided by the weight that actually landed inside the image, so borders are
    // not darkened. With R = 1 and n = 3, norm is g0 + g1 at both ends and g0 + 2 g1 in the
    // middle.
    for (long long k = 0; k < n; ++k) {
        double s = 0;
        for (long long i = -std::min(R, k); i <= std::min(R, n - 1 - k); ++i) s += g[std::abs(i)];
        norm[k] = s;
    }

    // Each row's pixels gather their offsets in increasing order; the loops
    // over a row run along memory.
    auto row = [&](long long u) {
        double* o = out + u * cols;
        std::fill_n(o, cols, 0.0);
        if (axis == 0) {
            for (long long i = -std::min(R, u); i <= std::min(R, rows - 1 - u); ++i) {
                double const w = g[std::abs(i)];
                double const* src = in + (u + i) * cols;
                for (long long v = 0; v < cols; ++v) o[v] += w * src[v];
            }
            double const d = norm[u];
            for (long long v = 0; v < cols; ++v) o[v] /= d;
        } else {
            double const* src = in + u * cols;
            for (long long i = -R; i <= R; ++i) {
                double const w = g[std::abs(i)];
                // lo and hi keep v + i inside [0, cols), so offsets past the row edge add only
                // where a source pixel exists.
                long long const lo = std::max(0LL, -i), hi = std::min(cols, cols - i);
                for (long long v = lo; v < hi; ++v) o[v] += w * src[v + i];
            }
            for (long long v = 0; v < cols; ++v) o[v] /= norm[v];
        }
    };

    int const T = pool ? std::max(pool->thread_count, 1) : 1;
    if (T == 1) {
        for (long long u = 0; u < rows; ++u) row(u);
        return;
    }
    // Rows are split into T contiguous blocks. Each row writes only its own output row and only
    // reads in, which needs in and out to be separate arrays.
    pool->run_threads(T, std::function<void(int)>([&](int t) {
        for (long long u = rows * t / T; u < rows * (t + 1) / T; ++u) row(u);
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
        // Example: s = 2 with a pixel size of 0.5 gives sigma = 4 pixels and a radius of 16, cut
        // to the axis length when that is shorter.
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
