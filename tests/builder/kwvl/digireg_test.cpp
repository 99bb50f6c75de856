/*
 * Checks how a paint's shape and operand decide a digireg code, and how that code and a colour
 * then fill in a fill handle's plane masks. The two functions are tested apart: the mask tests
 * pass codes in directly, and the decision test looks only at the code returned. Both work from a
 * table built by the same helper, whose thresholds matter only to the decision test.
 */
#include "builder/kwvl/digireg.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The channel count follows from the list's length, and bits is stored without scaling the values.
GBC_Color colour(std::vector<uint16_t> values, uint8_t bits = 8) {
    GBC_Color c{};
    c.bits = bits;
    c.channels = static_cast<uint16_t>(values.size());
    for (size_t i = 0; i < values.size(); ++i) c.values[i] = values[i];
    return c;
}

// All four kinds share the same planes, so differences between the rows of a test come from the
// code and the colour alone.
KWVL_DigiregTable table_with(KWVL_DigiregPlanes planes) {
    KWVL_DigiregTable table{};
    table.fill = table.blend = table.image = table.thin_line = planes;
    table.glyph_size_threshold = 300;
    table.line_width_threshold = 4;
    return table;
}

TEST(Digireg, PlaneMasksFollowTheInksOfTheColour) {
    const KWVL_DigiregTable table = table_with({128, 128, 128, 128, 1, 0});
    struct Row {
        const char* name;
        uint32_t code;
        GBC_Color colour;
        uint8_t set, clear;
    };
    // Bits 0 to 3 stand for cyan, magenta, yellow and black, and set and clear always add up to
    // 0xF. Red has full R but no G or B, so it needs magenta (0x2) and yellow (0x4), giving 0x6
    // and leaving 0x9.
    const Row rows[] = {
        {"rgb black is all black ink", VELK_DIGIREG_FILL, colour({0, 0, 0}), 0x8, 0x7},
        {"rgb red is magenta and yellow", VELK_DIGIREG_FILL, colour({255, 0, 0}), 0x6, 0x9},
        {"grey white has no ink", VELK_DIGIREG_FILL, colour({255}), 0x0, 0xF},
        {"cmyk cyan", VELK_DIGIREG_FILL, colour({200, 0, 0, 0}), 0x1, 0xE},
        {"16 bits leave every flag clear", VELK_DIGIREG_FILL, colour({0, 0, 0}, 16), 0x0, 0xF},
        {"two channels name no inks", VELK_DIGIREG_FILL, colour({0, 0}), 0x0, 0xF},
        {"blends take A on every plane", VELK_DIGIREG_BLEND, colour({255, 255, 255}), 0xF, 0x0},
        {"images take A on every plane", VELK_DIGIREG_IMAGE, colour({255, 255, 255}), 0xF, 0x0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VELK_FillHandle handle{};
        ASSERT_TRUE(KWVL_set_fillhandle_digireg_param(&table, &handle, &row.colour, row.code));
        EXPECT_EQ(handle.planes_set, row.set);
        EXPECT_EQ(handle.planes_clear, row.clear);
        EXPECT_EQ(handle.digireg_code, row.code);
    }
}

TEST(Digireg, ACodeWithoutARecordLeavesTheHandle) {
    const KWVL_DigiregTable table = table_with({128, 128, 128, 128, 1, 0});
    const GBC_Color black = colour({0, 0, 0});
    for (uint32_t code : {uint32_t{VELK_DIGIREG_NONE}, uint32_t{VELK_DIGIREG_BLEND_IMAGE}}) {
        VELK_FillHandle handle{};
        // Non-zero values to start from, so that a handle reset to zero would show as well as one
        // given new values.
        handle.digireg_code = 77;
        handle.planes_set = 3;
        EXPECT_FALSE(KWVL_set_fillhandle_digireg_param(&table, &handle, &black, code));
        EXPECT_EQ(handle.digireg_code, 77u);
        EXPECT_EQ(handle.planes_set, 3);
    }
}

TEST(Digireg, DecidesTheCodeByOperandAndShape) {
    KWVL_DigiregTable table = table_with({128, 128, 128, 128, 1, 0});
    KWVL_ImplDrawingContext context{};
    context.digireg_table = &table;
    // Text size follows this transform, not the base one: 10 * 30 = 300, while the base would give
    // 3000 and miss the small-text result below.
    context.transform = {30, 0, 0, 30, 0, 0};
    context.base_transform = {300, 0, 0, 300, 0, 0};
    GOP_Operand flat{};
    flat.go_OpType = GOP_OPERAND_COLOR;
    GOP_Operand blend{};
    blend.go_OpType = GOP_OPERAND_RADIAL_BLEND;
    VYM_Operand flat_operand{}, blend_operand{};
    flat_operand.operand = &flat;
    blend_operand.operand = &blend;
    GSH_Shape shape{};
    shape.matrix = {1, 0, 0, 1, 0, 0};
    GFI_FontDescriptor descriptor{};
    descriptor.size = 10;
    GFI_Font font{&descriptor, nullptr, nullptr};
    GSH_ShapeHolder holder{};
    holder.shape = &shape;
    holder.font = &font;

    shape.kind = GSH_TEXT;
    EXPECT_EQ(kwvl_decide_digireg_attribute(&holder, &flat_operand, &context), uint32_t{VELK_DIGIREG_SMALL_TEXT});
    // The context holds a pointer to the table, so the change takes effect at once. A size equal
    // to the threshold is still small; 300 against 299 is large.
    table.glyph_size_threshold = 299;
    EXPECT_EQ(kwvl_decide_digireg_attribute(&holder, &flat_operand, &context), uint32_t{VELK_DIGIREG_LARGE_TEXT});

    shape.kind = GSH_STROKED_PATH;
    // The boundary lies between 2.0 and 2.5 although the threshold is 4, so the width is not
    // compared as given: 2.5 would then count as thin.
    shape.stroke.width = 2.0f;
    EXPECT_EQ(kwvl_decide_digireg_attribute(&holder, &flat_operand, &context), uint32_t{VELK_DIGIREG_THIN_LINE});
    shape.stroke.width = 2.5f;
    EXPECT_EQ(kwvl_decide_digireg_attribute(&holder, &flat_operand, &context), uint32_t{VELK_DIGIREG_THICK_LINE});

    shape.kind = GSH_PATH;
    EXPECT_EQ(kwvl_decide_digireg_attribute(&holder, &flat_operand, &context), uint32_t{VELK_DIGIREG_FILL});
    EXPECT_EQ(kwvl_decide_digireg_attribute(&holder, &blend_operand, &context), uint32_t{VELK_DIGIREG_BLEND});
    // These kinds get code 0 even with the flat colour that makes a path a fill. The casts give
    // the braced list a single element type, which the loop needs.
    for (uint16_t kind : {uint16_t{GSH_DEVICE_RECTANGLE}, uint16_t{GSH_SCANLINES}}) {
        shape.kind = kind;
        EXPECT_EQ(kwvl_decide_digireg_attribute(&holder, &flat_operand, &context), 0u);
    }
}

}  // namespace
