/*
 * Holds the packed float codes to a second decoder, worked in doubles from the bit layout, and to
 * tables of worked values. One test walks every 16-bit code and encodes each decoded value again,
 * so decoder and encoder are checked together. The others pin down truncation, saturation, the
 * zero codes and the fixed-point conversion.
 */
#include "builder/memory/packed_numbers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The value a 16-bit code stands for, straight from the layout: E in bits 0-3, S in bit 4, M in bits 5-15.
double model_011se4(uint32_t code) {
    const int e = static_cast<int>(code & 0xF) - ((code & 0x8) ? 16 : 0);
    const int m = static_cast<int>(code >> 5);
    if (!(code & 0x10)) return std::ldexp(2048 + m, e - 12);
    // A negative mantissa is stored as a two's complement: 0x8011 has m = 1024, giving -(2048 +
    // 1024) x 2^-11 = -1.5. The remainder keeps m = 0 at 2048; without it 0x0011 would come out as
    // -2 instead of -1.
    return -std::ldexp(2048 + (2048 - m) % 2048, e - 12);
}

TEST(PackedNumbers, Every011se4CodeDecodesByTheLayoutAndEncodesBackToItself) {
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        const float value = VELK_float_from_011se4(code);
        // By the layout code 8 would be 2^-9, but it is the code for zero, so the model does not
        // apply to it.
        if (code == 8) {
            EXPECT_EQ(value, 0.0f);
        } else {
            ASSERT_EQ(value, static_cast<float>(model_011se4(code))) << std::hex << code;
        }
        // -2^-9 lies inside the band that encodes as zero.
        ASSERT_EQ(VELK_convert_to_011se4(value), code == 0x18 ? 8u : code) << std::hex << code;
    }
}

TEST(PackedNumbers, EncodersTruncateAndSaturate) {
    struct Case {
        double x;
        uint32_t code011se4;
        float decoded011se4;
    };
    const Case cases[] = {
        {1.0, 0x0001, 1.0f},  {-1.0, 0x0011, -1.0f}, {0.5, 0x0000, 0.5f},          {-0.5, 0x0010, -0.5f},
        {1.5, 0x8001, 1.5f},  {-1.5, 0x8011, -1.5f}, {127.97, 0xFFE7, 127.96875f}, {-127.97, 0x0037, -127.96875f},
        {0.0019535, 8, 0.0f}, {0.0, 8, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VELK_convert_to_011se4(c.x), c.code011se4) << c.x;
        EXPECT_EQ(VELK_float_from_011se4(c.code011se4), c.decoded011se4) << c.x;
    }

    struct Case32 {
        double x;
        uint32_t code;
        float decoded;
    };
    const Case32 cases32[] = {
        {1.0, 0x1, 1.0f},
        {-1.0, 0x41, -1.0f},
        {3.0, 0x80000002, 3.0f},
        {-3.0, 0x80000042, -3.0f},
        {1e-10, 0x20, 0.0f},
        {127.97, 0xFFE14787, 127.97000122f},
        // A negative value keeps only 20 bits of fraction.
        {-127.97, 0x001EC047, -127.96997070f},
        {3e9, 0xFFFFFF9F, 2147483648.0f},
        {-3e9, 0xDF, -2147483648.0f},
    };
    for (const Case32& c : cases32) {
        EXPECT_EQ(VELK_convert_to_025se6(c.x), c.code) << c.x;
        EXPECT_FLOAT_EQ(VELK_float_from_025se6(c.code), c.decoded) << c.x;
    }
    EXPECT_EQ(VELK_float_from_025se6(0x20), 0.0f);
}

TEST(PackedNumbers, Decodes18se5ToFixedPoint) {
    struct Case {
        uint32_t code;
        int64_t value;
    };
    // With the sign bit, M = 0 has twice the magnitude it has without: 0x00 is 0.5 but 0x20 is
    // -1.0. In 011se4 the matching pair is 0.5 and -0.5.
    const Case cases[] = {
        {0x01, int64_t{1} << 32},
        {0x00, int64_t{1} << 31},
        {0x20, -(int64_t{1} << 32)},
        {0x21, -(int64_t{2} << 32)},
        {0x3F, -(int64_t{1} << 31)},
        // 1.5 x 2^13.
        {0x0E | (1u << 23), (int64_t{3} << 12) << 32},
        // M = 2^17 with the sign: -(2^19 - 2^17) x 2^-19 = -0.75.
        {0x20 | (1u << 23), -(int64_t{3} << 30)},
        // The smallest exponent drops bits below 2^-32: 2^-17 x (1 + 2^-18) keeps 2^-17 + 2^-35 -> 2^-17.
        {0x10 | (1u << 6), int64_t{1} << 15},
    };
    for (const Case& c : cases) EXPECT_EQ(VELK_32_32_from_18se5(c.code), c.value) << std::hex << c.code;
}

}  // namespace
