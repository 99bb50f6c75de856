// Soft masks and tiled groups drawn through the reference host: a mask lets its object through by the luminance of
// its content, and a tiled group repeats what it drew over its area.
#if VELK_PAGES
#include "page_support.h"

#include <cstdlib>

namespace {

constexpr uint32_t kWidth = 120, kHeight = 60;

host::PageOptions page_options(host::Space space) {
    host::PageOptions options;
    options.width = kWidth, options.height = kHeight;
    options.space = space;
    return options;
}

// Content of opaque white, mid grey and black in three bands: red shows fully, by half and not at all.
TEST(SoftMask, OpaqueGreyContentLetsTheObjectThroughByItsLuminance) {
    for (const host::Space space : {host::Space::rgb, host::Space::grey}) {
        SCOPED_TRACE(int(space));
        host::Page page(page_options(space));
        host::Path area = host::Path().rectangle(0, 0, kWidth, kHeight);
        ASSERT_TRUE(page.begin_mask(area, host::rgb(1, 0, 0))) << page.error();
        const float greys[3] = {1, 0.5f, 0};
        for (int band = 0; band < 3; ++band) {
            host::Path third = host::Path().rectangle(band * 40.0, 0, 40, kHeight);
            ASSERT_TRUE(page.fill(third, host::grey(greys[band]))) << page.error();
        }
        ASSERT_TRUE(page.end_mask()) << page.error();
        ASSERT_TRUE(page.finish()) << page.error();
        // Red over white, as the distance from white: its green channel, in grey a dark grey of its own.
        const host::Raster& raster = page.raster();
        const uint32_t c = space == host::Space::grey ? 0 : 1;
        auto distance = [&](uint32_t x) { return 255 - (raster.sample(x, 30, c) >> 8); };
        const uint32_t full = distance(20), half = distance(60), none = distance(100);
        EXPECT_EQ(none, 0u) << "black content hides the object";
        EXPECT_GT(full, 55u) << "white content shows it";
        EXPECT_NEAR(double(half), full / 2.0, 4) << "mid grey shows half of it";
    }
}

// A cell of 20 by 15 with a square in its corner, repeated over an area that starts inside the page: the squares
// fall every 20 and 15 pixels from the area's corner, and nothing outside the area is painted.
TEST(TiledGroupPage, TheCellRepeatsOverItsAreaOnly) {
    host::Page page(page_options(host::Space::rgb));
    ASSERT_TRUE(page.begin_tile({10, 5, 110, 50}, 20, 15)) << page.error();
    host::Path square = host::Path().rectangle(10, 5, 8, 6);
    ASSERT_TRUE(page.fill(square, host::rgb(0, 0, 1))) << page.error();
    ASSERT_TRUE(page.end_tile()) << page.error();
    ASSERT_TRUE(page.finish()) << page.error();
    const pages::Rgb pixels = pages::to_rgb(page.raster());
    int wrong = 0;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool inside = x >= 10 && x < 110 && y >= 5 && y < 50;
            const bool blue = inside && (x - 10) % 20 < 8 && (y - 5) % 15 < 6;
            const uint8_t red = pixels.at(x, y)[0];
            if (red != (blue ? 0 : 255) && ++wrong <= 8) ADD_FAILURE() << x << "," << y << ": red " << int(red);
        }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
#endif
