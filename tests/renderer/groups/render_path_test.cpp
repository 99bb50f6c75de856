// Raster-to-path conversion: repainting the path gives back what the list paints.
#include <gtest/gtest.h>
#include <revorav/path.h>
#include <revorav/shape.h>
#include <vym_velk/renderer.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "../core/test_page.h"
#include "renderer/core/outlines.h"
#include "renderer/render_records.h"
#include "support/pixel_formats.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"

namespace {

using test::TestPage;

using test::grey8;

// What one conversion leaves behind. The holder in `path` comes from the allocator given to
// `convert` and outlives the instance, so the test that receives it releases it with GMM_free on
// that same allocator.
struct Conversion {
    GSH_ShapeHolder* path = nullptr;
    // Starts as neither 0 nor 1, so a test that expects either value also proves that the
    // conversion wrote the flag.
    uint8_t empty = 0xAA;
    bool error = false;
};

// Runs one conversion on an instance of its own and hands back the path, the empty flag and
// whether an error was recorded. With `fail_at` left at SIZE_MAX no allocation is made to fail;
// otherwise that number picks the request that does.
Conversion convert(test::TestAllocator& allocator, VELK_DisplayList& list, int32_t mode, GGO_IntBox band,
                   size_t fail_at = SIZE_MAX) {
    test::TestArena arena(16384);
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = grey8();
    ticket.render_format = grey8();
    ticket.band = band;
    Conversion result;
    SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
    EXPECT_NE(instance, nullptr);
    EXPECT_TRUE(SO_accept_dl(instance, &list, nullptr));
    // Armed only once the instance exists and has accepted the list, so the failure is aimed at
    // the conversion and not at the set-up, whose expectations above must hold in every run.
    if (fail_at != SIZE_MAX) allocator.fail_request(fail_at);
    result.path = SO_render_path(instance, &ticket, &result.empty, false, false, mode, nullptr);
    allocator.stop_failing();
    result.error = errors.level != 0;
    // The background mode of the caller's ticket is left as it was.
    EXPECT_EQ(ticket.background_mode, uint32_t{SO_BACKGROUND_WHITE});
    SO_delete(instance);
    return result;
}

// Whether the converted shape paints pixel (x, y) under the centre rule.
bool paints(const GSH_ShapeHolder& holder, int32_t x, int32_t y) {
    // A holder carries either a list of boxes or a path, and the shape's kind tells which. The
    // modes can therefore share one pixel check.
    const GSH_Shape& shape = *holder.shape;
    if (shape.kind == GSH_RECTANGLES) {
        for (uint32_t i = 0; i < shape.rectangles.count; ++i) {
            // Boxes are half-open: one from x0 = 3 to x1 = 8 paints columns 3 to 7. Boxes that
            // share a side thus never claim the same pixel twice.
            const GGO_IntBox& r = shape.rectangles.boxes[i];
            if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return true;
        }
        return false;
    }
    EXPECT_EQ(shape.kind, GSH_PATH);
    EXPECT_TRUE(holder.path->has_placement);
    EXPECT_EQ(holder.path->placement, GPA_PLACE_CENTRES_ALWAYS);
    // The outline lies half a pixel right of and below the pixel edges, so the pixel's centre moves likewise.
    return GPA_does_path_paint_point(holder.path, {x + 1.0, y + 1.0});
}

// Compares only painted against white, not the grey value, since a path carries no colours. The
// page's own `expected` is the reference here, so no renderer output is involved.
void expect_paints_page(const TestPage& page, const GSH_ShapeHolder& holder, int32_t width, int32_t height) {
    int failures = 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const bool painted = page.expected(x, y) != test::kWhite;
            // The counter moves only on a mismatch, because it stands behind the &&. The first
            // nine are reported by position, and the check after the loops gives the full count
            // without flooding the log.
            if (paints(holder, x, y) != painted && ++failures < 10) {
                ADD_FAILURE() << "pixel " << x << "," << y << (painted ? " painted" : " blank");
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Renders the whole page into grey pixels, row after row.
std::vector<uint8_t> render(VELK_DisplayList& list, int32_t width, int32_t height) {
    test::TestArena arena(16384);
    test::TestAllocator allocator;
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = grey8();
    ticket.render_format = grey8();
    ticket.band = {0, 0, width, height};
    // One byte per pixel with rows packed `width` bytes apart, so pixel (x, y) is at y * width +
    // x; the comparing helpers rely on that. The fill is not white, so a pixel the render never
    // wrote would count as painted.
    std::vector<uint8_t> pixels(size_t(width) * height, 0x55);
    SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
    EXPECT_TRUE(SO_accept_dl(instance, &list, nullptr));
    EXPECT_TRUE(SO_init_render(instance, &ticket, nullptr));
    SO_OutBufDesc colour{pixels.data(), uint32_t(pixels.size()), width, 1, 0};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &colour;
    // The render reports how many rows it produced, and anything short of the full height is a
    // failure.
    EXPECT_EQ(SO_render(instance, height, &out, nullptr), height) << errors.text;
    SO_delete(instance);
    return pixels;
}

// The outline repainted: its rings as polygons of one even-odd level, back on the edges' grid of 1/16 pixel.
std::vector<uint8_t> repaint(const GSH_ShapeHolder& holder, int32_t width, int32_t height) {
    // The outline goes through the ordinary renderer again, so that its result can be compared
    // pixel by pixel with a render of the source list. The page is local, which is why its list is
    // rendered before returning and only pixels leave the function.
    TestPage page(width, height);
    VELK_Level* level = &page.level(0, /*non_zero=*/false).head;
    const GPA_Path& path = *holder.path;
    EXPECT_EQ(holder.shape->winding, GSH_EVEN_ODD);
    std::vector<TestPage::Point> ring;
    // Undoes the half-pixel move and goes back to sixteenths: 3.5 becomes (3.5 - 0.5) * 16 = 48,
    // which is pixel edge 3. Rounding alone would hide a point that is off the grid, so the checks
    // in the loop compare with the unrounded value.
    const auto grid = [](double v) { return int32_t(std::lround((v - 0.5) * 16)); };
    // Starts inside out, so the first point sets all four sides.
    GGO_Box extent{1e9, 1e9, -1e9, -1e9};
    for (uint32_t i = 0; i < path.subpath_count; ++i) {
        // A ring may run over several subpaths. `ring` is emptied only after a closed one, so the
        // start of a continuing subpath is simply the next corner of the same polygon.
        const GPA_Subpath& s = path.subpaths[i];
        EXPECT_EQ(s.kind, GPA_LINES);
        ring.push_back({grid(s.start.x), grid(s.start.y)});
        extent = {std::min(extent.x0, s.start.x), std::min(extent.y0, s.start.y), std::max(extent.x1, s.start.x),
                  std::max(extent.y1, s.start.y)};
        for (uint32_t j = 0; j < s.count; ++j) {
            // Points are stored relative to the start of their subpath, not to the point before.
            // With start (3.5, 10.5), the points (0, -6) and (5, -6) are (3.5, 4.5) and (8.5,
            // 4.5).
            const GGO_Point p{s.start.x + s.points[j].x, s.start.y + s.points[j].y};
            ring.push_back({grid(p.x), grid(p.y)});
            extent = {std::min(extent.x0, p.x), std::min(extent.y0, p.y), std::max(extent.x1, p.x),
                      std::max(extent.y1, p.y)};
            // Every point lies on the grid of the edges' own coordinates, moved by half a pixel.
            EXPECT_DOUBLE_EQ((p.x - 0.5) * 16, grid(p.x));
            EXPECT_DOUBLE_EQ((p.y - 0.5) * 16, grid(p.y));
        }
        if (s.closing == GPA_CLOSED) {
            page.polygon(level, ring);
            ring.clear();
        }
    }
    // Corners left over would mean that the last subpath promised a continuation that never came.
    EXPECT_TRUE(ring.empty());
    // The points moved to the pixel centres; the box stayed on the outline as tracked.
    EXPECT_EQ(path.box.x0, extent.x0 - 0.5);
    EXPECT_EQ(path.box.y0, extent.y0 - 0.5);
    EXPECT_EQ(path.box.x1, extent.x1 - 0.5);
    EXPECT_EQ(path.box.y1, extent.y1 - 0.5);
    return render(page.finish(), width, height);
}

// The two renders agree, except on pixels for which `boundary` holds.
template <class Boundary>
void expect_same_except(const std::vector<uint8_t>& painted, const std::vector<uint8_t>& again, int32_t width,
                        int32_t height, Boundary&& boundary) {
    // `boundary` is asked only about pixels that differ, so it excuses a difference but never
    // demands one. The total is limited as well, since a systematic shift along all edges could
    // otherwise pass as boundary pixels.
    int differences = 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const bool inside = painted[size_t(y) * width + x] != test::kWhite;
            if ((again[size_t(y) * width + x] != test::kWhite) == inside) continue;
            ++differences;
            EXPECT_TRUE(boundary(x, y)) << "pixel " << x << "," << y << (inside ? " lost" : " added");
        }
    }
    // A handful at most: the sides are cut only where two edges meet.
    EXPECT_LE(differences, width * height / 100);
}

// ... except on pixels next to one of a different colour in the first.
void expect_same_up_to_boundary(const std::vector<uint8_t>& painted, const std::vector<uint8_t>& again, int32_t width,
                                int32_t height) {
    // Clamping gives a neighbour off the page the colour of the nearest page pixel, so the page
    // border alone never makes a pixel a boundary pixel.
    const auto at = [&](int32_t x, int32_t y) {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return painted[size_t(y) * width + x] != test::kWhite;
    };
    // A pixel is excused when any of its eight neighbours in the first render differs from it. A
    // difference deep inside a painted or blank area still fails.
    expect_same_except(painted, again, width, height, [&](int32_t x, int32_t y) {
        for (int32_t dy = -1; dy <= 1; ++dy) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                if (at(x + dx, y + dy) != at(x, y)) return true;
            }
        }
        return false;
    });
}

// Overlapping objects, a hole, a clip and a shape that splits and joins again.
TestPage& fill_page(TestPage& page) {
    // Rectangles are given as x, y, width and height in whole pixels: this one covers columns 2 to
    // 21 and rows 3 to 12. It shares columns 10 to 21 of rows 8 to 12 with the next, so the union
    // has to be outlined, not each object.
    page.rectangle(&page.level(10).head, 2, 3, 20, 10);
    page.rectangle(&page.level(20).head, 10, 8, 25, 15);
    // Polygon corners are in sixteenths of a pixel: 30 * 16 + 5 is x = 30 5/16. The odd sixteenths
    // keep the sides from running through whole pixel corners.
    page.polygon(&page.level(30, /*non_zero=*/false).head,
                 {{4 * 16, 26 * 16}, {30 * 16 + 5, 27 * 16}, {20 * 16, 39 * 16}, {4 * 16, 26 * 16 + 8}});
    VELK_ObjectLevel& clipped = page.level(40);
    // A strip over columns 26 to 37 in all 40 rows. The clip takes columns 30 to 33 out of rows 10
    // to 29, so one span becomes two at row 10 and one again at row 30.
    page.rectangle(&clipped.head, 26, 0, 12, 40);
    page.rectangle(&page.clip(clipped, velk::ClipSense::outside).head, 30, 10, 4, 20);
    // A ring-shaped mask.
    page.mask(&page.level(50).head, 31, 31, 9,
              {{0x3E, 0x00}, {0x7F, 0x00}, {0xE3, 0x80}, {0xC1, 0x80}, {0xE3, 0x80}, {0x7F, 0x00}, {0x3E, 0x00}});
    page.finish();
    return page;
}

// Staircases and rectangles follow pixel edges, so here every pixel must match. The outline mode
// cuts slanted sides and gets the looser comparison in the next test.
TEST(RenderPath, RepaintingTheResultGivesThePage) {
    for (int32_t mode : {SO_PATH_STAIRCASES, SO_PATH_RECTANGLES}) {
        SCOPED_TRACE(mode);
        TestPage page(40, 40);
        test::TestAllocator allocator;
        Conversion c = convert(allocator, fill_page(page).list(), mode, {0, 0, 40, 40});
        ASSERT_NE(c.path, nullptr);
        EXPECT_EQ(c.empty, 0);
        expect_paints_page(page, *c.path, 40, 40);
        GMM_free(&allocator, c.path);
    }
}

// Objects whose edges cross inside long runs, a star that crosses itself, and shapes that split and merge.
TestPage& crossing_page(TestPage& page) {
    // The corners are listed so that sides pass across each other instead of going round the star.
    // Under the even-odd rule the doubly covered middle stays blank, which makes spans begin and
    // end where edges cross.
    page.polygon(&page.level(10, /*non_zero=*/false).head, {{32 * 16, 2 * 16},
                                                            {44 * 16 + 5, 40 * 16 + 3},
                                                            {10 * 16 + 9, 15 * 16},
                                                            {54 * 16, 15 * 16 + 8},
                                                            {20 * 16, 40 * 16 + 11}});
    page.polygon(&page.level(20).head, {{3 * 16 + 3, 30 * 16 + 1}, {30 * 16, 47 * 16 + 9}, {1 * 16, 46 * 16}});
    // A U that opens downwards: one span splits into two.
    page.polygon(&page.level(30).head, {{40 * 16, 42 * 16},
                                        {62 * 16, 42 * 16 + 4},
                                        {62 * 16 + 8, 62 * 16},
                                        {55 * 16, 62 * 16},
                                        {51 * 16 + 3, 48 * 16},
                                        {46 * 16, 62 * 16 + 9},
                                        {40 * 16 + 2, 62 * 16}});
    page.rectangle(&page.level(40).head, 4, 50, 20, 10);
    page.finish();
    return page;
}

TEST(RenderPath, RepaintingTheOutlinesGivesThePageUpToBoundaryPixels) {
    for (bool crossing : {false, true}) {
        SCOPED_TRACE(crossing);
        const int32_t size = crossing ? 64 : 40;
        TestPage page(size, size);
        VELK_DisplayList& list = crossing ? crossing_page(page).list() : fill_page(page).list();
        test::TestAllocator allocator;
        Conversion c = convert(allocator, list, SO_PATH_OUTLINES, {0, 0, size, size});
        ASSERT_NE(c.path, nullptr);
        EXPECT_EQ(c.empty, 0);
        EXPECT_FALSE(c.error);
        EXPECT_TRUE(c.path->path->has_placement);
        EXPECT_EQ(c.path->path->placement, GPA_PLACE_CENTRES_ALWAYS);
        // The reference is a real render of the same list, so both sides of the comparison go
        // through the same pixel rule.
        const std::vector<uint8_t> painted = render(list, size, size);
        expect_same_up_to_boundary(painted, repaint(*c.path, size, size), size, size);
        GMM_free(&allocator, c.path);
    }
}

// Random polygons, each crossing itself at will. A pixel may differ only where its sample point lies within a pixel
// of an edge: the sides are cut with truncating divisions, and spans that touch on a tracked line are followed as
// one until the next tracked line, across a gap narrower than a pixel that may open between them.
TEST(RenderPath, RandomPolygonsRepaintAsThemselvesUpToBoundaryPixels) {
    constexpr int32_t kSize = 64;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // Corners may lie up to four pixels outside the page on each side, from -64 to 1088 in
        // sixteenths, so that sides also enter and leave through the page border.
        std::uniform_int_distribution<int32_t> coordinate(-4 * 16, (kSize + 4) * 16);
        TestPage page(kSize, kSize);
        std::vector<std::vector<TestPage::Point>> polygons;
        for (int shape = 0; shape < 3; ++shape) {
            // Three to seven corners. The reference into `polygons` is used only within this pass,
            // because the next emplace_back may move the elements; the list itself is kept for
            // `near_edge`.
            std::vector<TestPage::Point>& points = polygons.emplace_back(3 + random() % 5);
            for (auto& p : points) p = {coordinate(random), coordinate(random)};
            page.polygon(&page.level(uint8_t(10 * shape + 10), random() % 2 == 0).head, points);
        }
        const auto near_edge = [&](int32_t x, int32_t y) {
            // The sample point of pixel (x, y) in edge units is (16x, 16y) with no half added:
            // pixel (10, 4) is tested at (160, 64).
            const double px = 16.0 * x, py = 16.0 * y;
            for (const auto& points : polygons) {
                for (size_t i = 0; i < points.size(); ++i) {
                    const TestPage::Point a = points[i], b = points[(i + 1) % points.size()];
                    const double dx = b.x - a.x, dy = b.y - a.y;
                    // `t` is the place along the side nearest to the sample point, 0 at `a` and 1
                    // at `b`. Clamping it measures the distance to the side itself and not to the
                    // endless line through it, which would excuse pixels far beyond a corner.
                    const double t = std::clamp(((px - a.x) * dx + (py - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
                    if (std::hypot(a.x + t * dx - px, a.y + t * dy - py) <= 16.0) return true;
                }
            }
            return false;
        };
        VELK_DisplayList& list = page.finish();
        test::TestAllocator allocator;
        Conversion c = convert(allocator, list, SO_PATH_OUTLINES, {0, 0, kSize, kSize});
        const std::vector<uint8_t> painted = render(list, kSize, kSize);
        // Random corners may paint no pixel at all. Having no path is right only then, so the
        // render must be entirely white.
        if (!c.path) {
            EXPECT_EQ(c.empty, 1);
            EXPECT_EQ(std::count(painted.begin(), painted.end(), test::kWhite), kSize * kSize);
            continue;
        }
        expect_same_except(painted, repaint(*c.path, kSize, kSize), kSize, kSize, near_edge);
        GMM_free(&allocator, c.path);
    }
}

// Rows of a mask of `width` bits, set where `inside` holds.
template <class Inside>
std::vector<std::vector<uint8_t>> mask_rows(int32_t width, int32_t height, Inside&& inside) {
    // Rows are padded to whole bytes: 30 bits take 4 bytes, 9 bits take 2.
    std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>((width + 7) / 8));
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // The leftmost pixel is the top bit of its byte: x = 10 sets 0x80 >> 2 = 0x20 in byte
            // 1.
            if (inside(x, y)) rows[y][x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    }
    return rows;
}

TEST(RenderPath, TracedMasksOfEitherPolarityRepaintAsTheMask) {
    // A disc, a wedge whose sides step one pixel every few rows and every row, and a hole.
    const auto rows = mask_rows(30, 26, [](int32_t x, int32_t y) {
        const bool disc = (x - 9) * (x - 9) + (y - 9) * (y - 9) < 64 && !((x - 9) * (x - 9) + (y - 9) * (y - 9) < 6);
        // The left side is whichever limit lies further right. In row 12 the slope of one pixel
        // per row gives 28 and leaves a single pixel; from row 21 on, the limit that moves one
        // pixel every three rows takes over. The right side moves only every seven rows.
        const bool wedge = y >= 4 && x >= 18 + (25 - y) / 3 && x <= 29 - (y - 4) / 7 && x >= 40 - y;
        // A slanted band ten pixels wide that moves right by one each row, from columns 0 to 9 in
        // row 18 to columns 7 to 16 in row 25.
        const bool band = y >= 18 && x >= y - 18 && x < y - 8;
        return disc || wedge || band;
    });
    struct Case {
        bool set_bits_paint;
        uint8_t scale_shift;
        uint8_t orientation;  // bit 0 bottom-up, bit 1 mirrored
    };
    // Each setting is tried away from its default, and the last case combines clear bits that
    // paint with mirroring.
    for (const Case& m : {Case{true, 0, 0}, Case{false, 0, 0}, Case{true, 1, 0}, Case{true, 0, 3}, Case{false, 0, 2}}) {
        SCOPED_TRACE(testing::Message() << m.set_bits_paint << " " << int(m.scale_shift) << " " << int(m.orientation));
        TestPage page(72, 64);
        VELK_ObjectLevel& level = page.level(10);
        VELK_EdgeEntry& entry = page.mask(&level.head, 5, 3, 30, rows, m.set_bits_paint, m.scale_shift);
        // The entry is changed before `finish` is called on the page. For bottom-up storage the
        // row pointer moves by 25 rows of 4 bytes, 100 bytes in all; the 4 is the row size that
        // `mask_rows` gives for 30 bits and has to change with the width.
        entry.bitmap.rows_reversed = m.orientation;
        // A mask stored bottom-up names its last row, the others lying before it.
        if (m.orientation & 1) entry.bitmap.rows += (rows.size() - 1) * 4;
        page.rectangle(&page.level(20).head, 40, 40, 20, 3);
        VELK_DisplayList& list = page.finish();
        test::TestAllocator allocator;
        Conversion c = convert(allocator, list, SO_PATH_OUTLINES, {0, 0, 72, 64});
        ASSERT_NE(c.path, nullptr);
        EXPECT_FALSE(c.error);
        const std::vector<uint8_t> painted = render(list, 72, 64);
        const std::vector<uint8_t> again = repaint(*c.path, 72, 64);
        int differences = 0;
        for (size_t i = 0; i < painted.size(); ++i) {
            if ((painted[i] != test::kWhite) != (again[i] != test::kWhite) && ++differences < 10) {
                ADD_FAILURE() << "pixel " << i % 72 << "," << i / 72;
            }
        }
        // No tolerance, unlike for polygons: a mask has pixel steps for sides, so its trace can
        // reproduce it exactly.
        EXPECT_EQ(differences, 0);
        GMM_free(&allocator, c.path);
    }
}

// A ring longer than a subpath holds continues in the next; more subpaths than a path holds give no path.
TEST(RenderPath, TheResultSplitsLongRingsAndRefusesTooManySubpaths) {
    test::TestAllocator allocator;
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    // The writer is driven directly here, and an instance with just an allocator and an error
    // record is enough for `make`.
    SO_Inst instance{};
    instance.allocator = &allocator;
    instance.errors = &errors;
    velk::outline::PathWriter writer(&allocator);
    const uint32_t corners = 70000;
    // The zigzag between x = 0 and x = 1 turns at every corner, so none lies on the line between
    // its neighbours. Using the index as y lets the checks below tell which corner landed where.
    for (uint32_t i = 0; i < corners; ++i) ASSERT_TRUE(writer.add_corner(i % 2, i));
    writer.end_ring();
    ASSERT_TRUE(writer.add_corner(5, 5));
    ASSERT_TRUE(writer.add_corner(6, 5));
    writer.end_ring();
    GSH_ShapeHolder* holder = writer.make(instance, nullptr);
    ASSERT_NE(holder, nullptr);
    const GPA_Path& path = *holder->path;
    ASSERT_EQ(path.subpath_count, 3);
    EXPECT_EQ(path.subpaths[0].closing, GPA_CONTINUES);
    // The start counts as a corner too: 1 + 0xFFFE = 65535 corners, numbers 0 to 65534, fill the
    // first subpath.
    EXPECT_EQ(path.subpaths[0].count, 0xFFFE);
    // The next subpath starts at the corner after the last one the first holds.
    EXPECT_EQ(path.subpaths[1].start.y, 0xFFFF);
    // 70000 - 65535 = 4465 corners remain. One of them is the start, which leaves 4464 points.
    EXPECT_EQ(path.subpaths[1].count, corners - 0xFFFF - 1);
    EXPECT_EQ(path.subpaths[1].closing, GPA_CLOSED);
    EXPECT_EQ(path.subpaths[1].points[0].y, 1.0);
    // The second ring gets a subpath of its own. Its corner comes out at exactly 5, without the
    // half pixel that points of a converted page carry.
    EXPECT_EQ(path.subpaths[2].start.x, 5.0);
    EXPECT_EQ(path.box.y1, corners - 1.0);
    GMM_free(&allocator, holder);

    velk::outline::PathWriter many(&allocator);
    // The `<=` makes one ring more than a path can hold, each of a single corner. The writer
    // accepts them all, and the refusal comes only from `make`, with an error recorded.
    for (uint32_t i = 0; i <= GPA_MAX_SUBPATHS; ++i) {
        ASSERT_TRUE(many.add_corner(0, i));
        many.end_ring();
    }
    EXPECT_EQ(many.make(instance, nullptr), nullptr);
    EXPECT_NE(errors.level, 0u);
}

// Random masks, blobs of random size and roughness, trace exactly.
TEST(RenderPath, RandomMasksRepaintAsTheMask) {
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const int32_t width = 8 + int32_t(random() % 40), height = 4 + int32_t(random() % 40);
        std::vector<int32_t> cx(4), cy(4), r(4);
        for (int i = 0; i < 4; ++i) {
            cx[i] = int32_t(random() % width);
            cy[i] = int32_t(random() % height);
            r[i] = 1 + int32_t(random() % 12);
        }
        const uint32_t noise = random();
        const auto rows = mask_rows(width, height, [&](int32_t x, int32_t y) {
            // About one pixel in 23 is set regardless of the blobs, which gives lone pixels,
            // notches and pixels that touch only at a corner.
            if ((uint32_t(x * 7919 + y * 104729) ^ noise) % 23 == 0) return true;  // scattered pixels
            for (int i = 0; i < 4; ++i) {
                // The factors stretch each blob differently: 1 and 4 for the first, 4 and 1 for
                // the last. With r = 8 the first reaches 7 pixels sideways but only 1 up or down.
                const int32_t dx = (x - cx[i]) * (i + 1), dy = (y - cy[i]) * (4 - i);
                if (dx * dx + dy * dy < r[i] * r[i]) return true;
            }
            return false;
        });
        TestPage page(72, 96);
        page.mask(&page.level(10).head, 3 + int32_t(random() % 10), 2 + int32_t(random() % 5), uint16_t(width), rows,
                  random() % 2 == 0, uint8_t(random() % 4 == 0));
        VELK_DisplayList& list = page.finish();
        test::TestAllocator allocator;
        Conversion c = convert(allocator, list, SO_PATH_OUTLINES, {0, 0, 72, 96});
        ASSERT_NE(c.path, nullptr);
        const std::vector<uint8_t> painted = render(list, 72, 96), again = repaint(*c.path, 72, 96);
        for (size_t i = 0; i < painted.size(); ++i) {
            ASSERT_EQ(painted[i] != test::kWhite, again[i] != test::kWhite) << "pixel " << i % 72 << "," << i / 72;
        }
        GMM_free(&allocator, c.path);
    }
}

TEST(RenderPath, OneRectangle) {
    TestPage page(20, 20);
    page.rectangle(&page.level(10).head, 3, 4, 5, 6);
    page.finish();
    test::TestAllocator allocator;
    Conversion rectangles = convert(allocator, page.list(), SO_PATH_RECTANGLES, {0, 0, 20, 20});
    ASSERT_NE(rectangles.path, nullptr);
    ASSERT_EQ(rectangles.path->shape->rectangles.count, 1u);
    // Given as x, y, width, height, but returned as corners: 3 + 5 = 8 and 4 + 6 = 10.
    const GGO_IntBox r = rectangles.path->shape->rectangles.boxes[0];
    EXPECT_EQ(r.x0, 3);
    EXPECT_EQ(r.y0, 4);
    EXPECT_EQ(r.x1, 8);
    EXPECT_EQ(r.y1, 10);
    GMM_free(&allocator, rectangles.path);
    // One closed subpath up the left side and down the right; the points moved to the centres, the box not.
    Conversion outline = convert(allocator, page.list(), SO_PATH_STAIRCASES, {0, 0, 20, 20});
    ASSERT_NE(outline.path, nullptr);
    const GPA_Path& path = *outline.path->path;
    ASSERT_EQ(path.subpath_count, 1);
    const GPA_Subpath& s = path.subpaths[0];
    EXPECT_EQ(s.closing, GPA_CLOSED);
    EXPECT_EQ(s.start.x, 3.5);
    // The ring starts at the bottom left corner (3, 10), moved by half a pixel. The relative
    // points then lead to the top left, top right and bottom right.
    EXPECT_EQ(s.start.y, 10.5);
    // Three points and the start make four corners. The closing side is implied by GPA_CLOSED and
    // not stored.
    ASSERT_EQ(s.count, 3);
    EXPECT_EQ(s.points[0].x, 0.0);
    EXPECT_EQ(s.points[0].y, -6.0);
    EXPECT_EQ(s.points[1].x, 5.0);
    EXPECT_EQ(s.points[2].y, 0.0);
    EXPECT_EQ(path.box.x0, 3.0);
    EXPECT_EQ(path.box.y1, 10.0);
    GMM_free(&allocator, outline.path);
}

TEST(RenderPath, NothingPaintedAndBadRequests) {
    TestPage page(20, 20);
    VELK_ObjectLevel& hidden = page.level(10);
    page.rectangle(&hidden.head, 2, 2, 5, 5);
    page.rectangle(&page.clip(hidden, velk::ClipSense::inside).head, 10, 10, 5, 5);  // clipped away
    page.finish();
    test::TestAllocator allocator;
    // Painting nothing is a regular outcome and not a failure: no path, the empty flag set and no
    // error, whichever mode is asked for.
    for (int32_t mode : {SO_PATH_OUTLINES, SO_PATH_STAIRCASES, SO_PATH_RECTANGLES}) {
        Conversion c = convert(allocator, page.list(), mode, {0, 0, 20, 20});
        EXPECT_EQ(c.path, nullptr);
        EXPECT_EQ(c.empty, 1);
        EXPECT_FALSE(c.error);
    }
    // A list without any edge.
    TestPage blank(20, 20);
    blank.finish();
    Conversion nothing = convert(allocator, blank.list(), SO_PATH_OUTLINES, {0, 0, 20, 20});
    EXPECT_EQ(nothing.path, nullptr);
    EXPECT_EQ(nothing.empty, 1);
    // A ticket that ends above the page bottom still ends the conversion.
    for (int32_t mode : {SO_PATH_OUTLINES, SO_PATH_STAIRCASES}) {
        Conversion short_ticket = convert(allocator, page.list(), mode, {0, 0, 20, 12});
        EXPECT_EQ(short_ticket.empty, 1);
    }
    // 3 is none of the modes. The result has no path, but neither the empty flag nor an error,
    // which tells it apart both from a blank page and from a failed allocation.
    Conversion unknown = convert(allocator, page.list(), 3, {0, 0, 20, 20});
    EXPECT_EQ(unknown.path, nullptr);
    EXPECT_EQ(unknown.empty, 0);
    EXPECT_FALSE(unknown.error);
}

TEST(RenderPath, AFailedAllocationNeverGivesAPartialPath) {
    for (int32_t mode : {SO_PATH_OUTLINES, SO_PATH_STAIRCASES, SO_PATH_RECTANGLES}) {
        SCOPED_TRACE(mode);
        bool completed = false;
        // Fails one request after another until a run gets by without reaching the chosen one. The
        // limit of 2000 only keeps the loop finite, and the check after it makes sure that a full
        // run was reached.
        for (size_t n = 0; !completed && n < 2000; ++n) {
            TestPage page(40, 40);
            fill_page(page);
            test::TestAllocator allocator;
            Conversion c = convert(allocator, page.list(), mode, {0, 0, 40, 40}, n);
            // False from `has_failed` means that the conversion finished before request `n`, so
            // every earlier request has had its turn to fail.
            completed = !allocator.has_failed();
            // A failed request need not cost the path, but a path that is returned must be
            // complete, so it is compared in full by the rule for its mode.
            if (c.path && mode == SO_PATH_OUTLINES) {
                expect_same_up_to_boundary(render(page.list(), 40, 40), repaint(*c.path, 40, 40), 40, 40);
                GMM_free(&allocator, c.path);
            } else if (c.path) {
                expect_paints_page(page, *c.path, 40, 40);
                GMM_free(&allocator, c.path);
            } else {
                // With the empty flag set, a caller would take the lost path for a blank page, so
                // a failure must leave it at 0 and record an error.
                EXPECT_EQ(c.empty, 0) << "request " << n;
                EXPECT_TRUE(c.error) << "request " << n;
            }
        }
        EXPECT_TRUE(completed);
    }
}

}  // namespace
