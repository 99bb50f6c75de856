// Rows of image samples: unpacking any depth into 16-bit samples and packing them back. The image adapter works at
// 16 bits in between, so that one loop serves every pair of depths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "revorav/support/numeric.h"

namespace revorav::image {

// The bits of a GNC_DepthIndex, or 0 for a value that is none.
constexpr uint32_t depth_bits(uint32_t index) {
    return index < 5 ? 1u << index : index == 5 ? 32 : 0;
}

// By the rule of GBC_color_scale_bit_depth, so that a trip up to 16 bits and back down is the identity.
constexpr uint32_t widen_to_16(uint32_t value, uint32_t bits) {
    return rescale_sample(value, bits, 16);
}

constexpr uint32_t narrow_from_16(uint32_t value, uint32_t bits) {
    return rescale_sample(value, 16, bits);
}

// Takes `count` pixels of `samples` samples each from a row at `bits` a sample: pixel i from column columns[i], or
// from column i when `columns` is null. 32-bit samples are floats from 0 to 1.
void gather_samples(const uint8_t* row, uint32_t bits, uint32_t samples, const uint32_t* columns, uint32_t count,
                    uint16_t* out);

// Writes `count` samples as a row of `row_bytes` at `bits` a sample; the padding after the last one is zero.
void pack_samples(const uint16_t* in, size_t count, uint32_t bits, uint8_t* row, size_t row_bytes);

}  // namespace revorav::image
