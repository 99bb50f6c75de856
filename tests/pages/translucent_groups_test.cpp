// Translucent groups, soft masks and tiled groups drawn through the reference host, on the pages that went wrong:
// groups whose opacities repeat, and a soft mask inside a tiled group.
#include "page_support.h"

#include <cstdlib>

namespace {

host::PageOptions rgb_page(uint32_t width, uint32_t height) {
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = width, options.height = height;
    options.space = host::Space::rgb;
    return options;
}

// Four groups side by side on a bare page, each holding one opaque blue square: a group whose opacity is that of
// an earlier one keeps it, whether or not the opacity in between was another, in plain and group-structured lists.
TEST(TranslucentGroups, ARepeatedOpacityStaysWithItsGroup) {
    constexpr float kOpacities[] = {0.5f, 0.5f, 0.25f, 0.5f};
    for (const bool structured : {false, true}) {
        SCOPED_TRACE(structured ? "group-structured" : "plain");
        host::PageOptions options = rgb_page(100, 20);
        options.group_structure = structured;
        host::Page page(options);
        for (int g = 0; g < 4; ++g) {
            ASSERT_TRUE(page.begin_group(kOpacities[g])) << page.error();
            host::Path square = host::Path().rectangle(5 + 25.0 * g, 5, 10, 10);
            ASSERT_TRUE(page.fill(square, host::rgb(0, 0, 1))) << page.error();
            ASSERT_TRUE(page.end_group()) << page.error();
        }
        ASSERT_TRUE(page.finish()) << page.error();
        const pages::Rgb actual = pages::to_rgb(page.raster());
        for (int g = 0; g < 4; ++g) {
            SCOPED_TRACE(testing::Message() << "group " << g);
            const int white = int(255 * (1 - kOpacities[g]) + 0.5f);
            const uint8_t* pixel = actual.at(10 + 25 * g, 10);
            EXPECT_NEAR(pixel[0], white, 1);
            EXPECT_NEAR(pixel[1], white, 1);
            EXPECT_EQ(pixel[2], 255);
        }
    }
}

// A soft mask under a clip that misses where it is drawn, so that its object lies outside what is rendered: off
// the page, or in a tiled group outside the cell. The mask still closes as one, nothing of its content shows, and
// the page keeps what came before and after.
TEST(TranslucentGroups, ASoftMaskWhoseObjectLiesOutsideClosesAndPaintsNothing) {
    for (const bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "in a tile, outside the cell" : "off the page");
        host::Page page(rgb_page(60, 40));
        host::Path dot = host::Path().rectangle(0, 0, 1, 1);  // a first object that covers the page would be paper
        host::Path left = host::Path().rectangle(0, 0, 20, 40);
        ASSERT_TRUE(page.fill(dot, host::grey(1)) && page.fill(left, host::grey(0))) << page.error();
        host::Path far = tiled ? host::Path().rectangle(40, 0, 20, 40) : host::Path().rectangle(80, 0, 20, 40);
        ASSERT_TRUE(page.push_clip(far)) << page.error();
        if (tiled) {
            ASSERT_TRUE(page.begin_tile({0, 0, 60, 40}, 10, 10)) << page.error();
        }
        host::Path area = host::Path().rectangle(0, 0, 100, 40);
        ASSERT_TRUE(page.begin_mask(area, host::rgb(1, 0, 0))) << page.error();
        ASSERT_TRUE(page.fill(area, host::grey(1))) << page.error();
        ASSERT_TRUE(page.end_mask()) << page.error();
        if (tiled) {
            ASSERT_TRUE(page.end_tile()) << page.error();
        }
        page.pop_clip();
        host::Path square = host::Path().rectangle(25, 15, 10, 10);
        ASSERT_TRUE(page.fill(square, host::rgb(0, 0, 1))) << page.error();
        ASSERT_TRUE(page.finish()) << page.error();
        const pages::Rgb actual = pages::to_rgb(page.raster());
        auto expect = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
            const uint8_t* pixel = actual.at(x, y);
            EXPECT_TRUE(pixel[0] == r && pixel[1] == g && pixel[2] == b)
                << x << "," << y << ": " << int(pixel[0]) << " " << int(pixel[1]) << " " << int(pixel[2]);
        };
        expect(10, 20, 0, 0, 0);
        expect(30, 20, 0, 0, 255);
        expect(50, 20, 255, 255, 255);
    }
}

// The operator's knockout bit is taken, and since the drawing interface opens no knockout group for it to act in,
// overlapping translucent groups inside a group paint the same page with it as without it.
TEST(TranslucentGroups, TheKnockoutBitIsTakenAndChangesNoPixel) {
    auto draw = [](bool knockout) {
        host::Page page(rgb_page(60, 40));
        EXPECT_TRUE(page.begin_group(0.75f)) << page.error();
        const host::Paint paints[2] = {host::rgb(0, 0, 1), host::rgb(1, 0, 0)};
        for (int g = 0; g < 2; ++g) {
            EXPECT_TRUE(page.begin_group(0.5f, VYM_BLEND_NORMAL, knockout)) << page.error();
            host::Path square = host::Path().rectangle(10 + 15.0 * g, 10, 20, 20);
            EXPECT_TRUE(page.fill(square, paints[g])) << page.error();
            EXPECT_TRUE(page.end_group()) << page.error();
        }
        EXPECT_TRUE(page.end_group()) << page.error();
        EXPECT_TRUE(page.finish()) << page.error();
        return pages::to_rgb(page.raster());
    };
    const pages::Rgb plain = draw(false), knocked_out = draw(true);
    ASSERT_EQ(plain.pixels.size(), knocked_out.pixels.size());
    EXPECT_TRUE(plain.pixels == knocked_out.pixels);
    const uint8_t* overlap = knocked_out.at(27, 20);
    EXPECT_NE(overlap[0], 255) << "the overlap holds both squares";
    EXPECT_NE(overlap[2], 255);
    if (plain.pixels != knocked_out.pixels) pages::leave_images("knockout-bit", plain, knocked_out);
}

}  // namespace
