/*
 * Checks the fill entry that kwim_link_write_sw_fill_table_entry writes for a fragment of a
 * software image. The first test cuts a 40 x 30 image into fragments, places each with
 * kwim_frgment_place, and compares the source position stepped by the fill with one computed from
 * the inverse matrix. The second looks at the format, opacity and constant marks, and at a matrix
 * without an inverse.
 */
#include "builder/kwim/image_plan.h"
#include "builder/kwim/rgb_image.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

KWIM_ImageParams image(GGO_Xform matrix, uint32_t interpolation) {
    KWIM_ImageParams p = test::rgb_image(40, 30, matrix);
    p.interpolation = interpolation;
    return p;
}

TEST(SoftwareImageFill, DevicePixelsMapToTheirSourcePoint) {
    const GGO_Xform matrices[] = {
        {2, 0, 0, 2, 100, 50},               // enlarged
        {0, 1.5, -1.5, 0, 300, 20},          // quarter turn
        {-1, 0, 0, 1, 200, 10},              // flipped
        {0.25, 0, 0, 0.25, 7.3, 9.9},        // decimated
        {1.2, 0.7, -0.4, 0.9, 50.5, 60.25},  // general
    };
    for (const GGO_Xform& m : matrices) {
        for (uint32_t interpolation : {KWIM_INTERPOLATE_NONE, KWIM_INTERPOLATE_BILINEAR}) {
            const KWIM_ImageParams p = image(m, interpolation);
            const KWIM_Grid grid = kwim_add_grid(p, {40, 10});
            // Thirty rows of pixels in fragments of 10 make three, so the later ones test a
            // y_offset other than zero.
            ASSERT_EQ(grid.rows, 3u);
            for (uint32_t row = 0; row < grid.rows; ++row) {
                KWIM_SoftwareFragment fragment{};
                fragment.place = kwim_frgment_place(p, grid, 0, row, KWIM_COMP_NEVER);
                fragment.colour_mode = KWIM_COMP_NEVER;
                // The device position of the fragment's first source pixel. Its floor becomes the
                // base, as fragments are placed on whole device pixels; the fraction has to
                // reappear in u_offset and v_offset.
                const double X = m.a * fragment.place.x_offset + m.c * fragment.place.y_offset + m.e;
                const double Y = m.b * fragment.place.x_offset + m.d * fragment.place.y_offset + m.f;
                fragment.x_base = static_cast<int32_t>(std::floor(X));
                fragment.y_base = static_cast<int32_t>(std::floor(Y));
                VELK_ImageFill fill{};
                VELK_FillHandle handle{};
                // Starts as true so that the check below shows that the call cleared it.
                bool gap = true;
                ASSERT_TRUE(kwim_link_write_sw_fill_table_entry(p, fragment, false, &fill, &handle, &gap));
                EXPECT_FALSE(gap);
                EXPECT_EQ(fill.sampling, interpolation ? velk::Sampling::bilinear : velk::Sampling::nearest);
                const double det = m.a * m.d - m.b * m.c;
                for (int j = -3; j <= 3; ++j) {
                    for (int i = -3; i <= 3; ++i) {
                        const double px = fill.x0 + i, py = fill.y0 + j;
                        const double u = fill.u_offset + i * fill.u_per_x + j * fill.u_per_y;
                        const double v = fill.v_offset + i * fill.v_per_x + j * fill.v_per_y;
                        // The inverse matrix at the pixel's centre, in the fragment's own pixels.
                        const double cx = px + 0.5 - m.e, cy = py + 0.5 - m.f;
                        const double su = (m.d * cx - m.c * cy) / det - fragment.place.x_offset;
                        const double sv = (-m.b * cx + m.a * cy) / det - fragment.place.y_offset;
                        // Bilinear sampling counts from source pixel centres, half a pixel in.
                        // Enlarged by 2 with e = 100, device pixel 100 has its centre at 0.5 past
                        // the origin, so u is 0.25 for nearest and -0.25 for bilinear.
                        const double smooth = interpolation ? 0.5 : 0;
                        EXPECT_NEAR(u, su - smooth, 1e-9);
                        EXPECT_NEAR(v, sv - smooth, 1e-9);
                    }
                }
                // The stride is that of the whole stored image, 40 pixels of 3 x 8 bits, or 960.
                EXPECT_EQ(fill.row_stride_bits, 40u * 24);
                EXPECT_EQ(fill.cached_line, velk::kNoCachedLine);
                EXPECT_EQ(handle.opaque, 1);
            }
        }
    }
}

TEST(SoftwareImageFill, FormatOpacityAndOneColumn) {
    KWIM_ImageParams p = image({1, 0, 0, 1, 0, 0}, 0);
    p.ifmt_Attenuation = 0.5;
    p.opacity_channel = 1;
    KWIM_SoftwareFragment fragment{};
    fragment.place = {0, 0, 1, 30, 1, 30, 0, 0, 0, 0};
    VELK_ImageFill fill{};
    VELK_FillHandle handle{};
    bool gap = false;
    ASSERT_TRUE(kwim_link_write_sw_fill_table_entry(p, fragment, false, &fill, &handle, &gap));
    // Half of 65535 is 32767.5, and the fraction is dropped.
    EXPECT_EQ(fill.opacity, 32767);
    EXPECT_EQ(handle.opaque, 0);
    EXPECT_EQ(handle.format, 3u | velk::kFormatOpacityChannel | velk::kFormatTranslucent);
    EXPECT_EQ(handle.constant, 1) << "one stored column that does not step along x";
    // Three colour channels and the opacity channel, 8 bits each.
    EXPECT_EQ(fill.bits_per_pixel, 32u);

    // With d = 0 the determinant is 1 x 0 - 0 x 0 = 0, so device pixels cannot be mapped back to
    // the source and the entry is refused.
    p.matrix = {1, 0, 0, 0, 0, 0};
    EXPECT_FALSE(kwim_link_write_sw_fill_table_entry(p, fragment, false, &fill, &handle, &gap));
}

}  // namespace
