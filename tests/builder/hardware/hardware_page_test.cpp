// Whole hardware lists through the drawing interface: a host paints, the builder completes the list, and the
// receptor reads the finished job back through the page table, following every edge record to the levels it names.
#include "builder/hardware/job_reader.h"
#include "builder/kwlg/hardware_tables.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/test_host.h"
#include "revorav/support/quad_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using velk::levels::hw::kLevelListEnd;

constexpr SO_PixelFormat kRgb8{8, false, false, 3, GBC_MODEL_ADDITIVE};

// An 8-bit RGB colour already in the render space.
GOP_Operand rgb_operand(uint16_t r, uint16_t g, uint16_t b) {
    GOP_Operand op{};
    op.go_OpType = GOP_OPERAND_COLOR;
    op.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
    op.colour.bits = 8;
    op.colour.channels = 3;
    op.colour.values[0] = r;
    op.colour.values[1] = g;
    op.colour.values[2] = b;
    return op;
}

// What a finished hardware list holds, read as the raster hardware reads it.
struct ReadList {
    test::ParsedJob job;
    uint32_t levels = 0;
    std::vector<uint32_t> states;                // LST
    std::vector<uint32_t> fills;                 // LFT, two words a slot
    std::vector<std::vector<uint32_t>> records;  // every edge record of the job
    // Per record: the levels it names, from its run or its level list.
    std::vector<std::vector<uint32_t>> named;
    std::set<uint32_t> lists_read;
};

uint8_t byte_at(const test::HardwareMemory& m, jva a) {
    return static_cast<uint8_t>(m.word(a & ~3u) >> (8 * (a & 3)));
}

// The level indices of a list up to its end byte.
std::vector<uint32_t> read_level_list(const test::HardwareMemory& m, jva at) {
    std::vector<uint32_t> out;
    for (int guard = 0; guard < 4096; ++guard) {
        const uint8_t first = byte_at(m, at);
        if ((first & 3) == 3) return out;
        if ((first & 1) == 0) {
            out.push_back((first | uint32_t{byte_at(m, at + 1)} << 8) >> 1);
            at += 2;
        } else {
            EXPECT_EQ(first & 3, 1u) << "entry at " << at;
            out.push_back((first | uint32_t{byte_at(m, at + 1)} << 8 | uint32_t{byte_at(m, at + 2)} << 16) >> 2);
            at += 3;
        }
    }
    ADD_FAILURE() << "a level list without its end byte";
    return out;
}

ReadList read_list(const VELK_DisplayList& list) {
    ReadList r;
    const test::HardwareMemory m{list};
    EXPECT_EQ(m.word(0), 11u) << "the initial goto opens the heap";
    r.job = test::parse_job(m, m.word(4), list.page_table.page_size);
    r.levels = list.statistics.levels;
    const auto* lst = r.job.set_reg(0x28FD);
    const auto* lft = r.job.set_reg(0x2E7C);
    const auto* level_list = r.job.set_reg(0x28FC);
    EXPECT_TRUE(lst && lft && level_list);
    if (!lst || !lft || !level_list) return r;
    r.states = m.words(lst->value, r.levels);
    r.fills = m.words(lft->value, 2 * r.levels);
    std::vector<uint32_t> pending;
    for (const auto& in : r.job.instructions) {
        if (in.opcode != 6 && in.opcode != 134) continue;
        pending.insert(pending.end(), in.data.begin(), in.data.end());
        if (in.opcode == 134) continue;
        for (size_t i = 0; i + 1 < pending.size();) {
            const uint32_t w0 = pending[i], w1 = pending[i + 1];
            const uint32_t size = (w1 >> 24 & 3) + 3;
            std::vector<uint32_t> record(pending.begin() + static_cast<ptrdiff_t>(i),
                                         pending.begin() + static_cast<ptrdiff_t>(std::min(i + size, pending.size())));
            const bool has_level_byte = w1 >> 26 & 1;
            uint8_t bytes[4];
            std::memcpy(bytes, &record[2], 4);
            const uint32_t level_byte = has_level_byte ? bytes[0] : 0;
            std::vector<uint32_t> named;
            if (w0 >> 7 & 1) {
                for (uint32_t k = 0; k <= level_byte; ++k) named.push_back((w1 & 0xFFFFFF) + k);
            } else {
                const jva at = level_list->value + (w1 & 0xFFFFFF);
                EXPECT_EQ(at % 16, 0u) << "a list starts on 16 bytes";
                named = read_level_list(m, at);
                r.lists_read.insert(at);
            }
            r.records.push_back(std::move(record));
            r.named.push_back(std::move(named));
            i += size;
        }
        pending.clear();
    }
    return r;
}

// A hardware list's host: the list is read in the receptor, then handed back.
struct HardwarePage {
    test::Host host;
    VYM_DrawingContextTable table{};
    std::vector<ReadList> lists;
    uint32_t width, height;

    HardwarePage(uint32_t w, uint32_t h) : width(w), height(h) {
        host.form = VELK_LIST_HARDWARE;
        host.configuration.memory_size = uint64_t{16} << 20;
        host.configuration.glyph_edges = 1;
        host.colour_ticket.render = kRgb8;
        host.colour_ticket.output = kRgb8;
        host.on_notify = [this](VELK_DisplayList* list) {
            lists.push_back(read_list(*list));
            host.render_and_delete(list);
        };
        EXPECT_TRUE(host.start());
        EXPECT_TRUE(host.face(&table, width, height)) << host.errors.text;
    }

    bool paint(const GSH_ShapeHolder& shape, uint16_t r, uint16_t g, uint16_t b, KWVL_ClipInEffect* clips = nullptr) {
        GOP_Operand colour = rgb_operand(r, g, b);
        VYM_Operand operand{};
        operand.operand = &colour;
        return table.object_paint.function(&table, 0, 0, nullptr, &shape, 0, clips, &operand, nullptr, nullptr);
    }
    bool finish() { return table.drawing_finish.function(&table); }
};

TEST(HardwarePage, FlatObjectsAndAClipBuildAJobWhoseRecordsNameTheirLevels) {
    HardwarePage page(120, 90);
    GSH_Shape rectangle{};
    rectangle.kind = GSH_DEVICE_RECTANGLE;
    rectangle.matrix = {1, 0, 0, 1, 5, 5};
    rectangle.rectangle = {40, 30};
    const GSH_ShapeHolder rectangle_holder{&rectangle, {nullptr}, nullptr};
    ASSERT_TRUE(page.paint(rectangle_holder, 0xFF, 0, 0)) << page.host.errors.text;

    revorav::QuadPath diamond({60, 10}, {90, 40}, {60, 70}, {30, 40});
    GSH_Shape path{};
    path.kind = GSH_PATH;
    path.matrix = {1, 0, 0, 1, 0, 0};
    path.winding = GSH_NON_ZERO;
    const GSH_ShapeHolder diamond_holder{&path, {&diamond.path()}, nullptr};
    ASSERT_TRUE(page.paint(diamond_holder, 0, 0x80, 0)) << page.host.errors.text;

    // Two objects under one clip, with an unclipped one between them: the clip's run breaks and opens again.
    revorav::QuadPath window{GGO_Box{20, 20, 100, 80}};
    GSH_Shape clip_shape = path;
    GSH_ShapeHolder clip_holder{&clip_shape, {&window.path()}, nullptr};
    KWVL_ClipInEffect clip{VYM_CLIP_LAST, 1, clip_holder, nullptr, nullptr, 7};
    revorav::QuadPath wide{GGO_Box{0, 50, 120, 60}};
    const GSH_ShapeHolder wide_holder{&path, {&wide.path()}, nullptr};
    ASSERT_TRUE(page.paint(wide_holder, 0, 0, 0xFF, &clip)) << page.host.errors.text;
    ASSERT_TRUE(page.paint(rectangle_holder, 0x10, 0x20, 0x30)) << page.host.errors.text;
    revorav::QuadPath tall{GGO_Box{70, 0, 80, 90}};
    const GSH_ShapeHolder tall_holder{&path, {&tall.path()}, nullptr};
    ASSERT_TRUE(page.paint(tall_holder, 0xFF, 0xFF, 0, &clip)) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;

    ASSERT_EQ(page.lists.size(), 1u);
    const ReadList& r = page.lists[0];
    EXPECT_EQ(test::page_lines(r.job), 90u);
    ASSERT_GE(r.levels, 6u) << "five objects, two clip levels and the backdrop";
    ASSERT_FALSE(r.records.empty());

    // Every record names levels that exist; object levels and clip levels are told apart by their LST words.
    std::set<uint32_t> clip_levels;
    for (size_t i = 0; i < r.named.size(); ++i) {
        ASSERT_FALSE(r.named[i].empty()) << "record " << i;
        for (uint32_t level : r.named[i]) {
            ASSERT_LT(level, r.levels) << "record " << i;
            EXPECT_EQ(r.states[level] & 1, 1u) << "level " << level << " is in use";
        }
        const uint32_t first = r.named[i][0];
        if (r.states[first] & 0x10000) {
            clip_levels.insert(first);
            ASSERT_GE(r.named[i].size(), 2u) << "a clip's list holds its clip level and the levels under it";
            for (size_t k = 1; k < r.named[i].size(); ++k) {
                EXPECT_EQ(r.states[r.named[i][k]] & 0x10000, 0u);
                EXPECT_EQ(r.states[r.named[i][k]] >> 10 & 0x1F, 1u) << "one inside clip in effect";
            }
        }
    }
    EXPECT_EQ(clip_levels.size(), 2u) << "the clip's edges, drawn again for its second run";

    // The red rectangle's level: the direct 8-bit form, its colour in w1.
    bool red = false, blue_clipped = false;
    for (uint32_t level = 0; level < r.levels; ++level) {
        const uint32_t w0 = r.fills[2 * level], w1 = r.fills[2 * level + 1];
        if ((w0 & 3) == 3 && (w1 & 0xFFFFFF) == 0x0000FF && (r.states[level] & 0x10000) == 0) red = true;
        if ((w0 & 3) == 3 && (w1 & 0xFFFFFF) == 0xFF0000 && (r.states[level] >> 10 & 0x1F) == 1) blue_clipped = true;
    }
    EXPECT_TRUE(red);
    EXPECT_TRUE(blue_clipped);
    page.host.stop();
}

}  // namespace
