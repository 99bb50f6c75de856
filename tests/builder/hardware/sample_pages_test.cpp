// The sample pages of the reference host built as hardware lists, and every list read back as the raster hardware
// reads it.
#include "display_list/segment_codec.h"
#include "host/host.h"
#include "support/hardware_list_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWidth = 425, kHeight = 550;  // Letter at 50 dpi

struct Built {
    bool ok = false;
    std::string error;
    int lists = 0;
    int layers = 0;
    int joblets = 0;  // recovery joblets read behind the jobs of later layers
};

Built build(const host::SamplePage& sample, host::Font& font, uint64_t limit, uint32_t width = kWidth) {
    const uint32_t height = width * kHeight / kWidth;
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = width, options.height = height;
    options.font = &font;
    options.list_memory_limit = limit;
    Built built;
    const std::string name = std::string(sample.name) + (limit ? " under " + std::to_string(limit) : "");
    options.hardware_lists = [&](const VELK_DisplayList& list) {
        const test::ReadList r = test::read_list(list, 0);
        test::expect_well_formed(r, height, name);
        test::expect_groups_closed(r, name);
        EXPECT_FALSE(r.records.empty()) << name;
        const bool later = list.layer_number != 0;
        const auto frames = r.job.of(0x18);
        EXPECT_TRUE(!frames.empty() && (frames[0]->words[0] >> 26 & 1) == (later ? 1u : 0u))
            << name << ": the first FRAME carries the layer bit of a later layer only";
        if (later) {
            const test::HardwareMemory m{list, 0};
            const test::ParsedJob joblet =
                test::parse_job(m, static_cast<jva>(list.recovery_joblet), list.page_table.page_size);
            // Registers aside, which depend on what the layer leaves open: a FRAME, the render style, the recovery
            // TCB and its closing DECOMPRESS, the closing FRAME and END_JOB.
            std::vector<uint32_t> steps;
            for (const auto& instruction : joblet.instructions)
                if (instruction.opcode != 2) steps.push_back(instruction.opcode);
            EXPECT_EQ(steps, (std::vector<uint32_t>{24, 10, 5, 5, 24, 15})) << name;
            ++built.joblets;
        }
        ++built.lists;
    };
    host::Page page(options);
    built.ok = sample.draw(page, font, width / 850.0) && page.finish();
    built.error = page.error();
    built.layers = page.layers();
    return built;
}

TEST(HardwareSamplePages, EveryPageBuildsAsAHardwareJob) {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;
    int built = 0;
    for (const host::SamplePage& sample : host::sample_pages()) {
        SCOPED_TRACE(sample.name);
        ++built;
        const Built whole = build(sample, *font, 0);
        EXPECT_TRUE(whole.ok) << whole.error;
        EXPECT_EQ(whole.lists, 1);
    }
    EXPECT_EQ(built, 6);
}

// Under a budget a hardware page is built in layers: every layer is a job of its own, and each later one starts with
// the level that lays the layer below under it and carries the recovery joblet. The budget is lowered step by step
// until the page needs a layer; a budget below what one list and its largest object need fails the page, so the steps
// are small. Every list of every attempt goes through the reader.
TEST(HardwareSamplePages, EveryPageBuildsInLayersUnderABudget) {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;
    for (const host::SamplePage& sample : host::sample_pages()) {
        SCOPED_TRACE(sample.name);
        Built layered;
        uint64_t limit = uint64_t{1280} << 10;
        for (; limit >= (uint64_t{256} << 10); limit -= 16384) {
            layered = build(sample, *font, limit);
            if (layered.ok && layered.layers >= 1) break;
        }
        ASSERT_TRUE(layered.ok) << "no budget built the page in layers; last error: " << layered.error;
        EXPECT_GE(layered.layers, 1);
        EXPECT_EQ(layered.lists, layered.layers + 1);
        EXPECT_EQ(layered.joblets, layered.layers);
    }
}

// Under every budget from too small for the page to ample, at three page sizes, a page ends built in layers or in a
// recorded error, and every list handed over reads back whole with its groups closed. Near its group finishes and
// soft mask the blends page runs out in a finish or in the check that follows one: the finish then changes nothing,
// or closes its group once, and the layer closes what is still open.
TEST(HardwareSamplePages, EveryBudgetEndsInLayersOrARecordedError) {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;
    for (const uint32_t width : {kWidth, 600u, 2 * kWidth}) {
        for (const host::SamplePage& sample : host::sample_pages()) {
            int layered = 0;
            for (uint64_t kb = 448; kb <= 896; kb += 2) {
                SCOPED_TRACE(std::string(sample.name) + " at " + std::to_string(width) + " wide under " +
                             std::to_string(kb) + " KB");
                const Built built = build(sample, *font, kb << 10, width);
                if (!built.ok) {
                    // What the finish reservation holds back always closes a group: only a paint may find the
                    // budget too small for itself.
                    EXPECT_NE(built.error, "");
                    EXPECT_EQ(built.error.find("group_finish"), std::string::npos) << built.error;
                    continue;
                }
                EXPECT_EQ(built.lists, built.layers + 1);
                EXPECT_EQ(built.joblets, built.layers);
                layered += built.layers > 0;
            }
            EXPECT_GT(layered, 0) << sample.name << " at " << width << " wide never needed a layer";
        }
    }
}

// A soft mask's wrapper holds the pushes of both its groups, with the painted object's levels between them, and
// takes both pops at the finish: they must join the wrapper's level list, where its box's records find them.
TEST(HardwareSamplePages, ASoftMaskPopsBothItsGroupsWhereItsBoxIs) {
    int lists = 0;
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = 120, options.height = 100;
    options.hardware_lists = [&](const VELK_DisplayList& list) {
        const test::ReadList r = test::read_list(list, 0);
        test::expect_well_formed(r, 100, "soft mask");
        test::expect_groups_closed(r, "soft mask");
        std::set<uint32_t> named;
        for (const auto& levels : r.named) named.insert(levels.begin(), levels.end());
        uint32_t pops = 0;
        for (uint32_t level : named)
            pops += ((r.fills[2 * level] & 3) == 0 ? r.fills[2 * level] >> 13 & 3 : r.fills[2 * level] >> 12 & 3) == 2;
        EXPECT_EQ(pops, 2u) << "the mask's and its wrapper's";
        ++lists;
    };
    host::Page page(options);
    host::Path back = host::Path().rectangle(0, 0, 120, 100);
    ASSERT_TRUE(page.fill(back, host::rgb(0.2f, 0.6f, 0.2f))) << page.error();
    host::Path area = host::Path().rectangle(10, 10, 100, 80);
    ASSERT_TRUE(page.begin_mask(area, host::rgb(0.6f, 0.1f, 0.7f))) << page.error();
    ASSERT_TRUE(page.radial_gradient(area, {60, 50}, 40, {{0, host::grey(1)}, {1, host::grey(0)}})) << page.error();
    ASSERT_TRUE(page.end_mask()) << page.error();
    ASSERT_TRUE(page.finish()) << page.error();
    EXPECT_EQ(lists, 1);
}

// Linear gradients on a hardware list: each division of the blend is a ramp entry of the fill table, which its
// level names by kind and slot.
TEST(HardwareSamplePages, LinearGradientsBecomeRampEntries) {
    uint32_t ramp_levels = 0;
    host::PageOptions options;
    options.guarded_buffers = true;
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

// A radial blend on a hardware list is an image of itself: one image entry of the fill table, whose pixels, read
// through the page table, run from the centre's colour to the rim's.
TEST(HardwareSamplePages, RadialGradientBecomesAnImageOfItself) {
    std::vector<uint32_t> centre, corner;
    uint32_t images = 0;
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = 120, options.height = 120;
    options.hardware_lists = [&](const VELK_DisplayList& list) {
        const test::ReadList r = test::read_list(list, 0);
        test::expect_well_formed(r, 120, "radial");
        const test::HardwareMemory m{list, 0};
        const jva fills = r.job.set_reg(0x37FC)->value;
        for (uint32_t level = 0; level < r.levels; ++level) {
            const uint32_t w0 = r.fills[2 * level], w1 = r.fills[2 * level + 1];
            if ((w0 & 3) != 0 || (w1 >> 18 & 7) != 3 || (w1 >> 21 & 7) != 1) continue;
            ++images;
            const std::vector<uint32_t> e = m.words(fills + 4 * ((w0 >> 30) | (w1 & 0x3FFFF) << 2), 7);
            const uint32_t width = e[6] & 0xFFFF, height = e[6] >> 16, line = e[1] >> 8 & 0x3FFFF;
            ASSERT_GT(width, 2u);
            ASSERT_GT(height, 2u);
            const uint32_t pixel = line / width;
            auto at = [&](uint32_t x, uint32_t y) {
                std::vector<uint32_t> bytes;
                for (uint32_t i = 0; i < pixel; ++i) bytes.push_back(test::byte_at(m, e[0] + y * line + x * pixel + i));
                return bytes;
            };
            centre = at(width / 2, height / 2);
            corner = at(0, 0);
        }
    };
    host::Page page(options);
    host::Path area = host::Path().rectangle(10, 10, 100, 100);
    ASSERT_TRUE(page.radial_gradient(area, {60, 60}, 50, {{0, host::rgb(1, 0, 0)}, {1, host::rgb(0, 0, 1)}}))
        << page.error();
    ASSERT_TRUE(page.finish()) << page.error();
    EXPECT_EQ(images, 1u);
    ASSERT_EQ(centre.size(), 4u) << "red, green, blue and opacity";
    EXPECT_GT(centre[0], 200u);
    EXPECT_LT(centre[2], 55u);
    EXPECT_EQ(corner, (std::vector<uint32_t>{0, 0, 255, 255})) << "past the rim the rim's colour";
}

// Bitmap glyphs on a hardware list: five-word records whose data, read through the page table, hold the glyph's
// rows, listed under the LEAR of the row above each glyph.
TEST(HardwareSamplePages, BitmapGlyphsBecomeBitmapRecords) {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;
    uint32_t bitmaps = 0, inked = 0;
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = 200, options.height = 60;
    options.font = font.get();
    options.hardware_lists = [&](const VELK_DisplayList& list) {
        const test::ReadList r = test::read_list(list, 0);
        test::expect_well_formed(r, 60, "bitmap text");
        const test::HardwareMemory m{list, 0};
        uint32_t in_list = 0;
        for (const auto& record : r.records) {
            if (record.size() != 5) continue;
            ++bitmaps;
            ++in_list;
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
        EXPECT_EQ(list.statistics.edges, in_list) << "bitmap edges count in the list's edge count";
    };
    host::Page page(options);
    ASSERT_TRUE(page.text(*font, "Hello", 10, 40, 24, host::grey(0), true)) << page.error();
    ASSERT_TRUE(page.finish()) << page.error();
    EXPECT_GE(bitmaps, 5u);
    EXPECT_EQ(inked, bitmaps) << "every glyph's rows hold ink";
}

// Repeated glyphs on a hardware list come from the glyph cache: the records of every copy of a glyph name the same
// data, which read back through the list's own page table as whole segment data or ink. Under a budget each layer's
// list finds its own copy, since a list's memory goes with it.
struct GlyphUse {
    uint32_t records = 0;           // by address: vector records with mode 1 or 3, or bitmap records
    std::map<jva, uint32_t> named;  // how many records name each address
    uint32_t unreadable = 0;        // data that do not decode, or bitmaps without ink
};

GlyphUse glyph_use(const VELK_DisplayList& list, bool bitmaps) {
    const test::ReadList r = test::read_list(list, 0);
    const test::HardwareMemory m{list, 0};
    GlyphUse use;
    for (const auto& record : r.records) {
        if (bitmaps != (record.size() == 5)) continue;
        const uint32_t mode = record[2] >> ((record[1] >> 26 & 1) ? 8 : 0) & 0xFF;
        if (!bitmaps && mode != 1) continue;  // forward by address: the address names the data's first byte
        ++use.records;
        ++use.named[record[3]];
        if (bitmaps) {
            uint32_t ink = 0;
            for (uint32_t i = 0; i < ((record[4] & 0xFFFF) + 7) / 8 * (record[4] >> 16); ++i)
                ink |= test::byte_at(m, record[3] + i);
            if (!ink) ++use.unreadable;
            continue;
        }
        std::vector<uint8_t> data;
        for (uint32_t i = 0; i < 256; ++i) data.push_back(test::byte_at(m, record[3] + i));
        velk::segments::Reader<velk::segments::Direction::forward> reader(data.data(), data.size());
        velk::segments::Step step;
        velk::segments::Read read;
        uint32_t steps = 0;
        while ((read = reader.next(step)) == velk::segments::Read::step) ++steps;
        if (read != velk::segments::Read::end || steps == 0) ++use.unreadable;
    }
    return use;
}

TEST(HardwareSamplePages, RepeatedGlyphsShareTheirCachedData) {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;
    for (const bool bitmaps : {false, true}) {
        SCOPED_TRACE(bitmaps ? "bitmap glyphs" : "path glyphs");
        std::vector<GlyphUse> lists;
        host::PageOptions options;
        options.guarded_buffers = true;
        options.width = 300, options.height = 60;
        options.font = font.get();
        options.hardware_lists = [&](const VELK_DisplayList& list) {
            test::expect_well_formed(test::read_list(list, 0), 60, "repeated glyphs");
            lists.push_back(glyph_use(list, bitmaps));
        };
        host::Page page(options);
        ASSERT_TRUE(page.text(*font, std::string(12, 'o'), 10, 40, 24, host::grey(0), bitmaps)) << page.error();
        ASSERT_TRUE(page.finish()) << page.error();
        ASSERT_EQ(lists.size(), 1u);
        const GlyphUse& use = lists[0];
        ASSERT_FALSE(use.named.empty());
        EXPECT_EQ(use.unreadable, 0u);
        // Redrawn edges take their data by address even where the first drawing's travel inline. The host scans a
        // bitmap at the pen's quarter-pixel phase, each phase a glyph of its own to the cache, and along one line only
        // the phase across it changes.
        uint32_t uses = 0;
        for (const auto& [address, count] : use.named) {
            if (!bitmaps) {
                EXPECT_GE(count, 11u) << "data at " << address;
            }
            uses += count;
        }
        if (bitmaps) {
            EXPECT_LE(use.named.size(), 4u) << "one copy of the rows a phase for all twelve glyphs";
            EXPECT_GE(uses, 11u);
        }
    }
}

TEST(HardwareSamplePages, EachLayerFindsItsOwnCopyOfACachedGlyph) {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;
    std::vector<GlyphUse> lists;
    int layers = 0;
    for (uint64_t limit = uint64_t{640} << 10; limit >= (uint64_t{128} << 10) && layers == 0; limit -= 16384) {
        lists.clear();
        host::PageOptions options;
        options.guarded_buffers = true;
        options.width = 300, options.height = 400;
        options.font = font.get();
        options.list_memory_limit = limit;
        options.hardware_lists = [&](const VELK_DisplayList& list) {
            test::expect_well_formed(test::read_list(list, 0), 400, "layered glyphs");
            lists.push_back(glyph_use(list, true));
        };
        host::Page page(options);
        bool ok = true;
        for (int line = 0; line < 30 && ok; ++line)
            ok = page.text(*font, std::string(20, 'o'), 10, 20 + 12.0 * line, 10, host::grey(0), true);
        if (ok && page.finish()) layers = page.layers();
    }
    ASSERT_GE(layers, 1) << "no budget built the page in layers";
    ASSERT_EQ(lists.size(), static_cast<size_t>(layers) + 1);
    for (const GlyphUse& use : lists) {
        EXPECT_EQ(use.unreadable, 0u) << "every record's rows read back through its own list's page table";
        EXPECT_GT(use.records, use.named.size()) << "the list's glyphs come from its own cached copy";
    }
}

}  // namespace
