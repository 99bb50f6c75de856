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

// Multi-stop and radial blends reach a hardware list only as divided fills, which are not built yet: the pages
// that paint them are left out.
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

}  // namespace
