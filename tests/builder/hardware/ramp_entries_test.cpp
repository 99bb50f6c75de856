// Ramp entries of the hardware fill table, made through the fill module and held to their bytes.
#include "builder/kwfa/fill_fixture.h"
#include "builder/kwfa/hardware_ramp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using test::colour_of;

// Puts the word together byte by byte, low byte first, so the result depends neither on the host's
// byte order nor on the entry's alignment.
uint32_t word_at(const uint8_t* entry, uint32_t offset) {
    uint32_t w = 0;
    for (uint32_t i = 0; i < 4; ++i) w |= uint32_t{entry[offset + i]} << (8 * i);
    return w;
}

uint16_t half_at(const uint8_t* entry, uint32_t offset) {
    return static_cast<uint16_t>(entry[offset] | entry[offset + 1] << 8);
}

// A positive 025se6: a 6-bit two's-complement exponent E, the sign, a 25-bit mantissa M; 1.M x 2^(E-1).
double positive_025se6(uint32_t w) {
    EXPECT_EQ(w >> 6 & 1, 0u) << "positive";
    // Moves the six exponent bits to the top and back down, which extends their sign: 0x3F becomes
    // -1.
    const int32_t e = static_cast<int32_t>(w << 26) >> 26;
    // 33554432 is 2^25, the mantissa's scale. 655.35 is about 1.28 * 2^9, so its exponent field
    // holds 10.
    return (1.0 + (w >> 7) / 33554432.0) * std::ldexp(1.0, e - 1);
}

// Adds one ramp between two points and gives access to its bytes. A test calls start first, then
// ramp, and reads entry only after ramp has succeeded, because the entry is found through the
// handle that ramp fills in.
class HardwareRamp : public test::FillFixture {
protected:
    bool ramp(GGO_Point p0, const GBC_Color& c0, GGO_Point p1, const GBC_Color& c1) {
        // Clears the handle of an earlier call, so a refused ramp cannot leave an old one behind.
        source_ = {};
        return KWFA_add_linear_ramp_fill(&fills_, &p0, &c0, &p1, &c1, nullptr, nullptr, &box_, nullptr, nullptr,
                                         GOP_EXTEND_EXTRAPOLATE, 0, false, &source_, false);
    }
    const uint8_t* entry() const { return memory_.slot(source_.handle.first_slot); }

    GGO_Box box_{0, 0, 200, 200};
    VELK_FillSource source_{};
};

TEST_F(HardwareRamp, AnRgbRampIsTwelveSlotsOfCoefficientsBasesAndOrigin) {
    start(true);
    ASSERT_TRUE(ramp({10, 20}, colour_of(8, {0, 255, 0}), {110, 20}, colour_of(8, {255, 255, 0}))) << message();
    const VELK_FillHandle& h = source_.handle;
    EXPECT_EQ(h.kind, velk::FillKind::ramp);
    EXPECT_EQ(h.first_slot % 8, 0u) << "entries start on 32 bytes";
    // A slot is four bytes, so twelve are 48: coefficients in bytes 0 to 31, the origin in 32 to
    // 39 and the four base values in 40 to 47.
    EXPECT_EQ(memory_.slots_used() - h.first_slot, 12u);
    EXPECT_EQ(h.constant, 0) << "every coefficient carries the bias, so none is zero";
    EXPECT_EQ(h.opaque, 1);
    const uint8_t* e = entry();
    // Red rises by 65535 over 100 pixels; green and blue stay; the opacity row follows blue.
    EXPECT_NEAR(positive_025se6(word_at(e, 0)), 655.35, 1e-4);
    // The other seven coefficients have no slope and hold the bias alone. They are compared with
    // each other, so the test need not know the bias itself.
    const uint32_t tiny_negative = word_at(e, 4);
    for (uint32_t offset : {8u, 12u, 16u, 20u, 24u, 28u}) EXPECT_EQ(word_at(e, offset), tiny_negative) << offset;
    EXPECT_EQ(half_at(e, 40), 0u);
    EXPECT_EQ(half_at(e, 42), 0xFFFFu);
    EXPECT_EQ(half_at(e, 44), 0u);
    EXPECT_EQ(half_at(e, 46), 0xFFFFu) << "opacity at full scale";
    // 21-bit two's complement: 0x200000 - 10 is 0x1FFFF6, and the y of 20 gives 0x1FFFEC in the
    // same way.
    EXPECT_EQ(word_at(e, 32), 0x1FFFF6u) << "the origin's negated x";
    EXPECT_EQ(word_at(e, 36), 0x1FFFECu) << "the origin's negated y";
    EXPECT_EQ(fills_.ramp_count, 1u);
}

TEST_F(HardwareRamp, FiveChannelColoursTakeTheLongTableWithOpacityAfterTheOrigin) {
    start(true);
    ASSERT_TRUE(ramp({0, 0}, colour_of(16, {1, 2, 3, 4}, 0x1000), {0, 50}, colour_of(16, {1, 2, 3, 4}, 0x1000 + 5000)))
        << message();
    EXPECT_EQ(source_.handle.kind, velk::FillKind::ramp_five);
    EXPECT_EQ(memory_.slots_used() - source_.handle.first_slot, 30u);
    EXPECT_EQ(source_.handle.opaque, 0);
    const uint8_t* e = entry();
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(half_at(e, 40 + 2 * i), i + 1);
    EXPECT_EQ(half_at(e, 48), 0x1000u);
    // 5000 over 50 pixels is 100 a pixel.
    EXPECT_NEAR(positive_025se6(word_at(e, 56)), 100.0, 1e-5) << "opacity rises along y";
    EXPECT_EQ(word_at(e, 32), 0u);
    EXPECT_EQ(word_at(e, 36), 0u);
}

TEST_F(HardwareRamp, EightBitRenderingBiasesFallingChannelsOnly) {
    start(true, 8);
    GGO_Point p0{0, 0}, p1{100, 0};
    const GBC_Color c0 = colour_of(8, {200, 10, 0}), c1 = colour_of(8, {100, 20, 0});
    // Called directly because the fixture's helper passes 0 where this case needs 2.
    ASSERT_TRUE(KWFA_add_linear_ramp_fill(&fills_, &p0, &c0, &p1, &c1, nullptr, nullptr, &box_, nullptr, nullptr,
                                          GOP_EXTEND_EXTRAPOLATE, 2, false, &source_, false));
    const uint8_t* e = entry();
    // 200 * 257 is 51400; dropping the low byte leaves 51200, and a falling channel then gets 255
    // added, 51455. Rising green has its low byte dropped, 2570 to 2560, and gets nothing added.
    EXPECT_EQ(half_at(e, 40), 200 * 257 / 256 * 256 + 255) << "red falls";
    EXPECT_EQ(half_at(e, 42), 10 * 257 / 256 * 256) << "green rises";
}

TEST_F(HardwareRamp, RefusesMoreThanFourColourChannels) {
    start(true);
    // Four colours with opacity are the most an entry holds; a fifth colour is refused with a
    // recorded error as well as the false result.
    EXPECT_FALSE(ramp({0, 0}, colour_of(16, {1, 2, 3, 4, 5}), {10, 0}, colour_of(16, {9, 9, 9, 9, 9})));
    EXPECT_EQ(errors_.error_class, GER_CLASS_UNSUPPORTED);
}

}  // namespace
