// Channel arithmetic of the composite routines and kernels: a product and a division by an opacity for each of the
// three arithmetics in use, and the square roots of soft light and the arithmetic operations.
//
// The compositing engine's own 16-bit routines truncate their products and divide exactly; the blend and
// raster-operation kernels round their products and divide through the utility library's reciprocal tables. The
// two disagree by one in the last place (half over half gives opacity 49150 in one and 49152 in the other), and
// both are what pages have always shown, so neither may stand in for the other.
#pragma once

#include <revorav/colour.h>

#include <array>
#include <cstdint>

#include "revorav/support/numeric.h"

namespace velk::compositing {

// 8 bits: x * y / 255 rounded, and v * 255 / a from the utility library's table (row a, column v).
struct Math8 {
    using Sample = uint8_t;
    static constexpr uint32_t kMax = 255;
    static constexpr uint32_t kHalf = 128;  // the smallest value with the top bit set
    static constexpr bool kSixteen = false;

    static constexpr uint32_t mul(uint32_t x, uint32_t y) { return revorav::mul<uint8_t>(x, y); }
    // For a divisor of 1 to 255; the table saturates values above the divisor, and its entry [0][0] is 0.
    static uint32_t div(uint32_t divisor, uint32_t value) { return gbc_alpha_div_8[divisor * 256 + value]; }
};

// 16 bits as the kernels do it: products rounded, quotients through the reciprocal tables.
struct Math16Rounding {
    using Sample = uint16_t;
    static constexpr uint32_t kMax = 65535;
    static constexpr uint32_t kHalf = 32768;
    static constexpr bool kSixteen = true;

    static constexpr uint32_t mul(uint32_t x, uint32_t y) { return revorav::mul<uint16_t>(x, y); }
    // v * 65535 / a rounded, within the tables' precision. Every product and sum wraps at 2^32, as the tables were
    // made for; a value at or above the divisor is full.
    static uint32_t div(uint32_t divisor, uint32_t value) {
        if (value >= divisor) return kMax;
        const uint32_t whole = value * gbc_inverse[divisor];
        const uint32_t fraction = (value * gbc_inverse_frac[divisor]) >> 16;
        return ((whole + fraction + 32768u) >> 16) & 0xFFFFu;
    }
};

// 16 bits as the compositing engine does it: x * y / 65535 and v * 65535 / a, both truncated, exactly.
struct Math16Truncating {
    using Sample = uint16_t;
    static constexpr uint32_t kMax = 65535;
    static constexpr uint32_t kHalf = 32768;
    static constexpr bool kSixteen = true;

    static constexpr uint32_t mul(uint32_t x, uint32_t y) { return x * y / kMax; }
    // A divisor of 0 gives full value, as a pixel of no opacity does everywhere in the engine.
    static constexpr uint32_t div(uint32_t divisor, uint32_t value) {
        if (divisor == 0) return kMax;
        const uint64_t quotient = uint64_t{value} * kMax / divisor;
        return quotient > kMax ? kMax : static_cast<uint32_t>(quotient);
    }
};

namespace detail {

constexpr uint32_t integer_sqrt(uint32_t n) {
    uint32_t root = 0;
    while ((root + 1) * (root + 1) <= n) ++root;
    return root;
}

// 16 * sqrt(i) rounded to nearest, capped at 255: the square root of an 8-bit value on the 8-bit scale.
constexpr std::array<uint8_t, 256> make_sqrt255() {
    std::array<uint8_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t n = 256 * i;
        uint32_t root = integer_sqrt(n);
        if (n - root * root > root) ++root;  // sqrt(n) >= root + 1/2 exactly when n > root^2 + root
        table[i] = static_cast<uint8_t>(root > 255 ? 255 : root);
    }
    return table;
}

}  // namespace detail

inline constexpr std::array<uint8_t, 256> SO_sqrt255 = detail::make_sqrt255();

// sqrt(65536 * b) by four Newton steps from a seed on the 8-bit table, the divisions truncating. Soft light seeds
// from the high byte, which is exact for every b from 16384 up; the arithmetic square root seeds small values from
// their own entry, which leaves 16383 one high.
constexpr uint32_t newton_sqrt16(uint32_t b, uint32_t seed) {
    const uint32_t u = b << 16;
    uint32_t x = seed;
    for (int step = 0; step < 4; ++step) x = (u / x + x) >> 1;
    return x;
}

constexpr uint32_t sqrt16_high_seed(uint32_t b) {
    return newton_sqrt16(b, uint32_t{SO_sqrt255[b >> 8]} << 8);
}

// Truncation toward zero of x / max, for the signed intermediates of soft light.
template <class Math>
constexpr int64_t quotient_toward_zero(int64_t x) {
    return x / static_cast<int64_t>(Math::kMax);
}

}  // namespace velk::compositing
