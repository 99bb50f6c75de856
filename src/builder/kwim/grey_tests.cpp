/*
 * Grey tests for samples smaller than a byte, which are unpacked one at a time and handed to the
 * per-pixel test shared with the wider depths. Both walks stop at the first pixel that fails.
 */
#include "builder/kwim/grey_tests.h"

namespace velk::grey {

namespace {

// With 2-bit samples, bit 10 is in byte 1 with a shift of 8 - 2 - 2 = 4. A sample must not cross a
// byte boundary, which holds for 1, 2 and 4 bits at multiples of their size.
uint32_t sample_at(const uint8_t* buffer, uint64_t bit, uint32_t bits) {
    const uint32_t shift = 8 - bits - static_cast<uint32_t>(bit % 8);
    return (buffer[bit / 8] >> shift) & ((1u << bits) - 1);
}

bool valid_depth(uint32_t bits) {
    return bits == 1 || bits == 2 || bits == 4;
}

}  // namespace

void rgb_sub_byte_is_grey(const uint8_t* buffer, size_t bytes, uint32_t tolerance, size_t row_bytes, uint32_t bits,
                          bool* grey) {
    *grey = true;
    // A zero row size would keep the row loop from advancing.
    if (!valid_depth(bits) || row_bytes == 0) return;
    const uint64_t pixel_bits = 3 * bits, row_bits = uint64_t{row_bytes} * 8;
    for (size_t row = 0; row + row_bytes <= bytes; row += row_bytes) {
        // Leftover bits too few for a pixel are skipped.
        for (uint64_t bit = 0; bit + pixel_bits <= row_bits; bit += pixel_bits) {
            const uint64_t at = uint64_t{row} * 8 + bit;
            const uint32_t pixel[3] = {sample_at(buffer, at, bits), sample_at(buffer, at + bits, bits),
                                       sample_at(buffer, at + 2 * bits, bits)};
            if (!pixel_is_grey<GBC_MODEL_ADDITIVE, uint32_t>(pixel, tolerance)) {
                *grey = false;
                return;
            }
        }
    }
}

void cmyk_sub_byte_is_grey(const uint8_t* buffer, size_t bytes, uint32_t tolerance, uint32_t bits, bool* grey) {
    *grey = true;
    if (!valid_depth(bits)) return;
    const uint64_t pixel_bits = 4 * bits, total = uint64_t{bytes} * 8;
    for (uint64_t at = 0; at + pixel_bits <= total; at += pixel_bits) {
        // K is stepped over but not loaded.
        const uint32_t pixel[3] = {sample_at(buffer, at, bits), sample_at(buffer, at + bits, bits),
                                   sample_at(buffer, at + 2 * bits, bits)};
        if (!pixel_is_grey<GBC_MODEL_SUBTRACTIVE, uint32_t>(pixel, tolerance)) {
            *grey = false;
            return;
        }
    }
}

}  // namespace velk::grey
