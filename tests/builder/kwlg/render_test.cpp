// Lists built by the edge and level modules, rendered: the pixels agree with what the shapes cover, and two routes
// to the same shape give the same pixels.

#include <vym_velk/renderer.h>

#include "builder/kwet/edge_fixture.h"
#include "builder/kwlg/level_internals.h"
#include "revorav/path_fixtures.h"
#include "support/drawing.h"
#include "support/test_arena.h"

#include <random>
#include <set>
#include <vector>

namespace {

// The value of a pixel nothing was painted on. Every expected image is built from it and the greys
// of the fills.
constexpr uint8_t kWhite = 0xFF;

// One scene, used in a fixed order: grey or copy_of adds levels and returns their state, fill_path
// ties the edges of a path to that state, and render draws the finished list. The edge builder,
// list, owner and error text come from the fixture.
struct Page : test::EdgeFixture {
    KWLG_Instance levels_instance{};
    // Held by pointer so that addresses stay put when the vectors grow: fills keep raw pointers to
    // colours, and callers keep raw pointers to fills. Members are destroyed after the
    // destructor's body, so both outlive the levels instance.
    std::vector<std::unique_ptr<GBC_Color>> colours;
    std::vector<std::unique_ptr<VELK_FillHandle>> fills;

    Page(uint32_t width, uint32_t height) : EdgeFixture(width, height) {
        EXPECT_TRUE(KWLG_new(&owner, 1, &levels_instance));
        // The owner keeps a pointer to this member, so the page has to stay where it was
        // constructed.
        owner.levels = &levels_instance;
    }
    ~Page() { KWLG_delete(&levels_instance); }

    // An opaque grey of its own: a fill handle at an address no other object shares.
    VELK_FillHandle* grey_fill(uint8_t value) {
        auto& colour = colours.emplace_back(std::make_unique<GBC_Color>());
        *colour = {1, 8, false, 0, {value}};
        auto& fill = fills.emplace_back(std::make_unique<VELK_FillHandle>());
        *fill = {};
        fill->kind = velk::FillKind::direct8;
        fill->opaque = 1;
        fill->constant = 1;
        fill->colour = colour.get();
        return fill.get();
    }

    // The levels of an opaque grey copied over the box.
    KWLG_LevelState* grey(uint8_t value, GGO_Box box, KWVL_ClipInEffect* clips = nullptr) {
        return copy_of(grey_fill(value), box, clips);
    }

    KWLG_LevelState* copy_of(VELK_FillHandle* fill, GGO_Box box, KWVL_ClipInEffect* clips = nullptr) {
        // A plain copy operator replaces what lies beneath, so where objects overlap the one added
        // later decides the pixel.
        VYM_Operator copy{};
        copy.type = VYM_OPERATOR_ROP2;
        copy.code = VYM_ROP2_COPY;
        const GGO_Xform identity{1, 0, 0, 1, 0, 0};
        KWLG_LevelState* state = nullptr;
        EXPECT_TRUE(KWLG_add_levels(&levels_instance, fill, nullptr, nullptr, clips, &copy, box, &identity, 1, 0, 0, 0,
                                    0, nullptr, &state))
            << errors.text;
        return state;
    }

    // Placement 0 paints the pixels whose centres are inside the path, placement 1 the pixels it
    // touches. The state must come from this page's levels, since its ref is what links the new
    // edges to their paint. The result is returned rather than checked, so callers assert it.
    bool fill_path(const GPA_Path& path, KWLG_LevelState* state, uint32_t placement = 0) {
        GSH_Shape shape{};
        shape.kind = GSH_PATH;
        GSH_ShapeHolder holder{};
        holder.shape = &shape;
        holder.path = &path;
        return KWET_add_edges_from_shape(edges.get(), nullptr, &holder, placement, nullptr, nullptr, &state->ref, 0);
    }

    // Runs a renderer through its whole life over the list and returns one byte for each pixel,
    // with (x, y) at y * width + x. A failed step is reported but the buffer is still returned, so
    // a comparison in the caller may fail as well.
    std::vector<uint8_t> render() {
        test::TestArena arena(16384);
        test::TestAllocator allocator;
        GER_Inst render_errors;
        GER_init(&render_errors, nullptr, nullptr);
        SO_PixelFormat grey{};
        grey.bits = 8;
        grey.channels = 1;
        SO_RenderTicket ticket{};
        ticket.version = SO_TICKET_VERSION;
        ticket.output_format = ticket.render_format = grey;
        ticket.band = {0, 0, static_cast<int32_t>(list.width), static_cast<int32_t>(list.height)};
        // 0x55 is neither white nor one of the greys the tests use (0, 90, 180), so a pixel the
        // renderer never writes shows up as a mismatch instead of passing for paper.
        std::vector<uint8_t> pixels(size_t{list.width} * list.height, 0x55);
        SO_Inst* instance = SO_new(&arena, &allocator, &render_errors, nullptr, nullptr);
        EXPECT_NE(instance, nullptr);
        // The steps depend on each other in this order, and the short circuit stops at the first
        // that fails, including a null instance.
        bool ok = instance && SO_accept_dl(instance, &list, nullptr) && SO_init_render(instance, &ticket, nullptr);
        SO_OutBufDesc colour{pixels.data(), static_cast<uint32_t>(pixels.size()), static_cast<int32_t>(list.width), 1,
                             0};
        SO_OutBufs out{};
        out.buffer_count = 1;
        out.buffers = &colour;
        const auto lines = static_cast<int32_t>(list.height);
        // Success means that all lines of the page came back from a single call; a smaller count
        // is a failure here.
        ok = ok && SO_render(instance, lines, &out, nullptr) == lines;
        EXPECT_TRUE(ok) << render_errors.text;
        // Deleted here, while the arena, allocator and error state it was created with are still
        // in scope.
        if (instance) SO_delete(instance);
        return pixels;
    }
};

// The pixels whose centres the polygon winds around, by the half-open crossing rule on the rounded points.
std::vector<bool> centres_inside(const std::vector<GGO_Point>& corners, uint32_t width, uint32_t height) {
    // Corners are rounded to sixteenths of a pixel, halves upwards: 5.3 becomes floor(84.8 + 0.5)
    // = 85.
    std::vector<velk::edges::Point> polygon;
    for (GGO_Point c : corners) {
        polygon.push_back(
            {static_cast<int32_t>(std::floor(c.x * 16 + 0.5)), static_cast<int32_t>(std::floor(c.y * 16 + 0.5))});
    }
    std::vector<bool> inside(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            int32_t winding = 0;
            for (size_t i = 0; i < polygon.size(); ++i) {
                // A pixel centre in sixteenths is 16 * x + 8, so pixel 5 is tested at 88, to the
                // right of an edge at 85. The modulo closes the polygon from its last corner to
                // its first. Crossings are summed, so an area wound twice in one direction still
                // counts as inside.
                winding += test::crossing_left(polygon[i], polygon[(i + 1) % polygon.size()], 16 * x + 8, 16 * y + 8);
            }
            inside[size_t{y} * width + x] = winding != 0;
        }
    }
    return inside;
}

TEST(RenderedEdges, RandomPolygonsPaintThePixelCentresInside) {
    std::mt19937 random(11);
    // Coordinates are in sixteenths: 0 to 640 is 0 to 40 pixels, which leaves a margin on the 44
    // pixel page where stray paint would be seen.
    std::uniform_int_distribution<int> count_of(3, 8), coordinate(0, 40 * 16), wiggle(-6, 6);
    for (int round = 0; round < 40; ++round) {
        std::vector<GGO_Point> corners;
        const int n = count_of(random);
        for (int i = 0; i < n; ++i) {
            int x = coordinate(random), y = coordinate(random);
            // Every third corner is put within 6/16 of a pixel of the height of the one before,
            // which gives nearly or exactly horizontal edges that purely random corners would
            // seldom produce.
            if (i % 3 == 2 && !corners.empty()) y = static_cast<int>(corners.back().y * 16) + wiggle(random);
            // A remainder of 8 puts the corner exactly on a row of pixel centres, so 24 (y = 1.5)
            // becomes 25. With no corner on such a row, the result does not hang on how ties are
            // settled there.
            if ((y & 15) == 8) ++y;
            // Sixteenths are exact in a double, so centres_inside gets back the same integers when
            // it rounds.
            corners.push_back({x / 16.0, y / 16.0});
        }
        Page page(44, 44);
        test::TestPath path;
        path.polygon(corners);
        ASSERT_TRUE(page.fill_path(path.path(GPA_HINT_ONLY_STRAIGHTS), page.grey(0, {0, 0, 44, 44})));
        const std::vector<uint8_t> pixels = page.render();
        const std::vector<bool> inside = centres_inside(corners, 44, 44);
        int wrong = 0;
        for (size_t i = 0; i < pixels.size(); ++i) {
            // The increment runs for each mismatch, but only the first four in a round are
            // printed; the total is checked after the loop.
            if (pixels[i] != (inside[i] ? 0 : kWhite) && ++wrong < 5) {
                ADD_FAILURE() << "pixel " << i % 44 << "," << i / 44 << " is " << int(pixels[i]);
            }
        }
        EXPECT_EQ(wrong, 0) << "round " << round;
    }
}

// The rectangle shortcut and the tracker paint the same pixels, in both families.
TEST(RenderedEdges, RectanglesPaintAsTheirOutlines) {
    for (uint32_t placement : {0u, 1u}) {
        const std::vector<GGO_Point> rectangle{{5.3, 7.9}, {5.3, 23.2}, {31.6, 23.2}, {31.6, 7.9}};
        // The extra corner at (20.0, 23.2) lies on the bottom edge, so the area is the same but
        // the path no longer has the four corners of a plain rectangle.
        const std::vector<GGO_Point> outline{{5.3, 7.9}, {5.3, 23.2}, {20.0, 23.2}, {31.6, 23.2}, {31.6, 7.9}};
        std::vector<uint8_t> results[2];
        for (int route = 0; route < 2; ++route) {
            Page page(40, 30);
            test::TestPath path;
            path.polygon(route == 0 ? rectangle : outline);
            ASSERT_TRUE(page.fill_path(path.path(GPA_HINT_ONLY_STRAIGHTS), page.grey(0, {5, 7, 32, 24}), placement));
            // Proves that the two routes really differ. If both gave the same edge type, equal
            // pixels would say nothing about the shortcut.
            EXPECT_EQ(page.entries().front()->type, route == 0 ? velk::EdgeType::rectangle : velk::EdgeType::segments);
            results[route] = page.render();
        }
        EXPECT_EQ(results[0], results[1]) << "placement " << placement;
    }
}

// Random scenes of small polygons, some under one of two clips (one of them entered again under the same id), paint
// the same pixels whether neighbours share their levels (one fill handle for each grey) or cannot (a handle each).
TEST(RenderedEdges, SharedAndUnsharedLevelsPaintAlike) {
    test::TestPath clip_paths[2];
    clip_paths[0].polygon({{3.2, 2.7}, {56.1, 9.4}, {30.5, 58.3}});
    clip_paths[1].polygon({{60.4, 3.3}, {60.4, 40.6}, {12.7, 40.6}, {12.7, 3.3}});
    const GSH_Shape clip_shape = test::path_shape();
    KWVL_ClipInEffect clips[2]{};
    for (int c = 0; c < 2; ++c) {
        // One clip is made with inside set and the other with it cleared, so both settings take
        // part in the scenes.
        clips[c].inside = static_cast<uint8_t>(c == 0 ? 1 : 0);
        clips[c].shape.shape = &clip_shape;
        // The clips hold pointers into clip_paths and to clip_shape, so these are declared outside
        // the loops and outlive every page.
        clips[c].shape.path = &clip_paths[c].path(GPA_HINT_ONLY_STRAIGHTS);
        clips[c].flags = VYM_CLIP_LAST;
        clips[c].id = static_cast<uint32_t>(7 + c);
    }
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::vector<uint8_t> results[2];
        uint32_t levels[2] = {};
        for (int shared = 0; shared < 2; ++shared) {
            // Seeding again for each route replays the same scene. This holds only while both
            // routes draw the same numbers in the same order, so nothing that depends on shared
            // may use the generator.
            std::mt19937 random(seed);
            std::uniform_real_distribution<double> position(0, 56), size(2, 12);
            Page page(64, 64);
            // These values must match grey * 90 below, or the two routes would paint different
            // greys.
            VELK_FillHandle* palette[3] = {page.grey_fill(0), page.grey_fill(90), page.grey_fill(180)};
            std::vector<test::TestPath> paths(40);
            for (test::TestPath& path : paths) {
                const double x = position(random), y = position(random), w = size(random), h = size(random);
                // The triangle stays within the box given to copy_of. With positions up to 56 and
                // sizes up to 12, some triangles run past the edge of the 64 pixel page.
                path.polygon({{x, y}, {x + w, y + h / 3}, {x + w / 2, y + h}});
                const uint32_t grey = random() % 3;
                const uint32_t clip = random() % 3;  // none, the first, the second
                KWVL_ClipInEffect* under = clip ? &clips[clip - 1] : nullptr;
                VELK_FillHandle* fill = shared ? palette[grey] : page.grey_fill(uint8_t(grey * 90));
                KWLG_LevelState* state = page.copy_of(fill, {x, y, x + w, y + h}, under);
                ASSERT_NE(state, nullptr);
                ASSERT_TRUE(page.fill_path(path.path(GPA_HINT_ONLY_STRAIGHTS), state)) << page.errors.text;
            }
            results[shared] = page.render();
            levels[shared] = page.list.statistics.levels;
        }
        EXPECT_EQ(results[0], results[1]) << "seed " << seed;
        // Black, 90, 180 and white must all appear. This catches a scene too poor to test
        // anything, and also unwritten pixels, which would add a fifth value.
        EXPECT_EQ(std::set<uint8_t>(results[0].begin(), results[0].end()).size(), 4u) << "three greys on paper";
        EXPECT_LT(levels[1], levels[0]) << "seed " << seed << ": neighbours with one fill share their levels";
    }
}

// A path clipped by another: only the pixels inside both.
TEST(RenderedEdges, ClippedObjectsPaintOnlyInsideTheirClip) {
    Page page(50, 50);
    test::TestPath clip_path;
    const std::vector<GGO_Point> clip_corners{{2.3, 3.1}, {47.2, 20.4}, {10.6, 46.9}};
    clip_path.polygon(clip_corners);
    const GSH_Shape clip_shape = test::path_shape();
    KWVL_ClipInEffect clip{};
    clip.inside = 1;
    clip.shape.shape = &clip_shape;
    clip.shape.path = &clip_path.path(GPA_HINT_ONLY_STRAIGHTS);
    clip.id = 5;
    // The fifth corner lies on the left edge: the area is a rectangle, but the path is not a
    // four-cornered one.
    const std::vector<GGO_Point> object{{0.4, 15.3}, {49.1, 15.3}, {49.1, 35.2}, {0.4, 35.2}, {0.4, 25.0}};
    test::TestPath object_path;
    object_path.polygon(object);
    ASSERT_TRUE(page.fill_path(object_path.path(GPA_HINT_ONLY_STRAIGHTS), page.grey(0, {0, 15, 50, 36}, &clip)));
    const std::vector<uint8_t> pixels = page.render();
    const auto in_clip = centres_inside(clip_corners, 50, 50);
    const auto in_object = centres_inside(object, 50, 50);
    int wrong = 0;
    // The conditional covers the whole conjunction: 0 is expected where both shapes hold the
    // centre, white everywhere else.
    for (size_t i = 0; i < pixels.size(); ++i) wrong += pixels[i] != (in_clip[i] && in_object[i] ? 0 : kWhite);
    EXPECT_EQ(wrong, 0);
}

}  // namespace

namespace {

// Touched pixels: at least the pixels whose centres are inside and every pixel a corner lies in, and nothing beyond
// the pixels the polygon's box touches.
TEST(RenderedEdges, TouchedPixelsCoverThePolygon) {
    std::mt19937 random(5);
    std::uniform_int_distribution<int> count_of(3, 7), coordinate(2 * 16, 38 * 16);
    for (int round = 0; round < 40; ++round) {
        std::vector<GGO_Point> corners;
        const int n = count_of(random);
        // The added 0.01 keeps corners off pixel boundaries, so each lies in exactly one pixel. It
        // is only 0.16 of a sixteenth, so centres_inside rounds it away: 5.01 gives 80, just as
        // 5.0 does.
        for (int i = 0; i < n; ++i)
            corners.push_back({coordinate(random) / 16.0 + 0.01, coordinate(random) / 16.0 + 0.01});
        Page page(44, 44);
        test::TestPath path;
        path.polygon(corners);
        ASSERT_TRUE(page.fill_path(path.path(GPA_HINT_ONLY_STRAIGHTS), page.grey(0, {0, 0, 44, 44}), 1));
        const std::vector<uint8_t> pixels = page.render();
        const std::vector<bool> inside = centres_inside(corners, 44, 44);
        double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
        for (GGO_Point c : corners) {
            x0 = std::min(x0, c.x), y0 = std::min(y0, c.y), x1 = std::max(x1, c.x), y1 = std::max(y1, c.y);
            // The casts truncate, which equals floor here because all coordinates are at least 2.
            EXPECT_EQ(pixels[size_t(c.y) * 44 + size_t(c.x)], 0) << "round " << round << ": a corner's pixel";
        }
        for (int32_t y = 0; y < 44; ++y) {
            for (int32_t x = 0; x < 44; ++x) {
                const uint8_t p = pixels[size_t(y) * 44 + x];
                // The check has two one-sided bounds. Pixels inside the box that hold neither a
                // covered centre nor a corner may be either colour, since this test has no exact
                // rule for them.
                if (inside[size_t(y) * 44 + x]) {
                    EXPECT_EQ(p, 0) << "round " << round << " at " << x << "," << y;
                }
                // The upper bounds are inclusive: a box ending at 31.6 still touches pixel 31.
                const bool in_box =
                    x >= std::floor(x0) && x <= std::floor(x1) && y >= std::floor(y0) && y <= std::floor(y1);
                if (!in_box) {
                    EXPECT_EQ(p, kWhite) << "round " << round << " at " << x << "," << y;
                }
            }
        }
    }
}

}  // namespace

namespace {

TEST(RenderedEdges, ScanlineRunsAndBitmapGlyphsPaintTheirPixels) {
    Page page(40, 40);
    // Each run is a half-open pair of columns for one line: {3, 7} inks columns 3 to 6.
    const GSH_Run runs[] = {{3, 7}, {2, 9}, {5, 6}, {0, 12}};
    GSH_Shape scanlines{};
    scanlines.kind = GSH_SCANLINES;
    scanlines.scanlines = {{0, 10, 12, 14}, 10, 4, runs};
    GSH_ShapeHolder scanline_holder{};
    scanline_holder.shape = &scanlines;
    KWLG_LevelState* state = page.grey(0, {0, 10, 12, 14});
    ASSERT_TRUE(
        KWET_add_edges_from_shape(page.edges.get(), nullptr, &scanline_holder, 0, nullptr, nullptr, &state->ref, 0));
    // A bitmap glyph at (20.2, 25): its first row on line 25 from column 20.
    const uint8_t rows[3] = {0xA0, 0x40, 0xE0};
    const uint8_t* bitmap = static_cast<const uint8_t*>(rows);
    ASSERT_TRUE(page.edges->sink->draw_bitmap(page.edges.get(), bitmap, VELK_JVA_NONE, 3, 3, 1, 20.2, 25.0,
                                              &page.grey(0, {20, 25, 23, 28})->ref));
    // The glyph went straight to the sink rather than through KWET_add_edges_from_shape, so stored
    // edges are committed here before the list is rendered.
    ASSERT_TRUE(velk::edges::commit_stored_edges(page.edges.get()));
    const std::vector<uint8_t> pixels = page.render();
    for (int32_t y = 0; y < 40; ++y) {
        for (int32_t x = 0; x < 40; ++x) {
            // The tests on y come first because they guard the index into runs, which has only
            // four entries.
            bool ink = y >= 10 && y < 14 && x >= runs[y - 10].left && x < runs[y - 10].right;
            // The highest bit of a row is its leftmost pixel: column 20 reads bit 7 and column 22
            // reads bit 5.
            if (y >= 25 && y < 28 && x >= 20 && x < 23) ink = (rows[y - 25] >> (7 - (x - 20))) & 1;
            EXPECT_EQ(pixels[size_t(y) * 40 + x], ink ? 0 : kWhite) << x << "," << y;
        }
    }
}

}  // namespace
