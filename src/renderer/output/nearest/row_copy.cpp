// The RGB row copy. Each pixel but the last moves as one word whose fourth byte the next pixel overwrites, where the
// word can be read. An enlarged row goes sixteen pixels at a time where the processor has byte shuffles: with 256-bit
// vectors (a step of at most four fifths of a column, three fifths for pixels of four bytes) as three shuffles of
// sixteen source bytes each, and with byte permutes (a step of at most a column) as one: their columns lie within
// sixteen pixels of the source, which one 64-byte load holds, and one permute of its bytes lays the sixteen out side
// by side.
#include "renderer/output/nearest/row_copy.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velk::output {
namespace {

// Pixels [k, end) as `Bytes` bytes each from their columns, pixels `pixel_bytes` apart in the row; the position of
// pixel k is X. Inlined where the pixel size is a constant, so that the multiply folds.
template <size_t Bytes>
[[gnu::always_inline]] inline void copy_each(const uint8_t* row, size_t pixel_bytes, int64_t X, int64_t DX, int32_t k,
                                             int32_t end, uint8_t* out) {
    for (; k < end; ++k, X += DX)
        std::memcpy(out + static_cast<size_t>(k) * 3, row + static_cast<size_t>(X >> 32) * pixel_bytes, Bytes);
}

// Pixels [k, count) one at a time; the position of pixel k is X.
void copy_pixels(const RgbRow& source, int64_t X, int64_t DX, int32_t k, int32_t count, uint8_t* out) {
    if (k >= count) return;
    const int64_t last_X = X + static_cast<int64_t>(count - 1 - k) * DX;
    // The word of a pixel reaches one byte past it, which only the image's very last pixel lacks. Columns move one
    // way, so the ends of the run bound them all.
    const auto furthest = static_cast<size_t>((X > last_X ? X : last_X) >> 32);
    const size_t pixel_bytes = source.pixel_bytes;
    if (furthest * pixel_bytes + 4 > source.readable) {
        copy_each<3>(source.row, pixel_bytes, X, DX, k, count - 1, out);
    } else if (pixel_bytes == 3) {
        copy_each<4>(source.row, 3, X, DX, k, count - 1, out);
    } else if (pixel_bytes == 4) {
        copy_each<4>(source.row, 4, X, DX, k, count - 1, out);
    } else {
        copy_each<4>(source.row, pixel_bytes, X, DX, k, count - 1, out);
    }
    // The last pixel of the run has nothing after it to overwrite.
    copy_each<3>(source.row, pixel_bytes, last_X, DX, count - 1, count, out);
}

#if defined(__x86_64__) || defined(__i386__)
// ---- Sixteen pixels at a time, with 256-bit vectors --------------------------------------------------------------
//
// The 48 bytes of sixteen pixels go out as three blocks of sixteen, each a byte shuffle of sixteen source bytes read
// from the column of the first pixel that the block holds any byte of: block 0 holds pixels 0 to 5, block 1 pixels 5
// to 10 and block 2 pixels 10 to 15. A shuffle reaches only those sixteen bytes, so a block's pixels may lie at most
// four columns past its first of three bytes (the last pixel's bytes then end at byte 14), or three columns past its
// first of four bytes; five steps of at most 4/5 or 3/5 of a column cannot pass that.

using Lanes = __m256i;

// For output byte b of blocks 0 and 1 (the two halves) and of block 2: the pixel it belongs to, its channel, and the
// first pixel of its block.
struct BlockBytes {
    alignas(32) uint8_t pixel[32], channel[32], first[32];
    alignas(16) uint8_t last_pixel[16], last_channel[16], last_first[16];
};

constexpr BlockBytes block_bytes() {
    BlockBytes t{};
    for (int b = 0; b < 32; ++b) {
        t.pixel[b] = static_cast<uint8_t>(b / 3);
        t.channel[b] = static_cast<uint8_t>(b % 3);
        t.first[b] = static_cast<uint8_t>(b < 16 ? 0 : 5);
    }
    for (int b = 0; b < 16; ++b) {
        t.last_pixel[b] = static_cast<uint8_t>((32 + b) / 3);
        t.last_channel[b] = static_cast<uint8_t>((32 + b) % 3);
        t.last_first[b] = 10;
    }
    return t;
}

constexpr BlockBytes kBlockBytes = block_bytes();

// The pixels whose positions each vector of four holds, so that packing their columns leaves them in pixel order.
constexpr int kLaneOf[4][4] = {{0, 1, 8, 9}, {2, 3, 10, 11}, {4, 5, 12, 13}, {6, 7, 14, 15}};

// The high halves of the four sums of a and the four of b, as eight words.
[[gnu::target("avx2"), gnu::always_inline]] inline Lanes high_halves(Lanes a, Lanes b) {
    return _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

// What sixteen pixels of a group take from the row: the columns of its three blocks' first pixels, and the byte
// shuffles that lay out each block from the sixteen source bytes at its column.
struct GroupShuffles {
    size_t c0, c5, c10;
    Lanes index;
    __m128i last_index;
};

// The steps of a run that stay within a shuffle's reach; others take the pixel copy.
template <size_t PixelBytes>
constexpr bool shuffles_reach(int64_t DX) {
    constexpr int64_t kOneColumn = int64_t{1} << 32;
    constexpr int64_t kLongest = (PixelBytes == 3 ? 4 : 3) * kOneColumn / 5;
    return DX >= 0 && DX <= kLongest;
}

// Forms the shuffles of the group whose first pixel lies at X; `offsets` holds each pixel's k * DX in the order that
// packing their columns leaves them in pixel order (kLaneOf).
template <size_t PixelBytes>
[[gnu::target("avx2"), gnu::always_inline]] inline GroupShuffles group_shuffles(int64_t X, int64_t DX,
                                                                                const Lanes* offsets) {
    constexpr int64_t kOneColumn = int64_t{1} << 32;
    const Lanes pixel = _mm256_load_si256(reinterpret_cast<const Lanes*>(kBlockBytes.pixel));
    const Lanes channel = _mm256_load_si256(reinterpret_cast<const Lanes*>(kBlockBytes.channel));
    const Lanes first = _mm256_load_si256(reinterpret_cast<const Lanes*>(kBlockBytes.first));
    const __m128i last_pixel = _mm_load_si128(reinterpret_cast<const __m128i*>(kBlockBytes.last_pixel));
    const __m128i last_channel = _mm_load_si128(reinterpret_cast<const __m128i*>(kBlockBytes.last_channel));
    const __m128i last_first = _mm_load_si128(reinterpret_cast<const __m128i*>(kBlockBytes.last_first));
    GroupShuffles g;
    g.c0 = static_cast<size_t>(X >> 32);
    g.c5 = static_cast<size_t>((X + 5 * DX) >> 32);
    g.c10 = static_cast<size_t>((X + 10 * DX) >> 32);
    const Lanes fraction = _mm256_set1_epi64x(X & (kOneColumn - 1));
    Lanes r[4];
    for (int v = 0; v < 4; ++v) r[v] = _mm256_add_epi64(fraction, offsets[v]);
    // The high halves of the sums, packed to bytes: columns past the first, pixels 0 to 15, in both halves.
    const Lanes words = _mm256_packs_epi32(high_halves(r[0], r[1]), high_halves(r[2], r[3]));
    Lanes columns = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), _MM_SHUFFLE(2, 0, 2, 0));
    columns =
        PixelBytes == 3 ? _mm256_add_epi8(_mm256_add_epi8(columns, columns), columns) : _mm256_slli_epi16(columns, 2);
    // Byte b of a block reads byte (column - column of the block's first pixel) * PixelBytes + channel of its
    // block's source bytes.
    g.index = _mm256_add_epi8(_mm256_sub_epi8(_mm256_shuffle_epi8(columns, pixel), _mm256_shuffle_epi8(columns, first)),
                              channel);
    const __m128i low = _mm256_castsi256_si128(columns);
    g.last_index =
        _mm_add_epi8(_mm_sub_epi8(_mm_shuffle_epi8(low, last_pixel), _mm_shuffle_epi8(low, last_first)), last_channel);
    return g;
}

// Whether the group's reads lie inside the row; the last block's read is the furthest, since the columns rise.
template <size_t PixelBytes>
[[gnu::always_inline]] inline bool group_readable(const GroupShuffles& g, const RgbRow& source) {
    return g.c10 * PixelBytes + 16 <= source.readable;
}

// The 48 bytes of a group at `at`.
template <size_t PixelBytes>
[[gnu::target("avx2"), gnu::always_inline]] inline void copy_group(const GroupShuffles& g, const uint8_t* row,
                                                                   uint8_t* at) {
    const Lanes window = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + g.c0 * PixelBytes))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + g.c5 * PixelBytes)), 1);
    const __m128i last_window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + g.c10 * PixelBytes));
    _mm256_storeu_si256(reinterpret_cast<Lanes*>(at), _mm256_shuffle_epi8(window, g.index));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 32), _mm_shuffle_epi8(last_window, g.last_index));
}

[[gnu::target("avx2")]] inline void lane_offsets(int64_t DX, Lanes* offsets) {
    for (int v = 0; v < 4; ++v)
        offsets[v] = _mm256_setr_epi64x(kLaneOf[v][0] * DX, kLaneOf[v][1] * DX, kLaneOf[v][2] * DX, kLaneOf[v][3] * DX);
}

template <size_t PixelBytes>
[[gnu::target("avx2")]] int32_t copy_sixteens(const RgbRow& source, int64_t X, int64_t DX, int32_t count,
                                              uint8_t* out) {
    static_assert(PixelBytes == 3 || PixelBytes == 4);
    if (!shuffles_reach<PixelBytes>(DX)) return 0;
    // Pixel p of a group lies (f + p * DX) >> 32 columns past the first, f the first's fraction of a column: at most
    // twelve, and the sums stay far inside 64 bits.
    Lanes offsets[4];
    lane_offsets(DX, offsets);
    int32_t k = 0;
    for (; k + 16 <= count; k += 16, X += 16 * DX) {
        const GroupShuffles g = group_shuffles<PixelBytes>(X, DX, offsets);
        if (!group_readable<PixelBytes>(g, source)) break;
        copy_group<PixelBytes>(g, source.row, out + static_cast<size_t>(k) * 3);
    }
    return k;
}

template <size_t PixelBytes>
[[gnu::target("avx2")]] void plan_groups(int64_t X, int64_t DX, int32_t count, PlannedGroup* groups) {
    Lanes offsets[4];
    lane_offsets(DX, offsets);
    for (int32_t g = 0; g < planned_groups(count); ++g, X += 16 * DX) {
        const GroupShuffles shuffles = group_shuffles<PixelBytes>(X, DX, offsets);
        PlannedGroup& planned = groups[g];
        _mm256_store_si256(reinterpret_cast<Lanes*>(planned.index), shuffles.index);
        _mm_store_si128(reinterpret_cast<__m128i*>(planned.last_index), shuffles.last_index);
        planned.c0 = static_cast<uint32_t>(shuffles.c0);
        planned.c5 = static_cast<uint32_t>(shuffles.c5);
        planned.c10 = static_cast<uint32_t>(shuffles.c10);
        planned.unused = 0;
    }
}

// The groups from their plan while their reads lie inside the row; returns the pixels done.
template <size_t PixelBytes>
[[gnu::target("avx2")]] int32_t copy_planned(const RgbRow& source, int32_t count, const PlannedGroup* groups,
                                             uint8_t* out) {
    int32_t k = 0;
    for (int32_t g = 0; g < planned_groups(count); ++g, k += 16) {
        const PlannedGroup& planned = groups[g];
        const GroupShuffles shuffles{planned.c0, planned.c5, planned.c10,
                                     _mm256_load_si256(reinterpret_cast<const Lanes*>(planned.index)),
                                     _mm_load_si128(reinterpret_cast<const __m128i*>(planned.last_index))};
        if (!group_readable<PixelBytes>(shuffles, source)) break;
        copy_group<PixelBytes>(shuffles, source.row, out + static_cast<size_t>(k) * 3);
    }
    return k;
}

int32_t copy_avx2(const RgbRow& source, int64_t X, int64_t DX, int32_t count, uint8_t* out) {
    if (source.pixel_bytes == 3) return copy_sixteens<3>(source, X, DX, count, out);
    if (source.pixel_bytes == 4) return copy_sixteens<4>(source, X, DX, count, out);
    return 0;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
#define VELK_WIDE [[gnu::target("avx512f,avx512bw,avx512vbmi")]]

using Bytes64 = uint8_t __attribute__((vector_size(64)));
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Positions = int64_t __attribute__((vector_size(64)));

constexpr int32_t kGroup = 16;

// Output byte 3k + j of a group is byte j of its pixel k.
constexpr Bytes64 kChannel = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2,
                              0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2};

// For output byte 3k + j: the byte of the two position vectors (pixels 0 to 7, then 8 to 15) that holds the low byte of
// pixel k's position.
constexpr Bytes64 kSpread = {0,  0,  0,  8,  8,  8,  16, 16,  16,  24,  24,  24,  32,  32,  32,  40,
                             40, 40, 48, 48, 48, 56, 56, 56,  64,  64,  64,  72,  72,  72,  80,  80,
                             80, 88, 88, 88, 96, 96, 96, 104, 104, 104, 112, 112, 112, 120, 120, 120,
                             0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0};

// Sixteen pixels from the positions `low` (pixels 0 to 7) and `high` (8 to 15), whose columns lie from `base` to
// base + 15, into the 48 bytes at `out`; with `room` the 16 bytes after them may be written as well.
template <size_t PixelBytes>
VELK_WIDE inline void copy_group(const uint8_t* row, int64_t base, Positions low, Positions high, bool room,
                                 uint8_t* out) {
    const Positions first = {base, base, base, base, base, base, base, base};
    const auto a = reinterpret_cast<Bytes64>((low >> 32) - first), b = reinterpret_cast<Bytes64>((high >> 32) - first);
    // Byte permutes by the low seven bits of each index across a and b, then by the low six within the window.
    const auto column = reinterpret_cast<Bytes64>(_mm512_permutex2var_epi8(
        reinterpret_cast<__m512i>(a), reinterpret_cast<__m512i>(kSpread), reinterpret_cast<__m512i>(b)));
    const Bytes64 select = (PixelBytes == 3 ? column + column + column : column << 2) + kChannel;
    Bytes64 window;
    std::memcpy(&window, row + static_cast<size_t>(base) * PixelBytes, sizeof window);
    // Every lane is kept: the masked form only spares the plain one's undefined pass-through operand.
    const auto pixels = reinterpret_cast<Bytes64>(_mm512_maskz_permutexvar_epi8(
        ~__mmask64{0}, reinterpret_cast<__m512i>(select), reinterpret_cast<__m512i>(window)));
    if (room) {
        std::memcpy(out, &pixels, sizeof pixels);
        return;
    }
    using Bytes32 = uint8_t __attribute__((vector_size(32)));
    const Bytes32 head = __builtin_shufflevector(pixels, pixels, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const Bytes16 tail =
        __builtin_shufflevector(pixels, pixels, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47);
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + sizeof head, &tail, sizeof tail);
}

// Groups while a whole group is left and its 64-byte window can be read; returns the pixels done.
template <size_t PixelBytes>
VELK_WIDE int32_t copy_groups(const RgbRow& source, int64_t X, int64_t DX, int32_t count, uint8_t* out) {
    Positions low, high;
    for (int i = 0; i < 8; ++i) {
        low[i] = X + i * DX;
        high[i] = X + (i + 8) * DX;
    }
    const int64_t advance = kGroup * DX;
    const Positions step = {advance, advance, advance, advance, advance, advance, advance, advance};
    int32_t k = 0;
    for (; k + kGroup <= count; k += kGroup, X += advance, low += step, high += step) {
        const int64_t first = X >> 32, last = (X + (kGroup - 1) * DX) >> 32;
        const int64_t base = first < last ? first : last;
        if (static_cast<size_t>(base) * PixelBytes + 64 > source.readable) break;
        // A whole 64-byte store fits while six more pixels follow the group.
        copy_group<PixelBytes>(source.row, base, low, high, k + kGroup + 6 <= count, out + static_cast<size_t>(k) * 3);
    }
    return k;
}

VELK_WIDE int32_t copy_wide(const RgbRow& source, int64_t X, int64_t DX, int32_t count, uint8_t* out) {
    // Sixteen columns at most between the group's first pixel and its last.
    constexpr int64_t kOneColumn = int64_t{1} << 32;
    if (DX > kOneColumn || DX < -kOneColumn) return 0;
    if (source.pixel_bytes == 3) return copy_groups<3>(source, X, DX, count, out);
    if (source.pixel_bytes == 4) return copy_groups<4>(source, X, DX, count, out);
    return 0;
}
#endif

}  // namespace

bool plan_rgb_row(size_t pixel_bytes, int64_t X, int64_t DX, int32_t count, PlannedGroup* groups) {
#if defined(__x86_64__) || defined(__i386__)
    if (widest_isa() < Isa::avx2) return false;
    if (pixel_bytes == 3 && shuffles_reach<3>(DX)) {
        plan_groups<3>(X, DX, count, groups);
        return true;
    }
    if (pixel_bytes == 4 && shuffles_reach<4>(DX)) {
        plan_groups<4>(X, DX, count, groups);
        return true;
    }
#endif
    (void)pixel_bytes, (void)X, (void)DX, (void)count, (void)groups;
    return false;
}

void copy_planned_rgb_row(const RgbRow& source, int64_t X, int64_t DX, int32_t count, const PlannedGroup* groups,
                          uint8_t* out) {
    int32_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
    done = source.pixel_bytes == 3 ? copy_planned<3>(source, count, groups, out)
                                   : copy_planned<4>(source, count, groups, out);
#endif
    (void)groups;
    copy_pixels(source, X + static_cast<int64_t>(done) * DX, DX, done, count, out);
}

void copy_rgb_row_with(Isa isa, const RgbRow& source, int64_t X, int64_t DX, int32_t count, uint8_t* out) {
    int32_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (isa == Isa::avx512) {
        done = copy_wide(source, X, DX, count, out);
    } else if (isa == Isa::avx2) {
        done = copy_avx2(source, X, DX, count, out);
    }
#endif
    (void)isa;
    copy_pixels(source, X + static_cast<int64_t>(done) * DX, DX, done, count, out);
}

}  // namespace velk::output
