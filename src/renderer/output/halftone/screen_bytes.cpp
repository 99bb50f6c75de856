#include "renderer/output/halftone/screen_bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>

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

// The thresholds of `count` cells from cell `phase` of the row on, wrapping round at its end.
inline void lay_out(const uint8_t* row, uint32_t width, uint32_t phase, uint8_t* to, int32_t count) {
    for (int32_t k = 0; k < count; phase = 0) {
        const int32_t piece = static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(count - k), width - phase));
        std::memcpy(to + k, row + phase, static_cast<size_t>(piece));
        k += piece;
    }
}

// Step is the sample step as a constant, so that the compiler turns the strided reads into vector shuffles. A row of
// at most one chunk is laid out once, a chunk and a row long, by doubling copies, and each chunk reads it from its own
// phase; a longer row is laid out again for every chunk.
template <int Step>
struct ScreenChunks {
    [[gnu::always_inline]] static void run(const ScreenSpan* in) {
        const ScreenSpan& span = *in;
        alignas(32) uint8_t thresholds[2 * kChunk];
        alignas(32) uint8_t flags[kChunk];
        const bool tiled = span.width <= static_cast<uint32_t>(kChunk);
        if (tiled) {
            std::memcpy(thresholds, span.row, span.width);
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
            const uint8_t* s = span.samples + first * Step;
            for (int32_t k = 0; k < count; ++k) flags[k] = s[k * Step] > t[k];
            uint8_t* out = span.out + first / 8;
            for (int32_t j = 0; j < count / 8; ++j) out[j] = gather_flags(flags + 8 * j);
            phase = static_cast<uint32_t>((phase + static_cast<uint32_t>(count)) % span.width);
        }
    }
};

}  // namespace

void screen_bytes_plain(const ScreenSpan& span) {
    const uint8_t* sample = span.samples;
    const uint8_t* cell = span.row + span.phase;
    const uint8_t* const end = span.row + span.width;
    for (int32_t b = 0; b < span.bytes; ++b) {
        uint32_t byte = 0;
        for (int i = 0; i < 8; ++i) {
            byte = (byte << 1) | (*sample > *cell ? 1u : 0u);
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
        case 1: run_with<ScreenChunks<1>>(isa, &span); return;
        case 2: run_with<ScreenChunks<2>>(isa, &span); return;
        case 3: run_with<ScreenChunks<3>>(isa, &span); return;
        case 4: run_with<ScreenChunks<4>>(isa, &span); return;
        default: screen_bytes_plain(span); return;
    }
}

}  // namespace velk::output
