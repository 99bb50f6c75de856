// Fill-table entries and DECOMPRESS blocks of hardware image fills, held to their bits.
#include "builder/kwim/hardware_entries.h"

#include <gtest/gtest.h>

namespace {

using namespace velk::images::hw;

// A bit field of a word stream, read back independently of the writer.
uint32_t field(const uint32_t* w, uint32_t bit, uint32_t width) {
    // The value is gathered bit by bit in 64 bits, so a field may straddle two words: field(w, 60,
    // 21) takes the top 4 bits of w[1] and the low 17 of w[2].
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v |= uint64_t{w[(bit + i) / 32] >> ((bit + i) % 32) & 1} << i;
    return static_cast<uint32_t>(v);
}

TEST(HardwareImageEntry, TheMatrixTermsAndBasePixelRunAcrossWordBoundaries) {
    EntryFields e{};
    e.type = kUntiledTranslucent;
    e.data_address = 0x12340;
    e.format = 3;
    e.precision = 7;
    e.interpolate = true;
    e.bytes_per_line = 0x2ABCD;
    e.axis_aligned = true;
    e.m[0] = 0x1FFFFF;
    e.m[1] = 0x0A5A5A;
    e.m[2] = 0x15A5A5;
    e.m[3] = 0x123456;
    e.x = -7;
    e.y = -0x1FFFF;
    e.indexed = true;
    e.cmid = 0x13;
    e.width = 640;
    e.height = 480;
    e.extra = 0x8000;
    uint32_t w[10];
    // A non-zero filling tells words that are written as zero from words left alone: w[8] must
    // come back 0 and w[9] untouched.
    std::fill(std::begin(w), std::end(w), 0xEEEEEEEEu);
    write_entry(e, w);
    EXPECT_EQ(w[0], 0x12340u);
    // The mask leaves out the top four bits, which belong to the 21-bit m[0] starting at bit 60.
    EXPECT_EQ(w[1] & 0x0FFFFFFF, 3u | 7u << 3 | 1u << 7 | 0x2ABCDu << 8 | 1u << 26);
    EXPECT_EQ(w[1] >> 28, 0xFu) << "m0's low bits";
    EXPECT_EQ(field(w, 60, 21), 0x1FFFFFu);
    EXPECT_EQ(field(w, 81, 21), 0x0A5A5Au);
    EXPECT_EQ(w[3] >> 6 & 0x1FFFFF, 0x15A5A5u) << "m2 lies inside w3";
    // m[3] starts at bit 123: 5 bits close w[3] and 16 open w[4].
    EXPECT_EQ((w[3] >> 27) | (w[4] & 0xFFFF) << 5, 0x123456u);
    EXPECT_EQ((w[4] >> 16) | (w[5] & 3) << 16, 0x3FFF9u) << "-7 in 18 bits";
    EXPECT_EQ(w[5] >> 2 & 0x3F, 0x3Eu) << "8-bit palette, indexed, four set bits";
    // -0x1FFFF in 18 bits is 0x40000 - 0x1FFFF = 0x20001.
    EXPECT_EQ(w[5] >> 8 & 0x3FFFF, 0x20001u);
    EXPECT_EQ(w[5] >> 26, 0x13u);
    EXPECT_EQ(w[6], 640u | 480u << 16);
    EXPECT_EQ(w[7], 0x8000u);
    EXPECT_EQ(w[8], 0u);
    EXPECT_EQ(w[9], 0xEEEEEEEEu) << "a type-3 entry is nine words";
}

TEST(HardwareImageEntry, TiledAndFarEntries) {
    EntryFields tiled{};
    tiled.type = kTiled;
    tiled.period_x = 1;
    tiled.period_y = 16384;
    uint32_t w[10] = {};
    write_entry(tiled, w);
    EXPECT_EQ(w[1] >> 6 & 1, 1u);
    EXPECT_EQ(w[6], 0x20001u | 1u << 18);
    EXPECT_EQ(w[7] & 0x3FFFF, 0x20003u);

    EntryFields far{};
    far.type = kFarOrigin;
    far.x = -0x300000;
    far.y = 0x123456;
    far.indexed = true;
    far.cmid = 5;
    far.width = 3;
    far.height = 2;
    // The array still holds the tiled entry, so the exact values of w[6] and w[7] also show that
    // old bits are overwritten, not merged.
    write_entry(far, w);
    // The far origin has 24 bits for each coordinate: 0x1000000 - 0x300000 = 0xD00000, 16 bits in
    // w[4] and 8 in w[5].
    EXPECT_EQ((w[4] >> 16) | (w[5] & 0xFF) << 16, 0xD00000u);
    EXPECT_EQ(w[5] >> 8, 0x123456u);
    EXPECT_EQ(w[6], 3u | 2u << 16);
    EXPECT_EQ(w[7], 0xFu | 1u << 5 | 5u << 8);
}

TEST(HardwareImageEntry, QuarterTurnsMoveTheTermsAndNegateOne) {
    // Terms carry their sign in bit 20 and a 16-bit mantissa from bit 5; zero is 2.
    const uint32_t one = 0x4000u << 5 | 1;
    const uint32_t minus_one = negate_term(one);
    EXPECT_EQ(minus_one >> 20 & 1, 1u);
    // With the diagonal at zero, the off-diagonal terms move onto it: code 1 gives m[0] = -m[1]
    // and m[3] = m[2], code 3 gives m[0] = m[1] and m[3] = -m[2].
    const uint32_t turned_left[4] = {kTermZero, minus_one, 0x1234u << 5, kTermZero};
    const Rotation r1 = rotation_of(turned_left);
    EXPECT_EQ(r1.code, 1u);
    EXPECT_EQ(r1.m[0], negate_term(minus_one));
    EXPECT_EQ(r1.m[3], 0x1234u << 5);
    const uint32_t turned_right[4] = {kTermZero, one, 0x1234u << 5, kTermZero};
    const Rotation r3 = rotation_of(turned_right);
    EXPECT_EQ(r3.code, 3u);
    EXPECT_EQ(r3.m[0], one);
    EXPECT_EQ(r3.m[3], negate_term(0x1234u << 5));
    const uint32_t upright[4] = {one, kTermZero, kTermZero, one};
    EXPECT_EQ(rotation_of(upright).code, 0u);
}

}  // namespace
