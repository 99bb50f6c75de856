// Tiled groups: what the host draws between the start and the finish of a tiled group is rendered once into a tile,
// which the page then shows repeated over the group's area; a tiled mask paints its object through such a tile.
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/render_list.h"
#include "builder/kwvl/test_host.h"
#include "builder/kwvl/tiles.h"

#include <gtest/gtest.h>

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

    // Every pixel of the page against the pattern `ink(x, y)`: black where it holds, white elsewhere.
    template <class Ink>
    void expect(Ink ink) const {
        ASSERT_EQ(pixels.size(), size_t(kWidth) * kHeight);
        int wrong = 0;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                const uint8_t want = ink(x, y) ? 0 : 255;
                if (at(x, y) != want && ++wrong <= 8)
                    ADD_FAILURE() << x << "," << y << ": " << int(at(x, y)) << " for " << int(want);
            }
        EXPECT_EQ(wrong, 0);
    }
};

// A tile of ten units holding a black left half repeats every ten pixels at step 1, and leaves a gap of one tile
// between copies at step 2.
TEST(TiledGroup, TheTileRepeatsOverThePageAtItsStep) {
    struct Case {
        double step;
        uint32_t period;
    };
    for (const Case c : {Case{10, 10}, Case{20, 20}}) {
        SCOPED_TRACE(c.step);
        Page page;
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

// A tiled mask renders its content into a tile and paints the object through it.
TEST(TiledGroup, ATiledMaskPaintsItsObjectThroughTheTile) {
    Page page;
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    GSH_Shape whole{};
    whole.kind = GSH_DEVICE_RECTANGLE;
    whole.matrix = kIdentity;
    whole.rectangle = {kWidth, kHeight};
    const GSH_ShapeHolder holder{&whole, {nullptr}, nullptr};
    const GGO_Box cell{0, 0, 10, 10};
    ASSERT_TRUE(page.table.mask_group_start.function(&page.table, nullptr, 0, 0, nullptr, &holder, 10, 10, 0, nullptr,
                                                     &page.black_operand, 0, &kIdentity, VYM_GROUP_PLAIN, VYM_TILED,
                                                     &cell))
        << page.host.errors.text;
    ASSERT_TRUE(page.fill(0, 0, 5, 5, &page.black_operand)) << page.host.errors.text;
    ASSERT_TRUE(page.finish_group()) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    EXPECT_EQ(page.tiles, 1);
    page.expect([](uint32_t x, uint32_t y) { return x % 10 < 5 && y % 10 < 5; });
    page.host.stop();
}

}  // namespace
