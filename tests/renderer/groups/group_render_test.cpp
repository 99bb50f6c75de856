// Group-structured lists against the same page built as a plain list, and both against the per-pixel painter.
#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "../core/test_page.h"
#include "display_list/groups.h"
#include "host/guarded_buffer.h"
#include "renderer/core/memory_sizing.h"
#include "renderer/render_records.h"
#include "support/pixel_formats.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"

namespace {

using test::TestPage;
using velk::HrGroupKind;

using test::grey8;

// What a band rendered: pixels, attribute bytes, and per line the bound pair and the attribute values met.
struct Result {
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> attributes;
    std::vector<SO_BoundPair> bounds;
    std::vector<std::vector<uint8_t>> values;
    bool ok = false;
    std::string error;
    bool failure_recorded = false;
};

// Renders the ticket's band in calls of `lines` lines. The buffers' data pointers stay at their start and each call
// names its first row by the offset, as a host that keeps one page buffer does.
Result render(VELK_DisplayList& list, GGO_IntBox band, int32_t lines, uint32_t group_mode = SO_GROUPS_ALL,
              int repeats = 1, uint32_t bits = 8, uint32_t channels = 1, size_t fail_at = SIZE_MAX,
              bool attribute_plane = true) {
    test::TestArena arena(16384);
    test::TestAllocator allocator;
    if (fail_at != SIZE_MAX) allocator.fail_request(fail_at);
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    Result result;
    const int32_t width = band.x1 - band.x0, height = band.y1 - band.y0;
    for (int pass = 0; pass < repeats; ++pass) {
        SO_RenderTicket ticket{};
        ticket.version = SO_TICKET_VERSION;
        ticket.output_format = grey8();
        ticket.output_format.bits = bits;
        ticket.output_format.channels = channels;
        ticket.render_format = grey8();
        ticket.render_format.channels = channels;
        ticket.band = band;
        ticket.group_mode = group_mode;
        const int32_t stride = (width * int32_t(bits * channels) + 7) / 8;
        result.pixels.assign(size_t(stride) * height, 0x55);
        result.attributes.assign(size_t(width) * height, 0x66);
        result.bounds.assign(height, {});
        result.values.assign(height, {});
        SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
        if (!instance) {
            EXPECT_NE(fail_at, SIZE_MAX);
            result.ok = false;
            result.failure_recorded = errors.level != 0;
            return result;
        }
        EXPECT_TRUE(SO_accept_dl(instance, &list, nullptr));
        result.ok = SO_init_render(instance, &ticket, nullptr);
        for (int32_t y = band.y0; result.ok && y < band.y1; y += lines) {
            const int32_t asked = std::min(lines, band.y1 - y);
            const int32_t row = y - band.y0;
            SO_OutBufDesc colour{result.pixels.data(), uint32_t(result.pixels.size()), stride, int32_t(channels),
                                 row * stride};
            SO_OutBufs out{};
            out.buffer_count = 1;
            out.buffers = &colour;
            if (attribute_plane) {
                out.attribute = {result.attributes.data(), uint32_t(result.attributes.size()), width, 1, row * width};
            }
            std::vector<SO_BoundPair> pairs(asked);
            std::vector<SO_AttributeList> records(asked);
            SO_OutInfo info{};
            info.attribute_lists = records.data();
            info.collect_mode = SO_INFO_PER_LINE;
            info.bound_pair_count = asked;
            info.bound_pairs = pairs.data();
            result.ok = SO_render(instance, asked, &out, &info) == asked;
            for (int32_t i = 0; i < asked; ++i) {
                result.bounds[row + i] = pairs[i];
                result.values[row + i].assign(records[i].values, records[i].values + records[i].count);
            }
        }
        if (!result.ok) result.error = std::string(errors.text) + " code " + std::to_string(errors.code);
        result.failure_recorded = errors.level != 0;
        SO_delete(instance);
    }
    return result;
}

void expect_painted(const TestPage& page, const Result& result, GGO_IntBox band) {
    ASSERT_TRUE(result.ok) << result.error;
    const int32_t width = band.x1 - band.x0;
    int failures = 0;
    for (int32_t y = band.y0; y < band.y1; ++y) {
        for (int32_t x = band.x0; x < band.x1; ++x) {
            const uint8_t got = result.pixels[size_t(y - band.y0) * width + (x - band.x0)];
            if (got != page.expected(x, y) && ++failures < 10) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(got) << " for " << int(page.expected(x, y));
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// The same output, attribute plane and per-line records; the group render's bound pairs cover the plain one's.
void expect_same(const Result& plain, const Result& groups) {
    ASSERT_TRUE(plain.ok) << plain.error;
    ASSERT_TRUE(groups.ok) << groups.error;
    EXPECT_EQ(plain.pixels, groups.pixels);
    EXPECT_EQ(plain.attributes, groups.attributes);
    for (size_t line = 0; line < plain.bounds.size(); ++line) {
        const SO_BoundPair p = plain.bounds[line], g = groups.bounds[line];
        if (p.min <= p.max) {
            EXPECT_LE(g.min, p.min) << "line " << line;
            EXPECT_GE(g.max, p.max) << "line " << line;
        }
        for (uint8_t v : plain.values[line]) {
            EXPECT_NE(std::find(groups.values[line].begin(), groups.values[line].end(), v), groups.values[line].end())
                << "line " << line << " value " << int(v);
        }
    }
}

// A page of objects, each its own group, built either as a plain list or group-structured in `slots` band slots.
class GroupedPage {
public:
    struct Group {
        HrGroupKind kind;
        GGO_IntBox box;  // content box, x1 and y1 exclusive
        uint16_t weight = 1;
        std::vector<int> clips;  // indices of clips()
    };

    GroupedPage(uint32_t width, uint32_t height, bool grouped) : page(width, height), grouped_(grouped) {}

    // A rectangle object in a group of its own, clipped inside the given clip rectangles (shared by index). A flagged
    // clip is one rectangle edge with the clip flag, as a rotated device rectangle is.
    void rectangle(uint8_t colour, GGO_IntBox r, HrGroupKind kind = HrGroupKind::plain, std::vector<int> clips = {},
                   bool flagged_clip = false) {
        const int id = int(groups_.size());
        if (grouped_) page.in_group(id);
        VELK_ObjectLevel& level = page.level(colour);
        levels_.push_back(&level);
        page.rectangle(&level.head, r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0);
        for (int c : clips) {
            const GGO_IntBox cr = clip_boxes_[c];
            if (grouped_) page.in_group(kClipIds + c * 64 + id);
            if (flagged_clip) {
                VELK_ClipLevel& clip = page.clip(level, velk::ClipSense::inside);
                VELK_EdgeEntry& entry = page.rectangle(&clip.head, cr.x0, cr.y0, cr.x1 - cr.x0, cr.y1 - cr.y0);
                // Its crossings count the clip counter down on entering.
                entry.inside_rectangle = 1;
                entry.direction = 0;
                continue;
            }
            page.polygon(&page.clip(level, velk::ClipSense::inside).head, {{cr.x0 * 16, cr.y0 * 16},
                                                                           {cr.x1 * 16, cr.y0 * 16},
                                                                           {cr.x1 * 16, cr.y1 * 16},
                                                                           {cr.x0 * 16, cr.y1 * 16}});
        }
        groups_.push_back({kind, r, 1, clips});
    }

    // A 1-bit mask object in a group of its own; its top row lies on line y.
    void glyph(uint8_t colour, int32_t x, int32_t y, uint16_t width, const std::vector<std::vector<uint8_t>>& rows,
               HrGroupKind kind, bool set_bits_paint = true) {
        if (grouped_) page.in_group(int(groups_.size()));
        page.mask(&page.level(colour).head, x, y, width, rows, set_bits_paint);
        groups_.push_back({kind, {x, y, x + width, y + int32_t(rows.size())}, 1, {}});
    }

    // A rectangle painted with an image fill, in a group of its own.
    void image(VELK_ImageFill& fill, GGO_IntBox r, HrGroupKind kind) {
        rectangle(1, r, kind);
        VELK_FillHandle& handle = handles_.emplace_back();
        handle = VELK_FillHandle{};
        handle.kind = velk::FillKind::object;
        handle.object = &fill.head;
        last_level().fill = &handle;
    }
    VELK_ObjectLevel& last_level() { return *levels_.back(); }

    int clip_box(GGO_IntBox box) {
        clip_boxes_.push_back(box);
        return int(clip_boxes_.size()) - 1;
    }

    void set_weight(uint16_t weight) { groups_.back().weight = weight; }

    VELK_DisplayList& finish(uint32_t slots) {
        VELK_DisplayList& list = page.finish();
        if (!grouped_) return list;
        list.group_structured = 1;
        list.band_count = slots;
        lowest_.assign(slots, nullptr);
        top_.assign(slots, nullptr);
        last_sweep_.assign(slots, nullptr);
        const uint32_t slot_height = list.height / slots;
        // One clip record per clip and group: a clip level belongs to one object, so each group gets its own edges,
        // all under one clip key.
        for (size_t i = 0; i < groups_.size(); ++i) {
            const Group& wanted = groups_[i];
            VELK_HrGroup& g = records_.emplace_back();
            g = VELK_HrGroup{};
            g.z = int32_t(i + 1);
            g.kind = wanted.kind;
            g.edge_box = wanted.box;
            g.clip_box = velk::kUnclippedBox;
            g.clip_bottom = velk::kNoClipBottom;
            g.size_weight = wanted.weight;
            page.attach(int(i), g.lists, &g);
            if (!wanted.clips.empty()) {
                VELK_ClipSet& set = sets_.emplace_back();
                set = VELK_ClipSet{};
                for (size_t c = 0; c < wanted.clips.size(); ++c) {
                    VELK_Clip& clip = clip_records_.emplace_back();
                    clip = VELK_Clip{};
                    clip.kind = velk::ClipKind::inside;
                    page.attach(kClipIds + wanted.clips[c] * 64 + int(i), clip.lists, nullptr);
                    set.clips[c] = &clip;
                    const GGO_IntBox cb = clip_boxes_[wanted.clips[c]];
                    g.clip_bottom = std::max(g.clip_bottom, cb.y1);
                    g.clip_key = g.clip_key * 31 + uint32_t(wanted.clips[c]) + 1;
                }
                g.clip_sets = &set;
                g.inside_clips = uint16_t(wanted.clips.size());
            }
            const uint32_t slot = std::min<uint32_t>(slots - 1, uint32_t(std::max(0, wanted.box.y0)) / slot_height);
            g.lower = top_[slot];
            if (top_[slot]) {
                top_[slot]->next = top_[slot]->upper = top_[slot]->meta = &g;
            } else {
                lowest_[slot] = &g;
            }
            top_[slot] = &g;
            if (g.kind == HrGroupKind::sweep) last_sweep_[slot] = &g;
        }
        list.band_lowest = lowest_.data();
        list.band_top = top_.data();
        list.band_last_sweep = last_sweep_.data();
        return list;
    }

    TestPage page;

private:
    static constexpr int kClipIds = 1000;
    bool grouped_;
    std::vector<Group> groups_;
    std::vector<GGO_IntBox> clip_boxes_;
    std::deque<VELK_HrGroup> records_;
    std::deque<VELK_Clip> clip_records_;
    std::deque<VELK_ClipSet> sets_;
    std::vector<VELK_HrGroup*> lowest_, top_, last_sweep_;
    std::vector<VELK_ObjectLevel*> levels_;
    std::deque<VELK_FillHandle> handles_;
};

// A page with overlapping objects in several slots, a sweep group in the middle, and a clip shared by groups of
// different slots.
void fill_page(GroupedPage& page) {
    const int shared = page.clip_box({6, 4, 40, 50});
    page.rectangle(10, {2, 1, 30, 20});
    page.rectangle(20, {10, 5, 44, 28}, HrGroupKind::plain, {shared});
    page.rectangle(30, {0, 18, 25, 40}, HrGroupKind::sweep);
    page.rectangle(40, {20, 22, 47, 33});
    page.rectangle(50, {3, 30, 35, 46}, HrGroupKind::plain, {shared});
    page.rectangle(60, {30, 41, 48, 47});
    page.rectangle(70, {5, 7, 9, 44});  // tall: it outlives every slot it meets
}

struct Case {
    uint32_t slots;
    int32_t lines;
    uint32_t overlap;
};

class GroupedEqualsPlain : public ::testing::TestWithParam<Case> {};

TEST_P(GroupedEqualsPlain, InPixelsAttributesAndRecords) {
    const Case c = GetParam();
    const GGO_IntBox band{0, 0, 48, 48};
    GroupedPage plain(48, 48, false);
    fill_page(plain);
    VELK_DisplayList& plain_list = plain.finish(c.slots);
    const Result expected = render(plain_list, band, 48);
    expect_painted(plain.page, expected, band);

    GroupedPage grouped(48, 48, true);
    fill_page(grouped);
    VELK_DisplayList& list = grouped.finish(c.slots);
    list.overlap_area = c.overlap;
    // Rendered twice: the second render restores what the first changed in the list.
    const Result first = render(list, band, c.lines);
    expect_same(expected, first);
    const Result second = render(list, band, c.lines);
    expect_same(expected, second);
}

INSTANTIATE_TEST_SUITE_P(SlotsBandsAndOverlap, GroupedEqualsPlain,
                         ::testing::Values(Case{1, 48, 0}, Case{1, 7, 0}, Case{4, 48, 0}, Case{4, 7, 0}, Case{4, 1, 0},
                                           Case{6, 9, 0}, Case{4, 7, 6'542'880}, Case{4, 7, 6'542'881},
                                           Case{1, 48, 6'542'881}));

}  // namespace

namespace {

TEST(GroupRender, ASubRectangleOfThePageLandsWhereTheSweepDoes) {
    // Odd x0 and y0: group boxes are addressed from the call's own first row and the band's first column.
    const GGO_IntBox band{5, 3, 45, 44};
    GroupedPage grouped(48, 48, true);
    fill_page(grouped);
    VELK_DisplayList& list = grouped.finish(4);
    for (int32_t lines : {41, 6, 1}) {
        SCOPED_TRACE(lines);
        expect_painted(grouped.page, render(list, band, lines), band);
    }
}

TEST(GroupRender, GroupModesDrawOnlyTheTopMostGroup) {
    const GGO_IntBox band{0, 0, 48, 48};
    GroupedPage grouped(48, 48, true);
    fill_page(grouped);
    VELK_DisplayList& list = grouped.finish(4);
    const GGO_IntBox top{5, 7, 9, 44};
    const auto inside = [&](int32_t x, int32_t y) { return x >= top.x0 && x < top.x1 && y >= top.y0 && y < top.y1; };
    // Top only: the page is blank but for the top group. Within the top group: no other object shows.
    const Result only = render(list, band, 7, SO_GROUPS_TOP_ONLY);
    const Result within = render(list, band, 7, SO_GROUPS_WITHIN_TOP);
    ASSERT_TRUE(only.ok) << only.error;
    ASSERT_TRUE(within.ok) << within.error;
    int failures = 0;
    for (int32_t y = 0; y < 48; ++y) {
        for (int32_t x = 0; x < 48; ++x) {
            const size_t i = size_t(y) * 48 + x;
            const bool bad_only = only.pixels[i] != (inside(x, y) ? 70 : test::kWhite);
            // Spans where the top group does not paint are left alone; only lines' leading background is written.
            const uint8_t w = within.pixels[i];
            const bool bad_within = inside(x, y) ? w != 70 : w != 0x55 && w != test::kWhite;
            if ((bad_only || bad_within) && ++failures < 6) {
                ADD_FAILURE() << x << "," << y << ": top only " << int(only.pixels[i]) << ", within top "
                              << int(within.pixels[i]);
            }
        }
    }
    EXPECT_EQ(failures, 0);
    // The pass weights are back at rest: a plain render afterwards draws the whole page.
    expect_painted(grouped.page, render(list, band, 48), band);
}

TEST(GroupRender, AGroupWhoseBottomIsTheBandsEndStaysForTheNextBand) {
    // Slots of 12 lines, bands of 12 lines: the first group ends exactly at the first band's end line.
    const GGO_IntBox band{0, 0, 48, 48};
    GroupedPage grouped(48, 48, true);
    grouped.rectangle(10, {2, 1, 30, 12});
    grouped.rectangle(20, {10, 11, 44, 24});
    grouped.rectangle(30, {0, 12, 25, 13});
    VELK_DisplayList& list = grouped.finish(4);
    expect_painted(grouped.page, render(list, band, 12), band);
    expect_painted(grouped.page, render(list, band, 12), band);
}

TEST(GroupRender, AnEmptyListDrawsTheBackground) {
    GroupedPage grouped(16, 16, true);
    VELK_DisplayList& list = grouped.finish(2);
    const Result result = render(list, {0, 0, 16, 16}, 5);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.pixels, std::vector<uint8_t>(256, test::kWhite));
}

}  // namespace

namespace {

TEST(GroupRender, AClipOfFlaggedEdgesClipsAGroupDrawnOnItsOwn) {
    const GGO_IntBox band{0, 0, 32, 32};
    GroupedPage grouped(32, 32, true);
    const int clip = grouped.clip_box({4, 6, 20, 30});
    grouped.rectangle(10, {0, 0, 32, 10});
    grouped.rectangle(20, {2, 2, 28, 26}, HrGroupKind::plain, {clip}, /*flagged_clip=*/true);
    VELK_DisplayList& list = grouped.finish(2);
    // The first render draws the clipped group on its own; the repeated one sweeps everything.
    for (int32_t lines : {5, 32, 5}) {
        SCOPED_TRACE(lines);
        expect_painted(grouped.page, render(list, band, lines), band);
    }
}

}  // namespace

namespace {

// Glyphs of both polarities and rectangles (one leftwards, one off the band), over a swept page.
void fill_direct_page(GroupedPage& page, bool direct) {
    const auto kind = [&](HrGroupKind k) { return direct ? k : HrGroupKind::plain; };
    page.rectangle(200, {0, 0, 40, 40}, HrGroupKind::sweep);
    page.rectangle(90, {3, 2, 31, 9}, kind(HrGroupKind::rectangle));
    page.rectangle(80, {-6, 20, 4, 37}, kind(HrGroupKind::rectangle));
    const std::vector<std::vector<uint8_t>> rows{{0x3C, 0x80}, {0x5A, 0xFF}, {0xFF, 0x01}, {0x00, 0x00}, {0x81, 0x7E}};
    page.glyph(0, 5, 10, 16, rows, kind(HrGroupKind::black_glyphs));
    page.glyph(0, 22, 3, 13, rows, kind(HrGroupKind::black_glyphs), /*set_bits_paint=*/false);
    page.glyph(40, 9, 30, 16, rows, kind(HrGroupKind::glyphs));
    page.glyph(0, 33, 37, 16, rows, kind(HrGroupKind::black_glyphs));  // past the right edge and the bottom
}

TEST(DirectPaths, DrawWhatTrackingDraws) {
    const GGO_IntBox band{0, 0, 40, 40};
    GroupedPage tracked(40, 40, true);
    fill_direct_page(tracked, false);
    VELK_DisplayList& tracked_list = tracked.finish(4);
    GroupedPage direct(40, 40, true);
    fill_direct_page(direct, true);
    VELK_DisplayList& direct_list = direct.finish(4);
    for (int32_t lines : {40, 7, 1}) {
        SCOPED_TRACE(lines);
        const Result expected = render(tracked_list, band, lines);
        expect_painted(tracked.page, expected, band);
        expect_same(expected, render(direct_list, band, lines));
    }
}

// Seeded masks from one column to past two of the writer's 56-column chunks, at every bit alignment and of both
// polarities, some past the page's edges, over a swept rectangle; in grey and in RGB, whose pixels are three bytes,
// with an attribute plane and without one, whose writer is another loop.
void fill_seeded_glyphs(GroupedPage& page, uint32_t seed, bool direct) {
    std::mt19937 random(seed);
    page.rectangle(200, {0, 0, 200, 60}, HrGroupKind::sweep);
    for (int g = 0; g < 24; ++g) {
        const auto width = uint16_t(1 + random() % 140);
        std::vector<std::vector<uint8_t>> rows(1 + random() % 16, std::vector<uint8_t>((width + 7) / 8));
        for (auto& row : rows) {
            for (uint8_t& byte : row) byte = random() % 3 == 0 ? 0xFF : uint8_t(random());
        }
        const int32_t x = int32_t(random() % 230) - 20, y = int32_t(random() % 58);
        const bool black = random() % 2 == 0;
        const HrGroupKind kind = !direct ? HrGroupKind::plain : black ? HrGroupKind::black_glyphs : HrGroupKind::glyphs;
        page.glyph(black ? 0 : uint8_t(20 + 9 * g), x, y, width, rows, kind, random() % 4 != 0);
    }
}

TEST(DirectPaths, SeededMasksDrawWhatTrackingDraws) {
    const GGO_IntBox band{0, 0, 200, 60};
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        for (const uint32_t channels : {1u, 3u}) {
            for (const int32_t lines : {60, 7}) {
                for (const bool plane : {true, false}) {
                    SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << channels << " channels, calls of "
                                                    << lines << " lines" << (plane ? "" : ", no attribute plane"));
                    // A list rendered before is swept whole, so each render takes fresh lists.
                    GroupedPage tracked(200, 60, true);
                    fill_seeded_glyphs(tracked, seed, false);
                    GroupedPage direct(200, 60, true);
                    fill_seeded_glyphs(direct, seed, true);
                    expect_same(render(tracked.finish(3), band, lines, SO_GROUPS_ALL, 1, 8, channels, SIZE_MAX, plane),
                                render(direct.finish(3), band, lines, SO_GROUPS_ALL, 1, 8, channels, SIZE_MAX, plane));
                }
            }
        }
    }
}

// A host may lay its rows closer than the band is wide, so that each row's last pixel is the next row's first. A
// rectangle drawn directly over the whole band copies its first row into rows that overlap it, and leaves every
// byte its own.
TEST(DirectPaths, RowsCloserThanTheBandIsWide) {
    constexpr int32_t kSize = 24, kStride = kSize - 1;
    constexpr uint8_t kGrey = 90;
    const GGO_IntBox band{0, 0, kSize, kSize};
    GroupedPage page(kSize, kSize, true);
    page.rectangle(kGrey, band, HrGroupKind::rectangle);
    VELK_DisplayList& list = page.finish(1);
    test::TestArena arena(16384);
    test::TestAllocator allocator;
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = ticket.render_format = grey8();
    ticket.band = band;
    host::GuardedBuffer memory(size_t(kStride) * (kSize - 1) + kSize, 0x55);
    SO_OutBufDesc colour{memory.data(), uint32_t(memory.size()), kStride, 1, 0};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &colour;
    SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
    ASSERT_TRUE(SO_accept_dl(instance, &list, nullptr));
    ASSERT_TRUE(SO_init_render(instance, &ticket, nullptr)) << errors.text;
    EXPECT_EQ(SO_render(instance, kSize, &out, nullptr), kSize) << errors.text;
    for (size_t i = 0; i < memory.size(); ++i) ASSERT_EQ(memory[i], kGrey) << "byte " << i;
    SO_delete(instance);
}

TEST(DirectPaths, BlackGlyphsInOneBitOutput) {
    // Black at one bit is a clear bit; the sub-rectangle starts inside a byte.
    for (const GGO_IntBox band : {GGO_IntBox{0, 0, 40, 40}, GGO_IntBox{5, 1, 38, 40}}) {
        GroupedPage tracked(40, 40, true);
        fill_direct_page(tracked, false);
        VELK_DisplayList& tracked_list = tracked.finish(2);
        GroupedPage direct(40, 40, true);
        fill_direct_page(direct, true);
        VELK_DisplayList& direct_list = direct.finish(2);
        const Result expected = render(tracked_list, band, 6, SO_GROUPS_ALL, 1, 1);
        const Result got = render(direct_list, band, 6, SO_GROUPS_ALL, 1, 1);
        ASSERT_TRUE(expected.ok) << expected.error;
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(expected.pixels, got.pixels);
    }
}

}  // namespace

namespace {

// A 5 x 4 RGB image stored 8 columns wide, enlarged by 3 and 2, in each of the four quarter turns.
struct TestImage {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(8 * 4 * 3);
    VELK_ImageFill fill{};

    TestImage(double a, double b, double c, double d, int32_t x0, int32_t y0) {
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + 3);
        fill.head.type = velk::FillType::image;
        fill.width = 5;
        fill.height = 4;
        fill.stored_width = 8;
        fill.stored_height = 4;
        fill.channels = 3;
        fill.depth_code = GNC_DEPTH_8;
        fill.data = pixels.data();
        fill.uncompressed_size = pixels.size();
        fill.u_per_x = a;
        fill.v_per_x = b;
        fill.u_per_y = c;
        fill.v_per_y = d;
        fill.x0 = x0;
        fill.y0 = y0;
        fill.cached_line = velk::kNoCachedLine;
        // The origin maps the box's first corner to the image's own first corner.
        fill.u_offset = a < 0 || c < 0 ? 5 - 1e-9 : 0;
        fill.v_offset = b < 0 || d < 0 ? 4 - 1e-9 : 0;
    }
};

TEST(DirectPaths, ImagesInEveryQuarterTurnSampleTheNearestPixel) {
    const GGO_IntBox band{0, 0, 32, 32};
    const double third = 1.0 / 3, half = 0.5;
    // Steps (a, b, c, d): the source's x and y per device column, and per device line.
    const double turns[4][4] = {{third, 0, 0, half}, {0, third, -half, 0}, {-third, 0, 0, -half}, {0, -third, half, 0}};
    for (const auto& t : turns) {
        SCOPED_TRACE(t[0] + 2 * t[1]);
        TestImage image(t[0], t[1], t[2], t[3], 3, 5);
        TestImage clamped(t[0], t[1], t[2], t[3], 20, 14);  // its box reaches past the image: edges repeat
        const GGO_IntBox boxes[2] = {{3, 5, 18, 13}, {18, 12, 31, 30}};
        GroupedPage page(32, 32, true);
        page.rectangle(200, {0, 0, 32, 32}, HrGroupKind::sweep);
        page.image(image.fill, boxes[0], HrGroupKind::simple_image);
        page.image(clamped.fill, boxes[1], HrGroupKind::simple_image);
        VELK_DisplayList& list = page.finish(2);
        const Result result = render(list, band, 5, SO_GROUPS_ALL, 1, 8, 3);
        ASSERT_TRUE(result.ok) << result.error;
        int failures = 0;
        for (int32_t y = 0; y < 32; ++y) {
            for (int32_t x = 0; x < 32; ++x) {
                uint8_t want[3] = {200, 200, 200};
                for (int i = 0; i < 2; ++i) {
                    const GGO_IntBox& b = boxes[i];
                    if (x < b.x0 || x >= b.x1 || y < b.y0 || y >= b.y1) continue;
                    const VELK_ImageFill& f = (i == 0 ? image : clamped).fill;
                    const double u = (x - f.x0) * f.u_per_x + (y - f.y0) * f.u_per_y + f.u_offset;
                    const double v = (x - f.x0) * f.v_per_x + (y - f.y0) * f.v_per_y + f.v_offset;
                    const int column = std::clamp(int(std::floor(u)), 0, 4), row = std::clamp(int(std::floor(v)), 0, 3);
                    const uint8_t* sample = (i == 0 ? image : clamped).pixels.data() + (row * 8 + column) * 3;
                    std::copy(sample, sample + 3, want);
                }
                const uint8_t* got = result.pixels.data() + (size_t(y) * 32 + x) * 3;
                if (!std::equal(want, want + 3, got) && ++failures < 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(got[0]) << " for " << int(want[0]);
                }
            }
        }
        EXPECT_EQ(failures, 0);
    }
}

// Seeded enlargements of a 61 x 29 image stored 64 columns wide, upright or half turned, at any phase, in boxes from
// a pixel to longer than the page and some past its sides, each inside its image: drawn straight into the band, each
// pixel is the source pixel under it.
struct SeededImage {
    static constexpr int32_t kWidth = 61, kHeight = 29;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(64 * kHeight * 3);
    VELK_ImageFill fill{};
    GGO_IntBox box;

    explicit SeededImage(std::mt19937& random) {
        for (uint8_t& sample : pixels) sample = uint8_t(random());
        const bool turned = random() % 2 == 0;
        const double a = 0.05 + 0.9 * double(random() % 1000) / 1000;
        const double d = 0.05 + 0.9 * double(random() % 1000) / 1000;
        const int32_t width = 1 + int32_t(random() % std::min(300, int(kWidth / a)));
        const int32_t height = 1 + int32_t(random() % std::min(40, int(kHeight / d)));
        const int32_t x0 = int32_t(random() % 240) - 40, y0 = int32_t(random() % 44);
        box = {x0, y0, x0 + width, y0 + height};
        // The phase leaves the box's far side inside the image.
        const double slack_u = (kWidth - width * a) * double(random() % 100) / 100;
        const double slack_v = (kHeight - height * d) * double(random() % 100) / 100;
        fill.head.type = velk::FillType::image;
        fill.width = kWidth;
        fill.height = kHeight;
        fill.stored_width = 64;
        fill.stored_height = kHeight;
        fill.channels = 3;
        fill.depth_code = GNC_DEPTH_8;
        fill.bits_per_pixel = 24;
        fill.row_stride_bits = 64 * 24;
        fill.data = pixels.data();
        fill.uncompressed_size = pixels.size();
        fill.u_per_x = turned ? -a : a;
        fill.v_per_y = turned ? -d : d;
        fill.x0 = x0;
        fill.y0 = y0;
        fill.cached_line = velk::kNoCachedLine;
        fill.u_offset = turned ? kWidth - 1e-9 - slack_u : slack_u;
        fill.v_offset = turned ? kHeight - 1e-9 - slack_v : slack_v;
    }
};

TEST(DirectPaths, SeededImagesSampleTheNearestPixel) {
    constexpr int32_t kPageWidth = 240, kPageHeight = 48;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::vector<std::unique_ptr<SeededImage>> images;
        for (int i = 0; i < 5; ++i) images.push_back(std::make_unique<SeededImage>(random));
        GroupedPage page(kPageWidth, kPageHeight, true);
        page.rectangle(200, {0, 0, kPageWidth, kPageHeight}, HrGroupKind::sweep);
        for (const auto& image : images) page.image(image->fill, image->box, HrGroupKind::simple_image);
        const Result result = render(page.finish(2), {0, 0, kPageWidth, kPageHeight}, 7, SO_GROUPS_ALL, 1, 8, 3);
        ASSERT_TRUE(result.ok) << result.error;
        int failures = 0;
        for (int32_t y = 0; y < kPageHeight; ++y) {
            for (int32_t x = 0; x < kPageWidth; ++x) {
                uint8_t want[3] = {200, 200, 200};
                for (const auto& image : images) {
                    const GGO_IntBox& b = image->box;
                    if (x < b.x0 || x >= b.x1 || y < b.y0 || y >= b.y1) continue;
                    const VELK_ImageFill& f = image->fill;
                    const double u = (x - f.x0) * f.u_per_x + f.u_offset;
                    const double v = (y - f.y0) * f.v_per_y + f.v_offset;
                    const uint8_t* sample = image->pixels.data() + (int(std::floor(v)) * 64 + int(std::floor(u))) * 3;
                    std::copy(sample, sample + 3, want);
                }
                const uint8_t* got = result.pixels.data() + (size_t(y) * kPageWidth + x) * 3;
                if (!std::equal(want, want + 3, got) && ++failures < 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(got[0]) << " for " << int(want[0]);
                }
            }
        }
        EXPECT_EQ(failures, 0);
    }
}

}  // namespace

namespace {

// What a conversion to rectangles or to outlines covers, as a pixel set.
std::vector<bool> converted(VELK_DisplayList& list, bool take_last, bool with_clips, uint8_t* empty, int32_t mode) {
    test::TestArena arena(16384);
    test::TestAllocator allocator;
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = ticket.render_format = grey8();
    ticket.band = {0, 0, 32, 32};
    SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
    EXPECT_TRUE(SO_accept_dl(instance, &list, nullptr));
    GSH_ShapeHolder* path = SO_render_path(instance, &ticket, empty, take_last, with_clips, mode, nullptr);
    SO_delete(instance);
    std::vector<bool> pixels(32 * 32);
    if (!path) return pixels;
    if (mode == SO_PATH_OUTLINES) {
        // The outline runs through the centres of the pixels at its corners; a point inside each pixel's centre
        // tells which it holds.
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 32; ++x)
                pixels[size_t(y) * 32 + x] = GPA_does_path_paint_point(path->path, {x + 0.75, y + 0.75});
        GMM_free(&allocator, path);
        return pixels;
    }
    for (uint32_t i = 0; i < path->shape->rectangles.count; ++i) {
        const GGO_IntBox r = path->shape->rectangles.boxes[i];
        for (int32_t y = r.y0; y < r.y1; ++y)
            for (int32_t x = r.x0; x < r.x1; ++x) pixels[size_t(y) * 32 + x] = true;
    }
    GMM_free(&allocator, path);
    return pixels;
}

TEST(GroupRender, ConvertingAGroupToAPathWithAndWithoutItsClips) {
    for (int32_t mode : {SO_PATH_RECTANGLES, SO_PATH_OUTLINES}) {
        SCOPED_TRACE(mode);
        GroupedPage grouped(32, 32, true);
        const int clip = grouped.clip_box({4, 6, 20, 30});
        grouped.rectangle(10, {2, 2, 28, 26}, HrGroupKind::plain, {clip});
        grouped.rectangle(20, {0, 28, 8, 31});
        VELK_DisplayList& list = grouped.finish(1);
        list.object_finished = 1;
        const auto inside = [](GGO_IntBox b, int32_t x, int32_t y) {
            return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1;
        };
        uint8_t empty = 9;
        const std::vector<bool> clipped = converted(list, false, true, &empty, mode);
        EXPECT_EQ(empty, 0);
        const std::vector<bool> unclipped = converted(list, false, false, &empty, mode);
        const std::vector<bool> last = converted(list, true, false, &empty, mode);
        for (int32_t y = 0; y < 32; ++y) {
            for (int32_t x = 0; x < 32; ++x) {
                const size_t i = size_t(y) * 32 + x;
                const bool object = inside({2, 2, 28, 26}, x, y);
                EXPECT_EQ(clipped[i], object && inside({4, 6, 20, 30}, x, y)) << x << "," << y;
                EXPECT_EQ(unclipped[i], object) << x << "," << y;
                EXPECT_EQ(last[i], inside({0, 28, 8, 31}, x, y)) << x << "," << y;
            }
        }
        // The last group of an unfinished object is not converted.
        list.object_finished = 0;
        converted(list, true, false, &empty, mode);
        EXPECT_EQ(empty, 0);
        // A slot without a group paints nothing.
        GroupedPage none(32, 32, true);
        converted(none.finish(1), false, false, &empty, mode);
        EXPECT_EQ(empty, 1);
    }
}

}  // namespace

namespace {

TEST(GroupRender, AFailedAllocationIsReportedAndReleasesEverything) {
    const GGO_IntBox band{0, 0, 48, 48};
    GroupedPage plain(48, 48, false);
    fill_page(plain);
    const Result expected = render(plain.finish(4), band, 48);
    bool completed = false;
    for (size_t n = 0; !completed && n < 5000; ++n) {
        GroupedPage grouped(48, 48, true);
        fill_page(grouped);
        VELK_DisplayList& list = grouped.finish(4);
        const Result result = render(list, band, 7, SO_GROUPS_ALL, 1, 8, 1, n);
        if (result.ok) {
            completed = true;
            EXPECT_EQ(result.pixels, expected.pixels) << "request " << n;
        } else {
            EXPECT_TRUE(result.failure_recorded) << "request " << n;
        }
    }
    EXPECT_TRUE(completed);
}

}  // namespace

namespace {

TEST(GroupRender, TheEstimateCountsTheSlotArrays) {
    velk::SO_SizingFacts facts;
    facts.page_width = 100;
    facts.render_format = facts.output_format = grey8();
    const uint64_t plain = velk::so_calc_memory_other_modules(facts, facts.render_format, facts.output_format, 16384,
                                                              16384 - GMM_BLOCK_OVERHEAD);
    facts.group_structured = true;
    facts.band_slots = 12;
    const uint64_t grouped = velk::so_calc_memory_other_modules(facts, facts.render_format, facts.output_format, 16384,
                                                                16384 - GMM_BLOCK_OVERHEAD);
    EXPECT_EQ(grouped - plain, 12u * 28);
}

}  // namespace
