// The run that most smooth images take: direct 8-bit pixels, both axes clamped to the image's edge, a source row that
// stays fixed along the run (the image is not rotated) and a constant opacity, or none. The two source rows are found
// once; along the run only the column moves.
//
// The arithmetic is the general sampler's, operation for operation (the axis rule of clamp_tap and the plain blend of
// PlainCorners), carried out on the colour channels of a pixel side by side: lanes of doubles give the same results as
// one double at a time.
#pragma once

#include <bit>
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

// The power of two that ends the binade of u, a positive finite double below the largest binade.
inline double binade_end(double u) {
    return std::bit_cast<double>((std::bit_cast<uint64_t>(u) & 0x7FF0000000000000u) + 0x0010000000000000u);
}

// Whether adding du to u `count` times in turn adds the same `step` each time, so that the k-th sum is u + k * step,
// exact, and can be formed without the chain of additions. Adding du rounds the sum to the grid of its binade; while
// the sums stay in one binade the grid is fixed and each addition adds the same whole number of grid units, unless du
// lies exactly half a unit off the grid, when rounding to even depends on the last bit of the position. So the step is
// steady when u + du - u is the same for u and for u with its last bit flipped, and `count` steps from u stay below the
// binade's end (k * step, a whole number of units below the binade's size, is exact, and so is its sum with u). Only
// for u in [1, 2^30], a step that does not fall and count at most 16; false otherwise.
inline bool steady_step(double u, double du, int count, double* step) {
    if (!(u >= 1.0 && u <= 1073741824.0 && du >= 0.0) || count < 1 || count > 16) return false;
    const auto other = std::bit_cast<double>(std::bit_cast<uint64_t>(u) ^ 1u);
    *step = (u + du) - u;
    return *step == (other + du) - other && u + static_cast<double>(count) * *step < binade_end(u);
}

// The blends along x of one of a run's two rows, top = c0 + (c1 - c0)·fx for each pixel: Colours doubles a pixel,
// one pixel after another. Two runs over the same row that step through the same positions form the same blends, so
// a later run may take them as an earlier one left them and form only the blend down, (bottom - top)·fy + top.
struct KeptRow {
    double* blends;  // the run's first pixel; room for count · Colours doubles and one more, which forming may change
    bool formed;     // the blends are there already; otherwise the run forms them there
};

// Where a run's pixels sample a row, the same for every row: each pixel's left column and the weight of the column
// after it, found once from the positions that adding the step in turn gives. A row is then blended along x without
// that chain of additions, and in stretches whose columns are converted to doubles once.
//
// A stretch is a run of pixels whose columns, and the column after each where it weighs anything, lie within
// kStretchColumns converted columns [from, to]. Its record is at its first pixel; the records of the other pixels are
// not read.
struct TapStretch {
    int32_t end;       // the pixel after its last
    int32_t from, to;  // the columns it converts
};

struct KeptTaps {
    int32_t* offsets;       // each pixel's left column less its stretch's first, in samples; its column without one
    double* fractions;      // each pixel's weight of the column after it; 0 where both neighbours are one edge pixel
    TapStretch* stretches;  // a record for each pixel, read at the first of each stretch
    bool found;             // they are there already; otherwise the run finds them there
};

// The columns that a stretch converts at most: an enlarged row's stretch of about as many pixels stays well inside
// the first-level cache, both rows and the differences across them.
inline constexpr int32_t kStretchColumns = 128;

// The lines after a run's own whose pixels come from the same two rows at the same positions, as an image enlarged
// down the page has them: their samples are blended down with the run's own, each row's blends read once for all of
// them, and kept until their lines are drawn. Only for pixels that hold their colours alone, packed together.
inline constexpr int kMostLinesAhead = 3;

struct LinesAhead {
    int lines;                          // none when 0
    double fy[kMostLinesAhead];         // their fractions down
    uint8_t* samples[kMostLinesAhead];  // where their samples go, Colours bytes a pixel
};

// Whether a run's pixels hold their colours alone, packed together, which the lines ahead need.
template <size_t Colours, size_t N>
constexpr bool packs_colours(const Run<uint8_t>& run) {
    return N == Colours && run.step == static_cast<int>(N) && !run.opacity;
}

// Both rows of a run and where its pixels sample them. When the rows are the same row, both name the same blends and
// at most the top one is formed: the taps are found first, then the top row is formed, then the bottom one, and all
// before the first pixel is blended down.
struct KeptRows {
    KeptRow top, bottom;
    KeptTaps taps;
    LinesAhead ahead;
};

// Whether the writers keep rows with the instructions of `isa`: the 512-bit form samples eight pixels at once and
// keeps nothing.
constexpr bool keeps_rows(Isa isa) {
    return isa < Isa::avx512;
}

// Writes `count` pixels of N samples (the colours, then `opacity` when N has room for it) from column position u,
// stepped by du, through `run`, with the instructions of `isa`; from the kept blends of `kept` when it is given.
// Colours is 3 or 4, N is Colours or one more. The pixels are the same either way.
template <size_t Colours, size_t N>
void sample_clamped_row_with(Isa isa, const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                             const Run<uint8_t>& run, const KeptRows* kept = nullptr);

// The same with the widest instructions this processor has.
template <size_t Colours, size_t N>
void sample_clamped_row(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                        const Run<uint8_t>& run, const KeptRows* kept = nullptr) {
    sample_clamped_row_with<Colours, N>(widest_isa(), row, u, du, count, opacity, run, kept);
}

}  // namespace velk::output::bilinear
