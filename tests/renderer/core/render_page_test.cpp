#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <map>
#include <random>
#include <vector>

#include "renderer/core/band_loop.h"
#include "renderer/core/path_runs.h"
#include "renderer/core/span_levels.h"
#include "renderer/output/output.h"
#include "renderer/render_records.h"
#include "support/pixel_formats.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"
#include "test_page.h"

namespace {

using test::TestPage;

using test::grey8;

struct Render {
    explicit Render(size_t block_size = 16384) : arena(block_size) { GER_init(&errors, nullptr, nullptr); }

    // Renders the ticket's band of the list in calls of `lines` lines into a buffer of the band's size; the
    // buffer's bytes, row after row.
    std::vector<uint8_t> run(VELK_DisplayList& list, GGO_IntBox band, int32_t lines, uint64_t limit = 0) {
        ticket = SO_RenderTicket{};
        ticket.version = SO_TICKET_VERSION;
        ticket.output_format = grey8();
        ticket.render_format = grey8();
        ticket.band = band;
        ticket.memory_limit = limit;
        const int32_t width = band.x1 - band.x0, height = band.y1 - band.y0;
        std::vector<uint8_t> pixels(size_t(width) * height, 0x55);
        SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
        EXPECT_NE(instance, nullptr);
        EXPECT_TRUE(SO_accept_dl(instance, &list, nullptr));
        ok = SO_init_render(instance, &ticket, nullptr);
        instance->every_crossing_decided = every_crossing_decided;
        SO_OutBufDesc colour{pixels.data(), uint32_t(pixels.size()), width, 1, 0};
        SO_OutBufs out{};
        out.buffer_count = 1;
        out.buffers = &colour;
        for (int32_t y = band.y0; ok && y < band.y1; y += lines) {
            const int32_t asked = std::min(lines, band.y1 - y);
            ok = SO_render(instance, asked, &out, nullptr) == asked;
            // The data pointer is back at the band's start; the offset has moved on.
            EXPECT_EQ(colour.data, pixels.data());
        }
        SO_delete(instance);
        return pixels;
    }

    test::TestArena arena;
    test::TestAllocator allocator;
    GER_Inst errors;
    SO_RenderTicket ticket;
    bool every_crossing_decided = false;  // the plain road, on the last line of a run too
    bool ok = false;
};

void expect_page(const TestPage& page, const std::vector<uint8_t>& pixels, GGO_IntBox band) {
    const int32_t width = band.x1 - band.x0;
    int failures = 0;
    for (int32_t y = band.y0; y < band.y1; ++y) {
        for (int32_t x = band.x0; x < band.x1; ++x) {
            const uint8_t got = pixels[size_t(y - band.y0) * width + (x - band.x0)];
            if (got != page.expected(x, y) && ++failures < 10) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(got) << " for " << int(page.expected(x, y));
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Renders the band of the list, `lines` at a time, and holds it to the painter.
void expect_render(const TestPage& page, VELK_DisplayList& list, GGO_IntBox band, int32_t lines) {
    Render render;
    const std::vector<uint8_t> pixels = render.run(list, band, lines);
    ASSERT_TRUE(render.ok) << render.errors.text;
    expect_page(page, pixels, band);
}

// The same, walked as one chain and, counted as a page of many edges, with a bucket a column, in bands of the whole
// band and of `few` lines.
void expect_render_in_either_list(const TestPage& page, VELK_DisplayList& list, GGO_IntBox band, int32_t few) {
    for (uint32_t counted : {0u, 20000u}) {
        list.statistics.vector_edges = counted;
        for (int32_t lines : {band.y1 - band.y0, few}) expect_render(page, list, band, lines);
    }
    list.statistics.vector_edges = 0;
}

TEST(RenderPage, OverlappingRectanglesShowTheHighestLevel) {
    TestPage page(40, 30);
    page.rectangle(&page.level(10).head, 2, 3, 20, 10);
    page.rectangle(&page.level(20).head, 10, 8, 25, 15);
    page.rectangle(&page.level(30).head, -5, 20, 8, 20);  // off the left and the bottom
    VELK_ObjectLevel& leftwards = page.level(40);
    page.rectangle(&leftwards.head, 39, 0, -4, 3);  // drawn leftwards from its column
    VELK_DisplayList& list = page.finish();
    const GGO_IntBox band{0, 0, 40, 30};
    expect_render(page, list, band, 30);
}

TEST(RenderPage, PolygonsOfBothFillRulesAgreeWithThePainter) {
    TestPage page(64, 48);
    // A star drawn as one self-crossing outline, under each rule, and a triangle with a slope of every steepness.
    const std::vector<TestPage::Point> star{{32 * 16, 2 * 16},
                                            {44 * 16 + 5, 40 * 16 + 3},
                                            {10 * 16 + 9, 15 * 16},
                                            {54 * 16, 15 * 16 + 8},
                                            {20 * 16, 40 * 16 + 11}};
    page.polygon(&page.level(50, /*non_zero=*/false).head, star);
    VELK_ObjectLevel& second = page.level(60, true, /*opaque=*/false);
    std::vector<TestPage::Point> shifted = star;
    for (auto& p : shifted) p.x += 8 * 16 + 7;
    page.polygon(&second.head, shifted);
    page.polygon(&page.level(70).head, {{3 * 16 + 3, 30 * 16 + 1}, {30 * 16, 47 * 16 + 9}, {1 * 16, 46 * 16}});
    VELK_DisplayList& list = page.finish();
    const GGO_IntBox band{0, 0, 64, 48};
    expect_render(page, list, band, 48);
}

TEST(RenderPage, ClipsInsideAndOutside) {
    TestPage page(32, 32);
    VELK_ObjectLevel& inside = page.level(11);
    page.rectangle(&inside.head, 0, 0, 20, 20);
    page.rectangle(&page.clip(inside, velk::ClipSense::inside).head, 5, 5, 30, 8);
    VELK_ObjectLevel& outside = page.level(22);
    page.rectangle(&outside.head, 10, 10, 20, 20);
    page.polygon(&page.clip(outside, velk::ClipSense::outside).head,
                 {{16 * 16, 8 * 16}, {28 * 16, 20 * 16}, {16 * 16, 32 * 16}, {4 * 16, 20 * 16}});
    VELK_DisplayList& list = page.finish();
    const GGO_IntBox band{0, 0, 32, 32};
    expect_render(page, list, band, 32);
}

TEST(RenderPage, MasksOfEitherPolarityAndScale) {
    TestPage page(48, 40);
    page.rectangle(&page.level(5).head, 0, 0, 48, 40);
    page.mask(&page.level(6).head, 3, 2, 12, {{0x81, 0x30}, {0x00, 0x00}, {0xFF, 0xF0}, {0x5A, 0xA0}});
    page.mask(&page.level(7).head, 20, 1, 8, {{0xFF}, {0x18}, {0x00}, {0x81}}, /*set_bits_paint=*/false);
    page.mask(&page.level(8).head, 30, 20, 5, {{0xA8}, {0x50}}, true, /*scale_shift=*/2);
    page.mask(&page.level(9).head, 0, 0, 16, {{0x00, 0x01}});  // a crossing at the row's very end
    VELK_DisplayList& list = page.finish();
    for (const GGO_IntBox band : {GGO_IntBox{0, 0, 48, 40}, GGO_IntBox{7, 3, 40, 30}}) {
        expect_render(page, list, band, 5);
    }
}

TEST(RenderPage, RowsAtAnOffsetAndStrideLeaveTheBytesAroundThemAlone) {
    TestPage page(30, 20);
    page.rectangle(&page.level(40).head, 3, 2, 20, 15);
    page.polygon(&page.level(41).head, {{0, 0}, {29 * 16, 5 * 16 + 3}, {4 * 16 + 1, 19 * 16}});
    VELK_DisplayList& list = page.finish();
    test::TestArena arena;
    test::TestAllocator allocator;
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.output_format = ticket.render_format = grey8();
    ticket.band = {7, 1, 28, 19};
    constexpr int32_t kStride = 40, kOffset = 5, kGuard = 0x3C;
    std::vector<uint8_t> memory(kOffset + kStride * 18 + 16, kGuard);
    SO_OutBufDesc colour{memory.data(), uint32_t(memory.size()), kStride, 1, kOffset};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &colour;
    SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
    ASSERT_TRUE(SO_accept_dl(instance, &list, nullptr) && SO_init_render(instance, &ticket, nullptr));
    for (int32_t lines : {5, 1, 7, 5}) ASSERT_EQ(SO_render(instance, lines, &out, nullptr), lines);
    SO_delete(instance);
    EXPECT_EQ(colour.offset, kOffset + 18 * kStride);
    for (size_t i = 0; i < memory.size(); ++i) {
        const int64_t row = (int64_t(i) - kOffset) / kStride, column = (int64_t(i) - kOffset) % kStride;
        const bool inside = i >= size_t(kOffset) && row < 18 && column < 21;
        const uint8_t expected = inside ? page.expected(7 + int32_t(column), 1 + int32_t(row)) : kGuard;
        ASSERT_EQ(memory[i], expected) << "byte " << i;
    }
}

// In path mode the painted runs of each line reach the tracker in place of pixels, touching runs merged.
TEST(RenderPage, PathModeHandsThePaintedRunsOfEachLineToTheTracker) {
    TestPage page(40, 30);
    page.rectangle(&page.level(1).head, 2, 3, 10, 10);
    page.rectangle(&page.level(2).head, 12, 5, 10, 20);  // touches the first: one run where both show
    page.polygon(&page.level(3).head, {{25 * 16, 2 * 16}, {39 * 16, 28 * 16}, {28 * 16 + 5, 20 * 16}});
    VELK_DisplayList& list = page.finish();
    struct Collected {
        SOUL_TrackContext tracker{};
        std::map<int32_t, std::vector<std::pair<int32_t, int32_t>>> lines;
    } collected;
    collected.tracker.line_done = [](SO_Inst*, SOUL_TrackContext* tracker, int32_t line) {
        auto& runs = reinterpret_cast<Collected*>(tracker)->lines[line];
        for (int32_t i = 0; i < tracker->run_count; ++i) runs.push_back({tracker->runs[i].start, tracker->runs[i].end});
        return true;
    };
    test::TestArena arena;
    test::TestAllocator allocator;
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.output_format = ticket.render_format = grey8();
    ticket.background_mode = SO_BACKGROUND_KEEP;  // background spans show nothing
    ticket.band = {0, 0, 40, 30};
    SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
    ASSERT_TRUE(SO_accept_dl(instance, &list, nullptr) && SO_init_render(instance, &ticket, nullptr));
    instance->path_tracker = &collected.tracker;
    ASSERT_TRUE(velk::soic_sub_band_render(*instance, 30)) << errors.text;
    GMM_free(&allocator, collected.tracker.runs);
    SO_delete(instance);
    for (int32_t y = 0; y < 30; ++y) {
        std::vector<std::pair<int32_t, int32_t>> expected;
        for (int32_t x = 0; x < 40; ++x) {
            if (page.expected(x, y) == test::kWhite) continue;
            if (!expected.empty() && expected.back().second == x) {
                expected.back().second = x + 1;
            } else {
                expected.push_back({x, x + 1});
            }
        }
        EXPECT_EQ(collected.lines[y], expected) << "line " << y;
    }
}

// Packed output: a whole page and sub-rectangles at odd columns, in bands of several sizes, give the same bits.
TEST(RenderPage, PackedOutputIsTheSameWhereverTheBandAndItsPiecesBegin) {
    TestPage page(70, 40);
    page.rectangle(&page.level(0x00).head, 3, 2, 40, 30);
    page.polygon(&page.level(0xFF, true, false).head, {{10 * 16, 0}, {69 * 16, 20 * 16 + 7}, {5 * 16 + 3, 39 * 16}});
    page.rectangle(&page.level(0x80).head, 30, 10, 9, 9);
    VELK_DisplayList& list = page.finish();
    auto render = [&](GGO_IntBox band, int32_t lines, uint32_t bits) {
        test::TestArena arena;
        test::TestAllocator allocator;
        GER_Inst errors;
        GER_init(&errors, nullptr, nullptr);
        SO_RenderTicket ticket{};
        ticket.output_format = grey8();
        ticket.output_format.bits = bits;
        ticket.render_format = grey8();
        ticket.band = band;
        // Each row starts at the byte that holds the band's first pixel, counted from column 0.
        const int32_t stride = (band.x1 * int32_t(bits) + 7) / 8 + 2;
        std::vector<uint8_t> memory(size_t(stride) * (band.y1 - band.y0), 0xA5);
        SO_OutBufDesc colour{memory.data(), uint32_t(memory.size()), stride, 1, band.x0 * int32_t(bits) / 8};
        SO_OutBufs out{};
        out.buffer_count = 1;
        out.buffers = &colour;
        SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
        EXPECT_TRUE(SO_accept_dl(instance, &list, nullptr) && SO_init_render(instance, &ticket, nullptr))
            << errors.text;
        for (int32_t y = band.y0; y < band.y1; y += lines) {
            const int32_t n = std::min(lines, band.y1 - y);
            EXPECT_EQ(SO_render(instance, n, &out, nullptr), n) << errors.text;
        }
        SO_delete(instance);
        return std::pair(memory, stride);
    };
    for (uint32_t bits : {1u, 2u, 4u}) {
        const auto [whole, whole_stride] = render({0, 0, 70, 40}, 40, bits);
        for (const auto& [band, lines] :
             std::vector<std::pair<GGO_IntBox, int32_t>>{{{13, 5, 61, 33}, 7}, {{1, 0, 70, 40}, 1}}) {
            const auto [part, stride] = render(band, lines, bits);
            const uint32_t mask = (1u << bits) - 1;
            for (int32_t y = band.y0; y < band.y1; ++y) {
                for (int32_t x = band.x0; x < band.x1; ++x) {
                    const int64_t bit = int64_t{x} * bits;
                    const auto sample = [&](const std::vector<uint8_t>& m, int32_t s, int32_t row) {
                        return (m[size_t(row) * s + bit / 8] >> (8 - bits - bit % 8)) & mask;
                    };
                    ASSERT_EQ(sample(part, stride, y - band.y0), sample(whole, whole_stride, y))
                        << bits << " bits, pixel " << x << "," << y;
                }
            }
        }
    }
}

// Three buffers of one channel each receive what one buffer of three channels receives.
TEST(RenderPage, SeveralColourBuffersHoldTheChannelsInOrder) {
    TestPage page(50, 20);
    page.rectangle(&page.level(0x20).head, 3, 2, 30, 15);
    page.polygon(&page.level(0xC0, true, false).head, {{10 * 16, 0}, {49 * 16, 10 * 16 + 7}, {5 * 16 + 3, 19 * 16}});
    VELK_DisplayList& list = page.finish();
    SO_PixelFormat rgb = grey8();
    rgb.channels = 3;
    auto render = [&](int32_t buffers) {
        test::TestArena arena;
        test::TestAllocator allocator;
        GER_Inst errors;
        GER_init(&errors, nullptr, nullptr);
        SO_RenderTicket ticket{};
        ticket.output_format = ticket.render_format = rgb;
        ticket.band = {7, 1, 46, 19};
        const int32_t width = 39, height = 18, channels = 3 / buffers;
        std::vector<std::vector<uint8_t>> memory(buffers, std::vector<uint8_t>(size_t(width) * height * channels));
        std::vector<SO_OutBufDesc> descs;
        for (auto& m : memory) descs.push_back({m.data(), uint32_t(m.size()), width * channels, channels, 0});
        SO_OutBufs out{};
        out.buffer_count = buffers;
        out.buffers = descs.data();
        SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
        EXPECT_TRUE(SO_accept_dl(instance, &list, nullptr) && SO_init_render(instance, &ticket, nullptr));
        for (int32_t lines : {5, 13}) EXPECT_EQ(SO_render(instance, lines, &out, nullptr), lines) << errors.text;
        SO_delete(instance);
        return memory;
    };
    const auto chunky = render(1);
    const auto planar = render(3);
    for (size_t i = 0; i < chunky[0].size(); ++i) ASSERT_EQ(chunky[0][i], planar[i % 3][i / 3]) << i;
    EXPECT_EQ(chunky[0][3 * (39 * 5 + 10)], page.expected(17, 6));
}

// A page of random shapes, rendered whole and in bands, of sub-rectangles and with a tiny memory limit.
class RandomPage : public ::testing::TestWithParam<int> {};

TEST_P(RandomPage, BandsSubRectanglesAndReclaimGiveThePaintersPixels) {
    std::mt19937 random(GetParam());
    TestPage page(96, 80);
    auto coordinate = [&](int32_t size) { return int32_t(random() % (16 * (size + 20))) - 16 * 10; };
    for (int i = 0; i < 14; ++i) {
        VELK_ObjectLevel& level = page.level(uint8_t(1 + i), random() % 2, random() % 3 != 0);
        if (random() % 3 == 0) {
            page.rectangle(&level.head, coordinate(96) / 16, coordinate(80) / 16, int32_t(random() % 40) - 8,
                           1 + int32_t(random() % 40));  // the builder makes no empty rectangle
        } else {
            std::vector<TestPage::Point> points;
            for (int p = 0, n = 3 + random() % 5; p < n; ++p) points.push_back({coordinate(96), coordinate(80)});
            page.polygon(&level.head, points);
        }
    }
    VELK_DisplayList& list = page.finish();
    const GGO_IntBox whole{0, 0, 96, 80};
    for (const auto& [band, lines] : std::vector<std::pair<GGO_IntBox, int32_t>>{
             {whole, 80}, {whole, 1}, {whole, 7}, {{13, 9, 61, 77}, 64}, {{0, 33, 96, 34}, 1}}) {
        expect_render(page, list, band, lines);
    }
    Render reclaiming(1024);
    const std::vector<uint8_t> pixels = reclaiming.run(list, whole, 80, /*limit=*/1);
    ASSERT_TRUE(reclaiming.ok) << reclaiming.errors.text;
    expect_page(page, pixels, whole);
    // Counted as a page of many edges, the active edge list gets a bucket a column.
    list.statistics.vector_edges = 20000;
    Render bucketed;
    const std::vector<uint8_t> bucketed_pixels = bucketed.run(list, {5, 0, 90, 80}, 3);
    ASSERT_TRUE(bucketed.ok) << bucketed.errors.text;
    expect_page(page, bucketed_pixels, {5, 0, 90, 80});
    list.statistics.vector_edges = 0;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomPage, ::testing::Range(1, 9));

// Many small shapes, so that most lines of a run replay the spans cached on crossings that move through columns of
// their own, most crossings keep the level they showed on the line before, and many show the level the span before
// them shows alone and copy its record.
VELK_DisplayList& scattered_shapes(TestPage& page, int seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < 90; ++i) {
        VELK_ObjectLevel& level = page.level(uint8_t(1 + i), random() % 2, random() % 4 != 0);
        const int32_t cx = int32_t(random() % (16 * 260)) - 16 * 10, cy = int32_t(random() % (16 * 220)) - 16 * 10;
        const int32_t reach = 16 * (2 + int32_t(random() % 40));
        if (random() % 4 == 0) {
            page.rectangle(&level.head, cx / 16, cy / 16, reach / 16, 1 + reach / 32);
        } else {
            std::vector<TestPage::Point> points;
            for (int p = 0, n = 3 + random() % 4; p < n; ++p) {
                points.push_back(
                    {cx + int32_t(random() % (2 * reach)) - reach, cy + int32_t(random() % (2 * reach)) - reach});
            }
            page.polygon(&level.head, points);
        }
    }
    return page.finish();
}

// Rendered with a bucket a column and with one sorted chain, each gives byte for byte what the renderer gives when it
// processes every line afresh (a tiny memory limit), and the painter's pixels.
class ScatteredShapes : public ::testing::TestWithParam<int> {};

TEST_P(ScatteredShapes, ReplayedAndKeptSpansMatchEveryLineProcessedAfresh) {
    TestPage page(240, 200);
    VELK_DisplayList& list = scattered_shapes(page, GetParam());
    const GGO_IntBox whole{0, 0, 240, 200};
    Render afresh(1024);
    const std::vector<uint8_t> plain = afresh.run(list, whole, 200, /*limit=*/1);
    ASSERT_TRUE(afresh.ok) << afresh.errors.text;
    expect_page(page, plain, whole);
    for (uint32_t counted : {0u, 20000u}) {
        // Counted as a page of many edges, the active edge list gets a bucket a column.
        list.statistics.vector_edges = counted;
        for (int32_t lines : {200, 16}) {
            Render render;
            const std::vector<uint8_t> pixels = render.run(list, whole, lines);
            ASSERT_TRUE(render.ok) << render.errors.text;
            EXPECT_EQ(pixels, plain) << counted << " edges counted, bands of " << lines;
        }
    }
    list.statistics.vector_edges = 0;
}

// The last line of a run, never replayed, leaves the crossings whose spans continue the pending one undecided; in
// bands of one line every line is such a line. Each band height gives byte for byte what deciding every crossing
// gives.
TEST_P(ScatteredShapes, SpansLeftUndecidedMatchEveryCrossingDecided) {
    TestPage page(240, 200);
    VELK_DisplayList& list = scattered_shapes(page, GetParam());
    const GGO_IntBox whole{0, 0, 240, 200};
    for (uint32_t counted : {0u, 20000u}) {
        list.statistics.vector_edges = counted;
        for (int32_t lines : {1, 16, 200}) {
            Render decided;
            decided.every_crossing_decided = true;
            const std::vector<uint8_t> plain = decided.run(list, whole, lines);
            ASSERT_TRUE(decided.ok) << decided.errors.text;
            Render render;
            const std::vector<uint8_t> pixels = render.run(list, whole, lines);
            ASSERT_TRUE(render.ok) << render.errors.text;
            EXPECT_EQ(pixels, plain) << counted << " edges counted, bands of " << lines;
            if (lines == 1) expect_page(page, pixels, whole);
        }
    }
    list.statistics.vector_edges = 0;
}

// Every lone record left on a crossing, kept from the line before, copied from the span before it or made anew,
// holds what a record made and set up anew for its level holds once the same writers are chosen.
TEST_P(ScatteredShapes, EveryLoneRecordIsTheRecordANewSetUpGives) {
    TestPage page(240, 200);
    VELK_DisplayList& list = scattered_shapes(page, GetParam());
    Render render;
    render.ticket = SO_RenderTicket{};
    render.ticket.version = SO_TICKET_VERSION;
    render.ticket.output_format = render.ticket.render_format = grey8();
    render.ticket.band = {0, 0, 240, 200};
    std::vector<uint8_t> pixels(240 * 200);
    SO_Inst* instance = SO_new(&render.arena, &render.allocator, &render.errors, nullptr, nullptr);
    ASSERT_TRUE(SO_accept_dl(instance, &list, nullptr) && SO_init_render(instance, &render.ticket, nullptr));
    SO_OutBufDesc colour{pixels.data(), uint32_t(pixels.size()), 240, 1, 0};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &colour;
    int checked = 0;
    for (int32_t y = 0; y < 200; ++y) {
        ASSERT_EQ(SO_render(instance, 1, &out, nullptr), 1) << render.errors.text;
        SOET_EdgeTrackingInfo& t = *instance->tracking;
        for (SOET_Edge* edge = velk::ael_first(t); edge; edge = velk::ael_next(t, edge)) {
            const SO_ActiveLevel* kept = edge->cached;
            if (!kept || kept->above) continue;
            SO_ActiveLevel made{};
            made.level = kept->level;
            made.attribute = SOUT_attr_level;
            made.digireg = SOUT_digireg_attr_level;
            velk::set_up_records(render.ticket, &made);
            if (kept->output != SOUT_output_generic) {
                ASSERT_TRUE(SOUT_choose_output_functions(instance, &made));
            }
            EXPECT_EQ(kept->below, nullptr);
            EXPECT_EQ(kept->fill, made.fill);
            EXPECT_EQ(kept->output, made.output);
            EXPECT_EQ(kept->attribute, made.attribute);
            EXPECT_EQ(kept->digireg, made.digireg);
            EXPECT_EQ(kept->stack, made.stack);
            EXPECT_EQ(kept->composite, made.composite);
            EXPECT_EQ(kept->stack_format_code, made.stack_format_code);
            EXPECT_EQ(kept->bytes_per_pixel, made.bytes_per_pixel);
            EXPECT_EQ(kept->node_bytes, made.node_bytes);
            ASSERT_FALSE(HasFailure()) << "line " << y << ", crossing at " << edge->x;
            ++checked;
        }
    }
    SO_delete(instance);
    EXPECT_GT(checked, 1000);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ScatteredShapes, ::testing::Range(1, 7));

// Shapes whose corners lie on a few columns, on pixel boundaries and between them, so that many crossings meet in
// one column and cross over each other there: a one-chain list walks them in the order they stood in before each
// line, a bucket a column in the order of their moves, and both must give the painter's pixels byte for byte.
class ColumnsShared : public ::testing::TestWithParam<int> {};

TEST_P(ColumnsShared, CrossingsInOneColumnGiveThePixelsInEitherOrder) {
    std::mt19937 random(GetParam());
    TestPage page(160, 120);
    const int32_t columns[] = {16 * 20, 16 * 20 + 8, 16 * 45, 16 * 80, 16 * 80 + 3, 16 * 120, 16 * 150};
    for (int i = 0; i < 40; ++i) {
        VELK_ObjectLevel& level = page.level(uint8_t(1 + i), random() % 2, random() % 4 != 0);
        std::vector<TestPage::Point> points;
        for (int p = 0, n = 3 + random() % 4; p < n; ++p) {
            points.push_back({columns[random() % std::size(columns)], int32_t(random() % (16 * 130)) - 16 * 5});
        }
        page.polygon(&level.head, points);
    }
    VELK_DisplayList& list = page.finish();
    expect_render_in_either_list(page, list, GGO_IntBox{0, 0, 160, 120}, 7);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ColumnsShared, ::testing::Range(1, 7));

// Tall leaning quadrilaterals side by side keep more crossings on every line than a list holds in the caches, and
// they cross each other as they lean; small shapes start and end among them, so that loads insert into the long chain
// from its fingers and ends take fingers out of it. A long one-chain list, walked with its look-ahead and its fingers
// taken afresh, and a bucket a column both give the painter's pixels, in bands of the whole page and of a few lines.
class LongChain : public ::testing::TestWithParam<int> {};

TEST_P(LongChain, ManyCrossingsOnEveryLineGiveThePaintersPixels) {
    std::mt19937 random(GetParam());
    constexpr int32_t kWidth = 200, kHeight = 120;
    TestPage page(kWidth, kHeight);
    const auto x_at = [&] { return int32_t(random() % (16 * (kWidth + 20))) - 16 * 10; };
    for (int i = 0; i < 300; ++i) {
        const int32_t top = int32_t(random() % (16 * 30)) - 16 * 10;
        const int32_t bottom = 16 * (kHeight - 20) + int32_t(random() % (16 * 30));
        const int32_t width = 1 + int32_t(random() % 40);
        const int32_t upper = x_at(), lower = x_at();
        page.polygon(&page.level(uint8_t(1 + i % 250), random() % 2, random() % 4 != 0).head,
                     {{upper, top}, {upper + width, top}, {lower + width, bottom}, {lower, bottom}});
    }
    for (int i = 0; i < 60; ++i) {
        const int32_t cx = x_at(), cy = int32_t(random() % (16 * kHeight));
        std::vector<TestPage::Point> points;
        for (int p = 0, n = 3 + random() % 3; p < n; ++p) {
            points.push_back({cx + int32_t(random() % 320) - 160, cy + int32_t(random() % 320) - 160});
        }
        page.polygon(&page.level(uint8_t(1 + i)).head, points);
    }
    VELK_DisplayList& list = page.finish();
    expect_render_in_either_list(page, list, GGO_IntBox{0, 0, kWidth, kHeight}, 16);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LongChain, ::testing::Range(1, 4));

// One outline through random points over the whole page, as a plotted cloud is drawn: every line holds more
// crossings than a long list takes, nearly all of them move to another column on each line and pass each other, and
// a non-zero winding of many turns meets zero only here and there. A bucket a column, whose span walk hands on the
// look-ahead and whose batch updates ask for the records ahead, and a long one-chain list both give the painter's
// pixels byte for byte.
class RandomPoints : public ::testing::TestWithParam<int> {};

TEST_P(RandomPoints, OneOutlineThroughThemGivesThePaintersPixels) {
    std::mt19937 random(GetParam());
    constexpr int32_t kWidth = 160, kHeight = 90;
    TestPage page(kWidth, kHeight);
    std::vector<TestPage::Point> points;
    for (int p = 0; p < 3000; ++p)
        points.push_back({int32_t(random() % (16 * kWidth)), int32_t(random() % (16 * kHeight))});
    page.polygon(&page.level(90, random() % 2 != 0).head, points);
    VELK_DisplayList& list = page.finish();
    expect_render_in_either_list(page, list, GGO_IntBox{0, 0, kWidth, kHeight}, 16);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomPoints, ::testing::Range(1, 4));

// Wedges whose two sides leave one column, one side standing and the other leaning out slowly, alone on their lines:
// no crossing passes another, so only the spans that open between a column's crossings tell the renderer that a
// line cannot repeat the one before. Some lean across the band's edges. One chain and a bucket a column alike.
TEST(RenderPage, WedgesOpeningFromOneColumnArePaintedOnEveryLine) {
    TestPage page(120, 100);
    const auto wedge = [&](uint8_t colour, int32_t x, int32_t top, int32_t lean) {
        page.polygon(&page.level(colour).head,
                     {{16 * x, 16 * top}, {16 * x + lean, 16 * (top + 40)}, {16 * x, 16 * (top + 40)}});
    };
    wedge(40, 20, 4, 16 * 9);     // opening right from a standing left side
    wedge(80, 70, 10, -16 * 7);   // opening left from a standing right side
    wedge(120, 8, 55, -16 * 6);   // leaning out across a band's left edge
    wedge(160, 112, 50, 16 * 5);  // and its right edge
    VELK_DisplayList& list = page.finish();
    for (uint32_t counted : {0u, 20000u}) {
        list.statistics.vector_edges = counted;
        for (const GGO_IntBox band : {GGO_IntBox{0, 0, 120, 100}, GGO_IntBox{5, 0, 110, 100}}) {
            expect_render(page, list, band, 100);
        }
    }
    list.statistics.vector_edges = 0;
}

}  // namespace
