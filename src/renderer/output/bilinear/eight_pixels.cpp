// The clamped-row run eight pixels at a time, with 512-bit vectors. A vector holds one channel of eight neighbouring
// pixels, whose corners come out of converted columns kept a channel to an array by permutes, and the eight positions
// are found without eight dependent additions where that gives the same doubles (see `eight_positions`). A reduced
// image, or one whose step falls, takes the 256-bit form's pixels.
#include "renderer/output/bilinear/eight_pixels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "renderer/output/bilinear/corner_lanes.h"
#include "renderer/output/bilinear/run_stores.h"
#include "renderer/output/bilinear/stretches.h"

namespace velk::output::bilinear {
namespace {

using namespace clamped;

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

}  // namespace

template <size_t Colours, size_t N>
void sample_clamped_row_eights(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                               const Run<uint8_t>& run) {
    sample_row<Colours, N, Avx512Form>(row, u, du, count, opacity, run);
}

template void sample_clamped_row_eights<3, 3>(const ClampedRow&, double, double, int32_t, uint8_t, const Run<uint8_t>&);
template void sample_clamped_row_eights<3, 4>(const ClampedRow&, double, double, int32_t, uint8_t, const Run<uint8_t>&);
template void sample_clamped_row_eights<4, 4>(const ClampedRow&, double, double, int32_t, uint8_t, const Run<uint8_t>&);
template void sample_clamped_row_eights<4, 5>(const ClampedRow&, double, double, int32_t, uint8_t, const Run<uint8_t>&);

}  // namespace velk::output::bilinear

#endif
