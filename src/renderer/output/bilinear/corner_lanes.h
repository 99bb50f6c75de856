// The lanes of the clamped-row run: a pixel's samples as four doubles, worked on two or four at a time, and the plain
// blend of a pixel's four corners on them. Used by the forms of the run in clamped_row.cpp and eight_pixels.cpp, and
// by nothing else; everything here is inlined into the form that calls it.
//
// The helpers are all inlined into each form: a wide form that called one compiled for the portable set would run
// legacy vector instructions over the wide registers' upper halves, which slows them and whatever runs after.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "renderer/output/bilinear/axis.h"
#include "renderer/output/bilinear/clamped_row.h"

namespace velk::output::bilinear::clamped {

static_assert(std::endian::native == std::endian::little, "samples are packed into words lowest byte first");

// The samples of one pixel as four doubles; with three colours the fourth is carried along and never stored. They
// are worked on Width at a time: two in the portable form, whose vectors are 128 bits wide, four in the 256-bit one.
template <size_t Width>
struct Vectors;
template <>
struct Vectors<2> {
    using Doubles = double __attribute__((vector_size(16)));
    using Ints = int32_t __attribute__((vector_size(8)));
};
template <>
struct Vectors<4> {
    using Doubles = double __attribute__((vector_size(32)));
    using Ints = int32_t __attribute__((vector_size(16)));
};

template <size_t Width>
struct Samples {
    using Doubles = typename Vectors<Width>::Doubles;
    static constexpr size_t kParts = 4 / Width;
    Doubles part[kParts];

    // Four doubles from `at`, a vector at a time, so that each stays in a register.
    [[gnu::always_inline]] void load(const double* at) {
        for (size_t p = 0; p < kParts; ++p) std::memcpy(&part[p], at + p * Width, sizeof(Doubles));
    }
    [[gnu::always_inline]] void store(double* at) const {
        for (size_t p = 0; p < kParts; ++p) std::memcpy(at + p * Width, &part[p], sizeof(Doubles));
    }
};

// The corners of one sampling point: the left samples of each row and the differences across it, formed between
// whole samples as the plain blend forms them (a difference of two whole doubles below 256 is exact).
template <size_t Width>
struct CornerLanes {
    Samples<Width> top, top_step, bottom, bottom_step;
};

// Every lane of `lanes` set to v.
[[gnu::always_inline]] inline void splat(double v, Vectors<2>::Doubles& lanes) {
    const Vectors<2>::Doubles first{v};
    lanes = __builtin_shufflevector(first, first, 0, 0);
}
[[gnu::always_inline]] inline void splat(double v, Vectors<4>::Doubles& lanes) {
    const Vectors<4>::Doubles first{v};
    lanes = __builtin_shufflevector(first, first, 0, 0, 0, 0);
}

// Four whole samples below 256 as the bytes of one word, lane 0 lowest.
[[gnu::always_inline]] inline uint32_t pack(const Vectors<4>::Ints (&samples)[1]) {
    using Bytes = uint8_t __attribute__((vector_size(16)));
    using Words = uint32_t __attribute__((vector_size(16)));
    const Bytes bytes = reinterpret_cast<Bytes>(samples[0]);
    return reinterpret_cast<Words>(
        __builtin_shufflevector(bytes, bytes, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12))[0];
}
[[gnu::always_inline]] inline uint32_t pack(const Vectors<2>::Ints (&samples)[2]) {
    return static_cast<uint32_t>(samples[0][0]) | static_cast<uint32_t>(samples[0][1]) << 8 |
           static_cast<uint32_t>(samples[1][0]) << 16 | static_cast<uint32_t>(samples[1][1]) << 24;
}

// Sixteen whole samples below 256, in 16 / Width vectors, as sixteen bytes in order.
template <size_t Width>
[[gnu::always_inline]] inline void pack_sixteen(const typename Vectors<Width>::Ints (&whole)[16 / Width],
                                                uint8_t* out) {
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (Width == 4) {
        // Saturating packs, which take fewer steps than byte shuffles and change no value below 256.
        const __m128i low =
            _mm_packs_epi32(reinterpret_cast<const __m128i&>(whole[0]), reinterpret_cast<const __m128i&>(whole[1]));
        const __m128i high =
            _mm_packs_epi32(reinterpret_cast<const __m128i&>(whole[2]), reinterpret_cast<const __m128i&>(whole[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
        return;
    }
#endif
    uint8_t bytes[16];
    for (size_t v = 0; v < 16 / Width; ++v)
        for (size_t lane = 0; lane < Width; ++lane) bytes[v * Width + lane] = static_cast<uint8_t>(whole[v][lane]);
    std::memcpy(out, bytes, sizeof bytes);
}

// s + d * fx on every lane: the blend along x of one row, from its left samples s and the differences d across it.
template <size_t Width>
[[gnu::always_inline]] inline Samples<Width> along_x(const Samples<Width>& s, const Samples<Width>& d,
                                                     const typename Vectors<Width>::Doubles& x) {
    Samples<Width> blended;
    for (size_t p = 0; p < Samples<Width>::kParts; ++p) blended.part[p] = s.part[p] + d.part[p] * x;
    return blended;
}

// (b - t) * fy + t with t and b the rows blended along x, truncated. Corners are whole samples in [0, 255] and both
// fractions lie in [0, 1], so each blend along x stays between its two corners, rounding included, and the blend along
// y misses [0, 255] by a few units in the last place at most: truncation toward zero then gives what holding the value
// to [0, 255] first would give. The samples come back as the bytes of one word, lane 0 lowest.
template <size_t Width>
[[gnu::always_inline]] inline uint32_t down_y(const Samples<Width>& t, const Samples<Width>& b,
                                              const typename Vectors<Width>::Doubles& y) {
    typename Vectors<Width>::Ints samples[Samples<Width>::kParts];
    for (size_t p = 0; p < Samples<Width>::kParts; ++p)
        samples[p] = __builtin_convertvector((b.part[p] - t.part[p]) * y + t.part[p], typename Vectors<Width>::Ints);
    return pack(samples);
}

template <size_t Width>
[[gnu::always_inline]] inline uint32_t blend_lanes(const CornerLanes<Width>& c, double fx,
                                                   const typename Vectors<Width>::Doubles& y) {
    typename Vectors<Width>::Doubles x;
    splat(fx, x);
    return down_y(along_x(c.top, c.top_step, x), along_x(c.bottom, c.bottom_step, x), y);
}

// The colours at `at` and nothing beyond them; the samples past the colours read 0.
template <size_t Colours, size_t Width>
[[gnu::always_inline]] inline void load_pixel(const uint8_t* at, Samples<Width>& samples) {
    double values[4] = {};
    for (size_t j = 0; j < Colours; ++j) values[j] = at[j];
    samples.load(values);
}

template <size_t Width>
[[gnu::always_inline]] inline void subtract(Samples<Width>& from, const Samples<Width>& value) {
    for (size_t p = 0; p < Samples<Width>::kParts; ++p) from.part[p] -= value.part[p];
}

// One row's blend along x at `tap` from the image's bytes.
template <size_t Colours, size_t Width>
[[gnu::always_inline]] inline Samples<Width> row_blend_at(const ClampedRow& row, const uint8_t* bytes, const Tap& tap) {
    Samples<Width> left, step;
    load_pixel<Colours>(bytes + static_cast<size_t>(tap.i0) * row.pixel_bytes, left);
    load_pixel<Colours>(bytes + static_cast<size_t>(tap.i1) * row.pixel_bytes, step);
    subtract(step, left);
    typename Vectors<Width>::Doubles x;
    splat(tap.fraction, x);
    return along_x(left, step, x);
}

// One row's blend along x from the image's bytes, by the edge rule of clamp_tap.
template <size_t Colours, size_t Width>
[[gnu::always_inline]] inline Samples<Width> own_row_blend(const ClampedRow& row, const uint8_t* bytes, double u) {
    return row_blend_at<Colours, Width>(row, bytes, clamp_tap(row.width, u));
}

// A pixel blended from corners read from the image's bytes, by the edge rule of clamp_tap.
template <size_t Colours, size_t Width>
[[gnu::always_inline]] inline uint32_t blend_own_corners(const ClampedRow& row, double u) {
    const Tap tap = clamp_tap(row.width, u);
    typename Vectors<Width>::Doubles y;
    splat(row.fy, y);
    return down_y(row_blend_at<Colours, Width>(row, row.top, tap), row_blend_at<Colours, Width>(row, row.bottom, tap),
                  y);
}

}  // namespace velk::output::bilinear::clamped
