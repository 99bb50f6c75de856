/*
 * Checks the tracking of vector edges against answers worked out independently. Two tests feed
 * seeded random polylines to the tracker, one stepping row by row and one jumping up to three
 * rows, and compare its columns with exact_column(), which works in integer fractions. Another
 * hands short byte sequences straight to read_pair(), and the last runs damaged segment data
 * through a started band and expects failure. Edge entries and start lists are local objects hung
 * on a TestPage's list, so they are declared before the Tracked that reads them.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>

#include "display_list/segment_codec.h"
#include "renderer/core/edge_tracking.h"
#include "renderer/core/vector_tracker.h"
#include "test_page.h"
#include "tracking_fixture.h"

namespace {

using test::encode;
using test::Step;

// The column that a kind gives a polyline on row r, from exact rational arithmetic; none where no segment serves
// the row's sample.
std::optional<int32_t> exact_column(SOET_Kind kind, int32_t x, int32_t y, const std::vector<Step>& steps, int32_t r) {
    // These two kinds sample a row at its bottom line, the others at its top: row 2 is sampled at
    // y 48 here and at y 32 otherwise, in 1/16 pixel.
    const bool bottom = kind == SOET_Kind::gdi_180 || kind == SOET_Kind::gdi_270;
    const int64_t sample = 16 * int64_t{r} + (bottom ? 16 : 0);
    int64_t x0 = x, y0 = y;
    for (const Step& s : steps) {
        const int64_t y1 = y0 + s.dy;
        // The interval is half open, so a joint lying exactly on a sample belongs to one segment
        // only. Top sampling gives it to the segment that starts there, bottom sampling to the one
        // that ends there. A step with dy 0 serves no row.
        const bool serves = s.dy > 0 && (bottom ? y0 < sample && sample <= y1 : y0 <= sample && sample < y1);
        if (serves) {
            // X / 16 = n / d exactly.
            const int64_t d = 16 * int64_t{s.dy};
            // With x0 8, y0 0, dy 32, dx 16 and sample 16, n is 8 * 32 + 16 * 16 = 512 and d is
            // 512, so the crossing is at column 1 exactly.
            const int64_t n = x0 * s.dy + (sample - y0) * s.dx;
            // C++ division truncates towards zero, so a negative inexact quotient needs one less:
            // -3 / 2 gives -1, and the floor is -2.
            auto floor_div = [](int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
            const int64_t fl = floor_div(n, d);
            const bool whole = n % d == 0;
            const int64_t ce = whole ? fl : fl + 1;
            // The kinds differ in rounding and in how they treat an exact hit. A crossing at 1.5
            // gives 2, 1, 1, 2 for the gdi kinds in order and 2 for wendral, which rounds to
            // nearest with halves going up. A crossing at exactly 2 with dx negative gives 2, 1,
            // 2, 3 and 2.
            switch (kind) {
                case SOET_Kind::gdi_0: return int32_t(ce);
                case SOET_Kind::gdi_90: return int32_t(whole && s.dx < 0 ? fl - 1 : fl);
                case SOET_Kind::gdi_180: return int32_t(fl);
                case SOET_Kind::gdi_270: return int32_t(whole && s.dx < 0 ? ce + 1 : ce);
                default: return int32_t(floor_div(2 * n + d, 2 * d));
            }
        }
        // Steps that do not serve the row still move the start point, so a horizontal step shifts
        // the X of whatever follows it.
        x0 += s.dx;
        y0 = y1;
    }
    return std::nullopt;
}

// Adds reading and stepping to a started band. It expects a list with a single edge, since
// column() looks only at the first active one.
struct Tracked : test::TrackedBand {
    // The one edge's column on the current line, if it crosses it.
    std::optional<int32_t> column() {
        SOET_Edge* edge = velk::ael_first(*instance->tracking);
        if (!edge || edge->skip) return std::nullopt;
        return edge->x;
    }

    bool next_line() {
        // As the band loop does: advance, and load the start lists of the new line when one is due.
        bool ok = SOET_do_batch_update(instance);
        ++instance->current_line;
        if (--instance->lines_to_next_start <= 0) {
            // The load stands before `&& ok` so that it runs even after a failed update, and a
            // failure of either call is still reported.
            ok = SOET_load_active_edges(instance, instance->current_line, instance->tracking->ael->edge_count == 0) &&
                 ok;
        }
        return ok;
    }
};

constexpr SOET_Kind kKinds[] = {SOET_Kind::gdi_0, SOET_Kind::gdi_90, SOET_Kind::gdi_180, SOET_Kind::gdi_270,
                                SOET_Kind::wendral};

TEST(VectorTracker, EveryKindMatchesExactSamplingForwardsBackwardsAndFromAnyFirstLine) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<Step> steps;
        const int count = 1 + random() % 6;
        for (int i = 0; i < count; ++i) {
            // About one step in five is horizontal. Some of the rest are whole rows high (16 to
            // 320), which keeps the subpixel position of a joint, and the others are 0 to 89, so
            // several joints can fall within one row.
            const int32_t dy = random() % 5 == 0 ? 0 : (random() % 3 == 0 ? 16 * (1 + random() % 20) : random() % 90);
            // The cast comes before the subtraction because the generator's values are unsigned
            // and would wrap instead of going negative.
            const int32_t dx = random() % 4 == 0 ? 0 : int32_t(random() % 2000) - 1000;
            steps.push_back({dy, dx});
        }
        const int32_t x = int32_t(random() % 1600) - 200;
        const int32_t y = int32_t(random() % 200);
        for (size_t k = 0; k < std::size(kKinds); ++k) {
            const SOET_Kind kind = kKinds[k];
            const bool reversed = trial % 2;
            std::vector<uint8_t> data = encode(steps, reversed);
            test::TestPage page(100, 60);
            VELK_ObjectLevel& level = page.level(1);
            // One edge on a palette entry of the kind.
            VELK_EdgeTypePaletteEntry palette{};
            palette.family = kind == SOET_Kind::wendral ? velk::EdgeFamily::wendral : velk::EdgeFamily::pixel_centres;
            palette.orientation = kind == SOET_Kind::gdi_90    ? 1
                                  : kind == SOET_Kind::gdi_180 ? 2
                                  : kind == SOET_Kind::gdi_270 ? 3
                                                               : 0;
            VELK_EdgeEntry entry{};
            entry.key = x;
            entry.palette = &palette;
            entry.levels = &level.head;
            // The start Y is split between the entry and its start list: y 37 becomes subpixel 5
            // here and row 2 in the list's key.
            entry.subpixel_y = uint8_t(y & 15);
            entry.type = velk::EdgeType::segments;
            // Reversed data start at their last byte. Every third trial also gives the length, so
            // both ways of ending the data are used: by length and by the zero byte.
            entry.segments = {reversed ? data.data() + data.size() - 1 : data.data(),
                              trial % 3 == 0 ? uint32_t(data.size()) : 0, uint8_t(reversed)};
            VELK_ScanlineEdgeList start{};
            start.key = y >> 4;
            start.edges.links[0] = &entry;
            // The page has no entries of its own, so finish() links no start lists, and the
            // handmade one can take the head of the first chain.
            VELK_DisplayList& list = page.finish();
            list.start_lists[0].links[0] = &start;
            // The band starts at the page top, on the edge's own row, one row later and seven rows
            // later. In the late starts the tracker must first pass over the rows above the band,
            // and may have to pass whole segments.
            for (int32_t first_line : {0, y >> 4, (y >> 4) + 1, (y >> 4) + 7}) {
                Tracked tracked;
                ASSERT_TRUE(tracked.start(list, first_line, 60)) << tracked.errors.text;
                for (int32_t r = first_line; r < 60; ++r) {
                    // Compared before stepping, so the band's first line is checked too. Rows
                    // above and below the polyline must give no column on either side.
                    ASSERT_EQ(tracked.column(), exact_column(kind, x, y, steps, r))
                        << "kind " << k << " trial " << trial << " row " << r << " from " << first_line << " x " << x
                        << " y " << y << " steps " << steps.size() << " " << steps[0].dy << "," << steps[0].dx;
                    ASSERT_TRUE(tracked.next_line());
                }
            }
        }
    }
}

TEST(VectorTracker, SkippingLinesAgreesWithExactSampling) {
    std::mt19937 random(11);
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<Step> steps;
        // Each step is at least 16 high, so every segment serves at least one row, whichever end
        // of the row is sampled.
        for (int i = 0, n = 1 + random() % 4; i < n; ++i)
            steps.push_back({int32_t(16 + random() % 200), int32_t(random() % 900) - 450});
        const int32_t x = int32_t(random() % 1000), y = int32_t(random() % 100);
        const SOET_Kind kind = kKinds[trial % std::size(kKinds)];
        std::vector<uint8_t> data = encode(steps);
        test::TestPage page(100, 80);
        VELK_EdgeTypePaletteEntry palette{};
        palette.family = kind == SOET_Kind::wendral ? velk::EdgeFamily::wendral : velk::EdgeFamily::pixel_centres;
        palette.orientation = kind == SOET_Kind::gdi_90    ? 1
                              : kind == SOET_Kind::gdi_180 ? 2
                              : kind == SOET_Kind::gdi_270 ? 3
                                                           : 0;
        VELK_EdgeEntry entry{};
        entry.key = x;
        entry.palette = &palette;
        entry.levels = &page.level(1).head;
        entry.subpixel_y = uint8_t(y & 15);
        entry.segments = {data.data(), 0, 0};
        VELK_ScanlineEdgeList start{};
        start.key = y >> 4;
        start.edges.links[0] = &entry;
        page.finish().start_lists[0].links[0] = &start;
        Tracked tracked;
        ASSERT_TRUE(tracked.start(page.list(), y >> 4, 80));
        SOET_Edge* edge = velk::ael_first(*tracked.instance->tracking);
        ASSERT_NE(edge, nullptr);
        auto& vector = *reinterpret_cast<SOET_VectorEdge*>(edge);
        int32_t r = y >> 4;
        while (true) {
            // Jumps stay within the segment, as path conversion keeps them.
            const int32_t lines = vector.seg_dy != 0 && vector.rows_left >= 3 ? 3 : 1;
            // A false result means the edge has ended. The row count is then left at the last row
            // reached, which is why the check after the loop asks about r + 1.
            if (!velk::soet_edge_skip_lines(*tracked.instance, edge, lines)) break;
            r += lines;
            ASSERT_EQ(std::optional<int32_t>(edge->x), exact_column(kind, x, y, steps, r)) << trial << " " << r;
        }
        EXPECT_EQ(exact_column(kind, x, y, steps, r + 1), std::nullopt);
        // Taken out of the list and freed, as path conversion does with an edge that ends.
        velk::so_ael_unlink(*tracked.instance->tracking, edge);
        // Freed only after unlinking, so the active list never points at released memory when the
        // instance is deleted.
        velk::free_edge(*tracked.instance, edge);
    }
}

TEST(VectorTracker, ThePairReaderDecodesTheWorkedBytes) {
    struct Case {
        std::vector<uint8_t> bytes;  // in memory order; reversed data is read from the last byte down
        bool reversed;
        velk::SegmentRead result;
        int32_t dy, dx;
        uint32_t length = 0;  // the bytes that may be read; 0 reads to the zero byte
    };
    using velk::SegmentRead;
    const Case cases[] = {
        {{0x7D, 0x03, 0x00}, false, SegmentRead::step, 62, 1},
        {{0x03, 0x02, 0x80, 0x00}, false, SegmentRead::step, 1, -8192},
        {{0x14, 0x00, 0x03, 0x00}, false, SegmentRead::step, 16, 1},
        {{0x1C, 0x00, 0x00, 0x03, 0x00}, false, SegmentRead::step, 16, 1},
        {{0x03, 0x00}, false, SegmentRead::step, 1, 0},  // a zero byte in place of dx is dx 0
        {{0x00, 0xC1, 0xBE}, true, SegmentRead::step, 62, -63},
        {{0x00, 0x00, 0x60, 0xBE}, true, SegmentRead::step, 62, -8192},
        {{0x10, 0x03, 0x00}, false, SegmentRead::invalid, 0, 0},
        {{0x00, 0x03, 0x05}, true, SegmentRead::invalid, 0, 0},
        {{0x00}, false, SegmentRead::end, 0, 0},
        // Two-byte codes of the largest values, dy unsigned and dx signed, both ways.
        {{0xFE, 0xFF, 0xFE, 0x7F, 0x00}, false, SegmentRead::step, 16383, 8191},
        {{0x00, 0xFF, 0x5F, 0xFF, 0x7F}, true, SegmentRead::step, 16383, 8191},
        {{0x00, 0x00, 0x60, 0x00, 0x60}, true, SegmentRead::step, 8192, -8192},
        // The length ends the data: dx cut off is dx 0, and a code cut off is damaged.
        {{0x03, 0x03, 0x00}, false, SegmentRead::step, 1, 0, 1},
        {{0x00, 0x81, 0x81}, true, SegmentRead::step, 1, 0, 1},
        {{0x06, 0x00, 0x00}, false, SegmentRead::invalid, 0, 0, 1},
        {{0x03, 0x06, 0x00, 0x00}, false, SegmentRead::invalid, 0, 0, 2},
        {{0x00, 0x40, 0x40}, true, SegmentRead::invalid, 0, 0, 1},
    };
    for (const Case& c : cases) {
        GER_Inst errors;
        GER_init(&errors, nullptr, nullptr);
        SOET_EdgeTrackingInfo tracking{};
        // The reader gets a bare instance with just the error and tracking records set, so no band
        // has to be started.
        auto instance = std::make_unique<SO_Inst>();
        instance->errors = &errors;
        instance->tracking = &tracking;
        SOET_VectorEdge edge{};
        edge.reversed = c.reversed;
        edge.seg_cursor = c.reversed ? c.bytes.data() + c.bytes.size() - 1 : c.bytes.data();
        // The end is the first byte not to be read, in the direction of reading. For three
        // reversed bytes and length 1, the cursor is at index 2 and the end at index 1. Without a
        // length it stays null.
        if (c.length != 0) edge.seg_end = c.reversed ? edge.seg_cursor - c.length : edge.seg_cursor + c.length;
        int32_t dy = 0, dx = 0;
        EXPECT_EQ(velk::read_pair(*instance, edge, dy, dx), c.result) << int(c.bytes[0]);
        // Both a normal end and damage mark the edge as ended, while a step leaves it open, even
        // one whose dx was cut off by the length.
        EXPECT_EQ(edge.ended, c.result != SegmentRead::step);
        if (c.result == SegmentRead::step) {
            EXPECT_EQ(dy, c.dy) << int(c.bytes[0]);
            EXPECT_EQ(dx, c.dx) << int(c.bytes[0]);
            // The next read ends the data.
            EXPECT_EQ(velk::read_pair(*instance, edge, dy, dx), SegmentRead::end);
        }
        // Counted after the second read, so this also shows that reaching the end normally adds no
        // error.
        EXPECT_EQ(tracking.error_count, c.result == SegmentRead::invalid ? 1u : 0u);
        if (c.result == SegmentRead::invalid) {
            EXPECT_EQ(errors.code, 1302u);
            EXPECT_EQ(errors.error_class, GER_CLASS_INVALID);
        }
    }
}

TEST(VectorTracker, DamagedSegmentDataFailsTheRenderAndGivesEverythingBack) {
    // A tag of four zero bits is no code.
    for (const std::vector<uint8_t>& data :
         {std::vector<uint8_t>{0x10, 0x03, 0x00}, std::vector<uint8_t>{0x21, 0x03, 0x10, 0x00}}) {
        test::TestPage page(40, 40);
        VELK_ObjectLevel& level = page.level(1);
        // An intact rectangle shares row 0 with the damaged edge, so the failing render has
        // another edge to deal with as well.
        page.rectangle(&level.head, 0, 0, 10, 10);
        VELK_DisplayList& list = page.finish();
        VELK_EdgeTypePaletteEntry palette{};
        VELK_EdgeEntry entry{};
        entry.key = 16;
        entry.palette = &palette;
        entry.levels = &level.head;
        entry.type = velk::EdgeType::segments;
        entry.segments = {data.data(), 0, 0};
        VELK_ScanlineEdgeList start{};
        start.key = 0;
        start.edges.links[0] = &entry;
        // The rectangle's list is taken from the chain head before that head is replaced below; in
        // the other order the new list would link to itself.
        start.next = static_cast<VELK_ScanlineEdgeList*>(list.start_lists[0].links[0]);
        start.next->key = 0;
        list.start_lists[0].links[0] = &start;
        Tracked tracked;
        bool ok = tracked.start(list, 0, 40);
        // Failure may already come from start() or from a later line, and either one stops the
        // loop.
        for (int32_t line = 0; ok && line < 40; ++line) ok = tracked.next_line();
        EXPECT_FALSE(ok);
        EXPECT_EQ(tracked.errors.error_class, GER_CLASS_INVALID);
        EXPECT_EQ(tracked.errors.code, 1302u);
    }
}

}  // namespace
