// Tiled groups: what the host draws between the start and the finish of a tiled group is rendered once into a tile,
// which the page then shows repeated over the group's area; a tiled mask paints its object through such a tile.
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/render_list.h"
#include "builder/kwvl/test_host.h"
#include "builder/kwvl/tiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr SO_PixelFormat kGrey8{8, false, false, 1, GBC_MODEL_ADDITIVE};
constexpr SO_PixelFormat kGreyA8{8, true, false, 1, GBC_MODEL_ADDITIVE};
constexpr uint32_t kWidth = 40, kHeight = 20;
constexpr GGO_Xform kIdentity{1, 0, 0, 1, 0, 0};

// A page whose receptor renders tiles into the memory their context names, as a host must, and the page last.
struct Page {
    test::Host host;
    VYM_DrawingContextTable table{};
    std::vector<uint8_t> pixels;
    int tiles = 0;
    GOP_Operand black = test::grey_operand(0);
    VYM_Operand black_operand{};

    Page() {
        host.colour_ticket.render = kGreyA8;
        host.colour_ticket.output = kGrey8;
        host.on_notify = [this](VELK_DisplayList* list) {
            if (list->context_kind != VELK_CONTEXT_MEMORY) {
                pixels = test::render_list(list, kGreyA8, kGrey8);
                return;
            }
            ++tiles;
            const VELK_MemoryContextWords words = list->memory_context;
            const std::vector<uint8_t> tile = test::render_list(list, kGreyA8, kGreyA8);
            std::memcpy(reinterpret_cast<void*>(uintptr_t(words.buffer)), tile.data(),
                        std::min<size_t>(tile.size(), words.buffer_bytes));
            if (words.attributes)
                std::memset(reinterpret_cast<void*>(uintptr_t(words.attributes)), 0, words.attribute_bytes);
        };
        black_operand.operand = &black;
    }
    bool open() { return host.start() && host.face(&table, kWidth, kHeight); }
    // A rectangle in the current user space.
    bool fill(double x, double y, double w, double h, VYM_Operand* operand) {
        GSH_Shape shape{};
        shape.kind = GSH_DEVICE_RECTANGLE;
        shape.matrix = {w, 0, 0, h, x, y};
        shape.rectangle = {1, 1};
        const GSH_ShapeHolder holder{&shape, {nullptr}, nullptr};
        return table.object_paint.function(&table, 0, 0, nullptr, &holder, 0, nullptr, operand, nullptr, nullptr);
    }
    bool tile(const GGO_Box& box, double step_x, double step_y, uint32_t tiling = VYM_TILED) {
        return table.group_start.function(&table, nullptr, 0, VYM_GROUP_PLAIN, 0, nullptr, step_x, step_y, 0, 0,
                                          &kIdentity, nullptr, nullptr, nullptr, tiling, nullptr, nullptr, &box);
    }
    bool finish_group() { return table.group_finish.function(&table); }
    bool finish() { return table.drawing_finish.function(&table); }
    uint8_t at(uint32_t x, uint32_t y) const { return pixels[y * kWidth + x]; }

    // Every pixel of the page against the pattern `ink(x, y)`: `value` where it holds, white elsewhere.
    template <class Ink>
    void expect(Ink ink, uint8_t value = 0) const {
        ASSERT_EQ(pixels.size(), size_t(kWidth) * kHeight);
        int wrong = 0;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                const uint8_t want = ink(x, y) ? value : 255;
                if (at(x, y) != want && ++wrong <= 8)
                    ADD_FAILURE() << x << "," << y << ": " << int(at(x, y)) << " for " << int(want);
            }
        EXPECT_EQ(wrong, 0);
    }
};

// A tile of ten units holding a black left half repeats every ten pixels at step 1, and leaves a gap of one tile
// between copies at step 2; in a group-structured list as well.
TEST(TiledGroup, TheTileRepeatsOverThePageAtItsStep) {
    struct Case {
        double step;
        uint32_t period;
    };
    for (const uint8_t structured : {0, 1})
        for (const Case c : {Case{10, 10}, Case{20, 20}}) {
            SCOPED_TRACE(testing::Message() << "step " << c.step << (structured ? ", group-structured" : ""));
            Page page;
            page.host.configuration.group_structure = structured;
            page.host.configuration.group_slots = 4;
            ASSERT_TRUE(page.open()) << page.host.errors.text;
            ASSERT_TRUE(page.tile({0, 0, 10, 10}, c.step, c.step)) << page.host.errors.text;
            ASSERT_TRUE(page.fill(0, 0, 5, 10, &page.black_operand)) << page.host.errors.text;
            ASSERT_TRUE(page.finish_group()) << page.host.errors.text;
            ASSERT_TRUE(page.finish()) << page.host.errors.text;
            EXPECT_EQ(page.tiles, 1);
            page.expect([&](uint32_t x, uint32_t y) { return x % c.period < 5 && y % c.period < 10; });
            page.host.stop();
        }
}

// Tiles placed from the group's origin take their box from 0, and what is painted in them outside the box is cut
// away; the origin bit that also mirrors every other tile across shows its copies the other way round.
TEST(TiledGroup, ATileAtTheOriginKeepsOnlyItsBoxAndMirrorsEveryOtherCopy) {
    Page page;
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    ASSERT_TRUE(page.tile({5, 0, 10, 10}, 10, 10, VYM_TILED | VYM_TILE_MIRROR_X)) << page.host.errors.text;
    ASSERT_TRUE(page.fill(0, 0, 8, 10, &page.black_operand)) << page.host.errors.text;
    ASSERT_TRUE(page.finish_group()) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    EXPECT_EQ(page.tiles, 1);
    page.expect([](uint32_t x, uint32_t) { return (x % 20 >= 5 && x % 20 < 8) || (x % 20 >= 12 && x % 20 < 15); });
    page.host.stop();
}

// A cell filled edge to edge covers the page at any step, whole or fractional, wherever the cell lies: the tile's
// content is placed by the scale the tile is drawn at, not by the scale it was sized from.
TEST(TiledGroup, AFilledCellCoversThePageWhereverItLies) {
    struct Case {
        double x, y, step;
        uint32_t tiling;
    };
    const Case cases[] = {
        {0, 0, 17.5, VYM_TILED},
        {160, 0, 17.5, VYM_TILED},
        {0, 1736, 17.72, VYM_TILED},
        {160, 1736, 17.72, VYM_TILED},
        {160, 0, 17.5, VYM_TILED | VYM_TILE_ROUND_SIZE},
        {-93.25, 611.5, 7.3, VYM_TILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cell at " << c.x << "," << c.y << ", step " << c.step << ", tiling "
                                        << c.tiling);
        Page page;
        ASSERT_TRUE(page.open()) << page.host.errors.text;
        ASSERT_TRUE(page.tile({c.x, c.y, c.x + c.step, c.y + c.step}, c.step, c.step, c.tiling))
            << page.host.errors.text;
        ASSERT_TRUE(page.fill(c.x, c.y, c.step, c.step, &page.black_operand)) << page.host.errors.text;
        ASSERT_TRUE(page.finish_group()) << page.host.errors.text;
        ASSERT_TRUE(page.finish()) << page.host.errors.text;
        page.expect([](uint32_t, uint32_t) { return true; });
        page.host.stop();
    }
}

// Finishing the page with a tile still open finishes the tile, paints it and then the page; discarding it drops the
// tile context and the page alike.
TEST(TiledGroup, APageEndedWithItsTileOpenTakesTheTileAlong) {
    {
        Page page;
        ASSERT_TRUE(page.open()) << page.host.errors.text;
        ASSERT_TRUE(page.tile({0, 0, 10, 10}, 10, 10)) << page.host.errors.text;
        ASSERT_TRUE(page.fill(0, 0, 5, 10, &page.black_operand)) << page.host.errors.text;
        ASSERT_TRUE(page.finish()) << page.host.errors.text;
        EXPECT_EQ(page.tiles, 1);
        page.expect([](uint32_t x, uint32_t) { return x % 10 < 5; });
        page.host.stop();
    }
    {
        Page page;
        ASSERT_TRUE(page.open()) << page.host.errors.text;
        ASSERT_TRUE(page.tile({0, 0, 10, 10}, 10, 10)) << page.host.errors.text;
        ASSERT_TRUE(page.fill(0, 0, 5, 10, &page.black_operand)) << page.host.errors.text;
        EXPECT_TRUE(page.table.drawing_discard.function(&page.table)) << page.host.errors.text;
        EXPECT_EQ(page.tiles, 0);
        EXPECT_TRUE(page.pixels.empty());
        page.host.stop();
    }
}

// A tile box that covers the page is an ordinary group: no tile is rendered, and the log says so once.
TEST(TiledGroup, ATileThatCoversThePageIsAnOrdinaryGroup) {
    Page page;
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    ASSERT_TRUE(page.tile({-1, -1, kWidth + 1.0, kHeight + 1.0}, kWidth + 2.0, kHeight + 2.0)) << page.host.errors.text;
    ASSERT_TRUE(page.fill(0, 0, 5, 10, &page.black_operand)) << page.host.errors.text;
    ASSERT_TRUE(page.finish_group()) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    EXPECT_EQ(page.tiles, 0);
    page.expect([](uint32_t x, uint32_t y) { return x < 5 && y < 10; });
    int noted = 0;
    for (const std::string& line : page.host.log_lines)
        noted += line.find("Tiled group optimised to non-tiled group") != std::string::npos;
    EXPECT_EQ(noted, 1);
    page.host.stop();
}

// A tiled mask renders its content into a tile and paints the object through it. With a group class of its own
// the mask is an ordinary one whose content group is tiled: the same pixels.
TEST(TiledGroup, ATiledMaskPaintsItsObjectThroughTheTile) {
    struct Case {
        uint32_t group_class;
        GGO_Box cell;
        int tiles;
    };
    // A cell that covers the page makes an ordinary mask of a tiled one.
    const GGO_Box page_cell{-1, -1, kWidth + 1.0, kHeight + 1.0};
    for (const Case c : {Case{VYM_GROUP_PLAIN, {0, 0, 10, 10}, 1}, Case{VYM_GROUP_KEPT, {0, 0, 10, 10}, 1},
                         Case{VYM_GROUP_PLAIN, page_cell, 0}}) {
        SCOPED_TRACE(testing::Message() << c.group_class << ", " << c.tiles << " tiles");
        const uint32_t group_class = c.group_class;
        Page page;
        ASSERT_TRUE(page.open()) << page.host.errors.text;
        GSH_Shape whole{};
        whole.kind = GSH_DEVICE_RECTANGLE;
        whole.matrix = kIdentity;
        whole.rectangle = {kWidth, kHeight};
        const GSH_ShapeHolder holder{&whole, {nullptr}, nullptr};
        const double step = c.cell.x1 - c.cell.x0;
        GOP_Operand grey = test::grey_operand(100);  // the object; the mask's content is black
        VYM_Operand object{};
        object.operand = &grey;
        ASSERT_TRUE(page.table.mask_group_start.function(&page.table, nullptr, 0, 0, nullptr, &holder, step, step, 0,
                                                         nullptr, &object, 0, &kIdentity, group_class, VYM_TILED,
                                                         &c.cell))
            << page.host.errors.text;
        ASSERT_TRUE(page.fill(0, 0, 5, 5, &page.black_operand)) << page.host.errors.text;
        ASSERT_TRUE(page.finish_group()) << page.host.errors.text;
        ASSERT_TRUE(page.finish()) << page.host.errors.text;
        EXPECT_EQ(page.tiles, c.tiles);
        page.expect([&](uint32_t x, uint32_t y) { return c.tiles ? x % 10 < 5 && y % 10 < 5 : x < 5 && y < 5; }, 100);
        page.host.stop();
    }
}

// Memory that runs out inside the tile renders the page so far as a layer; the tile goes on and is painted in the
// page's next list.
TEST(TiledGroup, ALayerRenderedWhileTheTileIsOpenLeavesTheTileWhole) {
    Page page;
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    ASSERT_TRUE(page.fill(0, 0, 1, 1, &page.black_operand)) << page.host.errors.text;
    ASSERT_TRUE(page.tile({0, 0, 10, 10}, 10, 10)) << page.host.errors.text;
    page.host.refusals = 1;
    ASSERT_TRUE(page.fill(0, 0, 5, 10, &page.black_operand)) << page.host.errors.text;
    ASSERT_TRUE(page.finish_group()) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    int layers = 0;
    for (const std::string& call : page.host.calls) layers += call == "notify 0";
    EXPECT_EQ(layers, 1) << "the page so far";
    EXPECT_EQ(page.tiles, 1);
    page.expect([](uint32_t x, uint32_t) { return x % 10 < 5; });
    page.host.stop();
}

// Memory that runs out as a tiled mask's tile context starts renders the page so far as a layer before the mask is
// started again: the start that ran out leaves nothing behind, so the layer neither frees what it goes on using nor
// shows half a mask, and the mask is drawn whole in the page's next list.
TEST(TiledGroup, ALayerRenderedAsATiledMaskStartsLeavesTheMaskWhole) {
    Page page;
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    ASSERT_TRUE(page.fill(30, 0, 10, 20, &page.black_operand)) << page.host.errors.text;
    GSH_Shape whole{};
    whole.kind = GSH_DEVICE_RECTANGLE;
    whole.matrix = kIdentity;
    whole.rectangle = {kWidth, kHeight};
    const GSH_ShapeHolder holder{&whole, {nullptr}, nullptr};
    GOP_Operand grey = test::grey_operand(100);
    VYM_Operand object{};
    object.operand = &grey;
    const GGO_Box cell{0, 0, 10, 10};
    page.host.refusals = 1;  // the tile context's first list
    ASSERT_TRUE(page.table.mask_group_start.function(&page.table, nullptr, 0, 0, nullptr, &holder, 10, 10, 0, nullptr,
                                                     &object, 0, &kIdentity, VYM_GROUP_PLAIN, VYM_TILED, &cell))
        << page.host.errors.text;
    ASSERT_TRUE(page.fill(0, 0, 5, 5, &page.black_operand)) << page.host.errors.text;
    ASSERT_TRUE(page.finish_group()) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    int layers = 0;
    for (const std::string& call : page.host.calls) layers += call == "notify 0";
    EXPECT_EQ(layers, 1) << "the page so far";
    EXPECT_EQ(page.tiles, 1);
    // The next list holds the whole mask and nothing of the page before it, which went into the layer.
    page.expect([](uint32_t x, uint32_t y) { return x % 10 < 5 && y % 10 < 5; }, 100);
    page.host.stop();
}

// A tile of one attribute throughout, found in the list's attribute map, paints with that entry's class and intent
// and without a plane of its own; the default attribute, or several, keep the plane.
TEST(TileOperand, ATileOfOneKnownAttributeNeedsNoPlane) {
    struct Case {
        const char* name;
        uint8_t first, rest;
        bool plane;
        uint8_t colour_info, intent;
    };
    const Case cases[] = {
        {"one attribute, in the map", 7, 7, false, 0x41, 0x15},
        {"the default attribute", 0, 0, true, 0x81, 4},
        {"two attributes", 7, 9, true, 0x81, 4},
        {"one attribute, not in the map", 3, 3, true, 0x81, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        ASSERT_TRUE(page.open()) << page.host.errors.text;
        auto* context = static_cast<KWVL_ImplDrawingContext*>(page.table.object_paint.context);
        uint8_t map[VELK_ATTRIBUTE_MAP_SIZE] = {};
        map[0x55] = 7;  // class 0x40, fine detail and intent 5
        context->open_list->attribute_map = map;
        uint8_t pixels[2 * 4 * 2] = {};
        KWVL_Tile tile{};
        tile.tiling = VYM_TILED;
        tile.pixels = pixels;
        tile.pixel_width = 4, tile.pixel_height = 2, tile.stride = 8;
        tile.x_step = tile.y_step = 1;
        tile.attributes = static_cast<uint8_t*>(kwvl_system_alloc(context->instance, 8, KWVL_MEMORY_CONTEXT));
        ASSERT_NE(tile.attributes, nullptr);
        std::memset(tile.attributes, c.rest, 8);
        tile.attributes[0] = c.first;
        VU_ImageContext source{};
        KWVL_TileOperand operand{};
        kwvl_tile_operand(context, &tile, kGreyA8, false, kIdentity, &source, &operand);
        EXPECT_EQ(operand.description.go_ColorInfo, c.colour_info);
        EXPECT_EQ(operand.intent, c.intent);
        EXPECT_EQ((operand.description.image.flags & GOP_IMAGE_HAS_ATTRIBUTES) != 0, c.plane);
        EXPECT_EQ(tile.attributes != nullptr, c.plane);
        // With a plane the tile is read through the image source, which delivers the plane beside the pixels.
        EXPECT_EQ(operand.record.imp_DirectImage.pixels == nullptr, c.plane);
        EXPECT_EQ(operand.record.image_context, &source);
        kwvl_system_free(context->instance, tile.attributes, KWVL_MEMORY_CONTEXT);
        context->open_list->attribute_map = nullptr;
        ASSERT_TRUE(page.finish()) << page.host.errors.text;
        page.host.stop();
    }
}

// Sizing a tile: its pixels truncated or rounded, its box measured from its corner or from the origin; the buffer
// limit lowers the resolution by the square root of the excess when it is more than four-fold and by halves
// otherwise; a box under one unit is enlarged to one with the distance between copies.
TEST(TileGeometry, ATileIsSizedWithinTheBufferLimit) {
    struct Case {
        const char* name;
        GGO_Box box;
        double step;
        double scale;
        uint32_t width, height;
        double x_step;
        uint32_t tiling = VYM_TILED;
        double corner = 0;  // the group x that is the tile's origin both ways
    };
    const Case cases[] = {
        {"fits", {0, 0, 64, 32}, 64, 1, 64, 32, 1},
        {"truncated", {2, 0, 12.6, 10.6}, 21.2, 1, 10, 10, 2, VYM_TILED, 2},
        {"rounded: steps of whole pixels",
         {2, 0, 12.6, 10.6},
         21.2,
         1,
         11,
         11,
         21.0 / 11,
         VYM_TILED | VYM_TILE_ROUND_SIZE,
         2},
        {"at the origin: the box reaches from 0",
         {2, 0, 12.6, 10.6},
         21.2,
         1,
         12,
         10,
         21.2 / 12.6,
         VYM_TILED | VYM_TILE_MIRROR_X,
         0},
        {"gap of one tile", {0, 0, 64, 32}, 128, 1, 64, 32, 2},
        {"10,485,760 bytes: halved", {0, 0, 2560, 2048}, 2560, 1, 1280, 1024, 1},
        {"41,943,040 bytes: by the root of the excess", {0, 0, 5120, 4096}, 5120, 1, 2278, 1822, 1},
        {"half a unit, at ten pixels a unit", {0, 0, 0.5, 0.5}, 0.5, 10, 10, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GER_Inst errors;
        GER_init(&errors, nullptr, nullptr);
        KWVL_Tile tile{};
        tile.tiling = c.tiling;
        tile.box = c.box;
        tile.width = tile.height = c.step;
        KWVL_TileGeometry g{};
        const GGO_Xform scale{c.scale, 0, 0, c.scale, 0, 0};
        ASSERT_TRUE(kwvl_tile_geometry(&errors, tile, scale, kGreyA8, KWVL_TILE_BUFFER_LIMIT, &g)) << errors.text;
        EXPECT_EQ(g.width, c.width);
        EXPECT_EQ(g.height, c.height);
        EXPECT_EQ(g.stride, 2 * c.width);
        EXPECT_LE(g.buffer_bytes, KWVL_TILE_BUFFER_LIMIT);
        EXPECT_DOUBLE_EQ(g.x_step, c.x_step);
        EXPECT_NEAR(g.group_to_tile.a * c.corner + g.group_to_tile.e, 0, 1e-12);
        EXPECT_DOUBLE_EQ(g.tile_to_group.e, c.corner);
        // Rounded, the tile stretches its box over whole pixels and is painted a unit a pixel. Otherwise the two
        // transforms undo each other up to the tile's inset of a thirty-second of a pixel.
        if (c.tiling & VYM_TILE_ROUNDED) {
            EXPECT_DOUBLE_EQ(g.tile_to_group.a, 1 / c.scale);
            continue;
        }
        const double x1 = std::max(c.box.x1, c.box.x0 + 1);  // as enlarged
        const double corner = g.tile_to_group.a * (g.group_to_tile.a * x1 + g.group_to_tile.e) + g.tile_to_group.e;
        EXPECT_NEAR(corner, x1, 0.05 / g.group_to_tile.a);
    }
}

// A box without area, or one that is not finite, cannot be scaled to a tile; a transform that cannot be inverted
// cannot draw one. Neither is a lack of memory.
TEST(TileGeometry, ABoxOrTransformThatCannotMakeATileIsRefused) {
    struct Case {
        const char* name;
        GGO_Box box;
        GGO_Xform transform;
        const char* message;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"no width", {3, 0, 3, 10}, kIdentity, "KWVL: Cannot scale group dimensions."},
        {"not finite", {0, 0, nan, 10}, kIdentity, "KWVL: Cannot scale group dimensions."},
        {"singular", {0, 0, 10, 10}, {1, 1, 1, 1, 0, 0}, "KWVL: Drawing transform is not invertible."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GER_Inst errors;
        GER_init(&errors, nullptr, nullptr);
        KWVL_Tile tile{};
        tile.tiling = VYM_TILED;
        tile.box = c.box;
        tile.width = tile.height = 10;
        KWVL_TileGeometry g{};
        EXPECT_FALSE(kwvl_tile_geometry(&errors, tile, c.transform, kGreyA8, KWVL_TILE_BUFFER_LIMIT, &g));
        EXPECT_EQ(errors.error_class, GER_CLASS_UNSUPPORTED);
        EXPECT_NE(std::string(errors.text).find(c.message), std::string::npos) << errors.text;
    }
}

// Copies half a tile apart: each pixel of the tile's first half is laid over the pixel half a tile on, the earlier
// copy on top. Pixels of grey and opacity.
TEST(TileMerge, CopiesThatOverlapAreMergedWithTheEarlierOnTop) {
    struct Case {
        const char* name;
        uint8_t first[2];   // the pixel that stays on top
        uint8_t second[2];  // half a tile on
        uint8_t merged[2];
        uint8_t attribute;  // of the merged pixel, first's 1 and second's 2
    };
    const Case cases[] = {
        {"clear takes what lies under it", {0, 0}, {200, 255}, {200, 255}, 2},
        {"opaque stays", {10, 255}, {200, 128}, {10, 255}, 1},
        {"half over opaque", {100, 128}, {200, 255}, {150, 255}, 2},
        {"half over clear", {100, 128}, {200, 0}, {100, 128}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool across : {true, false}) {
            // Four pixels in a row, or in a column, at a step of one half.
            uint8_t pixels[8] = {c.first[0], c.first[1], 0, 0, c.second[0], c.second[1], 0, 0};
            uint8_t attributes[4] = {1, 1, 2, 2};
            const uint32_t width = across ? 4 : 1, height = across ? 1 : 4;
            kwvl_tile_merge_overlap(pixels, attributes, 2 * width, width, height, kGreyA8, across ? 0.5 : 1,
                                    across ? 1 : 0.5);
            EXPECT_EQ(pixels[0], c.merged[0]);
            EXPECT_EQ(pixels[1], c.merged[1]);
            EXPECT_EQ(attributes[0], c.attribute);
            EXPECT_EQ(pixels[4], c.second[0]) << "the later copy is left as it was";
        }
    }
    // Without opacity a tile has nothing to merge by.
    uint8_t grey[4] = {0, 50, 100, 150};
    kwvl_tile_merge_overlap(grey, nullptr, 4, 4, 1, kGrey8, 0.5, 1);
    EXPECT_EQ(grey[0], 0);
}

// At a step of 1/49 tile the period is one pixel, though 1/49 x 49 comes out just below 1.
TEST(TileMerge, APeriodOfOnePixelIsNotLostToRounding) {
    std::vector<uint8_t> pixels(2 * 49, 0);
    pixels[2] = 77, pixels[3] = 255;  // only the second pixel is painted
    kwvl_tile_merge_overlap(pixels.data(), nullptr, 2 * 49, 49, 1, kGreyA8, 1.0 / 49, 1);
    EXPECT_EQ(pixels[0], 77) << "the first pixel takes the one behind it";
    EXPECT_EQ(pixels[1], 255);
}

}  // namespace
