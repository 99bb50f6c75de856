/*
 * Runs VELK_image_fill_init_matrices over small tables of fills and checks what it derives from
 * the stored fields. One test covers sizes in bits and bytes, the other the steps that lead from
 * device space back into the image. Both set up a zeroed VELK_ImageFill by hand and read the
 * results from the same struct.
 */
#include "builder/kwfa/fill_fixture.h"

#include <cmath>

namespace {

TEST(ImageFill, DerivedSizesFollowTheStoredWidth) {
    struct Case {
        const char* name;
        velk::ImageKind kind;
        uint32_t depth_code, channels;
        uint8_t opacity;
        uint32_t palette_16bit, stored_width;
        uint32_t bits_per_pixel, row_stride_bits, palette_entry_bytes;
    };
    // Depth codes are powers of two: code 2 is 4 bits, code 4 is 16. An indexed pixel is a single
    // index, so channels do not widen it, while a direct pixel multiplies by them: 16 * 4 = 64.
    // Rows round up to whole bytes, so 5 pixels of 4 bits take 24 bits, not 20.
    const Case cases[] = {
        {"indexed rgb", velk::ImageKind::indexed, 3, 3, 0, 0, 10, 8, 80, 3},
        {"indexed rgba", velk::ImageKind::indexed, 3, 3, 1, 0, 10, 8, 80, 4},
        {"indexed 16-bit palette", velk::ImageKind::indexed, 2, 3, 0, 1, 5, 4, 24, 6},
        {"1-bit grey", velk::ImageKind::direct, 0, 1, 0, 0, 13, 1, 16, 1},
        {"16-bit cmyk", velk::ImageKind::direct, 4, 4, 0, 0, 16, 64, 1024, 4},
        {"jpeg rows are whole mcus", velk::ImageKind::direct, 3, 3, 0, 0, 24, 24, 576, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VELK_ImageFill fill{};
        fill.image_kind = c.kind;
        fill.depth_code = c.depth_code;
        fill.channels = c.channels;
        fill.has_opacity = c.opacity;
        fill.palette_16bit = c.palette_16bit;
        fill.stored_width = c.stored_width;
        fill.width = 3;  // the stride never follows the fragment's own width
        ASSERT_TRUE(VELK_image_fill_init_matrices(&fill, true));
        EXPECT_EQ(fill.bits_per_pixel, c.bits_per_pixel);
        EXPECT_EQ(fill.row_stride_bits, c.row_stride_bits);
        // Channels plus opacity, times one or two bytes: (3 + 1) * 1 = 4, or 3 * 2 = 6 with the
        // 16-bit palette.
        EXPECT_EQ(fill.palette_entry_bytes, c.palette_entry_bytes);
        EXPECT_EQ(fill.palette_component_bits, 8 * (c.palette_16bit + 1));
    }
    VELK_ImageFill bad{};
    bad.depth_code = 6;
    EXPECT_FALSE(VELK_image_fill_init_matrices(&bad, true));
}

TEST(ImageFill, FixedPointMatrixGivesTheInverseSteps) {
    struct Case {
        double a, b, c, d, x, y;
    };
    const Case cases[] = {{2, 0, 0, 2, 10.5, -3.25}, {0, 3, -1.5, 0, 0, 0}, {1.25, 0.5, -0.75, 2, -7.75, 100}};
    for (const Case& m : cases) {
        VELK_ImageFill fill{};
        // The coefficients carry 16 fraction bits and the origin 8. The table's values fit these
        // exactly, so the casts lose nothing.
        fill.fixed_a = static_cast<int32_t>(m.a * 65536), fill.fixed_b = static_cast<int32_t>(m.b * 65536);
        fill.fixed_c = static_cast<int32_t>(m.c * 65536), fill.fixed_d = static_cast<int32_t>(m.d * 65536);
        fill.fixed_origin_x = static_cast<int32_t>(m.x * 256), fill.fixed_origin_y = static_cast<int32_t>(m.y * 256);
        fill.depth_code = 3;
        ASSERT_TRUE(VELK_image_fill_init_matrices(&fill, false));
        const double det = m.a * m.d - m.b * m.c;
        EXPECT_NEAR(fill.u_per_x, m.d / det, 1e-9);
        EXPECT_NEAR(fill.v_per_x, -m.b / det, 1e-9);
        EXPECT_NEAR(fill.u_per_y, -m.c / det, 1e-9);
        EXPECT_NEAR(fill.v_per_y, m.a / det, 1e-9);
        // Rounding goes down, not towards zero: -3.25 must give -4.
        EXPECT_EQ(fill.x0, static_cast<int32_t>(std::floor(m.x)));
        EXPECT_EQ(fill.y0, static_cast<int32_t>(std::floor(m.y)));
    }
    VELK_ImageFill singular{};
    singular.fixed_a = singular.fixed_b = singular.fixed_c = singular.fixed_d = 65536;
    // The 5 shows that a zero determinant writes zero steps and still succeeds, instead of leaving
    // old values.
    singular.u_per_x = 5;
    ASSERT_TRUE(VELK_image_fill_init_matrices(&singular, false));
    EXPECT_EQ(singular.u_per_x, 0);
}

}  // namespace
