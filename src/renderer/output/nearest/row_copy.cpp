// The RGB row copy. Each pixel but the last moves as one word whose fourth byte the next pixel overwrites, where the
// word can be read. With byte permutes, an enlarged row (at most a column a pixel) goes sixteen pixels at a time: their
// columns lie within sixteen pixels of the source, which one 64-byte load holds, and one permute of its bytes lays the
// sixteen out side by side.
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

void copy_rgb_row_with(Isa isa, const RgbRow& source, int64_t X, int64_t DX, int32_t count, uint8_t* out) {
    int32_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (isa == Isa::avx512) done = copy_wide(source, X, DX, count, out);
#endif
    (void)isa;
    copy_pixels(source, X + static_cast<int64_t>(done) * DX, DX, done, count, out);
}

}  // namespace velk::output
