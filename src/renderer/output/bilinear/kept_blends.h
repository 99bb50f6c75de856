// The blends along x that a clamped-row run keeps for the runs after it (kept_rows.h), formed in stretches of
// converted columns, and the blend down from them, pixel by pixel or sample by sample over both rows. Used by the
// forms of clamped_row.cpp; it calls nothing but the lanes and stretches of its neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "renderer/output/bilinear/clamped_row.h"
#include "renderer/output/bilinear/corner_lanes.h"
#include "renderer/output/bilinear/stretches.h"

namespace velk::output::bilinear::clamped {

#if defined(__x86_64__) || defined(__i386__)
// One pixel's blend along x from the converted sample `at` at the fraction on every lane of `x`.
template <size_t Colours>
[[gnu::target("avx2")]] inline void form_pixel_avx2(const ConvertedRow<Colours>& columns, uint32_t at,
                                                    const Vectors<4>::Doubles& x, double* blend) {
    Samples<4> left, step;
    columns.corners_at(at, left, step);
    along_x(left, step, x).store(blend);
}

// Pixels `i` on of a stretch, four at a time while four remain, from its converted columns into `blends`; the pixel
// after them comes back. Forming waits on loads and stores rather than arithmetic, so the four fractions come in one
// load and the offsets two in each eight-byte load, which leaves a pixel its corners' two loads and its store. The
// fractions are held in a register: the compiler would otherwise turn each lane taken from them back into a load.
// Called, once for each stretch, by the forms that run these instructions.
template <size_t Colours>
[[gnu::target("avx2")]] inline int32_t form_four_pixels_avx2(const ConvertedRow<Colours>& columns,
                                                             const int32_t* offsets, const double* fractions, int32_t i,
                                                             int32_t end, double* blends) {
    for (; i + 4 <= end; i += 4) {
        Vectors<4>::Doubles f;
        std::memcpy(&f, fractions + i, sizeof f);
        asm("" : "+x"(f));
        uint64_t pairs[2];  // offsets i and i + 1, then i + 2 and i + 3, the first of each in the low half
        std::memcpy(pairs, offsets + i, sizeof pairs);
        double* const at = blends + static_cast<size_t>(i) * Colours;
        form_pixel_avx2(columns, static_cast<uint32_t>(pairs[0]), __builtin_shufflevector(f, f, 0, 0, 0, 0), at);
        form_pixel_avx2(columns, static_cast<uint32_t>(pairs[0] >> 32), __builtin_shufflevector(f, f, 1, 1, 1, 1),
                        at + Colours);
        form_pixel_avx2(columns, static_cast<uint32_t>(pairs[1]), __builtin_shufflevector(f, f, 2, 2, 2, 2),
                        at + 2 * Colours);
        form_pixel_avx2(columns, static_cast<uint32_t>(pairs[1] >> 32), __builtin_shufflevector(f, f, 3, 3, 3, 3),
                        at + 3 * Colours);
    }
    return i;
}
#endif

// The blends along x of the row at `bytes` for `count` pixels at `taps` into `blends`, as sample_pixels forms them:
// Colours doubles a pixel. Each pixel is stored as all four lanes, the next pixel's store covering the lanes past the
// colours; those of the last pixel fall on the double after the run.
template <size_t Colours, size_t Width>
[[gnu::always_inline]] inline void form_row_blends(const ClampedRow& row, const uint8_t* bytes, const KeptTaps& taps,
                                                   int32_t count, double* blends) {
    ConvertedRow<Colours> columns;
    // Held here: the blends stored might be the taps' pointers, for all that the compiler knows.
    const int32_t* const offsets = taps.offsets;
    const double* const fractions = taps.fractions;
    for (int32_t i = 0; i < count;) {
        const TapStretch stretch = taps.stretches[i];
        if (stretch.to < stretch.from) {
            for (; i < stretch.end; ++i) {
                const double f = fractions[i];
                const int64_t column = offsets[i];
                const Tap tap{column, f != 0.0 ? column + 1 : column, f, false};
                row_blend_at<Colours, Width>(row, bytes, tap).store(blends + static_cast<size_t>(i) * Colours);
            }
            continue;
        }
        columns.convert(row, bytes, stretch.from, stretch.to, Width == 4);
        const auto form_pixel = [&](int32_t p) __attribute__((always_inline)) {
            Samples<Width> left, step;
            columns.corners_at(static_cast<uint32_t>(offsets[p]), left, step);
            typename Vectors<Width>::Doubles x;
            splat(fractions[p], x);
            along_x(left, step, x).store(blends + static_cast<size_t>(p) * Colours);
        };
#if defined(__x86_64__) || defined(__i386__)
        if constexpr (Width == 4) i = form_four_pixels_avx2(columns, offsets, fractions, i, stretch.end, blends);
#endif
        // Four pixels a turn: a pixel's blend is a handful of instructions, and counting the loop would be a third of
        // them. The stores stay in order, each covering the lanes past the colours of the one before.
        for (; i + 4 <= stretch.end; i += 4) {
            form_pixel(i);
            form_pixel(i + 1);
            form_pixel(i + 2);
            form_pixel(i + 3);
        }
        for (; i < stretch.end; ++i) form_pixel(i);
    }
}

// `count` pixels blended down from the kept blends of both rows into `store`.
template <size_t Colours, size_t Width, class Store>
[[gnu::always_inline]] inline void blend_kept_rows(const double* top, const double* bottom, double fy, int32_t count,
                                                   Store store) {
    typename Vectors<Width>::Doubles y;
    splat(fy, y);
    for (int32_t i = 0; i < count; ++i) {
        Samples<Width> t, b;
        t.load(top + static_cast<size_t>(i) * Colours);
        b.load(bottom + static_cast<size_t>(i) * Colours);
        store.put(down_y(t, b, y));
    }
}

// The samples of pixels that hold only their colours, packed together, blended down from the kept blends of both rows:
// the blends lie Colours doubles a pixel as the samples lie Colours bytes a pixel, so sample i is blended down from
// double i of each row, whatever its pixel and channel. Sixteen samples go at a time, sixteen bytes packed from four
// vectors of whole numbers below 256; the last few one by one.
//
// Lines is 1 and more: the first line's samples go to `out[0]` at the fraction `fy[0]`, and so on; each pair of
// blends is read once for all of them, and its difference b - t formed once.
template <size_t Width, int Lines>
[[gnu::always_inline]] inline void blend_kept_samples(const double* top, const double* bottom, const double* fy,
                                                      size_t samples, uint8_t* const* out) {
    using Doubles = typename Vectors<Width>::Doubles;
    using Ints = typename Vectors<Width>::Ints;
    constexpr size_t kBlock = 16, kVectors = kBlock / Width;
    Doubles y[Lines];
    uint8_t* to[Lines];
    for (int l = 0; l < Lines; ++l) {
        splat(fy[l], y[l]);
        to[l] = out[l];
    }
    size_t i = 0;
    for (; i + kBlock <= samples; i += kBlock) {
        Doubles t[kVectors], e[kVectors];
        for (size_t v = 0; v < kVectors; ++v) {
            // Each loaded whole into a register of its own: a copy into the array would go to memory in halves.
            Doubles top_blends, bottom_blends;
            std::memcpy(&top_blends, top + i + v * Width, sizeof top_blends);
            std::memcpy(&bottom_blends, bottom + i + v * Width, sizeof bottom_blends);
            t[v] = top_blends;
            e[v] = bottom_blends - top_blends;
        }
        for (int l = 0; l < Lines; ++l) {
            Ints whole[kVectors];
            for (size_t v = 0; v < kVectors; ++v) whole[v] = __builtin_convertvector(e[v] * y[l] + t[v], Ints);
            pack_sixteen<Width>(whole, to[l] + i);
        }
    }
    for (; i < samples; ++i)
        for (int l = 0; l < Lines; ++l)
            to[l][i] = static_cast<uint8_t>(static_cast<int32_t>((bottom[i] - top[i]) * fy[l] + top[i]));
}

// The same for the run's own line and the lines ahead of it.
template <size_t Width>
[[gnu::always_inline]] inline void blend_kept_samples(const double* top, const double* bottom, double fy,
                                                      const LinesAhead& ahead, size_t samples, uint8_t* out) {
    double fractions[kMostLinesAhead + 1] = {fy};
    uint8_t* places[kMostLinesAhead + 1] = {out};
    for (int l = 0; l < ahead.lines; ++l) {
        fractions[l + 1] = ahead.fy[l];
        places[l + 1] = ahead.samples[l];
    }
    static_assert(kMostLinesAhead == 3);
    switch (ahead.lines) {
        case 0: return blend_kept_samples<Width, 1>(top, bottom, fractions, samples, places);
        case 1: return blend_kept_samples<Width, 2>(top, bottom, fractions, samples, places);
        case 2: return blend_kept_samples<Width, 3>(top, bottom, fractions, samples, places);
        default: return blend_kept_samples<Width, 4>(top, bottom, fractions, samples, places);
    }
}
}  // namespace velk::output::bilinear::clamped
