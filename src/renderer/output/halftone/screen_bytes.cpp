#include "renderer/output/halftone/screen_bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "renderer/output/instruction_sets.h"
#include "renderer/output/store/replicate.h"

namespace velk::output {
namespace {

// Pixels screened against one laid-out run of thresholds: a few kilobytes of stack at most.
constexpr int32_t kChunk = 256;

// Eight flags of 0 or 1, pixel i in byte i of a little-endian word, gathered into one byte with pixel 0 in its top
// bit: the multiplier moves flag i to bit 63 - i, and no two partial products share a bit, so none carry.
inline uint8_t gather_flags(const uint8_t* flags) {
    uint64_t word;
    std::memcpy(&word, flags, sizeof word);
    return static_cast<uint8_t>((word * 0x8040201008040201ull) >> 56);
}

// The byte of eight columns of one sample value against eight cells of one threshold, compared all at once.
inline uint8_t byte_of_cells(uint8_t value, const uint8_t* cells) {
    if (value == 0xFF) return 0xFF;  // a full sample passes every threshold
    if constexpr (std::endian::native != std::endian::little) {
        uint32_t byte = 0;
        for (int i = 0; i < 8; ++i) byte = (byte << 1) | (value > cells[i] ? 1u : 0u);
        return static_cast<uint8_t>(byte);
    }
    using Eight [[gnu::vector_size(8)]] = uint8_t;
    Eight thresholds;
    std::memcpy(&thresholds, cells, sizeof thresholds);
    const Eight flags = (Eight{} + value > thresholds) & 1;
    return gather_flags(reinterpret_cast<const uint8_t*>(&flags));
}

// Bytes of eight flags each, in turn, by the multiply.
inline void gather_by_multiply(const uint8_t* flags, uint8_t* out, int32_t bytes) {
    for (int32_t j = 0; j < bytes; ++j) out[j] = gather_flags(flags + 8 * j);
}

// A chunk's bytes from its samples, `Step` apart, and its laid-out thresholds: the flags by a loop that the compiler
// compares a vector at a time, gathered by the multiply.
template <int Step>
struct CompareAndMultiply {
    [[gnu::always_inline]] static void run(const uint8_t* samples, const uint8_t* thresholds, int32_t count,
                                           uint8_t* out, bool /*more_follow*/) {
        alignas(32) uint8_t flags[kChunk];
        for (int32_t k = 0; k < count; ++k) flags[k] = samples[k * Step] > thresholds[k];
        gather_by_multiply(flags, out, count / 8);
    }
};

#if defined(__x86_64__) || defined(__i386__)
// The same with the 256-bit instructions, 32 pixels at a time: their samples gathered into one vector (for steps 1
// and 4), compared as signed bytes once both sides have their top bit flipped, the eight of each output byte put in
// the opposite order, and the top bits of all 32 taken by one movemask. Pixels left over are flagged by the loop.
template <int Step>
struct CompareByVectors {
    [[gnu::target("avx2")]] static __m256i samples_of(const uint8_t* samples) {
        if constexpr (Step == 1) {
            return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples));
        } else {
            // Four vectors of eight pixels each; the packs keep each pixel's first sample but interleave the lanes,
            // which the permute undoes.
            const __m256i low = _mm256_set1_epi32(0xFF);
            __m256i quarters[4];
            for (int q = 0; q < 4; ++q) {
                quarters[q] =
                    _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + 32 * q)), low);
            }
            const __m256i words = _mm256_packus_epi16(_mm256_packus_epi32(quarters[0], quarters[1]),
                                                      _mm256_packus_epi32(quarters[2], quarters[3]));
            return _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        }
    }

    // The top bits of 32 bytes, each eight in the opposite order, into four output bytes.
    [[gnu::target("avx2")]] static void put(__m256i above, __m256i reversed, uint8_t* out) {
        const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(above, reversed)));
        std::memcpy(out, &bits, sizeof bits);
    }

    [[gnu::target("avx2")]] static void run(const uint8_t* samples, const uint8_t* thresholds, int32_t count,
                                            uint8_t* out, bool more_follow) {
        const __m256i reversed = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3,
                                                  2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
        const __m256i top = _mm256_set1_epi8(static_cast<char>(0x80));
        int32_t k = 0;
        if constexpr (Step == 1 || Step == 4) {
            // Gathering 32 pixels of four samples loads all four samples of the last one: only the first of them
            // is the stretch's for certain, so the last block of a stretch goes by flags unless a pixel follows it.
            const int32_t loadable = Step == 4 && !more_follow ? count - 1 : count;
            for (; k + 32 <= loadable; k += 32) {
                const __m256i v = _mm256_xor_si256(samples_of(samples + k * Step), top);
                const __m256i t =
                    _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(thresholds + k)), top);
                put(_mm256_cmpgt_epi8(v, t), reversed, out + k / 8);
            }
        }
        const int32_t fused = k;
        alignas(32) uint8_t flags[kChunk];
        for (int32_t r = fused; r < count; ++r) flags[r - fused] = samples[r * Step] > thresholds[r];
        int32_t f = 0;
        for (; k + 32 <= count; k += 32, f += 32) {
            // A flag of 1 moved to the top of its byte.
            put(_mm256_slli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags + f)), 7), reversed,
                out + k / 8);
        }
        gather_by_multiply(flags + f, out + k / 8, (count - k) / 8);
    }
};
#endif

// Laid-out thresholds are compared with the samples as bytes: one at the full value is lowered by one, which a byte
// sample then passes exactly when it is full, as screened_value has it.
inline void lower_full_thresholds(uint8_t* thresholds, int32_t count) {
    for (int32_t k = 0; k < count; ++k) thresholds[k] = std::min<uint8_t>(thresholds[k], 0xFE);
}

// The thresholds of `count` cells from cell `phase` of the row on, wrapping round at its end, laid out for the byte
// compares.
inline void lay_out(const uint8_t* row, uint32_t width, uint32_t phase, uint8_t* to, int32_t count) {
    for (int32_t k = 0; k < count; phase = 0) {
        const int32_t piece = static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(count - k), width - phase));
        std::memcpy(to + k, row + phase, static_cast<size_t>(piece));
        k += piece;
    }
    lower_full_thresholds(to, count);
}

// Step is the sample step as a constant; Chunk makes a chunk's output bytes. A row of at most one chunk is laid out
// once, a chunk and a row long, by doubling copies, and each chunk reads it from its own phase; a longer row is laid
// out again for every chunk.
template <int Step, class Chunk>
struct ScreenChunks {
    [[gnu::always_inline]] static void run(const ScreenSpan* in) {
        const ScreenSpan& span = *in;
        alignas(32) uint8_t thresholds[2 * kChunk];
        const bool tiled = span.width <= static_cast<uint32_t>(kChunk);
        if (tiled) {
            std::memcpy(thresholds, span.row, span.width);
            lower_full_thresholds(thresholds, static_cast<int32_t>(span.width));
            replicate_by_doubling(thresholds, span.width, kChunk + span.width);
        }
        const int64_t pixels = int64_t{span.bytes} * 8;
        uint32_t phase = span.phase;
        for (int64_t first = 0; first < pixels; first += kChunk) {
            const int32_t count = static_cast<int32_t>(std::min<int64_t>(kChunk, pixels - first));
            const uint8_t* t = thresholds + phase;
            if (!tiled) {
                lay_out(span.row, span.width, phase, thresholds, count);
                t = thresholds;
            }
            Chunk::run(span.samples + first * Step, t, count, span.out + first / 8, first + count < pixels);
            phase = static_cast<uint32_t>((phase + static_cast<uint32_t>(count)) % span.width);
        }
    }
};

template <int Step>
void screen_chunks(const ScreenSpan& span, Isa isa) {
#if defined(__x86_64__) || defined(__i386__)
    if (isa >= Isa::avx2) {
        run_avx2<ScreenChunks<Step, CompareByVectors<Step>>>(&span);
        return;
    }
#endif
    (void)isa;
    ScreenChunks<Step, CompareAndMultiply<Step>>::run(&span);
}

}  // namespace

void screen_bytes_plain(const ScreenSpan& span) {
    const uint8_t* sample = span.samples;
    const uint8_t* cell = span.row + span.phase;
    const uint8_t* const end = span.row + span.width;
    for (int32_t b = 0; b < span.bytes; ++b) {
        uint32_t byte = 0;
        for (int i = 0; i < 8; ++i) {
            byte = (byte << 1) | (screened_value(*sample) > *cell ? 1u : 0u);
            sample += span.step;
            if (++cell == end) cell = span.row;
        }
        span.out[b] = static_cast<uint8_t>(byte);
    }
}

void screen_bytes(const ScreenSpan& span, Isa isa) {
    if (span.bytes <= 0) return;
    // The flags are gathered from words laid out from their low bytes up.
    if constexpr (std::endian::native != std::endian::little) {
        screen_bytes_plain(span);
        return;
    }
    switch (span.step) {
        case 1: screen_chunks<1>(span, isa); return;
        case 2: screen_chunks<2>(span, isa); return;
        case 3: screen_chunks<3>(span, isa); return;
        case 4: screen_chunks<4>(span, isa); return;
        default: screen_bytes_plain(span); return;
    }
}

namespace {

// Bits of one value over `bytes` output bytes, the first and last only under their masks.
void fill_uniform_run(uint8_t value, uint32_t head_mask, uint32_t tail_mask, int64_t bytes, uint8_t* out) {
    auto put = [&](int64_t j, uint32_t mask) { out[j] = static_cast<uint8_t>((out[j] & ~mask) | (value & mask)); };
    if (bytes == 1) {
        put(0, head_mask & tail_mask);
        return;
    }
    put(0, head_mask);
    if (bytes > 2) std::memset(out + 1, value, static_cast<size_t>(bytes - 2));
    put(bytes - 1, tail_mask);
}

}  // namespace

void screen_constant_run(uint8_t value, const uint8_t* row, uint32_t width, uint32_t column, int32_t count,
                         uint8_t* out) {
    if (count <= 0 || width < 8) return;
    const uint32_t period = width / 8;  // pattern bytes
    const uint32_t first_byte = column / 8;
    const uint32_t first_bit = column % 8;
    const int64_t last_bit = first_bit + int64_t{count} - 1;
    const int64_t bytes = last_bit / 8 + 1;
    const uint32_t head_mask = 0xFFu >> first_bit;
    const uint32_t tail_mask = 0xFFu << (7 - last_bit % 8) & 0xFFu;
    // A sample of 0 passes no threshold and a full one passes every one: the run is bits all clear or all set,
    // whatever the row holds. Text sets such runs between and inside its glyphs on most planes.
    if (value == 0 || value == 0xFF) {
        fill_uniform_run(value, head_mask, tail_mask, bytes, out);
        return;
    }
    // Byte j holds columns 8 x (first_byte + j) to 8 x (first_byte + j) + 7, so it repeats byte j - period. The
    // distinct bytes that the run meets are made once, where there are few enough to keep.
    auto pattern = [&](int64_t j) {
        const uint8_t* cells = row + static_cast<size_t>((first_byte + static_cast<uint64_t>(j)) % period) * 8;
        return byte_of_cells(value, cells);
    };
    constexpr int64_t kKept = 64;
    uint8_t kept[kKept];
    const int64_t distinct = std::min<int64_t>(bytes, period);
    const bool keep = distinct <= kKept;
    for (int64_t j = 0; keep && j < distinct; ++j) kept[j] = pattern(j);
    // j at most period, or the run's last byte
    auto byte_at = [&](int64_t j) {
        if (!keep) return pattern(j);
        return kept[j < period ? j : j == period ? 0 : j % period];
    };
    auto put = [&](int64_t j, uint32_t mask) { out[j] = static_cast<uint8_t>((out[j] & ~mask) | (byte_at(j) & mask)); };

    if (bytes == 1) {
        put(0, head_mask & tail_mask);
        return;
    }
    put(0, head_mask);
    const int64_t full = bytes - 2;  // from byte 1 on
    const int64_t made = std::min<int64_t>(full, period);
    for (int64_t j = 1; j <= made; ++j) out[j] = byte_at(j);
    if (full > made) replicate(out + 1, period, static_cast<size_t>(full));
    put(bytes - 1, tail_mask);
}

}  // namespace velk::output
