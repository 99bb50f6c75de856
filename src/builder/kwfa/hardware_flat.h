// The flat-colour entries of a hardware list's fill table: four forms by depth and channel count, in 4-byte slots.
// A wire format: each form's bytes are placed here by offset, little-endian, and nowhere else.
#pragma once

#include <revorav/colour.h>

#include <cstdint>
#include <cstring>

namespace velk::fills::hw {

enum FlatForm : uint32_t { kFlat8 = 0, kFlat8FiveChannels = 1, kFlat16 = 2, kFlat16FiveChannels = 3 };

struct FlatLayout {
    uint32_t bytes;
    uint32_t slots;
    uint32_t alignment;  // bytes
};

constexpr FlatLayout flat_layout(FlatForm form) {
    switch (form) {
        case kFlat8: return {4, 1, 4};
        case kFlat8FiveChannels: return {8, 2, 8};
        case kFlat16: return {8, 2, 8};
        case kFlat16FiveChannels: return {12, 3, 16};
    }
    return {0, 0, 0};
}

inline constexpr uint32_t kMaxFlatChannels = 5;  // including opacity

// The form of a colour: 8-bit forms for 8 bits, 16-bit forms for any other depth; false for more than five channels,
// which no form holds.
constexpr bool flat_form(const GBC_Color& colour, FlatForm* form) {
    if (colour.channels == 0 || colour.channels > kMaxFlatChannels) return false;
    const bool five = colour.channels == 5;
    *form = colour.bits == 8 ? (five ? kFlat8FiveChannels : kFlat8) : (five ? kFlat16FiveChannels : kFlat16);
    return true;
}

// Writes the entry into `out` (flat_layout(form).bytes of them, cleared first).
inline void write_flat(FlatForm form, const GBC_Color& colour, uint8_t* out) {
    std::memset(out, 0, flat_layout(form).bytes);
    const uint32_t colour_channels = colour.channels - (colour.has_opacity ? 1u : 0u);
    const uint32_t op = colour.has_opacity ? colour.opacity : (1u << colour.bits) - 1;
    const auto c = [&](uint32_t i) -> uint32_t { return colour.values[i]; };
    const uint32_t fourth = colour_channels == 4 ? c(3) : op;
    const auto put16 = [&](uint32_t at, uint32_t v) {
        out[at] = static_cast<uint8_t>(v);
        out[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    switch (form) {
        case kFlat8:
            out[0] = static_cast<uint8_t>(c(0)), out[1] = static_cast<uint8_t>(c(1)),
            out[2] = static_cast<uint8_t>(c(2));
            out[3] = static_cast<uint8_t>(fourth);
            break;
        case kFlat8FiveChannels:
            for (uint32_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(c(i));
            out[7] = static_cast<uint8_t>(op);
            break;
        case kFlat16: put16(0, c(0)), put16(2, c(1)), put16(4, c(2)), put16(6, fourth); break;
        case kFlat16FiveChannels:
            for (uint32_t i = 0; i < 4; ++i) put16(2 * i, c(i));
            put16(10, op);
            break;
    }
}

}  // namespace velk::fills::hw
