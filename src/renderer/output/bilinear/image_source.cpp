#include "renderer/output/bilinear/image_source.h"

#include <revorav/colour.h>

#include <cstring>

namespace {

// The field at the bit position, or for 8 bits and more the whole component, at full range `Full`. A float is
// scaled by `full` in single precision and keeps the low bits of its truncation.
template <uint32_t Full>
uint32_t extract_scaled(const uint8_t** cursor, uint64_t* position, uint32_t width) {
    constexpr uint32_t kTwoBits = Full / 3, kFourBits = Full / 15, kByte = Full / 255;
    const uint8_t* at = *cursor;
    const unsigned shift = 7 - static_cast<unsigned>(*position & 7);
    uint32_t value;
    switch (width) {
        case 1: value = ((at[0] >> shift) & 1u) * Full; break;
        case 2: value = ((at[0] >> (shift - 1)) & 3u) * kTwoBits; break;
        case 4: value = ((at[0] >> (shift - 3)) & 15u) * kFourBits; break;
        case 8: value = at[0] * kByte; break;
        case 16: {
            uint16_t word;
            std::memcpy(&word, at, sizeof word);
            *cursor = at + 2;
            return Full == 255 ? word >> 8 : word;
        }
        case 32: {
            float f;
            std::memcpy(&f, at, sizeof f);
            *cursor = at + 4;
            const float scaled = f * static_cast<float>(Full);
            // Outside 32 bits, or not a number, the truncation is undefined: such a sample reads as 0.
            if (!(scaled >= -2147483648.0f && scaled < 2147483648.0f)) return 0;
            return static_cast<uint32_t>(static_cast<int32_t>(scaled)) & Full;
        }
        default: return 0;
    }
    *position += width;
    if ((*position & 7) == 0) *cursor = at + 1;
    return value;
}

}  // namespace

uint8_t pix_extract_and_expand8(const uint8_t** cursor, uint64_t* position, uint32_t width) {
    return static_cast<uint8_t>(extract_scaled<255>(cursor, position, width));
}

uint16_t pix_extract_and_expand16(const uint8_t** cursor, uint64_t* position, uint32_t width) {
    return static_cast<uint16_t>(extract_scaled<65535>(cursor, position, width));
}

namespace velk::output::bilinear {

ImageSource image_source_of(const VELK_ImageFill& fill) {
    ImageSource source{};
    source.data = fill.data;
    source.palette = fill.map;
    source.width = fill.width;
    source.height = fill.height;
    source.bits_per_pixel = fill.bits_per_pixel;
    source.stride_bits = fill.row_stride_bits;
    source.component_bits = fill.bits_per_component;
    source.palette_bits = fill.palette_component_bits;
    source.palette_entry_bytes = fill.palette_entry_bytes;
    source.indexed = fill.image_kind == ImageKind::indexed;
    source.alpha = fill.has_opacity != 0;
    source.replicate = fill.replicate != 0;
    const bool subtractive = fill.colour_model == GBC_MODEL_SUBTRACTIVE;
    // Two or more than four components never reach these writers; read them as nothing rather than past a pixel.
    source.colours = fill.channels == 1 || fill.channels == 3 || fill.channels == 4 ? fill.channels : 0;
    if (source.colours == 0) {
        source.space = Space::none;
    } else if (source.colours == 1) {
        source.space = subtractive ? Space::k : Space::grey;
    } else {
        source.space = subtractive ? Space::cmyk : Space::rgb;
    }
    return source;
}

}  // namespace velk::output::bilinear
