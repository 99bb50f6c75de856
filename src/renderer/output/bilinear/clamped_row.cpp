// The clamped-row run. Each pixel takes its four corners, converted to doubles, and blends them on four lanes at once.
//
// An enlarged image changes column every second or third pixel, too irregularly for a branch on "the column moved"
// to be foreseen, so no pixel asks: the run goes in stretches, the columns that a stretch can reach are converted to
// doubles once, both rows and the differences across them, and every pixel inside them loads its corners from there. A
// pixel outside the converted columns (at the image's edge, off it, or at a position that is not a number) converts its
// own corners from the image's bytes by the edge rule. A reduced image steps over more than a column a pixel and has
// nothing to share, so its pixels all convert their own.
//
// A run whose rows an earlier run at the same positions has blended along x (kept_rows.h) blends only down from what
// was kept, and forms and keeps the rows it has not met first, with the same operations on the same doubles: from the
// taps that its positions give, found once for every line that has them, in stretches that hold their columns. Where
// its pixels hold only their colours, packed together, the blend down goes sample by sample over both rows' blends,
// which lie in the same order.
//
// The 512-bit form turns the blend around: a vector holds one channel of eight neighbouring pixels, whose corners come
// out of converted columns kept a channel to an array by permutes, and the eight positions are found without eight
// dependent additions where that gives the same doubles (see `eight_positions`).
//
// The helpers are all inlined into each form: a wide form that called one compiled for the portable set would run
// legacy vector instructions over the wide registers' upper halves, which slows them and whatever runs after.
#include "renderer/output/bilinear/clamped_row.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "renderer/output/bilinear/axis.h"

namespace velk::output::bilinear {
namespace {

static_assert(std::endian::native == std::endian::little, "samples are packed into words lowest byte first");

// A stretch converts at most kStretchColumns columns at a time. A stretch of an enlarged image moves by at most a
// column a pixel, so a stretch of kStretchColumns - 4 pixels reaches no more than these, its edges rounded outward
// included.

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

#if defined(__x86_64__) || defined(__i386__)
// The `count` bytes at `bytes` as doubles, and the first `differences` steps from each of them to the one `stride`
// after it, eight and four at a time with 256-bit vectors. Called, once for each row of a stretch, by the forms that
// run these instructions.
[[gnu::target("avx2")]] void widen_row_avx2(const uint8_t* bytes, size_t count, size_t stride, size_t differences,
                                            double* samples, double* steps) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i whole = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i)));
        _mm256_storeu_pd(samples + i, _mm256_cvtepi32_pd(_mm256_castsi256_si128(whole)));
        _mm256_storeu_pd(samples + i + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(whole, 1)));
    }
    for (; i < count; ++i) samples[i] = bytes[i];
    size_t d = 0;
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
        const size_t at = static_cast<size_t>(offset) * Colours;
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

// Where the pixels of a run go. Pixels that fill a word go out as one; three-byte pixels packed together go out as a
// word too, whose fourth byte the next pixel overwrites, so that the run's last pixel must go through RunStore.
template <size_t Colours, size_t N, size_t Step>
struct WordStore {
    static_assert(N == 3 || N == 4);
    uint8_t* at;
    uint32_t opacity_bits;  // the opacity in the fourth byte of a pixel of three colours and an opacity

    [[gnu::always_inline]] void put(uint32_t samples) {
        if constexpr (N == 4 && Colours == 3) samples = (samples & 0xFFFFFFu) | opacity_bits;
        std::memcpy(at, &samples, 4);
        at += Step;
    }
};

template <size_t Colours, size_t N>
struct RunStore {
    const Run<uint8_t>& run;
    int32_t i;
    uint8_t opacity;

    [[gnu::always_inline]] void put(uint32_t samples) {
        std::array<uint8_t, N> pixel{};
        for (size_t j = 0; j < Colours; ++j) pixel[j] = static_cast<uint8_t>(samples >> (8 * j));
        if constexpr (N > Colours) pixel[Colours] = opacity;
        run.put(i++, pixel);
    }
};

// Pixels of four colours and an opacity in the last of `Stride` bytes; any bytes between are left as they are.
template <size_t Stride>
struct OpacityLastStore {
    uint8_t* at;
    uint8_t opacity;

    [[gnu::always_inline]] void put(uint32_t samples) {
        std::memcpy(at, &samples, 4);
        at[Stride - 1] = opacity;
        at += Stride;
    }
};
using FiveByteStore = OpacityLastStore<5>;   // packed together
using EightByteStore = OpacityLastStore<8>;  // three bytes between the colours and the opacity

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

// A row reduced by more than this many columns a pixel is sampled pixel by pixel from its bytes: converting the
// columns that its pixels step over would cost more than the pixels.
constexpr double kLongestConvertedStep = 2.0;

// The columns of pixel i that a stretch must convert: its left column, and the one after it where that weighs
// anything.
struct TapColumns {
    int32_t low, high;
};

// The taps of `count` pixels from u, stepped by du, over a row `width` columns wide, and their stretches: the clamped
// tap of each position that adding du in turn gives, as walk_stretches samples it.
void find_taps(int64_t width, double u, double du, int32_t count, const KeptTaps& taps) {
    for (int32_t i = 0; i < count; ++i, u += du) {
        const Tap tap = clamp_tap(width, u);
        // Both neighbours the same edge pixel: that pixel's samples plus 0, whatever the fraction.
        taps.fractions[i] = tap.i1 != tap.i0 ? tap.fraction : 0.0;
        taps.offsets[i] = static_cast<int32_t>(tap.i0);
    }
    if (!(std::fabs(du) <= kLongestConvertedStep)) {
        // One stretch without columns: each pixel reads its own, and its offset stays its column.
        taps.stretches[0] = TapStretch{count, 0, -1};
        return;
    }
    auto columns_of = [&](int32_t i) {
        return TapColumns{taps.offsets[i], taps.offsets[i] + (taps.fractions[i] != 0.0 ? 1 : 0)};
    };
    for (int32_t first = 0; first < count;) {
        TapColumns reach = columns_of(first);
        int32_t end = first + 1;
        for (; end < count; ++end) {
            const TapColumns next = columns_of(end);
            const TapColumns wider{std::min(reach.low, next.low), std::max(reach.high, next.high)};
            if (wider.high - wider.low >= kStretchColumns) break;
            reach = wider;
        }
        taps.stretches[first] = TapStretch{end, reach.low, reach.high};
        for (int32_t i = first; i < end; ++i) taps.offsets[i] -= reach.low;
        first = end;
    }
}

// The blends along x of the row at `bytes` for `count` pixels at `taps` into `blends`, as sample_pixels forms them:
// Colours doubles a pixel. Each pixel is stored as all four lanes, the next pixel's store covering the lanes past the
// colours; those of the last pixel fall on the double after the run.
template <size_t Colours, size_t Width>
[[gnu::always_inline]] inline void form_row_blends(const ClampedRow& row, const uint8_t* bytes, const KeptTaps& taps,
                                                   int32_t count, double* blends) {
    ConvertedRow<Colours> columns;
    typename Vectors<Width>::Doubles x;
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
        for (; i < stretch.end; ++i) {
            Samples<Width> left, step;
            columns.corners(static_cast<uint32_t>(offsets[i]), left, step);
            splat(fractions[i], x);
            along_x(left, step, x).store(blends + static_cast<size_t>(i) * Colours);
        }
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

// Where the pixels of a run come from, a part of the run at a time: sampled from the image's rows, or blended down
// from the rows' kept blends along x. Each calls its form, which is not inlined, so that the choice of store made by
// write_run serves every form.
template <size_t Colours, class Form>
struct Sampled {
    const ClampedRow& row;
    double u, du;

    template <class Store>
    void pixels(int32_t count, Store store) {
        u = Form::template pixels<Colours>(row, u, du, count, store);
    }
};

template <size_t Colours, class Form>
struct FromKept {
    const double* top;
    const double* bottom;
    double fy;
    const LinesAhead& ahead;  // blended down with the run where its pixels hold only their colours

    template <class Store>
    void pixels(int32_t count, Store store) {
        Form::template from_kept<Colours>(top, bottom, fy, count, store);
        top += static_cast<size_t>(count) * Colours;
        bottom += static_cast<size_t>(count) * Colours;
    }

    // All `count` pixels at once, where they hold only their colours, packed together at `out`.
    void packed(int32_t count, uint8_t* out) {
        Form::kept_samples(top, bottom, fy, ahead, static_cast<size_t>(count) * Colours, out);
    }
};

// The run through the store that suits its layout. A form takes its store by value: a pixel written through a store
// that the caller holds might be that store's cursor, for all that the compiler knows, which would then go to memory
// and back after every pixel.
template <size_t Colours, size_t N, class Source>
void write_run(Source& source, int32_t count, uint8_t opacity, const Run<uint8_t>& run) {
    if (count <= 0) return;
    auto* out = reinterpret_cast<uint8_t*>(run.first);
    if constexpr (requires { source.packed(count, out); }) {
        if (packs_colours<Colours, N>(run)) {
            source.packed(count, out);
            return;
        }
    }
    if constexpr (N == 3) {
        if (run.step == 3) {
            WordStore<Colours, N, 3> words{out, 0};
            source.pixels(count - 1, words);
            RunStore<Colours, N> last{run, count - 1, opacity};
            source.pixels(1, last);
            return;
        }
    }
    if constexpr (N == 4) {
        if (run.step == 4 && (!run.opacity || (run.opacity_at == 3 && !run.zero_padding))) {
            WordStore<Colours, N, 4> words{out, static_cast<uint32_t>(opacity) << 24};
            source.pixels(count, words);
            return;
        }
    }
    if constexpr (N == 5) {
        if (run.step == 5 && (!run.opacity || (run.opacity_at == 4 && !run.zero_padding))) {
            FiveByteStore bytes{out, opacity};
            source.pixels(count, bytes);
            return;
        }
        if (run.step == 8 && run.opacity && run.opacity_at == 7 && !run.zero_padding) {
            EightByteStore bytes{out, opacity};
            source.pixels(count, bytes);
            return;
        }
    }
    RunStore<Colours, N> each{run, 0, opacity};
    source.pixels(count, each);
}

template <size_t Colours, size_t N, class Form>
void sample_row(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity, const Run<uint8_t>& run) {
    Sampled<Colours, Form> source{row, u, du};
    write_run<Colours, N>(source, count, opacity, run);
}

// The rows that are not kept yet are blended along x and kept first, the top row before the bottom one.
template <size_t Colours, size_t N, class Form>
void sample_kept_row(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                     const Run<uint8_t>& run, const KeptRows& kept) {
    if (count <= 0) return;
    if (!kept.taps.found) find_taps(row.width, u, du, count, kept.taps);
    if (!kept.top.formed) Form::template form<Colours>(row, row.top, kept.taps, count, kept.top.blends);
    if (!kept.bottom.formed) Form::template form<Colours>(row, row.bottom, kept.taps, count, kept.bottom.blends);
    FromKept<Colours, Form> source{kept.top.blends, kept.bottom.blends, row.fy, kept.ahead};
    write_run<Colours, N>(source, count, opacity, run);
}

// The forms of the loops for one instruction set: two lanes to a vector in the portable one, four in the 256-bit one.
template <size_t Width>
struct LaneForm {
    template <size_t Colours, class Store>
    static double pixels(const ClampedRow& row, double u, double du, int32_t count, Store store) {
        return sample_pixels<Colours, Width>(row, u, du, count, store);
    }
    template <size_t Colours>
    static void form(const ClampedRow& row, const uint8_t* bytes, const KeptTaps& taps, int32_t count, double* blends) {
        form_row_blends<Colours, Width>(row, bytes, taps, count, blends);
    }
    template <size_t Colours, class Store>
    static void from_kept(const double* top, const double* bottom, double fy, int32_t count, Store store) {
        blend_kept_rows<Colours, Width>(top, bottom, fy, count, store);
    }
    static void kept_samples(const double* top, const double* bottom, double fy, const LinesAhead& ahead,
                             size_t samples, uint8_t* out) {
        blend_kept_samples<Width>(top, bottom, fy, ahead, samples, out);
    }
};
using PortableForm = LaneForm<2>;

#if defined(__x86_64__) || defined(__i386__)
struct Avx2Form {
    template <size_t Colours, class Store>
    [[gnu::target("avx2")]] static double pixels(const ClampedRow& row, double u, double du, int32_t count,
                                                 Store store) {
        return sample_pixels<Colours, 4>(row, u, du, count, store);
    }
    template <size_t Colours>
    [[gnu::target("avx2")]] static void form(const ClampedRow& row, const uint8_t* bytes, const KeptTaps& taps,
                                             int32_t count, double* blends) {
        form_row_blends<Colours, 4>(row, bytes, taps, count, blends);
    }
    template <size_t Colours, class Store>
    [[gnu::target("avx2")]] static void from_kept(const double* top, const double* bottom, double fy, int32_t count,
                                                  Store store) {
        blend_kept_rows<Colours, 4>(top, bottom, fy, count, store);
    }
    [[gnu::target("avx2")]] static void kept_samples(const double* top, const double* bottom, double fy,
                                                     const LinesAhead& ahead, size_t samples, uint8_t* out) {
        blend_kept_samples<4>(top, bottom, fy, ahead, samples, out);
    }
};

// ---- Eight pixels at a time, with 512-bit vectors ----------------------------------------------------------------

using Eight = double __attribute__((vector_size(64)));
using EightInts = int32_t __attribute__((vector_size(32)));
using EightIndices = int64_t __attribute__((vector_size(64)));
using EightWords = uint32_t __attribute__((vector_size(32)));
using Bytes32 = uint8_t __attribute__((vector_size(32)));

#define VELK_WIDE [[gnu::target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx2")]]

// The steady step of the binade that the positions are in, and the binade's end; an end of minus infinity holds none.
// Whether a step is steady depends only on du and the binade's grid, so while the positions rise inside the binade it
// holds.
struct SteadyBinade {
    double step = 0.0, end = -HUGE_VAL;
};

// Eight positions of the run from u, each its predecessor plus du as the run adds them, and u moved on past them:
// formed at once where `steady_step` allows, otherwise added in turn. Only for a step that does not fall.
VELK_WIDE inline Eight eight_positions(double& u, double du, SteadyBinade& binade) {
    if (!(u + 8.0 * binade.step < binade.end)) {
        if (steady_step(u, du, 8, &binade.step)) {
            binade.end = binade_end(u);
        } else {
            binade = SteadyBinade{};
            Eight positions;
            for (int j = 0; j < 8; ++j, u += du) positions[j] = u;
            return positions;
        }
    }
    const double step = binade.step;
    const Eight first{u, u, u, u, u, u, u, u}, steps{step, step, step, step, step, step, step, step};
    const Eight positions = first + Eight{0, 1, 2, 3, 4, 5, 6, 7} * steps;
    u += 8.0 * step;
    return positions;
}

// Columns of both rows as doubles, a channel to an array, and the differences from each column to the next, with
// eight doubles after the columns, so that eight can be loaded from any of them.
template <size_t Colours>
struct PlanarStretch {
    static constexpr size_t kLength = kStretchColumns + 8;
    double top[Colours][kLength], top_step[Colours][kLength];
    double bottom[Colours][kLength], bottom_step[Colours][kLength];

    // Channel J of eight columns of pixels of Colours bytes, from one load of 32 bytes: one permute with zeros spreads
    // its bytes into the low bytes of eight whole numbers, which become eight doubles.
    template <int J>
    VELK_WIDE static void split_eight(const Bytes32& packed, double (*samples)[kLength], size_t k) {
        using EightWide = int32_t __attribute__((vector_size(32)));
        constexpr int C = Colours, Z = 32;  // Z: a byte of the zero vector
        const Bytes32 zero{};
        const Bytes32 spread =
            __builtin_shufflevector(packed, zero, J, Z, Z, Z, J + C, Z, Z, Z, J + 2 * C, Z, Z, Z, J + 3 * C, Z, Z, Z,
                                    J + 4 * C, Z, Z, Z, J + 5 * C, Z, Z, Z, J + 6 * C, Z, Z, Z, J + 7 * C, Z, Z, Z);
        const Eight values = __builtin_convertvector(reinterpret_cast<const EightWide&>(spread), Eight);
        std::memcpy(samples[J] + k, &values, sizeof values);
    }

    VELK_WIDE static void convert_row(const uint8_t* bytes, size_t pixel_bytes, size_t columns,
                                      double (*samples)[kLength], double (*steps)[kLength]) {
        size_t k = 0;
        if (pixel_bytes == Colours) {
            // Each load of 32 bytes stays inside the columns.
            for (; (k + 8) * Colours + 32 - 8 * Colours <= columns * Colours; k += 8) {
                Bytes32 packed;
                std::memcpy(&packed, bytes + k * Colours, sizeof packed);
                split_eight<0>(packed, samples, k);
                split_eight<1>(packed, samples, k);
                split_eight<2>(packed, samples, k);
                if constexpr (Colours == 4) split_eight<3>(packed, samples, k);
            }
        }
        for (; k < columns; ++k)
            for (size_t j = 0; j < Colours; ++j) samples[j][k] = bytes[k * pixel_bytes + j];
        for (size_t j = 0; j < Colours; ++j) {
            for (size_t c = 0; c + 1 < columns; ++c) steps[j][c] = samples[j][c + 1] - samples[j][c];
            for (size_t c = columns; c < columns + 8; ++c) samples[j][c] = 0.0;
            for (size_t c = columns - 1; c < columns + 8; ++c) steps[j][c] = 0.0;
        }
    }

    // The channels of one column of `channels` as the four lanes of one pixel, 0 past the colours.
    VELK_WIDE static Vectors<4>::Doubles column(const double (&channels)[Colours][kLength], uint32_t offset) {
        return Vectors<4>::Doubles{channels[0][offset], channels[1][offset], channels[2][offset],
                                   Colours > 3 ? channels[Colours - 1][offset] : 0.0};
    }

    VELK_WIDE void convert(const ClampedRow& row, int32_t from, int32_t to) {
        const auto columns = static_cast<size_t>(to - from + 1);
        const size_t start = static_cast<size_t>(from) * row.pixel_bytes;
        convert_row(row.top + start, row.pixel_bytes, columns, top, top_step);
        convert_row(row.bottom + start, row.pixel_bytes, columns, bottom, bottom_step);
    }
};

// The eight values of `samples` at base + index, for indices below 8.
VELK_WIDE inline Eight pick(const double* samples, const EightIndices& index) {
    Eight columns;
    std::memcpy(&columns, samples, sizeof columns);
    return (Eight)_mm512_maskz_permutexvar_pd(0xFF, (__m512i)index, (__m512d)columns);
}

// The plain blend of eight pixels whose columns all lie in the stretch, the columns of the first at `base` and the
// others `index` after it, as words of packed samples, lane 0 lowest.
template <size_t Colours>
VELK_WIDE inline EightWords blend_eight(const PlanarStretch<Colours>& s, int32_t base, const EightIndices& index,
                                        const Eight& fx, const Eight& fy) {
    EightWords words{};
    for (size_t j = 0; j < Colours; ++j) {
        const Eight t = pick(s.top[j] + base, index) + pick(s.top_step[j] + base, index) * fx;
        const Eight b = pick(s.bottom[j] + base, index) + pick(s.bottom_step[j] + base, index) * fx;
        const EightInts sample = __builtin_convertvector((b - t) * fy + t, EightInts);
        words |= reinterpret_cast<const EightWords&>(sample) << static_cast<uint32_t>(8 * j);
    }
    return words;
}

// Eight packed pixels into each kind of store.
template <size_t Colours, size_t N, size_t Step>
VELK_WIDE inline void put_eight(WordStore<Colours, N, Step>& store, const EightWords& words) {
    using Bytes = uint8_t __attribute__((vector_size(32)));
    const auto bytes = reinterpret_cast<const Bytes&>(words);
    if constexpr (Step == 3) {
        const Bytes packed = __builtin_shufflevector(bytes, bytes, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18,
                                                     20, 21, 22, 24, 25, 26, 28, 29, 30, 0, 0, 0, 0, 0, 0, 0, 0);
        // Sixteen bytes and eight, straight from the vector.
        using Sixteen = uint8_t __attribute__((vector_size(16)));
        using Quads = uint64_t __attribute__((vector_size(32)));
        const Sixteen low =
            __builtin_shufflevector(packed, packed, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const uint64_t high = reinterpret_cast<const Quads&>(packed)[2];
        std::memcpy(store.at, &low, 16);
        std::memcpy(store.at + 16, &high, 8);
        store.at += 24;
    } else {
        EightWords out = words;
        if constexpr (N == 4 && Colours == 3) out = (out & 0xFFFFFFu) | store.opacity_bits;
        std::memcpy(store.at, &out, 32);
        store.at += 32;
    }
}

VELK_WIDE inline void put_eight(FiveByteStore& store, const EightWords& words) {
    using Quads = uint64_t __attribute__((vector_size(32)));
    const auto bytes = reinterpret_cast<const Bytes32&>(words);
    const Bytes32 opacity{store.opacity};
    // Each pixel's four colours, then the opacity: 40 bytes, as 32 and 8.
    const Bytes32 low = __builtin_shufflevector(bytes, opacity, 0, 1, 2, 3, 32, 4, 5, 6, 7, 32, 8, 9, 10, 11, 32, 12,
                                                13, 14, 15, 32, 16, 17, 18, 19, 32, 20, 21, 22, 23, 32, 24, 25);
    const Bytes32 high = __builtin_shufflevector(bytes, opacity, 26, 27, 32, 28, 29, 30, 31, 32, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const uint64_t tail = reinterpret_cast<const Quads&>(high)[0];
    std::memcpy(store.at, &low, 32);
    std::memcpy(store.at + 32, &tail, 8);
    store.at += 40;
}

VELK_WIDE inline void put_eight(EightByteStore& store, const EightWords& words) {
    using Bytes64 = uint8_t __attribute__((vector_size(64)));
    const auto bytes = reinterpret_cast<const Bytes32&>(words);
    const Bytes32 opacity{store.opacity};
    const Bytes64 ours =
        __builtin_shufflevector(bytes, opacity, 0, 1, 2, 3, 0, 0, 0, 32, 4, 5, 6, 7, 0, 0, 0, 32, 8, 9, 10, 11, 0, 0, 0,
                                32, 12, 13, 14, 15, 0, 0, 0, 32, 16, 17, 18, 19, 0, 0, 0, 32, 20, 21, 22, 23, 0, 0, 0,
                                32, 24, 25, 26, 27, 0, 0, 0, 32, 28, 29, 30, 31, 0, 0, 0, 32);
    constexpr Bytes64 kOurs{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF};
    Bytes64 pixels;
    std::memcpy(&pixels, store.at, sizeof pixels);
    pixels = (ours & kOurs) | (pixels & ~kOurs);
    std::memcpy(store.at, &pixels, sizeof pixels);
    store.at += 64;
}

template <size_t Colours, size_t N>
VELK_WIDE inline void put_eight(RunStore<Colours, N>& store, const EightWords& words) {
    for (int j = 0; j < 8; ++j) store.put(words[j]);
}

// `count` pixels from u into `store`, eight at a time where their columns are converted, for a step in (0, 1]; the
// position after them.
template <size_t Colours, class Store>
VELK_WIDE inline double sample_eights(const ClampedRow& row, double u, double du, int32_t count, Store store) {
    const Eight fy{row.fy, row.fy, row.fy, row.fy, row.fy, row.fy, row.fy, row.fy};
    PlanarStretch<Colours> stretch;
    SteadyBinade binade;
    // As many pixels as reach the columns a stretch holds (du is in (0, 1]), in a whole number of eights, so that only
    // the run's last few pixels go one at a time.
    const double reach = static_cast<double>(kStretchColumns - 4) / du;
    const int32_t stretch_pixels = reach >= 4096.0 ? 4096 : static_cast<int32_t>(reach) / 8 * 8;
    for (int32_t i = 0; i < count;) {
        const int32_t end = count - i < stretch_pixels ? count : i + stretch_pixels;
        int32_t from, to;
        if (!stretch_columns(u, du, end - i, row.width, &from, &to)) {
            for (; i < end; ++i, u += du) store.put(blend_own_corners<Colours, 4>(row, u));
            continue;
        }
        stretch.convert(row, from, to);
        const int32_t columns = to - from;
        for (; i + 8 <= end; i += 8) {
            const Eight positions = eight_positions(u, du, binade);
            const EightInts k = __builtin_convertvector(positions, EightInts);
            const Eight fx = positions - __builtin_convertvector(k, Eight);
            // The positions rise, so the first and last say whether all eight have both columns in the stretch; with a
            // step of at most one they reach no more than eight columns from the first.
            const int32_t base = k[0] - from, span = k[7] - k[0];
            if (base >= 0 && k[7] - from < columns && span < 8) [[likely]] {
                const EightInts first{base + from, base + from, base + from, base + from,
                                      base + from, base + from, base + from, base + from};
                const EightIndices index = __builtin_convertvector(k - first, EightIndices);
                put_eight(store, blend_eight<Colours>(stretch, base, index, fx, fy));
            } else {
                for (int j = 0; j < 8; ++j) store.put(blend_own_corners<Colours, 4>(row, positions[j]));
            }
        }
        for (; i < end; ++i, u += du) {
            const auto k = static_cast<int32_t>(u);
            const uint32_t offset = static_cast<uint32_t>(k - from);
            if (offset < static_cast<uint32_t>(columns)) {
                CornerLanes<4> c;
                c.top.part[0] = stretch.column(stretch.top, offset);
                c.top_step.part[0] = stretch.column(stretch.top_step, offset);
                c.bottom.part[0] = stretch.column(stretch.bottom, offset);
                c.bottom_step.part[0] = stretch.column(stretch.bottom_step, offset);
                typename Vectors<4>::Doubles y;
                splat(row.fy, y);
                store.put(blend_lanes(c, u - static_cast<double>(k), y));
            } else {
                store.put(blend_own_corners<Colours, 4>(row, u));
            }
        }
    }
    return u;
}

// Eight pixels at a time when the image is enlarged along the run.
struct Avx512Form {
    template <size_t Colours, class Store>
    VELK_WIDE static double pixels(const ClampedRow& row, double u, double du, int32_t count, Store store) {
        if (!(du > 0.0 && du <= 1.0)) return sample_pixels<Colours, 4>(row, u, du, count, store);
        return sample_eights<Colours>(row, u, du, count, store);
    }
};

#undef VELK_WIDE

#endif

}  // namespace

template <size_t Colours, size_t N>
void sample_clamped_row_with(Isa isa, const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                             const Run<uint8_t>& run, const KeptRows* kept) {
#if defined(__x86_64__) || defined(__i386__)
    if (kept && isa >= Isa::avx2) return sample_kept_row<Colours, N, Avx2Form>(row, u, du, count, opacity, run, *kept);
    if (isa >= Isa::avx512) return sample_row<Colours, N, Avx512Form>(row, u, du, count, opacity, run);
    if (isa >= Isa::avx2) return sample_row<Colours, N, Avx2Form>(row, u, du, count, opacity, run);
#endif
    (void)isa;
    if (kept) return sample_kept_row<Colours, N, PortableForm>(row, u, du, count, opacity, run, *kept);
    sample_row<Colours, N, PortableForm>(row, u, du, count, opacity, run);
}

template void sample_clamped_row_with<3, 3>(Isa, const ClampedRow&, double, double, int32_t, uint8_t,
                                            const Run<uint8_t>&, const KeptRows*);
template void sample_clamped_row_with<3, 4>(Isa, const ClampedRow&, double, double, int32_t, uint8_t,
                                            const Run<uint8_t>&, const KeptRows*);
template void sample_clamped_row_with<4, 4>(Isa, const ClampedRow&, double, double, int32_t, uint8_t,
                                            const Run<uint8_t>&, const KeptRows*);
template void sample_clamped_row_with<4, 5>(Isa, const ClampedRow&, double, double, int32_t, uint8_t,
                                            const Run<uint8_t>&, const KeptRows*);

}  // namespace velk::output::bilinear
