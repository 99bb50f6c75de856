// The run that most smooth images take: direct 8-bit pixels, both axes clamped to the image's edge, a source row that
// stays fixed along the run (the image is not rotated) and a constant opacity, or none. The two source rows are found
// once; along the run only the column moves, and a new pair of columns is read only when its floor changes.
//
// The arithmetic is the general sampler's, operation for operation (the axis rule of clamp_tap and the plain blend of
// PlainCorners), carried out on the colour channels side by side: lanes of doubles give the same results as one
// double at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "renderer/output/bilinear/axis.h"
#include "renderer/output/store/store.h"
#include "revorav/support/numeric.h"

namespace velk::output::bilinear {

// The two source rows of a run and how to find a pixel in them.
struct ClampedRow {
    const uint8_t* top;     // row ty.i0
    const uint8_t* bottom;  // row ty.i1
    size_t pixel_bytes;
    int64_t width;
    double fy;
};

// Two channels a vector: the width of a double vector on every x86-64 processor.
using Lanes = double __attribute__((vector_size(16)));
using LaneInts = int32_t __attribute__((vector_size(8)));

// The colour channels of one pixel pair, two a vector; channels beyond the colours read 0.
template <size_t Colours>
struct Channels {
    static_assert(Colours <= 4);
    Lanes low, high;

    static Channels load(const uint8_t* at) {
        Channels c{{0.0, 0.0}, {0.0, 0.0}};
        for (size_t j = 0; j < Colours; ++j) {
            if (j < 2) {
                c.low[j] = static_cast<double>(at[j]);
            } else {
                c.high[j - 2] = static_cast<double>(at[j]);
            }
        }
        return c;
    }
};

// (b - t) * fy + t with t and b the rows blended along x, truncated. Corners are whole samples in [0, 255] and both
// fractions lie in [0, 1], so each blend along x stays between its two corners, rounding included, and the blend along
// y misses [0, 255] by a few units in the last place at most: truncation toward zero then gives what holding the value
// to [0, 255] first would give.
inline LaneInts blend_lanes(Lanes top, Lanes top_step, Lanes bottom, Lanes bottom_step, Lanes fx, Lanes fy) {
    const Lanes t = top + top_step * fx;
    const Lanes b = bottom + bottom_step * fx;
    return __builtin_convertvector((b - t) * fy + t, LaneInts);
}

// Writes `count` pixels of N samples (the colours, then `opacity` when N has room for it) from column position u,
// stepped by du, through `run`.
template <size_t Colours, size_t N>
void sample_clamped_row(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                        const Run<uint8_t>& run) {
    static_assert(Colours == N || Colours + 1 == N);
    const Lanes fy = {row.fy, row.fy};
    Channels<Colours> top{}, top_step{}, bottom{}, bottom_step{};
    Channels<Colours> right_top{}, right_bottom{};  // the samples of column `right`
    int64_t right = -1;
    int32_t floor_now = 0;
    bool fetched = false;
    std::array<uint8_t, N> pixel{};
    if constexpr (N > Colours) pixel[Colours] = opacity;
    // Packed three-sample pixels go out as a word each, the next pixel overwriting its fourth byte; the last one not.
    const bool words = N == 3 && run.step == 3;
    auto* out = reinterpret_cast<uint8_t*>(run.first);
    for (int32_t i = 0; i < count; ++i, u += du) {
        // For a position that is not negative truncation is the floor, and the fraction is exact.
        const bool plain = u >= 0.0 && u < 2147483647.0;
        const int32_t k = plain ? static_cast<int32_t>(u) : revorav::floor_to_int(u);
        if (!fetched || k != floor_now) {
            // Inside the image the pair is the floor and the next column, as clamp_tap finds it.
            const Tap tap = plain && k < row.width - 1 ? Tap{k, k + 1, 0.0, false} : clamp_tap(row.width, u);
            // Enlarged images mostly move on by one column: the right pair becomes the left one.
            if (tap.i0 == right) {
                top = right_top;
                bottom = right_bottom;
            } else {
                top = Channels<Colours>::load(row.top + static_cast<size_t>(tap.i0) * row.pixel_bytes);
                bottom = Channels<Colours>::load(row.bottom + static_cast<size_t>(tap.i0) * row.pixel_bytes);
            }
            right_top = Channels<Colours>::load(row.top + static_cast<size_t>(tap.i1) * row.pixel_bytes);
            right_bottom = Channels<Colours>::load(row.bottom + static_cast<size_t>(tap.i1) * row.pixel_bytes);
            right = tap.i1;
            // The differences are formed between whole samples, as the plain blend forms them.
            top_step.low = right_top.low - top.low;
            top_step.high = right_top.high - top.high;
            bottom_step.low = right_bottom.low - bottom.low;
            bottom_step.high = right_bottom.high - bottom.high;
            floor_now = k;
            fetched = true;
        }
        const double f = u - static_cast<double>(k);
        const double fraction = plain || (f >= 0.0 && f <= 1.0) ? f : 0.0;
        const Lanes fx = {fraction, fraction};
        const LaneInts low = blend_lanes(top.low, top_step.low, bottom.low, bottom_step.low, fx, fy);
        const LaneInts high = blend_lanes(top.high, top_step.high, bottom.high, bottom_step.high, fx, fy);
        if (words && i + 1 < count) {
            const uint32_t word = static_cast<uint32_t>(low[0]) | static_cast<uint32_t>(low[1]) << 8 |
                                  static_cast<uint32_t>(high[0]) << 16;
            std::memcpy(out + static_cast<size_t>(i) * 3, &word, 4);
            continue;
        }
        for (size_t j = 0; j < Colours; ++j) pixel[j] = static_cast<uint8_t>(j < 2 ? low[j] : high[j - 2]);
        run.put(i, pixel);
    }
}

}  // namespace velk::output::bilinear
