// The sample pages of the reference host built as hardware lists, and every list read back as the raster hardware
// reads it.
#include "builder/hardware/list_reader.h"
#include "host/host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

constexpr uint32_t kWidth = 425, kHeight = 550;  // Letter at 50 dpi

struct Built {
    bool ok = false;
    std::string error;
    int lists = 0;
    int layers = 0;
};

Built build(const host::SamplePage& sample, host::Font& font, uint64_t limit) {
    host::PageOptions options;
    options.width = kWidth, options.height = kHeight;
    options.font = &font;
    options.list_memory_limit = limit;
    Built built;
    const std::string name = std::string(sample.name) + (limit ? " under " + std::to_string(limit) : "");
    options.hardware_lists = [&](const VELK_DisplayList& list) {
        const test::ReadList r = test::read_list(list, 0);
        test::expect_well_formed(r, kHeight, name);
        EXPECT_FALSE(r.records.empty()) << name;
        ++built.lists;
    };
    host::Page page(options);
    built.ok = sample.draw(page, font, kWidth / 850.0) && page.finish();
    built.error = page.error();
    built.layers = page.layers();
    return built;
}

// A radial blend reaches a hardware list only as an image, which the drawing layer cannot make of a blend yet: the
// pages that paint one are left out.
bool paints_blends(const host::SamplePage& sample) {
    return std::string(sample.name) == "gradients" || std::string(sample.name) == "blends";
}

TEST(HardwareSamplePages, EveryPageBuildsAsAHardwareJob) {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;
    int built = 0;
    for (const host::SamplePage& sample : host::sample_pages()) {
        if (paints_blends(sample)) continue;
        SCOPED_TRACE(sample.name);
        ++built;
        const Built whole = build(sample, *font, 0);
        EXPECT_TRUE(whole.ok) << whole.error;
        EXPECT_EQ(whole.lists, 1);
    }
    EXPECT_EQ(built, 4);
}

// Linear gradients on a hardware list: each division of the blend is a ramp entry of the fill table, which its
// level names by kind and slot.
TEST(HardwareSamplePages, LinearGradientsBecomeRampEntries) {
    uint32_t ramp_levels = 0;
    host::PageOptions options;
    options.width = 200, options.height = 100;
    options.hardware_lists = [&](const VELK_DisplayList& list) {
        const test::ReadList r = test::read_list(list, 0);
        test::expect_well_formed(r, 100, "gradients");
        for (uint32_t level = 0; level < r.levels; ++level) {
            const uint32_t w0 = r.fills[2 * level], w1 = r.fills[2 * level + 1];
            if ((w0 & 3) == 0 && (w1 >> 18 & 7) == 1 && (w1 >> 21 & 7) == 3) ++ramp_levels;
        }
    };
    host::Page page(options);
    host::Path band = host::Path().rectangle(10, 10, 180, 30);
    host::Path lower = host::Path().rectangle(10, 50, 180, 40);
    ASSERT_TRUE(page.linear_gradient(band, {10, 0}, {190, 0}, {{0, host::rgb(1, 0, 0)}, {1, host::rgb(0, 0, 1)}}))
        << page.error();
    ASSERT_TRUE(page.linear_gradient(lower, {10, 0}, {190, 0},
                                     {{0, host::grey(0)}, {0.5, host::rgb(1, 1, 0)}, {1, host::rgb(0, 0.5f, 0)}}))
        << page.error();
    ASSERT_TRUE(page.finish()) << page.error();
    EXPECT_GE(ramp_levels, 3u) << "one ramp and the two pieces of the three-stop blend at least";
}

// Bitmap glyphs on a hardware list: five-word records whose data, read through the page table, hold the glyph's
// rows, listed under the LEAR of the row above each glyph.
TEST(HardwareSamplePages, BitmapGlyphsBecomeBitmapRecords) {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;
    uint32_t bitmaps = 0, inked = 0;
    host::PageOptions options;
    options.width = 200, options.height = 60;
    options.font = font.get();
    options.hardware_lists = [&](const VELK_DisplayList& list) {
        const test::ReadList r = test::read_list(list, 0);
        test::expect_well_formed(r, 60, "bitmap text");
        const test::HardwareMemory m{list, 0};
        for (const auto& record : r.records) {
            if (record.size() != 5) continue;
            ++bitmaps;
            const uint32_t width = record[4] & 0xFFFF, height = record[4] >> 16;
            EXPECT_GT(width, 0u);
            EXPECT_LT(height, 40u);
            const auto x = static_cast<int32_t>(record[0]) >> 8;
            EXPECT_GE(x, 16 * 10) << "at or right of the pen";
            EXPECT_LT(x, 16 * 200);
            uint32_t ink = 0;
            for (uint32_t i = 0; i < (width + 7) / 8 * height; ++i) ink |= test::byte_at(m, record[3] + i);
            if (ink) ++inked;
        }
    };
    host::Page page(options);
    ASSERT_TRUE(page.text(*font, "Hello", 10, 40, 24, host::grey(0), true)) << page.error();
    ASSERT_TRUE(page.finish()) << page.error();
    EXPECT_GE(bitmaps, 5u);
    EXPECT_EQ(inked, bitmaps) << "every glyph's rows hold ink";
}

}  // namespace
