// The clamped-row run. Each pixel takes its four corners, converted to doubles, and blends them on four lanes at once.
//
// An enlarged image changes column every second or third pixel, too irregularly for a branch on "the column moved"
// to be foreseen, so no pixel asks: the run goes in stretches, the columns that a stretch can reach are converted to
// doubles once, both rows and the differences across them, and every pixel inside them loads its corners from there. A
// pixel outside the converted columns (at the image's edge, off it, or at a position that is not a number) converts its
// own corners from the image's bytes by the edge rule. A reduced image steps over more than a column a pixel and has
// nothing to share, so its pixels all convert their own.
#include "renderer/output/bilinear/clamped_row.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "renderer/output/bilinear/axis.h"

namespace velk::output::bilinear {
namespace {

static_assert(std::endian::native == std::endian::little, "samples are packed into words lowest byte first");

// The columns of one stretch converted at a time. A stretch of an enlarged image moves by at most a column a pixel,
// so a stretch of kStretchColumns - 4 pixels reaches no more than these, its edges rounded outward included. The four
// converted arrays of a stretch stay well inside the first-level cache.
constexpr int32_t kStretchColumns = 128;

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
    void load(const double* at) {
        for (size_t p = 0; p < kParts; ++p) std::memcpy(&part[p], at + p * Width, sizeof(Doubles));
    }
};

// The corners of one sampling point: the left samples of each row and the differences across it, formed between
// whole samples as the plain blend forms them (a difference of two whole doubles below 256 is exact).
template <size_t Width>
struct CornerLanes {
    Samples<Width> top, top_step, bottom, bottom_step;
};

// Every lane of `lanes` set to v.
inline void splat(double v, Vectors<2>::Doubles& lanes) {
    const Vectors<2>::Doubles first{v};
    lanes = __builtin_shufflevector(first, first, 0, 0);
}
inline void splat(double v, Vectors<4>::Doubles& lanes) {
    const Vectors<4>::Doubles first{v};
    lanes = __builtin_shufflevector(first, first, 0, 0, 0, 0);
}

// Four whole samples below 256 as the bytes of one word, lane 0 lowest.
inline uint32_t pack(const Vectors<4>::Ints (&samples)[1]) {
    using Bytes = uint8_t __attribute__((vector_size(16)));
    using Words = uint32_t __attribute__((vector_size(16)));
    const Bytes bytes = reinterpret_cast<Bytes>(samples[0]);
    return reinterpret_cast<Words>(
        __builtin_shufflevector(bytes, bytes, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12))[0];
}
inline uint32_t pack(const Vectors<2>::Ints (&samples)[2]) {
    return static_cast<uint32_t>(samples[0][0]) | static_cast<uint32_t>(samples[0][1]) << 8 |
           static_cast<uint32_t>(samples[1][0]) << 16 | static_cast<uint32_t>(samples[1][1]) << 24;
}

// (b - t) * fy + t with t and b the rows blended along x, truncated. Corners are whole samples in [0, 255] and both
// fractions lie in [0, 1], so each blend along x stays between its two corners, rounding included, and the blend along
// y misses [0, 255] by a few units in the last place at most: truncation toward zero then gives what holding the value
// to [0, 255] first would give. The samples come back as the bytes of one word, lane 0 lowest.
template <size_t Width>
inline uint32_t blend_lanes(const CornerLanes<Width>& c, double fx, const typename Vectors<Width>::Doubles& y) {
    using Doubles = typename Vectors<Width>::Doubles;
    Doubles x;
    splat(fx, x);
    typename Vectors<Width>::Ints samples[Samples<Width>::kParts];
    for (size_t p = 0; p < Samples<Width>::kParts; ++p) {
        const Doubles t = c.top.part[p] + c.top_step.part[p] * x;
        const Doubles b = c.bottom.part[p] + c.bottom_step.part[p] * x;
        samples[p] = __builtin_convertvector((b - t) * y + t, typename Vectors<Width>::Ints);
    }
    return pack(samples);
}

// The colours at `at` and nothing beyond them; the samples past the colours read 0.
template <size_t Colours, size_t Width>
inline void load_pixel(const uint8_t* at, Samples<Width>& samples) {
    double values[4] = {};
    for (size_t j = 0; j < Colours; ++j) values[j] = at[j];
    samples.load(values);
}

template <size_t Width>
inline void subtract(Samples<Width>& from, const Samples<Width>& value) {
    for (size_t p = 0; p < Samples<Width>::kParts; ++p) from.part[p] -= value.part[p];
}

// Corners read from the image's bytes, by the edge rule of clamp_tap.
template <size_t Colours, size_t Width>
inline uint32_t blend_own_corners(const ClampedRow& row, double u) {
    const Tap tap = clamp_tap(row.width, u);
    const size_t left = static_cast<size_t>(tap.i0) * row.pixel_bytes;
    const size_t right = static_cast<size_t>(tap.i1) * row.pixel_bytes;
    CornerLanes<Width> c;
    load_pixel<Colours>(row.top + left, c.top);
    load_pixel<Colours>(row.top + right, c.top_step);
    load_pixel<Colours>(row.bottom + left, c.bottom);
    load_pixel<Colours>(row.bottom + right, c.bottom_step);
    subtract(c.top_step, c.top);
    subtract(c.bottom_step, c.bottom);
    typename Vectors<Width>::Doubles y;
    splat(row.fy, y);
    return blend_lanes(c, tap.fraction, y);
}

// Columns `first` to `last` of both rows as doubles, Colours a column, and the differences from each column to the
// next, so that a pixel loads its four corners ready for the blend. Each array has one double more than its columns
// fill, so that the four lanes of its last column can be loaded.
template <size_t Colours>
struct Stretch {
    int32_t first = 0, last = -1;
    double top[kStretchColumns * Colours + 1], top_step[kStretchColumns * Colours + 1];
    double bottom[kStretchColumns * Colours + 1], bottom_step[kStretchColumns * Colours + 1];

    static void convert_row(const uint8_t* bytes, size_t pixel_bytes, size_t columns, double* samples, double* steps) {
        if (pixel_bytes == Colours) {
            for (size_t i = 0; i < columns * Colours; ++i) samples[i] = bytes[i];
        } else {
            for (size_t k = 0; k < columns; ++k)
                for (size_t j = 0; j < Colours; ++j) samples[k * Colours + j] = bytes[k * pixel_bytes + j];
        }
        samples[columns * Colours] = 0.0;
        for (size_t i = 0; i < (columns - 1) * Colours; ++i) steps[i] = samples[i + Colours] - samples[i];
        steps[(columns - 1) * Colours] = 0.0;
    }

    void convert(const ClampedRow& row, int32_t from, int32_t to) {
        first = from;
        last = to;
        const auto columns = static_cast<size_t>(to - from + 1);
        const size_t start = static_cast<size_t>(from) * row.pixel_bytes;
        convert_row(row.top + start, row.pixel_bytes, columns, top, top_step);
        convert_row(row.bottom + start, row.pixel_bytes, columns, bottom, bottom_step);
    }

    // The corners of columns k and k + 1, both converted.
    template <size_t Width>
    // `offset` is k - first.
    void corners(uint32_t offset, CornerLanes<Width>& c) const {
        const size_t at = static_cast<size_t>(offset) * Colours;
        c.top.load(top + at);
        c.top_step.load(top_step + at);
        c.bottom.load(bottom + at);
        c.bottom_step.load(bottom_step + at);
    }
};

// Where the pixels of a run go. Pixels that fill a word go out as one; three-byte pixels packed together go out as a
// word too, whose fourth byte the next pixel overwrites, so that the run's last pixel must go through RunStore.
template <size_t Colours, size_t N, size_t Step>
struct WordStore {
    static_assert(N == 3 || N == 4);
    uint8_t* at;
    uint32_t opacity_bits;  // the opacity in the fourth byte of a pixel of three colours and an opacity

    void put(uint32_t samples) {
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

    void put(uint32_t samples) {
        std::array<uint8_t, N> pixel{};
        for (size_t j = 0; j < Colours; ++j) pixel[j] = static_cast<uint8_t>(samples >> (8 * j));
        if constexpr (N > Colours) pixel[Colours] = opacity;
        run.put(i++, pixel);
    }
};

// The columns that a stretch of `pixels` pixels from u can reach, widened by a column each way for the rounding of
// the steps and held to the image, when u is below 2^30 in size and the step at most a column: every position of the
// stretch then truncates inside 32 bits. Otherwise, and when the stretch misses the image, false. Column 0 is left
// out, so that a position whose truncation lies in the columns is not negative and its truncation is its floor. The
// columns only decide which pixels may load their corners from the stretch: a pixel outside them is still drawn right.
inline bool stretch_columns(double u, double du, int32_t pixels, int64_t width, int32_t* from, int32_t* to) {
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

// `count` pixels from u into `store`; the position after them.
template <size_t Colours, size_t Width, class Store>
[[gnu::always_inline]] inline double sample_pixels(const ClampedRow& row, double u, double du, int32_t count,
                                                   Store& store) {
    typename Vectors<Width>::Doubles fy;
    splat(row.fy, fy);
    Stretch<Colours> stretch;
    constexpr int32_t kStretchPixels = kStretchColumns - 4;
    for (int32_t i = 0; i < count;) {
        const int32_t end = count - i < kStretchPixels ? count : i + kStretchPixels;
        int32_t from, to;
        if (!stretch_columns(u, du, end - i, row.width, &from, &to)) {
            // Reduced, off the image or not a number: no two pixels share their corners.
            for (; i < end; ++i, u += du) store.put(blend_own_corners<Colours, Width>(row, u));
            continue;
        }
        stretch.convert(row, from, to);
        // A pixel whose truncated position k has both k and k + 1 in the stretch takes its corners from there.
        const auto first = static_cast<uint32_t>(from), columns = static_cast<uint32_t>(to - from);
        for (; i < end; ++i, u += du) {
            const auto k = static_cast<int32_t>(u);
            const uint32_t offset = static_cast<uint32_t>(k) - first;
            if (offset < columns) [[likely]] {
                CornerLanes<Width> c;
                stretch.corners(offset, c);
                store.put(blend_lanes(c, u - static_cast<double>(k), fy));
            } else {
                store.put(blend_own_corners<Colours, Width>(row, u));
            }
        }
    }
    return u;
}

template <size_t Colours, size_t N, size_t Width>
[[gnu::always_inline]] inline void sample_row(const ClampedRow& row, double u, double du, int32_t count,
                                              uint8_t opacity, const Run<uint8_t>& run) {
    if (count <= 0) return;
    auto* out = reinterpret_cast<uint8_t*>(run.first);
    const uint32_t opacity_bits = static_cast<uint32_t>(opacity) << 24;
    if constexpr (N == 3) {
        if (run.step == 3) {
            WordStore<Colours, N, 3> words{out, 0};
            u = sample_pixels<Colours, Width>(row, u, du, count - 1, words);
            RunStore<Colours, N> last{run, count - 1, opacity};
            sample_pixels<Colours, Width>(row, u, du, 1, last);
            return;
        }
    }
    if constexpr (N == 4) {
        if (run.step == 4 && (!run.opacity || (run.opacity_at == 3 && !run.zero_padding))) {
            WordStore<Colours, N, 4> words{out, opacity_bits};
            sample_pixels<Colours, Width>(row, u, du, count, words);
            return;
        }
    }
    RunStore<Colours, N> each{run, 0, opacity};
    sample_pixels<Colours, Width>(row, u, du, count, each);
}

template <size_t Colours, size_t N>
void sample_row_portable(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                         const Run<uint8_t>& run) {
    sample_row<Colours, N, 2>(row, u, du, count, opacity, run);
}

#if defined(__x86_64__) || defined(__i386__)
template <size_t Colours, size_t N>
[[gnu::target("avx2")]] void sample_row_avx2(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                                             const Run<uint8_t>& run) {
    sample_row<Colours, N, 4>(row, u, du, count, opacity, run);
}
#endif

}  // namespace

template <size_t Colours, size_t N>
void sample_clamped_row_with(Isa isa, const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                             const Run<uint8_t>& run) {
#if defined(__x86_64__) || defined(__i386__)
    if (isa >= Isa::avx2) return sample_row_avx2<Colours, N>(row, u, du, count, opacity, run);
#endif
    (void)isa;
    sample_row_portable<Colours, N>(row, u, du, count, opacity, run);
}

template void sample_clamped_row_with<3, 3>(Isa, const ClampedRow&, double, double, int32_t, uint8_t,
                                            const Run<uint8_t>&);
template void sample_clamped_row_with<3, 4>(Isa, const ClampedRow&, double, double, int32_t, uint8_t,
                                            const Run<uint8_t>&);
template void sample_clamped_row_with<4, 4>(Isa, const ClampedRow&, double, double, int32_t, uint8_t,
                                            const Run<uint8_t>&);
template void sample_clamped_row_with<4, 5>(Isa, const ClampedRow&, double, double, int32_t, uint8_t,
                                            const Run<uint8_t>&);

}  // namespace velk::output::bilinear
