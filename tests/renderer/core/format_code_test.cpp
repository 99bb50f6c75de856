/*
 * Checks the mapping from a pixel format to its numeric code, and back, in three ways. Literal
 * codes pin down worked formats, and each must come out of both SOUT_FormatCode and a second
 * calculation that uses the exported depth table. The table is also checked entry by entry. A
 * sweep over depths, models, channel counts and opacity then shows that the codes are distinct,
 * fill the whole range and can be turned back into their formats.
 */
#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <algorithm>
#include <set>

#include "renderer/format_code.h"
// The records' sizes and positions are checked where they are defined.
#include "renderer/render_records.h"
#include "support/pixel_formats.h"

namespace {

using test::format;

// The rule as a host would apply it, through the exported depth classes.
uint16_t code_by_exported_table(const SO_PixelFormat& f) {
    // The bound is tested first so that a large depth, such as the 32 bits in the last worked row,
    // cannot index past the table.
    const int32_t depth_class = f.bits < SO_BIT_PRECISION_ENTRIES ? SO_bit_precision[f.bits] : SO_DEPTH_8;
    // For 16-bit CMYK with opacity this gives 4 * 32 + 16 + 2 * 4 + 1 = 153. Channel counts above
    // 7 are held to 7 so that they cannot carry into the model's 16.
    return static_cast<uint16_t>(depth_class * 32 + (f.model == GBC_MODEL_SUBTRACTIVE) * 16 +
                                 2 * std::min<uint32_t>(f.channels, 7) + f.opacity);
}

struct Row {
    const char* name;
    SO_PixelFormat format;
    uint16_t code;
};

constexpr uint32_t kAdd = GBC_MODEL_ADDITIVE;
constexpr uint32_t kSub = GBC_MODEL_SUBTRACTIVE;

// The codes are written out as numbers, so a mistake shared by both calculations would still show.
const Row kWorkedCodes[] = {
    {"opacity only", format(8, 0, true, kAdd), 1},
    {"grey", format(8, 1, false, kAdd), 2},
    {"grey with opacity", format(8, 1, true, kAdd), 3},
    {"RGB", format(8, 3, false, kAdd), 6},
    {"RGB with opacity", format(8, 3, true, kAdd), 7},
    {"density", format(8, 1, false, kSub), 18},
    {"CMYK", format(8, 4, false, kSub), 24},
    {"CMYK with opacity", format(8, 4, true, kSub), 25},
    {"16-bit grey with opacity", format(16, 1, true, kAdd), 131},
    {"16-bit RGB", format(16, 3, false, kAdd), 134},
    {"16-bit CMYK with opacity", format(16, 4, true, kSub), 153},
    {"1-bit grey", format(1, 1, false, kAdd), 34},
    {"2-bit grey", format(2, 1, false, kAdd), 66},
    {"4-bit grey", format(4, 1, false, kAdd), 98},
    {"1-bit density", format(1, 1, false, kSub), 50},
    {"2-bit density", format(2, 1, false, kSub), 82},
    {"4-bit density", format(4, 1, false, kSub), 114},
    {"1-bit CMYK", format(1, 4, false, kSub), 56},
    {"2-bit CMYK", format(2, 4, false, kSub), 88},
    {"4-bit CMYK", format(4, 4, false, kSub), 120},
    {"eight channels share the code of seven", format(8, 8, true, kAdd), 15},
    {"thirteen subtractive channels at 16 bits", format(16, 13, true, kSub), 159},
    {"the other model counts as additive", format(8, 3, false, GBC_MODEL_OTHER), 6},
    {"a depth that no format has counts as 8 bits", format(32, 3, false, kAdd), 6},
};

TEST(FormatCode, GivesTheWorkedCodesByEitherRoute) {
    for (const Row& row : kWorkedCodes) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SOUT_FormatCode(row.format), row.code);
        EXPECT_EQ(code_by_exported_table(row.format), row.code);
    }
}

// Depths that no format has, such as 0 or 3, must give class 0, the same as 8 bits.
TEST(FormatCode, ExportedDepthClassesAreThoseOfTheFiveDepths) {
    for (uint32_t bits = 0; bits < SO_BIT_PRECISION_ENTRIES; ++bits) {
        const int32_t expected = bits == 1 ? 1 : bits == 2 ? 2 : bits == 4 ? 3 : bits == 16 ? 4 : 0;
        EXPECT_EQ(SO_bit_precision[bits], expected) << bits << " bits";
    }
}

// Every routine table has 160 slots, one for each format that the rule can tell apart.
TEST(FormatCode, EachCodeStandsForOneFormatAndComesBack) {
    std::set<uint16_t> codes;
    for (const uint32_t bits : {8u, 1u, 2u, 4u, 16u})
        for (const uint32_t model : {kAdd, kSub})
            for (uint32_t channels = 0; channels <= 7; ++channels)
                for (const bool opacity : {false, true}) {
                    // Channels stop at 7 because 8 and above share its code and could not come
                    // back as themselves.
                    const SO_PixelFormat f = format(bits, channels, opacity, model);
                    const uint16_t code = SOUT_FormatCode(f);
                    ASSERT_LT(code, SO_FORMAT_CODE_COUNT);
                    EXPECT_TRUE(codes.insert(code).second) << "code " << code << " taken twice";
                    const SO_PixelFormat back = SOUT_format_of_code(code);
                    EXPECT_EQ(back.bits, bits);
                    EXPECT_EQ(back.model, model);
                    EXPECT_EQ(back.channels, channels);
                    EXPECT_EQ(back.opacity, opacity);
                    EXPECT_EQ(SOUT_code_of(SOUT_depth_class_of(code), SOUT_layout_of(code)), code);
                }
    // The sweep makes 5 * 2 * 8 * 2 = 160 formats. Distinct codes below the limit, as many as the
    // limit, leave no slot unused.
    EXPECT_EQ(codes.size(), static_cast<size_t>(SO_FORMAT_CODE_COUNT));
}

}  // namespace
