// Raster-to-path conversion: repainting the path gives back what the list paints.
#include <gtest/gtest.h>
#include <revorav/path.h>
#include <revorav/shape.h>
#include <vym_velk/renderer.h>

#include "../core/test_page.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"

namespace {

using test::TestPage;

SO_PixelFormat grey8() {
    SO_PixelFormat f{};
    f.bits = 8;
    f.channels = 1;
    return f;
}

struct Conversion {
    GSH_ShapeHolder* path = nullptr;
    uint8_t empty = 0xAA;
    bool error = false;
};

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
    const GSH_Shape& shape = *holder.shape;
    if (shape.kind == GSH_RECTANGLES) {
        for (uint32_t i = 0; i < shape.rectangles.count; ++i) {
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

void expect_paints_page(const TestPage& page, const GSH_ShapeHolder& holder, int32_t width, int32_t height) {
    int failures = 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const bool painted = page.expected(x, y) != test::kWhite;
            if (paints(holder, x, y) != painted && ++failures < 10) {
                ADD_FAILURE() << "pixel " << x << "," << y << (painted ? " painted" : " blank");
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Overlapping objects, a hole, a clip and a shape that splits and joins again.
TestPage& fill_page(TestPage& page) {
    page.rectangle(&page.level(10).head, 2, 3, 20, 10);
    page.rectangle(&page.level(20).head, 10, 8, 25, 15);
    page.polygon(&page.level(30, /*non_zero=*/false).head,
                 {{4 * 16, 26 * 16}, {30 * 16 + 5, 27 * 16}, {20 * 16, 39 * 16}, {4 * 16, 26 * 16 + 8}});
    VELK_ObjectLevel& clipped = page.level(40);
    page.rectangle(&clipped.head, 26, 0, 12, 40);
    page.rectangle(&page.clip(clipped, velk::ClipSense::outside).head, 30, 10, 4, 20);
    page.finish();
    return page;
}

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

TEST(RenderPath, OneRectangle) {
    TestPage page(20, 20);
    page.rectangle(&page.level(10).head, 3, 4, 5, 6);
    page.finish();
    test::TestAllocator allocator;
    Conversion rectangles = convert(allocator, page.list(), SO_PATH_RECTANGLES, {0, 0, 20, 20});
    ASSERT_NE(rectangles.path, nullptr);
    ASSERT_EQ(rectangles.path->shape->rectangles.count, 1u);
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
    EXPECT_EQ(s.start.y, 10.5);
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
    for (int32_t mode : {SO_PATH_STAIRCASES, SO_PATH_RECTANGLES}) {
        Conversion c = convert(allocator, page.list(), mode, {0, 0, 20, 20});
        EXPECT_EQ(c.path, nullptr);
        EXPECT_EQ(c.empty, 1);
    }
    // A ticket that ends above the page bottom still ends the conversion.
    Conversion short_ticket = convert(allocator, page.list(), SO_PATH_STAIRCASES, {0, 0, 20, 12});
    EXPECT_EQ(short_ticket.empty, 1);
    Conversion unknown = convert(allocator, page.list(), 3, {0, 0, 20, 20});
    EXPECT_EQ(unknown.path, nullptr);
    EXPECT_EQ(unknown.empty, 0);
    EXPECT_FALSE(unknown.error);
}

TEST(RenderPath, AFailedAllocationNeverGivesAPartialPath) {
    for (int32_t mode : {SO_PATH_STAIRCASES, SO_PATH_RECTANGLES}) {
        SCOPED_TRACE(mode);
        bool completed = false;
        for (size_t n = 0; !completed && n < 2000; ++n) {
            TestPage page(40, 40);
            fill_page(page);
            test::TestAllocator allocator;
            Conversion c = convert(allocator, page.list(), mode, {0, 0, 40, 40}, n);
            completed = !allocator.has_failed();
            if (c.path) {
                expect_paints_page(page, *c.path, 40, 40);
                GMM_free(&allocator, c.path);
            } else {
                EXPECT_EQ(c.empty, 0) << "request " << n;
                EXPECT_TRUE(c.error) << "request " << n;
            }
        }
        EXPECT_TRUE(completed);
    }
}

}  // namespace
