// Rows of image samples: unpacking any depth into 16-bit samples and packing them back. The image adapter works at
// 16 bits in between, so that one loop serves every pair of depths.
#pragma once

#include <cstddef>
#include <cstdint>

namespace revorav::image {

// The bits of a GNC_DepthIndex, or 0 for a value that is none.
constexpr uint32_t depth_bits(uint32_t index) {
    return index < 5 ? 1u << index : index == 5 ? 32 : 0;
}

// Widening repeats the bits (so that full scale stays full scale) and narrowing keeps the high bits, the rule of
// GBC_color_scale_bit_depth. A trip up to 16 bits and back down is therefore the identity.
constexpr uint32_t widen_to_16(uint32_t value, uint32_t bits) {
    for (uint32_t filled = bits; filled < 16; filled *= 2) value |= value << filled;
    return value;
}

constexpr uint32_t narrow_from_16(uint32_t value, uint32_t bits) {
    return value >> (16 - bits);
}

// Takes `count` pixels of `samples` samples each from a row at `bits` a sample: pixel i from column columns[i], or
// from column i when `columns` is null. 32-bit samples are floats from 0 to 1.
void gather_samples(const uint8_t* row, uint32_t bits, uint32_t samples, const uint32_t* columns, uint32_t count,
                    uint16_t* out);

// Writes `count` samples as a row of `row_bytes` at `bits` a sample; the padding after the last one is zero.
void pack_samples(const uint16_t* in, size_t count, uint32_t bits, uint8_t* row, size_t row_bytes);

}  // namespace revorav::image
