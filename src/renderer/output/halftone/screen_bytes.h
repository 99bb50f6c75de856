// Screening 8-bit samples into whole bytes of 1-bit output: the inner loop of screened spans, where a plane of one
// threshold a cell meets a stretch of pixels that share one matrix and one row. The packer calls it between the head
// and the tail of a stretch, once the output is on a byte boundary; it reads the samples and the row and writes only
// the bytes it is given.
#pragma once

#include <cstdint>
#include <limits>

#include "renderer/output/instruction_sets.h"

namespace velk::output {

// A sample as screening compares it with thresholds, which it passes when it is above them. A full sample passes
// every threshold, one at the full value included: a matrix may hold the full value, and white (or solid ink) must
// still screen to every bit set, as the background it stands beside is written.
template <class T>
constexpr uint32_t screened_value(T sample) {
    return uint32_t{sample} + (sample == std::numeric_limits<T>::max() ? 1u : 0u);
}

// Pixel k of the stretch (k below 8 x bytes) is samples[k x step], compared with the threshold of cell
// (phase + k) mod width of the row, and lands in bit 7 - k mod 8 of byte k / 8 (most significant first). A sample
// above its threshold sets its bit, one equal to it does not, and a full sample always does (screened_value).
struct ScreenSpan {
    const uint8_t* samples;
    int32_t step;        // samples from one pixel to the next: 1 to 4
    const uint8_t* row;  // the row's thresholds, one a cell
    uint32_t width;      // cells in the row, at least 1
    uint32_t phase;      // the first pixel's cell, below width
    uint8_t* out;
    int32_t bytes;
};

// Pixel by pixel, stepping a cell pointer along the row: the form the fast one is held to.
void screen_bytes_plain(const ScreenSpan& span);

// The same bytes: the row is laid out for a chunk of pixels at a time, the samples compared a vector at a time, and
// the flags gathered into bytes by a multiply for every eight, or with the 256-bit instructions by one movemask for
// every 32; in the widest instruction set this processor runs unless one is named.
void screen_bytes(const ScreenSpan& span, Isa isa = widest_isa());

// A run of `count` pixels of one sample `value` from `column` on, screened with a row whose width is a multiple of 8,
// into the bits from bit column mod 8 of `out` on; the bits around the run are kept. Every output byte that the run
// fills is one of the row's width / 8 pattern bytes, so each is made once and the rest copied, as the copy of a
// constant run gives.
void screen_constant_run(uint8_t value, const uint8_t* row, uint32_t width, uint32_t column, int32_t count,
                         uint8_t* out);

}  // namespace velk::output
