// The ramp entries of a hardware list's fill table: per channel an x and a y coefficient in the packed 025se6 form
// and a 16-bit base value, and the origin as two 21-bit words. Two layouts, for up to four channels and for five
// (opacity included). A wire format: the bytes are placed here by offset, little-endian, and nowhere else.
#pragma once

#include "builder/memory/packed_numbers.h"

#include <cstdint>
#include <cstring>

namespace velk::fills::hw {

// A row: where a channel's x coefficient and its base value go; the y coefficient follows the x one. -1: no base.
struct RampRow {
    int32_t x, base;
};

struct RampLayout {
    uint32_t bytes;
    uint32_t channel_rows;  // rows before the origin's
    RampRow rows[5];
    RampRow origin;
};

inline constexpr RampLayout kwfa_ramp_fill_16bit_lut{48, 4, {{0, 40}, {8, 42}, {16, 44}, {24, 46}, {}}, {32, -1}};
inline constexpr RampLayout kwfa_ramp_fill_16bit_5channel_lut{
    120, 5, {{0, 40}, {8, 42}, {16, 44}, {24, 46}, {52, 48}}, {32, -1}};
inline constexpr uint32_t kRampAlignment = 32;

// The hardware subtracts nothing from its coefficients; a gradient is biased by this before packing.
inline constexpr double kCoefficientBias = 2.220446049250313e-15;

struct RampChannel {
    double x_gradient, y_gradient;  // before the bias
    uint16_t base;
};

// An origin coordinate as the hardware's 21-bit word: its negation, or the code of an origin too far right.
constexpr uint32_t ramp_origin_word(double origin) {
    int64_t whole =
        origin != origin || origin < -2147483648.0 || origin >= 2147483648.0 ? INT32_MIN : static_cast<int64_t>(origin);
    if (whole > 0x1FFFFF) return 0xFFE00001u;
    return static_cast<uint32_t>(-whole) & 0x1FFFFFu;
}

static_assert(ramp_origin_word(10.7) == 0x1FFFF6u && ramp_origin_word(0x200000) == 0xFFE00001u &&
              ramp_origin_word(-3) == 3u && ramp_origin_word(1e300) == 0u);

inline void put32(uint8_t* out, int32_t at, uint32_t v) {
    for (int32_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes an entry of `layout.bytes` bytes, cleared first: `count` channels in row order, then the origin.
inline void write_ramp(const RampLayout& layout, const RampChannel* channels, uint32_t count, double x0, double y0,
                       uint8_t* out) {
    std::memset(out, 0, layout.bytes);
    for (uint32_t i = 0; i < count && i < layout.channel_rows; ++i) {
        const RampRow& row = layout.rows[i];
        put32(out, row.x, VELK_convert_to_025se6(channels[i].x_gradient - kCoefficientBias));
        put32(out, row.x + 4, VELK_convert_to_025se6(channels[i].y_gradient - kCoefficientBias));
        out[row.base] = static_cast<uint8_t>(channels[i].base);
        out[row.base + 1] = static_cast<uint8_t>(channels[i].base >> 8);
    }
    put32(out, layout.origin.x, ramp_origin_word(x0));
    put32(out, layout.origin.x + 4, ramp_origin_word(y0));
}

}  // namespace velk::fills::hw
