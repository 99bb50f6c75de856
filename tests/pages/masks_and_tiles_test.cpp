// Soft masks and tiled groups drawn through the reference host: a mask lets its object through by the luminance of
// its content, and a tiled group repeats what it drew over its area, alike in grey, RGB and CMYK.
#include "page_support.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr uint32_t kWidth = 120, kHeight = 60;
constexpr host::Space kSpaces[] = {host::Space::grey, host::Space::rgb, host::Space::cmyk};

host::PageOptions page_options(host::Space space) {
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = kWidth, options.height = kHeight;
    options.space = space;
    return options;
}

// The lightness of a pixel in any of the host's spaces, 0 black to 255 white.
uint32_t lightness(const host::Raster& raster, uint32_t x, uint32_t y) {
    const host::Space space = raster.format.model == GBC_MODEL_SUBTRACTIVE ? host::Space::cmyk
                              : raster.format.channels == 1                ? host::Space::grey
                                                                           : host::Space::rgb;
    float values[4] = {};
    for (uint32_t c = 0; c < raster.format.channels && c < 4; ++c) values[c] = (raster.sample(x, y, c) >> 8) / 255.0f;
    return uint32_t(std::lround(host::convert_device(space, host::Space::grey, values)[0] * 255));
}

// Three columns of 40 pixels, white, mid grey and black, as an RGB image.
host::Image three_greys() {
    host::Image image;
    image.width = kWidth, image.height = kHeight;
    image.pixels.resize(size_t(kWidth) * kHeight * 3);
    const uint8_t greys[3] = {255, 128, 0};
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            for (uint32_t c = 0; c < 3; ++c) image.pixels[(size_t(y) * kWidth + x) * 3 + c] = greys[x / 40];
    return image;
}

// Content of opaque white, mid grey and black in three columns: a black object shows fully, by half and not at all,
// whether the content is painted as flat colours or as an image, or once into a cell that repeats down the page, in
// every space, and on a page rendered at 16 bits as at 8, whose groups reach the host's converters in 16-bit samples.
TEST(SoftMask, ItsContentsLuminanceLetsTheObjectThroughAlikeInEverySpaceAndDepth) {
    enum class Content { flat, image, tiled };
    const GGO_Box cell{0, 0, kWidth, kHeight / 2.0};
    for (const Content content : {Content::flat, Content::image, Content::tiled}) {
        for (const host::Space space : kSpaces) {
            for (const uint32_t bits : {8u, 16u}) {
                SCOPED_TRACE(testing::Message()
                             << "content " << int(content) << " in space " << int(space) << " at " << bits << " bits");
                host::PageOptions options = page_options(space);
                options.render.output = host::pixel_format(space, bits, false);
                host::Page page(options);
                host::Path area = host::Path().rectangle(0, 0, kWidth, kHeight);
                ASSERT_TRUE(page.begin_mask(area, host::grey(0), content == Content::tiled ? &cell : nullptr))
                    << page.error();
                if (content == Content::image) {
                    ASSERT_TRUE(page.image(three_greys(), {1, 0, 0, 1, 0, 0}, false)) << page.error();
                } else {
                    const float greys[3] = {1, 0.5f, 0};
                    for (int column = 0; column < 3; ++column) {
                        host::Path third = host::Path().rectangle(column * 40.0, 0, 40, kHeight);
                        ASSERT_TRUE(page.fill(third, host::grey(greys[column]))) << page.error();
                    }
                }
                ASSERT_TRUE(page.end_mask()) << page.error();
                ASSERT_TRUE(page.finish()) << page.error();
                const host::Raster& raster = page.raster();
                for (const uint32_t y : {10u, 45u}) {
                    EXPECT_LE(lightness(raster, 20, y), 1u) << "white content shows the object";
                    EXPECT_NEAR(double(lightness(raster, 60, y)), 127.5, 3) << "mid grey shows half of it";
                    EXPECT_GE(lightness(raster, 100, y), 254u) << "black content hides it";
                }
            }
        }
    }
}

// Where a mask's content draws nothing, the mask hides its object; in a cell too.
TEST(SoftMask, WhereItsContentDrawsNothingTheObjectStaysHidden) {
    const GGO_Box cell{0, 0, 40, 30};
    for (const bool tiled : {false, true}) {
        for (const host::Space space : kSpaces) {
            SCOPED_TRACE(testing::Message() << (tiled ? "tiled" : "plain") << " in space " << int(space));
            host::Page page(page_options(space));
            host::Path area = host::Path().rectangle(0, 0, kWidth, kHeight);
            ASSERT_TRUE(page.begin_mask(area, host::grey(0), tiled ? &cell : nullptr)) << page.error();
            host::Path left = host::Path().rectangle(0, 0, 20, kHeight);
            ASSERT_TRUE(page.fill(left, host::grey(0.75f))) << page.error();
            ASSERT_TRUE(page.end_mask()) << page.error();
            ASSERT_TRUE(page.finish()) << page.error();
            EXPECT_NEAR(double(lightness(page.raster(), 10, 15)), 63.75, 3) << "three quarters of the object";
            EXPECT_GE(lightness(page.raster(), 30, 15), 254u);
            EXPECT_NEAR(double(lightness(page.raster(), 50, 45)), tiled ? 63.75 : 255, 3) << "the next cell";
        }
    }
}

// A tiled mask whose content is only white or nothing lets its object through where the content is white and
// leaves the page alone elsewhere: bare paper stays white, and what was drawn before stays, in every space.
TEST(SoftMask, AnOnOffTiledMaskLeavesBarePaperAndEarlierObjectsAlone) {
    constexpr uint32_t kPageWidth = 40, kPageHeight = 20;
    const GGO_Box cell{0, 0, 10, 10};
    for (const host::Space space : kSpaces) {
        SCOPED_TRACE(int(space));
        host::PageOptions options = page_options(space);
        options.width = kPageWidth, options.height = kPageHeight;
        host::Page page(options);
        host::Path dot = host::Path().rectangle(0, 0, 1, 1);  // a first object that covers its area would be paper
        host::Path earlier = host::Path().rectangle(30, 10, 10, 10);
        ASSERT_TRUE(page.fill(dot, host::grey(1)) && page.fill(earlier, host::grey(0))) << page.error();
        host::Path area = host::Path().rectangle(0, 0, kPageWidth, kPageHeight);
        ASSERT_TRUE(page.begin_mask(area, host::grey(0.4f), &cell)) << page.error();
        host::Path square = host::Path().rectangle(0, 0, 5, 5);
        ASSERT_TRUE(page.fill(square, host::grey(1))) << page.error();
        ASSERT_TRUE(page.end_mask()) << page.error();
        ASSERT_TRUE(page.finish()) << page.error();
        const pages::Rgb actual = pages::to_rgb(page.raster());
        pages::Rgb expected = actual;
        int wrong = 0;
        for (uint32_t y = 0; y < kPageHeight; ++y)
            for (uint32_t x = 0; x < kPageWidth; ++x) {
                const bool object = x % 10 < 5 && y % 10 < 5;
                const uint32_t want = object ? 102 : x >= 30 && y >= 10 ? 0 : 255;
                std::fill_n(&expected.pixels[(size_t(y) * kPageWidth + x) * 3], 3, uint8_t(want));
                const uint32_t seen = lightness(page.raster(), x, y);
                if (std::abs(int(seen) - int(want)) > 2 && ++wrong <= 8) ADD_FAILURE() << x << "," << y << ": " << seen;
            }
        EXPECT_EQ(wrong, 0);
        if (wrong) pages::leave_images("on-off-tiled-mask-" + std::to_string(int(space)), expected, actual);
    }
}

// A cell of 20 by 15 with a white square in its corner, repeated over an area that starts inside the page, over
// black: the squares fall every 20 and 15 pixels from the area's corner, the rest of the cell shows the black, and
// nothing outside the area is painted.
TEST(TiledGroupPage, TheCellRepeatsOverItsAreaOnly) {
    for (const host::Space space : kSpaces) {
        SCOPED_TRACE(int(space));
        host::Page page(page_options(space));
        host::Path dot = host::Path().rectangle(0, 0, 1, 1);  // a first object that covers the page would be paper
        host::Path black = host::Path().rectangle(0, 0, kWidth, kHeight);
        ASSERT_TRUE(page.fill(dot, host::grey(1)) && page.fill(black, host::grey(0))) << page.error();
        ASSERT_TRUE(page.begin_tile({10, 5, 110, 50}, 20, 15)) << page.error();
        host::Path square = host::Path().rectangle(10, 5, 8, 6);
        ASSERT_TRUE(page.fill(square, host::grey(1))) << page.error();
        ASSERT_TRUE(page.end_tile()) << page.error();
        ASSERT_TRUE(page.finish()) << page.error();
        int wrong = 0;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                const bool inside = x >= 10 && x < 110 && y >= 5 && y < 50;
                const bool white = inside && (x - 10) % 20 < 8 && (y - 5) % 15 < 6;
                const uint32_t seen = lightness(page.raster(), x, y);
                if (seen != (white ? 255u : 0u) && ++wrong <= 8) ADD_FAILURE() << x << "," << y << ": " << seen;
            }
        EXPECT_EQ(wrong, 0);
    }
}

// A tiled mask whose content fills its cell of whole pixels lets its object through over the whole of every copy.
// The tile is drawn a thirty-second of a pixel short of its cell, so a cell placed by the wrong scale drifts towards
// the origin by its distance from it over thirty-two cell widths: from fifteen cells out the last column and row of
// each copy stay bare.
TEST(SoftMask, ATiledMaskCoversEveryPixelOfItsCellsWhereverTheyLie) {
    constexpr uint32_t kPageWidth = 400, kPageHeight = 200;
    const GGO_Box cells[] = {{0, 0, 20, 15}, {330, 160, 350, 170}, {377, 181, 401, 188}};
    for (const GGO_Box& cell : cells) {
        for (const host::Space space : kSpaces) {
            SCOPED_TRACE(testing::Message() << "cell at " << cell.x0 << "," << cell.y0 << " in space " << int(space));
            host::PageOptions options = page_options(space);
            options.width = kPageWidth, options.height = kPageHeight;
            host::Page page(options);
            host::Path area = host::Path().rectangle(0, 0, kPageWidth, kPageHeight);
            ASSERT_TRUE(page.begin_mask(area, host::grey(0), &cell)) << page.error();
            host::Path whole = host::Path().rectangle(cell.x0, cell.y0, cell.x1 - cell.x0, cell.y1 - cell.y0);
            ASSERT_TRUE(page.fill(whole, host::grey(1))) << page.error();
            ASSERT_TRUE(page.end_mask()) << page.error();
            ASSERT_TRUE(page.finish()) << page.error();
            int wrong = 0;
            for (uint32_t y = 0; y < kPageHeight; ++y)
                for (uint32_t x = 0; x < kPageWidth; ++x) {
                    const uint32_t seen = lightness(page.raster(), x, y);
                    if (seen > 1 && ++wrong <= 8) ADD_FAILURE() << x << "," << y << ": " << seen;
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}

}  // namespace
