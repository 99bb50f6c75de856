// The colour, geometry, checksum and codec calls take a NULL where a record should be as "no record" and give their
// stated answer for it, instead of reading through it.
#include <revorav/codec.h>
#include <revorav/colour.h>
#include <revorav/geometry.h>
#include <revorav/utility.h>

#include <gtest/gtest.h>

namespace {

TEST(MissingRecords, ColourCallsGiveTheirAnswerForNoColour) {
    GBC_Color colour{};
    colour.channels = 3;
    colour.bits = 8;
    EXPECT_FALSE(GBC_color_is_valid(nullptr));
    EXPECT_EQ(GBC_color_bytes_occupied(nullptr), 0u);
    EXPECT_FALSE(GBC_color_is_opaque(nullptr));
    EXPECT_FALSE(GBC_color_chans_all_zero(nullptr));
    EXPECT_FALSE(GBC_color_chans_all_one(nullptr));
    EXPECT_FALSE(GBC_color_chans_all_one_incl_alpha(nullptr));
    // With one record absent the answer is 1.0f rather than 0, so a caller that compares it with a
    // tolerance does not take the two colours for equal.
    EXPECT_EQ(GBC_color_max_difference_flt(nullptr, &colour), 1.0f);
    EXPECT_FALSE(GNC_convert_color(&colour, nullptr, GNC_GREY, GNC_RGB, false, 8));
    GBC_color_copy(nullptr, &colour);
    GBC_color_copy(&colour, nullptr);
    GBC_color_scale_bit_depth(nullptr, 16);
    // The first entry is a real colour and the second is not. One missing entry must leave the
    // destination alone, and 77 differs from the zero held in colour, so a partial average would
    // show.
    const GBC_Color* with_a_hole[2] = {&colour, nullptr};
    GBC_Color average = colour;
    average.values[0] = 77;
    GBC_color_average(&average, with_a_hole, 2);
    GBC_color_average(&average, nullptr, 2);
    GBC_color_average(nullptr, with_a_hole, 1);
    EXPECT_EQ(average.values[0], 77);  // left as it was
}

TEST(MissingRecords, ANullTransformIsTheIdentity) {
    const GGO_Box box{1, 2, 3, 4};
    EXPECT_EQ(GGO_xform_get_flags(nullptr), uint32_t{GGO_XFORM_IDENTITY});
    const GGO_Box mapped = GGO_xform_apply_to_box(nullptr, &box);
    EXPECT_EQ(mapped.x0, 1);
    EXPECT_EQ(mapped.y1, 4);
    const GGO_Xform turn{0, 1, -1, 0, 0, 0};
    const GGO_Box none = GGO_xform_apply_to_box(&turn, nullptr);
    // Written as a negated <=, the check accepts an inverted box and also one whose edges are NaN.
    EXPECT_FALSE(none.x0 <= none.x1);
    GGO_Decomposition parts{};
    ASSERT_TRUE(GGO_xform_decompose(nullptr, &parts));
    // parts started out zeroed, so these ones must have been written by the call.
    EXPECT_EQ(parts.scale_x, 1);
    EXPECT_EQ(parts.scale_y, 1);
    // A missing input is the identity, but a missing output is a failure.
    EXPECT_FALSE(GGO_xform_decompose(&turn, nullptr));
    EXPECT_TRUE(GGO_xform_fx_invert_reduce(nullptr).usable);
    EXPECT_FALSE(GGO_xform_fx_invert(&turn, nullptr));
}

TEST(MissingRecords, ChecksumAndCodecTablesIgnoreANullBuffer) {
    // The running value comes back unchanged even though the length says 10 bytes.
    EXPECT_EQ(GUT_crc32_prog(0x1234u, nullptr, 10), 0x1234u);
    GCD_get_YUV_to_RGB_matrix(nullptr);
    uint16_t entries[64] = {};
    GCD_reorder_for_hardware(nullptr, entries);
    GCD_reorder_for_hardware(entries, nullptr);
    EXPECT_EQ(GCD_convert_qtable(nullptr, nullptr), GCD_FAILED);
}

}  // namespace
