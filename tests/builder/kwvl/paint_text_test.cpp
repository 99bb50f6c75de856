// Bitmap text under a transform: the glyph is rescaled into device pixels through a memory drawing context, whose
// list the receptor renders at one bit into the glyph's new rows, before the string's own list takes the glyph.
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/rendered_page.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr SO_PixelFormat kGrey8{8, false, false, 1, GBC_MODEL_ADDITIVE};
constexpr uint32_t kWidth = 48, kHeight = 40;

// A font of one bitmap glyph in glyph space, y down: 5 x 4 pixels whose top left corner sits at the pen, with
// advance 6. Every glyph of a string is that glyph; a string is its glyph count.
class BitmapFont {
public:
    explicit BitmapFont(uint16_t polarity) {
        interface_.context = this;
        interface_.engine_name = "one bitmap";
        interface_.string_start = [](void* context, const GFI_Font*, const GGO_Xform* transform, uint32_t, uint32_t,
                                     const void* string, double, uint32_t* handle, GGO_Xform* matrix, uint32_t* flags) {
            auto& font = *static_cast<BitmapFont*>(context);
            font.left_ = *static_cast<const uint32_t*>(string);
            *handle = 1;
            *matrix = {transform->a, transform->b, transform->c, transform->d, 0, 0};
            *flags = GGO_xform_get_flags(matrix);
            return true;
        };
        interface_.glyph_index_get = [](void* context, bool* more, uint32_t* id, uint32_t* variant, GGO_Point* advance,
                                        GGO_Box* box) {
            auto& font = *static_cast<BitmapFont*>(context);
            *more = font.left_ > 0;
            if (!*more) return true;
            --font.left_;
            *id = 1;
            *variant = 0;
            *advance = {6, 0};
            if (box) *box = {0, 0, 5, 4};
            return true;
        };
        interface_.glyph_get = [](void* context, uint32_t, bool* changed, GGO_Xform*, uint32_t*, GFI_Glyph* glyph) {
            auto& font = *static_cast<BitmapFont*>(context);
            ++font.fetches;
            if (font.on_fetch) std::exchange(font.on_fetch, nullptr)();
            *changed = false;
            *glyph = {&font.data_, nullptr};
            return true;
        };
        data_.kind = GFI_GLYPH_BITMAP;
        data_.width = 5;
        data_.height = 4;
        data_.row_bytes = 1;
        data_.polarity = polarity;
        // With polarity 0 the clear bits are the ink.
        for (uint32_t r = 0; r < 4; ++r) rows_[r] = polarity ? kInk[r] : static_cast<uint8_t>(~kInk[r]);
        data_.bytes = rows_;
    }
    BitmapFont(const BitmapFont&) = delete;
    BitmapFont& operator=(const BitmapFont&) = delete;

    const VYM_FontInterface* interface() const { return &interface_; }
    // Whether glyph pixel (x, y) is ink: an arrow pointing right, so that turns and flips show.
    static bool ink(int x, int y) { return x >= 0 && x < 5 && y >= 0 && y < 4 && ((kInk[y] >> (7 - x)) & 1); }

    int fetches = 0;
    std::function<void()> on_fetch;  // once, at the next fetch

private:
    static constexpr uint8_t kInk[4] = {0x80, 0xF0, 0xF8, 0x80};
    GFI_GlyphData data_{};
    uint8_t rows_[4] = {};
    VYM_FontInterface interface_{};
    uint32_t left_ = 0;
};

struct TextPage {
    std::vector<uint8_t> pixels;
    int memory_contexts = 0;
    int glyph_fetches = 0;
};

// Paints `count` glyphs under the text matrix `m` on a grey face.
TextPage paint_bitmap_text(uint32_t count, const GGO_Xform& m, uint16_t polarity, bool group_structure = false) {
    TextPage page;
    test::RenderedPage face(kWidth, kHeight, kGrey8, kGrey8);
    test::Host& host = face.host;
    host.configuration.group_structure = group_structure;
    host.on_notify = [&](VELK_DisplayList* list) {
        if (list->context_kind == VELK_CONTEXT_MEMORY) {
            ++page.memory_contexts;
            test::render_memory_context(list);
        } else {
            page.pixels = test::render_list(list, kGrey8, kGrey8);
        }
    };
    BitmapFont font(polarity);
    EXPECT_TRUE(face.open(font.interface())) << host.errors.text;
    const GFI_FontDescriptor descriptor{1, 10.0f, {0, 0}, GFI_CACHEABLE};
    const GFI_Font text_font{&descriptor, "one bitmap", nullptr};
    const GSH_Shape text = test::text_shape(m);
    GSH_ShapeHolder holder{&text, {nullptr}, &count};
    holder.font = &text_font;
    EXPECT_TRUE(face.paint(holder, test::grey_operand(40))) << host.errors.text;
    EXPECT_TRUE(face.finish()) << host.errors.text;
    page.glyph_fetches = font.fetches;
    host.stop();
    return page;
}

// Whether device pixel (x, y) should be ink: its centre taken back through the matrix of glyph `n` lands on ink.
bool expected_ink(const GGO_Xform& m, uint32_t count, int x, int y) {
    const double det = m.a * m.d - m.b * m.c;
    for (uint32_t n = 0; n < count; ++n) {
        const double ox = m.e + m.a * 6.0 * n, oy = m.f + m.b * 6.0 * n;
        const double dx = x + 0.5 - ox, dy = y + 0.5 - oy;
        const double u = (m.d * dx - m.c * dy) / det, v = (m.a * dy - m.b * dx) / det;
        if (BitmapFont::ink(int(std::floor(u)), int(std::floor(v)))) return true;
    }
    return false;
}

// Counts the pixels that differ from the oracle; the rows of pixels whose centres lie within a hair of a glyph
// pixel's edge are not sampled at all.
int wrong_pixels(const TextPage& page, const GGO_Xform& m, uint32_t count) {
    int wrong = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint8_t want = expected_ink(m, count, int(x), int(y)) ? 40 : 255;
            const uint8_t got = page.pixels[y * kWidth + x];
            if (got != want && ++wrong <= 10)
                ADD_FAILURE() << x << "," << y << ": " << int(got) << " for " << int(want);
        }
    }
    return wrong;
}

// Scaled, turned and flipped bitmap glyphs come out at the device size the text matrix gives, for either polarity
// of the host's bits and with group structure off or on; each glyph is rescaled through one memory context.
TEST(BitmapText, ATransformedBitmapGlyphIsRescaledIntoDevicePixels) {
    struct Case {
        const char* name;
        GGO_Xform matrix;
        uint16_t polarity;
    };
    const Case cases[] = {
        {"scale 2", {2, 0, 0, 2, 4, 6}, 1},       {"scale 2, clear bits ink", {2, 0, 0, 2, 4, 6}, 0},
        {"scale 3 by 2", {3, 0, 0, 2, 2, 20}, 1}, {"quarter turn", {0, 2, -2, 0, 30, 2}, 1},
        {"flipped", {2, 0, 0, -2, 4, 38}, 1},
    };
    for (const bool groups : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (groups ? ", group-structured" : ""));
            const TextPage page = paint_bitmap_text(2, c.matrix, c.polarity, groups);
            ASSERT_EQ(page.pixels.size(), size_t(kWidth) * kHeight);
            EXPECT_EQ(wrong_pixels(page, c.matrix, 2), 0);
            EXPECT_GE(page.memory_contexts, 1);
        }
    }
}

// A bitmap glyph under a plain translation is drawn as it is: no memory context.
TEST(BitmapText, AnUntransformedBitmapGlyphIsNotRescaled) {
    const GGO_Xform at{1, 0, 0, 1, 5, 7};
    const TextPage page = paint_bitmap_text(3, at, 1);
    ASSERT_EQ(page.pixels.size(), size_t(kWidth) * kHeight);
    EXPECT_EQ(wrong_pixels(page, at, 3), 0);
    EXPECT_EQ(page.memory_contexts, 0);
}

// Two documents of one builder miss the same glyph at once, as they can on two threads: the second enters it while
// the first is still fetching it. The first then finds the glyph entered for the builder already; its drawing goes
// on, and both pages show the glyph.
TEST(BitmapText, AGlyphAnotherDocumentEnteredMeanwhileLeavesTheDrawingWhole) {
    test::Host host;
    host.colour_ticket.render = kGrey8;
    host.colour_ticket.output = kGrey8;
    std::vector<std::vector<uint8_t>> pages;
    host.on_notify = [&](VELK_DisplayList* list) { pages.push_back(test::render_list(list, kGrey8, kGrey8)); };
    ASSERT_TRUE(host.start());
    BitmapFont font(1);
    KWVL_DocumentContext* documents[2] = {};
    VYM_DrawingContextTable tables[2] = {};
    const VYM_FaceDescription face{0, {1, 0, 0, 1, 0, 0}, kWidth, kHeight};
    for (int d = 0; d < 2; ++d) {
        ASSERT_TRUE(host.system.document_start.function(&host.errors, &host.system, &documents[d], d + 1,
                                                        font.interface(), nullptr));
        ASSERT_TRUE(host.system.face_start.function(&host.errors, &host.system, documents[d], &tables[d],
                                                    font.interface(), 1, &face, host.ticket(), 0))
            << host.errors.text;
    }
    const GGO_Xform at{1, 0, 0, 1, 5, 7};
    const GFI_FontDescriptor descriptor{1, 10.0f, {0, 0}, GFI_CACHEABLE};
    const GFI_Font text_font{&descriptor, "one bitmap", nullptr};
    uint32_t counts[2] = {1, 1};
    auto paint = [&](int d) {
        const GSH_Shape text = test::text_shape(at);
        GSH_ShapeHolder holder{&text, {nullptr}, &counts[d]};
        holder.font = &text_font;
        GOP_Operand ink = test::grey_operand(40);
        VYM_Operand operand{};
        operand.operand = &ink;
        return tables[d].object_paint.function(&tables[d], 0, 0, nullptr, &holder, 0, nullptr, &operand, nullptr,
                                               nullptr);
    };
    bool second = false;
    font.on_fetch = [&] { second = paint(1); };
    EXPECT_TRUE(paint(0)) << tables[0].get_error.function(&tables[0])->text;
    EXPECT_TRUE(second) << tables[1].get_error.function(&tables[1])->text;
    EXPECT_EQ(tables[0].get_error.function(&tables[0])->level, GER_LEVEL_NONE);
    EXPECT_EQ(font.fetches, 2);
    for (int d = 0; d < 2; ++d) EXPECT_TRUE(tables[d].drawing_finish.function(&tables[d])) << host.errors.text;
    ASSERT_EQ(pages.size(), 2u);
    for (const std::vector<uint8_t>& pixels : pages) {
        const TextPage page{pixels, 0, 0};
        EXPECT_EQ(wrong_pixels(page, at, 1), 0);
    }
    for (KWVL_DocumentContext* document : documents)
        host.system.document_finish.function(&host.system, document, nullptr);
    host.stop();
}

}  // namespace
