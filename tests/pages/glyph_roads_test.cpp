// Text by the roads a driver takes, against the reference host's own: glyphs as outlines into a plain list. Grouped
// lists give the same page byte for byte, their glyph groups drawn straight into the band included. Glyphs as 1-bit
// bitmaps from the font host are scanned by it at the pen's phase to a quarter pixel, where outlines stand on
// sixteenths of one and are scanned by the renderer, so a glyph's boundary may move: by an eighth of a pixel for its
// place and a little more for its scanning, within the two pixels that the benchmark's picture check allows glyphs.
#include "page_support.h"

namespace pages {
namespace {

constexpr uint32_t kWidth = 1400, kHeight = 900;

struct Road {
    bool bitmaps = false;
    bool groups = false;
    bool guarded = true;  // bitmaps each in a guarded buffer, scanned afresh by the font host
};

// Lines of seeded words at three sizes, in colours and in black (whose glyph groups keep one pixel for all), apart
// as running text sets them.
Rgb draw_text(host::Font& font, Road road, uint32_t seed) {
    host::PageOptions options;
    options.guarded_buffers = road.guarded;
    options.width = kWidth;
    options.height = kHeight;
    options.font = &font;
    options.group_structure = road.groups;
    options.render.band_height = 128;
    host::Page page(options);
    std::mt19937 random(seed);
    bool ok = true;
    double y = 10;
    for (int line = 0; ok && y < kHeight; ++line) {
        const float size = line % 3 == 0 ? 58.0f : line % 3 == 1 ? 83.3f : 150.0f;
        std::string text;
        for (int words = 0; words < 6; ++words) {
            if (!text.empty()) text += ' ';
            for (int k = 2 + int(random() % 7); k > 0; --k) text += char('a' + random() % 26);
        }
        const host::Paint ink = line % 2 ? host::rgb(0, 0, 0) : host::rgb(float(random() % 128) / 255, 0.3f, 0.5f);
        // Pens at every sixteenth of a pixel, and some glyphs past the page's left edge.
        const double x = double(random() % 64) / 16 - (line % 4 == 3 ? 30 : -10);
        y += size * 1.25;
        ok = page.text(font, text, x, y + double(random() % 16) / 16, size, ink, road.bitmaps);
    }
    ok = ok && page.finish();
    EXPECT_TRUE(ok) << page.error();
    return to_rgb(page.raster());
}

bool same(const uint8_t* a, const uint8_t* b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Whether `pixel` is one of the pixels of `picture` within two pixels of (x, y).
bool near(const Rgb& picture, uint32_t x, uint32_t y, const uint8_t* pixel) {
    constexpr int kReach = 2;
    for (int dy = -kReach; dy <= kReach; ++dy)
        for (int dx = -kReach; dx <= kReach; ++dx) {
            const int64_t nx = int64_t(x) + dx, ny = int64_t(y) + dy;
            if (nx >= 0 && ny >= 0 && nx < picture.width && ny < picture.height &&
                same(picture.at(uint32_t(nx), uint32_t(ny)), pixel))
                return true;
        }
    return false;
}

TEST(GlyphRoads, GroupedListsGiveThePlainPageByteForByte) {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;
    for (const bool bitmaps : {false, true}) {
        SCOPED_TRACE(bitmaps ? "bitmap glyphs" : "outline glyphs");
        const Rgb plain = draw_text(*font, {bitmaps, false}, 5);
        const Rgb grouped = draw_text(*font, {bitmaps, true}, 5);
        EXPECT_TRUE(plain.pixels == grouped.pixels);
        if (plain.pixels != grouped.pixels)
            leave_images(bitmaps ? "grouped-bitmaps" : "grouped-outlines", plain, grouped);
    }
}

// The font host keeps the bitmaps it scanned for the font's life: a page drawn from them, the first time and again,
// is the page of bitmaps scanned afresh.
TEST(GlyphRoads, KeptBitmapsGiveThePageOfFreshOnes) {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;
    const Rgb fresh = draw_text(*font, {true, true, true}, 7);
    const Rgb first = draw_text(*font, {true, true, false}, 7);
    const Rgb again = draw_text(*font, {true, true, false}, 7);
    EXPECT_TRUE(first.pixels == fresh.pixels);
    EXPECT_TRUE(again.pixels == fresh.pixels);
    if (again.pixels != fresh.pixels) leave_images("kept-bitmaps", fresh, again);
}

TEST(GlyphRoads, BitmapGlyphsMoveABoundaryByTwoPixelsAtMost) {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;
    for (const uint32_t seed : {5u, 6u}) {
        SCOPED_TRACE(seed);
        const Rgb outlines = draw_text(*font, {false, false}, seed);
        const Rgb bitmaps = draw_text(*font, {true, true}, seed);
        ASSERT_EQ(outlines.pixels.size(), bitmaps.pixels.size());
        size_t differing = 0, stranded = 0, inked = 0;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                const uint8_t *a = outlines.at(x, y), *b = bitmaps.at(x, y);
                if (!same(a, outlines.at(0, 0))) ++inked;
                if (same(a, b)) continue;
                ++differing;
                if (!near(bitmaps, x, y, a) || !near(outlines, x, y, b)) ++stranded;
            }
        EXPECT_EQ(stranded, 0u) << "of " << differing << " differing pixels";
        // The glyphs are drawn, and at their phase: scanned on whole pixels instead, one inked pixel in twelve differs.
        EXPECT_GT(inked, size_t(kWidth) * kHeight / 20);
        EXPECT_LT(differing, inked / 12) << "of " << inked << " inked pixels";
        if (stranded) leave_images("bitmap-glyphs-" + std::to_string(seed), outlines, bitmaps);
    }
}

}  // namespace
}  // namespace pages
