// The pixel formats that renderer tests build their tickets, fills and nodes from.
#pragma once

#include <revorav/colour.h>
#include <vym_velk/pixel_format.h>

#include <cstdint>

namespace test {

inline SO_PixelFormat format(uint32_t bits, uint32_t channels, bool opacity = false,
                             uint32_t model = GBC_MODEL_ADDITIVE) {
    SO_PixelFormat f{};
    f.bits = bits;
    f.channels = channels;
    f.opacity = opacity;
    f.model = model;
    return f;
}

// 8-bit grey without opacity, the plainest output.
inline SO_PixelFormat grey8() {
    return format(8, 1);
}

}  // namespace test
