// Gaussian-blurred versions of the density for the continuation stages: a
// separable blur along each pixel axis with the kernel truncated at four
// standard deviations and renormalised at the image border, so the blurred
// image keeps the density's mass up to the border effect.
#pragma once

#include "common/cpu_thread_pool.hpp"
#include "solve/records.hpp"

#include <vector>

namespace zelk::zelkplan {

// The plane length of one pixel step along image axis k: |axes row k| when
// the axis holds pixels, 0 for an axis of no pixels.
double pixel_size(DensityImage const& image, int k);

// One blur along one axis of a rows x cols row-major buffer: out(u, v) is the
// weighted mean of in over the offsets i in [-R, R] along the axis that stay
// inside the image, with weights exp(-i^2 / (2 sigma^2)). axis 0 runs along
// the row index u, axis 1 along the column index v. Rows (blocks of rows
// along axis 0) are dealt to the pool's tasks; every pixel sums its offsets
// in increasing order whatever the task count, so the result does not depend
// on it.
void blur_axis(double const* in, double* out, long long rows, long long cols, int axis, double sigma,
               long long radius, CpuThreadPool* pool);

class ImageBlur {
public:
    // pool may be null: the blur then runs on the caller's thread.
    ImageBlur(DensityImage const& input, CpuThreadPool* pool);

    // The input image when s <= 0, else the input blurred at plane scale s
    // (valid until the next call). Along axis k the standard deviation in
    // pixels is s / pixel_size(k); an axis where that is at most 0.001, or
    // whose pixel size is 0 (no finite deviation), is left as it is.
    DensityImage const* at(double s);

private:
    DensityImage const* input_;
    CpuThreadPool* pool_;
    long long rows_, cols_;
    std::vector<double> pixels_; // contiguous copy of the input
    std::vector<double> work_, out_;
    DensityImage blurred_;
};

} // namespace zelk::zelkplan
