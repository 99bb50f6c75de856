// The words of a hardware list's level tables and level list.
#include "builder/kwlg/hardware_tables.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace velk::levels::hw;

TEST(LevelTables, BothLftFormsPlaceTheSameFieldsOneBitApart) {
    // Every field has a different value, so two fields swapped in the packing change the expected
    // words.
    const LftFields f{0xA, 0x5, 0x9, 0xC3, 0x6, 0x7};
    EXPECT_EQ(lft_direct_w0(kDirect8, f), 0x7 << 28 | 0x6 << 24 | 0xC3 << 16 | 0x9 << 12 | 0x5 << 8 | 0xA << 4 | 3u);
    // The reference form starts its fields at bit 5 instead of bit 4. The last field no longer
    // fits the first word and moves to bit 24 of the second.
    const LftReference r = lft_reference(f, false, true, 0x12345, 16 + 2);
    EXPECT_EQ(r.w0, 0x1u << 30 | 1u << 29 | 0x6 << 25 | 0xC3 << 17 | 0x9 << 13 | 0x5 << 9 | 0xA << 5);
    // The slot number is split: 0x12345 leaves its low two bits, 1, at bit 30 of w0 and the rest,
    // 0x48D1, at the bottom of w1. The kind 18 is 2 * 8 + 2, so both three-bit fields hold 2.
    EXPECT_EQ(r.w1, 0x12345u >> 2 | 2u << 18 | 2u << 21 | 0x7u << 24);
    EXPECT_EQ(lft_reference(f, true, false, 0, kFillKindOfPattern).w0 & 0x10u, 0x10u);
}

TEST(LevelTables, LstEntryOfAnObjectLevel) {
    EXPECT_EQ(lst_object_entry(3, true, false), 1u | 3u << 10 | 1u << 17);
    // 31 fills bits 10 to 14 completely, and the two flags sit above them at bits 17 and 18.
    EXPECT_EQ(lst_object_entry(31, false, true), 1u | 31u << 10 | 1u << 18);
}

TEST(LevelTables, DirectColoursByFormAndChannels) {
    struct Case {
        const char* name;
        LftForm form;
        DirectColour colour;
        // Decides how a channel count is read: four channels are RGB with opacity when false and
        // CMYK when true.
        bool subtractive;
        std::array<uint32_t, 3> words;
    };
    const Case cases[] = {
        {"8-bit grey, additive", kDirect8, {1, 0xFF, {0x40}}, false, {0xFF404040, 0, 0}},
        {"8-bit grey, subtractive: the black channel", kDirect8, {1, 0xFF, {0x40}}, true, {0x40000000, 0, 0}},
        {"8-bit RGB", kDirect8, {3, 0xFF, {1, 2, 3}}, false, {0xFF030201, 0, 0}},
        {"8-bit RGBA", kDirect8, {4, 0x80, {1, 2, 3}}, false, {0x80030201, 0, 0}},
        {"8-bit CMYK", kDirect8, {4, 0xFF, {1, 2, 3, 4}}, true, {0x04030201, 0, 0}},
        {"8-bit two channels stay 0", kDirect8, {2, 0xFF, {7, 7}}, false, {0, 0, 0}},
        {"10-bit RGB", kDirect10, {3, 0x3FF, {0x3FF, 1, 2}}, false, {0x3FF | 1 << 10 | 2 << 20, 0, 0}},
        {"16-bit grey, additive", kDirect16, {1, 0xFFFF, {0x1234}}, false, {0x12341234, 0x1234, 0xFFFF}},
        {"16-bit grey, subtractive", kDirect16, {1, 0xFFFF, {0x1234}}, true, {0, 0x12340000, 0xFFFF}},
        {"16-bit RGBA", kDirect16, {4, 0x8000, {1, 2, 3}}, false, {0x00020001, 3, 0x8000}},
        {"16-bit CMYK with opacity", kDirect16, {5, 0x8000, {1, 2, 3, 4}}, true, {0x00020001, 0x00040003, 0x8000}},
    };
    for (const Case& c : cases) EXPECT_EQ(direct_colour_words(c.form, c.colour, c.subtractive), c.words) << c.name;
}

TEST(LevelTables, ColourWideningReplicatesBits) {
    EXPECT_EQ(to_depth(1, 1, 16), 0xFFFFu);
    EXPECT_EQ(to_depth(0x80, 8, 16), 0x8080u);
    // 101 repeated and cut at 16 bits gives 1011 0110 1101 1011.
    EXPECT_EQ(to_depth(0x5, 3, 16), 0xB6DBu);
    EXPECT_EQ(to_depth(0xFFFF, 16, 10), 0x3FFu);
    EXPECT_EQ(to_depth(0x200, 10, 16), 0x8020u);
}

TEST(LevelTables, LevelListEntriesAndSizes) {
    // An index below the limit of the short form is stored doubled, so its low bit is 0. The long
    // form stores 4 i + 1, and the low bit 1 tells a reader to take three bytes.
    const LevelListEntry small = level_list_entry(0x1234);
    EXPECT_EQ(small.length, 2);
    EXPECT_EQ(small.bytes[0] | small.bytes[1] << 8, 0x2468);
    const LevelListEntry large = level_list_entry(0xFFFFF);
    EXPECT_EQ(large.length, 3);
    EXPECT_EQ(large.bytes[0] | large.bytes[1] << 8 | large.bytes[2] << 16, 0x3FFFFD);
    EXPECT_EQ(summary_bytes(8192), 2048u);
    // One byte covers four levels, rounded up to 256 bytes: 8193 levels need 2049 bytes and so
    // take 2304.
    EXPECT_EQ(summary_bytes(8193), 2304u);
    EXPECT_EQ(summary_bytes(1u << 20), 262144u);
    EXPECT_EQ(gpc_programs_needed(4), 21u);
    EXPECT_EQ(gpc_programs_needed(3), 4u);
}

}  // namespace
