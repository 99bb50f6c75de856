// Stretches of the clamped-row run: the columns that a stretch of an enlarged row can reach, converted to doubles
// once for both rows, and the walk that makes each pixel from them or from its own corners. Used by the forms of the
// run in clamped_row.cpp and eight_pixels.cpp; it calls nothing but the lanes of corner_lanes.h.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "renderer/output/bilinear/clamped_row.h"
#include "renderer/output/bilinear/corner_lanes.h"

namespace velk::output::bilinear::clamped {

// A stretch converts at most kStretchColumns columns at a time. A stretch of an enlarged image moves by at most a
// column a pixel, so a stretch of kStretchColumns - 4 pixels reaches no more than these, its edges rounded outward
// included.

#if defined(__x86_64__) || defined(__i386__)
// The samples `stride` on from those of `a`, whose vector of four follows as `b`: b itself for four colours, and for
// three a's last lane and b's first three.
[[gnu::target("avx2")]] inline __m256d samples_on(size_t stride, __m256d a, __m256d b) {
    if (stride == 4) return b;
    return _mm256_shuffle_pd(_mm256_permute2f128_pd(a, b, 0x21), b, 0x5);
}

// The `count` bytes at `bytes` as doubles, and the first `differences` steps from each of them to the one `stride`
// after it, with 256-bit vectors. For a column stride of three or four, and a step for every sample of a column but
// the last, the steps are taken from the doubles while they are still in registers: loaded back from the samples just
// stored, each load would reach across two stores and wait for them to land. Called, once for each row of a stretch,
// by the forms that run these instructions.
[[gnu::target("avx2")]] inline void widen_row_avx2(const uint8_t* bytes, size_t count, size_t stride,
                                                   size_t differences, double* samples, double* steps) {
    size_t i = 0, d = 0;
    const bool from_registers = (stride == 3 || stride == 4) && differences + stride == count;
    __m256d previous = _mm256_setzero_pd();
    for (; i + 8 <= count; i += 8) {
        const __m256i whole = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i)));
        const __m256d low = _mm256_cvtepi32_pd(_mm256_castsi256_si128(whole));
        const __m256d high = _mm256_cvtepi32_pd(_mm256_extracti128_si256(whole, 1));
        _mm256_storeu_pd(samples + i, low);
        _mm256_storeu_pd(samples + i + 4, high);
        if (from_registers) {
            // The steps stored reach i + 3, below count - 4 and so within `differences`.
            if (i > 0) _mm256_storeu_pd(steps + i - 4, _mm256_sub_pd(samples_on(stride, previous, low), previous));
            _mm256_storeu_pd(steps + i, _mm256_sub_pd(samples_on(stride, low, high), low));
            previous = high;
            d = i + 4;
        }
    }
    for (; i < count; ++i) samples[i] = bytes[i];
    for (; d + 4 <= differences; d += 4)
        _mm256_storeu_pd(steps + d, _mm256_sub_pd(_mm256_loadu_pd(samples + d + stride), _mm256_loadu_pd(samples + d)));
    for (; d < differences; ++d) steps[d] = samples[d + stride] - samples[d];
}
#endif

// Columns `from` to `to` of one row as doubles, Colours a column, and the differences from each column to the next,
// so that a pixel loads the samples of its corners ready for the blend. Each array has one double more than its
// columns fill, so that the four lanes of the last column can be loaded.
template <size_t Colours>
struct ConvertedRow {
    double samples[kStretchColumns * Colours + 1], steps[kStretchColumns * Colours + 1];

    // `wide`: the processor runs 256-bit vectors.
    [[gnu::always_inline]] void convert(const ClampedRow& row, const uint8_t* bytes, int32_t from, int32_t to,
                                        bool wide) {
        const auto columns = static_cast<size_t>(to - from + 1);
        bytes += static_cast<size_t>(from) * row.pixel_bytes;
        if (row.pixel_bytes == Colours) {
#if defined(__x86_64__) || defined(__i386__)
            if (wide) {
                samples[columns * Colours] = 0.0;
                widen_row_avx2(bytes, columns * Colours, Colours, (columns - 1) * Colours, samples, steps);
                end_steps(columns);
                return;
            }
#endif
            for (size_t i = 0; i < columns * Colours; ++i) samples[i] = bytes[i];
        } else {
            for (size_t k = 0; k < columns; ++k)
                for (size_t j = 0; j < Colours; ++j) samples[k * Colours + j] = bytes[k * row.pixel_bytes + j];
        }
        samples[columns * Colours] = 0.0;
        for (size_t i = 0; i < (columns - 1) * Colours; ++i) steps[i] = samples[i + Colours] - samples[i];
        end_steps(columns);
    }

    // The last column has no column after it: its differences, and the double after them, are 0, so that a pixel at
    // the image's last column blends to that column's samples on every lane.
    [[gnu::always_inline]] void end_steps(size_t columns) {
        for (size_t i = (columns - 1) * Colours; i <= columns * Colours; ++i) steps[i] = 0.0;
    }

    // The samples of column k and the differences to column k + 1, both converted; `offset` is k - from.
    template <size_t Width>
    [[gnu::always_inline]] void corners(uint32_t offset, Samples<Width>& left, Samples<Width>& step) const {
        corners_at(static_cast<size_t>(offset) * Colours, left, step);
    }

    // The same from the place of column k's first sample, (k - from) * Colours.
    template <size_t Width>
    [[gnu::always_inline]] void corners_at(size_t at, Samples<Width>& left, Samples<Width>& step) const {
        left.load(samples + at);
        step.load(steps + at);
    }
};

// The same columns of both rows of a run.
template <size_t Colours>
struct Stretch {
    ConvertedRow<Colours> top, bottom;

    [[gnu::always_inline]] void convert(const ClampedRow& row, int32_t from, int32_t to, bool wide) {
        top.convert(row, row.top, from, to, wide);
        bottom.convert(row, row.bottom, from, to, wide);
    }

    template <size_t Width>
    [[gnu::always_inline]] void corners(uint32_t offset, CornerLanes<Width>& c) const {
        top.corners(offset, c.top, c.top_step);
        bottom.corners(offset, c.bottom, c.bottom_step);
    }
};

// The columns that a stretch of `pixels` pixels from u can reach, widened by a column each way for the rounding of
// the steps and held to the image, when u is below 2^30 in size and the step at most a column: every position of the
// stretch then truncates inside 32 bits. Otherwise, and when the stretch misses the image, false. Column 0 is left
// out, so that a position whose truncation lies in the columns is not negative and its truncation is its floor. The
// columns only decide which pixels may load their corners from the stretch: a pixel outside them is still drawn right.
[[gnu::always_inline]] inline bool stretch_columns(double u, double du, int32_t pixels, int64_t width, int32_t* from,
                                                   int32_t* to) {
    constexpr double kLargest = 1073741824.0;
    if (!(u >= -kLargest && u <= kLargest && std::fabs(du) <= 1.0)) return false;
    const double end = u + du * static_cast<double>(pixels - 1);
    const double low = std::floor(u < end ? u : end) - 1.0, high = std::floor(u < end ? end : u) + 2.0;
    const auto last = static_cast<double>(width - 1);
    if (high < 0.0 || low > last) return false;
    *from = static_cast<int32_t>(low < 1.0 ? 1.0 : low);
    *to = static_cast<int32_t>(high > last ? last : high);
    if (*to - *from >= kStretchColumns) *to = *from + kStretchColumns - 1;
    return *from < *to;
}

// A stretch takes as many pixels as reach the columns it holds, a column a pixel at least: an enlarged row then
// converts each column about once, and not the few past each stretch's ends again for every 124 pixels.
[[gnu::always_inline]] inline int32_t pixels_a_stretch(double du) {
    constexpr int32_t kFewest = kStretchColumns - 4;
    const double reach = static_cast<double>(kFewest) / std::fabs(du);
    return reach >= 4096.0 ? 4096 : reach > kFewest ? static_cast<int32_t>(reach) : kFewest;
}

// `count` pixels of a run from u, stretch by stretch, made by `Pixels`, which says what a stretch converts and what is
// made of a pixel: `convert(from, to)` converts columns `from` to `to`; `converted(offset, fx)` makes a pixel whose
// truncated position k has both k and k + 1 among them, from the converted columns (`offset` is k - from, fx the
// fraction); `own(u)` makes any other pixel from its own corners. The pixels are made in order; the position after
// them comes back.
template <class Pixels>
[[gnu::always_inline]] inline double walk_stretches(const ClampedRow& row, double u, double du, int32_t count,
                                                    Pixels& pixels) {
    const int32_t stretch_pixels = pixels_a_stretch(du);
    for (int32_t i = 0; i < count;) {
        const int32_t end = count - i < stretch_pixels ? count : i + stretch_pixels;
        int32_t from, to;
        if (!stretch_columns(u, du, end - i, row.width, &from, &to)) {
            // Reduced, off the image or not a number: no two pixels share their corners.
            for (; i < end; ++i, u += du) pixels.own(u);
            continue;
        }
        pixels.convert(from, to);
        const auto first = static_cast<uint32_t>(from), columns = static_cast<uint32_t>(to - from);
        for (; i < end; ++i, u += du) {
            const auto k = static_cast<int32_t>(u);
            const uint32_t offset = static_cast<uint32_t>(k) - first;
            if (offset < columns) [[likely]] {
                pixels.converted(offset, u - static_cast<double>(k));
            } else {
                pixels.own(u);
            }
        }
    }
    return u;
}

// Pixels blended from both rows and put to `store`. The converted columns are held apart: their address goes to the
// call that converts them, and the store's cursor, in the same object, would then go to memory and back.
template <size_t Colours, size_t Width, class Store>
struct BlendedPixels {
    const ClampedRow& row;
    Stretch<Colours>& stretch;
    Store store;
    typename Vectors<Width>::Doubles fy;

    [[gnu::always_inline]] void convert(int32_t from, int32_t to) { stretch.convert(row, from, to, Width == 4); }
    [[gnu::always_inline]] void converted(uint32_t offset, double fx) {
        CornerLanes<Width> c;
        stretch.corners(offset, c);
        store.put(blend_lanes(c, fx, fy));
    }
    [[gnu::always_inline]] void own(double u) { store.put(blend_own_corners<Colours, Width>(row, u)); }
};

// `count` pixels from u into `store`; the position after them.
template <size_t Colours, size_t Width, class Store>
[[gnu::always_inline]] inline double sample_pixels(const ClampedRow& row, double u, double du, int32_t count,
                                                   Store store) {
    Stretch<Colours> stretch;
    BlendedPixels<Colours, Width, Store> pixels{row, stretch, store, {}};
    splat(row.fy, pixels.fy);
    return walk_stretches(row, u, du, count, pixels);
}

}  // namespace velk::output::bilinear::clamped
