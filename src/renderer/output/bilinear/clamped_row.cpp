// The clamped-row run. Each pixel takes its four corners, converted to doubles, and blends them on four lanes at once.
//
// An enlarged image changes column every second or third pixel, too irregularly for a branch on "the column moved"
// to be foreseen, so no pixel asks: the run goes in stretches, the columns that a stretch can reach are converted to
// doubles once, both rows, and every pixel inside them loads its corners from there. A pixel outside the converted
// columns (at the image's edge, off it, or at a position that is not a number) converts its own corners from the
// image's bytes by the edge rule. A reduced image steps over more than a column a pixel and has nothing to share, so
// its pixels all convert their own.
#include "renderer/output/bilinear/clamped_row.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "renderer/output/bilinear/axis.h"

namespace velk::output::bilinear {
namespace {

static_assert(std::endian::native == std::endian::little, "samples are packed into words lowest byte first");

// The samples of one pixel, four lanes wide; with three colours the fourth lane is carried along and never stored.
using Lanes = double __attribute__((vector_size(32)));
using LaneInts = int32_t __attribute__((vector_size(16)));
using Bytes = uint8_t __attribute__((vector_size(16)));
using Words = uint32_t __attribute__((vector_size(16)));

// The columns of one stretch converted at a time. A stretch of an enlarged image moves by at most a column a pixel,
// so a stretch of kStretchColumns - 4 pixels reaches no more than these, its edges rounded outward included.
constexpr int32_t kStretchColumns = 256;

// The corners of one sampling point: the left samples of each row and the differences across it, formed between
// whole samples as the plain blend forms them (a difference of two whole doubles below 256 is exact).
struct CornerLanes {
    Lanes top, top_step, bottom, bottom_step;
};

// (b - t) * fy + t with t and b the rows blended along x, truncated. Corners are whole samples in [0, 255] and both
// fractions lie in [0, 1], so each blend along x stays between its two corners, rounding included, and the blend along
// y misses [0, 255] by a few units in the last place at most: truncation toward zero then gives what holding the value
// to [0, 255] first would give. The samples come back as the bytes of one word, lane 0 lowest.
inline uint32_t blend_lanes(const CornerLanes& c, double fx, double fy) {
    const Lanes x = {fx, fx, fx, fx}, y = {fy, fy, fy, fy};
    const Lanes t = c.top + c.top_step * x;
    const Lanes b = c.bottom + c.bottom_step * x;
    const Bytes samples = reinterpret_cast<Bytes>(__builtin_convertvector((b - t) * y + t, LaneInts));
    const Bytes packed = __builtin_shufflevector(samples, samples, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12);
    return reinterpret_cast<Words>(packed)[0];
}

// The colours at `at` and nothing beyond them; the lanes past the colours read 0.
template <size_t Colours>
inline void load_pixel(const uint8_t* at, Lanes& lanes) {
    LaneInts samples{};
    for (size_t j = 0; j < Colours; ++j) samples[j] = at[j];
    lanes = __builtin_convertvector(samples, Lanes);
}

// Corners read from the image's bytes, by the edge rule of clamp_tap.
template <size_t Colours>
inline uint32_t blend_own_corners(const ClampedRow& row, double u) {
    const Tap tap = clamp_tap(row.width, u);
    const size_t left = static_cast<size_t>(tap.i0) * row.pixel_bytes;
    const size_t right = static_cast<size_t>(tap.i1) * row.pixel_bytes;
    CornerLanes c;
    load_pixel<Colours>(row.top + left, c.top);
    load_pixel<Colours>(row.top + right, c.top_step);
    load_pixel<Colours>(row.bottom + left, c.bottom);
    load_pixel<Colours>(row.bottom + right, c.bottom_step);
    c.top_step -= c.top;
    c.bottom_step -= c.bottom;
    return blend_lanes(c, tap.fraction, row.fy);
}

// Columns first to last of both rows as doubles, Colours a column, and one more so that the four lanes of the last
// column can be loaded.
template <size_t Colours>
struct Stretch {
    int32_t first = 0, last = -1;
    double top[kStretchColumns * Colours + 1];
    double bottom[kStretchColumns * Colours + 1];

    void convert(const ClampedRow& row, int32_t from, int32_t to) {
        first = from;
        last = to;
        const auto columns = static_cast<size_t>(to - from + 1);
        const uint8_t* top_bytes = row.top + static_cast<size_t>(from) * row.pixel_bytes;
        const uint8_t* bottom_bytes = row.bottom + static_cast<size_t>(from) * row.pixel_bytes;
        if (row.pixel_bytes == Colours) {
            for (size_t i = 0; i < columns * Colours; ++i) top[i] = top_bytes[i];
            for (size_t i = 0; i < columns * Colours; ++i) bottom[i] = bottom_bytes[i];
        } else {
            for (size_t k = 0; k < columns; ++k)
                for (size_t j = 0; j < Colours; ++j) {
                    top[k * Colours + j] = top_bytes[k * row.pixel_bytes + j];
                    bottom[k * Colours + j] = bottom_bytes[k * row.pixel_bytes + j];
                }
        }
        top[columns * Colours] = 0.0;
        bottom[columns * Colours] = 0.0;
    }

    // Column k and k + 1, both converted.
    CornerLanes corners(int32_t k) const {
        const size_t at = static_cast<size_t>(k - first) * Colours;
        Lanes top_left, top_right, bottom_left, bottom_right;
        std::memcpy(&top_left, top + at, sizeof(Lanes));
        std::memcpy(&top_right, top + at + Colours, sizeof(Lanes));
        std::memcpy(&bottom_left, bottom + at, sizeof(Lanes));
        std::memcpy(&bottom_right, bottom + at + Colours, sizeof(Lanes));
        return {top_left, top_right - top_left, bottom_left, bottom_right - bottom_left};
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
// the steps, and held to the image; an empty range when the positions are not numbers. The range only decides which
// pixels may load their corners from the stretch: a pixel outside it is still drawn right.
inline void stretch_columns(double u, double du, int32_t pixels, int64_t width, int32_t* from, int32_t* to) {
    const double end = u + du * static_cast<double>(pixels - 1);
    const double low = std::floor(u < end ? u : end) - 1.0, high = std::floor(u < end ? end : u) + 2.0;
    const auto last = static_cast<double>(width - 1);
    if (!(low == low) || !(high == high) || high < 0.0 || low > last) {
        *from = 0;
        *to = -1;
        return;
    }
    *from = static_cast<int32_t>(low < 0.0 ? 0.0 : low);
    *to = static_cast<int32_t>(high > last ? last : high);
    if (*to - *from >= kStretchColumns) *to = *from + kStretchColumns - 1;
}

// `count` pixels from u into `store`; the position after them.
template <size_t Colours, class Store>
[[gnu::always_inline]] inline double sample_pixels(const ClampedRow& row, double u, double du, int32_t count,
                                                   Store& store) {
    const double fy = row.fy;
    if (!(std::fabs(du) <= 1.0)) {
        // Reduced: no two pixels share their corners.
        for (int32_t i = 0; i < count; ++i, u += du) store.put(blend_own_corners<Colours>(row, u));
        return u;
    }
    Stretch<Colours> stretch;
    constexpr int32_t kStretchPixels = kStretchColumns - 4;
    for (int32_t i = 0; i < count;) {
        const int32_t end = count - i < kStretchPixels ? count : i + kStretchPixels;
        int32_t from, to;
        stretch_columns(u, du, end - i, row.width, &from, &to);
        if (from < to) stretch.convert(row, from, to);
        // Positions from `low` and below `high` have both columns inside the stretch; there the floor of a position,
        // which is not negative, is its truncation.
        const double low = from < to ? static_cast<double>(from) : 1.0,
                     high = from < to ? static_cast<double>(to) : 0.0;
        for (; i < end; ++i, u += du) {
            if (u >= low && u < high) [[likely]] {
                const auto k = static_cast<int32_t>(u);
                store.put(blend_lanes(stretch.corners(k), u - static_cast<double>(k), fy));
            } else {
                store.put(blend_own_corners<Colours>(row, u));
            }
        }
    }
    return u;
}

template <size_t Colours, size_t N>
[[gnu::always_inline]] inline void sample_row(const ClampedRow& row, double u, double du, int32_t count,
                                              uint8_t opacity, const Run<uint8_t>& run) {
    if (count <= 0) return;
    auto* out = reinterpret_cast<uint8_t*>(run.first);
    const uint32_t opacity_bits = static_cast<uint32_t>(opacity) << 24;
    if constexpr (N == 3) {
        if (run.step == 3) {
            WordStore<Colours, N, 3> words{out, 0};
            u = sample_pixels<Colours>(row, u, du, count - 1, words);
            RunStore<Colours, N> last{run, count - 1, opacity};
            sample_pixels<Colours>(row, u, du, 1, last);
            return;
        }
    }
    if constexpr (N == 4) {
        if (run.step == 4 && (!run.opacity || (run.opacity_at == 3 && !run.zero_padding))) {
            WordStore<Colours, N, 4> words{out, opacity_bits};
            sample_pixels<Colours>(row, u, du, count, words);
            return;
        }
    }
    RunStore<Colours, N> each{run, 0, opacity};
    sample_pixels<Colours>(row, u, du, count, each);
}

template <size_t Colours, size_t N>
void sample_row_portable(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                         const Run<uint8_t>& run) {
    sample_row<Colours, N>(row, u, du, count, opacity, run);
}

#if defined(__x86_64__) || defined(__i386__)
template <size_t Colours, size_t N>
[[gnu::target("avx2")]] void sample_row_avx2(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                                             const Run<uint8_t>& run) {
    sample_row<Colours, N>(row, u, du, count, opacity, run);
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
