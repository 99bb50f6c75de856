// The run that most smooth images take: direct 8-bit pixels, both axes clamped to the image's edge, a source row that
// stays fixed along the run (the image is not rotated) and a constant opacity, or none. The two source rows are found
// once; along the run only the column moves.
//
// The arithmetic is the general sampler's, operation for operation (the axis rule of clamp_tap and the plain blend of
// PlainCorners), carried out on the colour channels of a pixel side by side: lanes of doubles give the same results as
// one double at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "renderer/output/image_fetch/image_fetch.h"
#include "renderer/output/store/store.h"

namespace velk::output::bilinear {

// The two source rows of a run and how to find a pixel in them.
struct ClampedRow {
    const uint8_t* top;     // row ty.i0
    const uint8_t* bottom;  // row ty.i1
    size_t pixel_bytes;
    int64_t width;
    double fy;
};

// Writes `count` pixels of N samples (the colours, then `opacity` when N has room for it) from column position u,
// stepped by du, through `run`, with the instructions of `isa`. Colours is 3 or 4, N is Colours or one more.
template <size_t Colours, size_t N>
void sample_clamped_row_with(Isa isa, const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                             const Run<uint8_t>& run);

// The same with the widest instructions this processor has.
template <size_t Colours, size_t N>
void sample_clamped_row(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                        const Run<uint8_t>& run) {
    sample_clamped_row_with<Colours, N>(widest_isa(), row, u, du, count, opacity, run);
}

}  // namespace velk::output::bilinear
